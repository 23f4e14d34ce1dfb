// Fuzzes the memory and checkpoint payload readers: any bytes must decode or
// fail cleanly, and a decoded memory must write and read back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto memory = vantri::backend::DecodeMemoryPayload(text);
  if (memory.ok()) {
    auto doc = vantri::backend::EncodeMemoryPayload(*memory);
    if (doc.ok()) {
      auto again = vantri::backend::DecodeMemoryPayload(*doc);
      if (!again.ok() || !(*again == *memory)) __builtin_trap();
    }
  }
  vantri::backend::DecodeCheckpointPayload(text).IgnoreError();
  return 0;
}
