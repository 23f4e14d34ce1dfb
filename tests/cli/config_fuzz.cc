#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/policy.h"
#include "cli/provider_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profiles = vantri::cli::ParseProviderProfiles(text);
  if (profiles.ok()) {
    auto again = vantri::cli::ParseProviderProfiles(vantri::cli::RenderProviderProfiles(*profiles));
    if (!again.ok()) __builtin_trap();
  }
  vantri::cli::ParsePolicyConfig(text).IgnoreError();
  return 0;
}
