// General block compression of page buffers: none, zstd and LZ4.
//
// Compressed layouts (little-endian):
//   none: the bytes unchanged.
//   zstd: 8-byte uncompressed length, then one zstd frame. Decompress also
//         accepts a bare stream of one or more frames without the length.
//   lz4:  4-byte uncompressed length, then one LZ4 block (block format).
//
// Thread safety: a BufferCompressor may be shared; the zstd context is created
// once and used under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

namespace vantri::quarn {

enum class CompressionScheme : uint8_t { kNone = 0, kFsst = 1, kZstd = 2, kLz4 = 3 };

// "none", "fsst", "zstd", "lz4".
std::string_view CompressionSchemeText(CompressionScheme scheme);
// Parses the lower-case texts; InvalidInput "Unknown compression scheme: {}" otherwise.
Result<CompressionScheme> ParseCompressionScheme(
    std::string_view text, SourceLocation location = SourceLocation::Current());

struct CompressionConfig {
  CompressionScheme scheme = CompressionScheme::kNone;
  std::optional<int32_t> level;
  bool operator==(const CompressionConfig&) const = default;
};

// Numbers that encoding descriptions store for a scheme.
inline constexpr int32_t kCompressionAlgorithmUnspecified = 0;
inline constexpr int32_t kCompressionAlgorithmLz4 = 1;
inline constexpr int32_t kCompressionAlgorithmZstd = 2;

// 1 -> lz4, 2 -> zstd; anything else is InvalidInput "Unsupported compression scheme: ...".
Result<CompressionScheme> SchemeFromAlgorithm(int32_t algorithm,
                                              SourceLocation location = SourceLocation::Current());
// zstd -> 2, lz4 -> 1; none and fsst are InvalidInput.
Result<int32_t> SchemeToAlgorithm(CompressionScheme scheme,
                                  SourceLocation location = SourceLocation::Current());

class BufferCompressor {
 public:
  virtual ~BufferCompressor() = default;
  // Appends the compressed form of `input` to `output`; never clears it.
  virtual Status Compress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const = 0;
  // Appends the decompressed bytes of `input` to `output`. Hostile input gives
  // an error, never a crash.
  virtual Status Decompress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const = 0;
  virtual CompressionConfig config() const = 0;
};

// None, zstd (level 0 = the library default when none is given) or LZ4.
// Fsst is InvalidInput: it is not a general buffer compressor.
Result<std::unique_ptr<BufferCompressor>> MakeBufferCompressor(
    const CompressionConfig& config, SourceLocation location = SourceLocation::Current());

}  // namespace vantri::quarn
