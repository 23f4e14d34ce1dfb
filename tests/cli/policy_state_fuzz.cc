#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = vantri::cli::ParsePolicyState(text);
  if (state.ok()) {
    auto again = vantri::cli::ParsePolicyState(vantri::cli::RenderPolicyState(*state));
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
