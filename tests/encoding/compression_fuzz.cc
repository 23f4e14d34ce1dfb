// Block decompression of hostile bytes: every scheme must refuse damaged
// input with an error and never read or allocate past what it may.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/encoding/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;  // NOLINT
  if (size < 1) return 0;
  const CompressionScheme scheme =
      (data[0] & 1) ? CompressionScheme::kZstd : CompressionScheme::kLz4;
  auto codec = MakeBufferCompressor({scheme, std::nullopt});
  if (!codec.ok()) return 0;
  std::vector<uint8_t> out;
  (void)(*codec)->Decompress(std::span<const uint8_t>(data + 1, size - 1), &out);
  return 0;
}
