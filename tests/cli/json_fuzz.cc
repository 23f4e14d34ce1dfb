#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vantri::json::Parse(text);
  if (value.ok()) {
    auto again = vantri::json::Parse(vantri::json::WritePretty(*value));
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
