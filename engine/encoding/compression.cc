#include "engine/encoding/compression.h"

#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace compression_detail {

constexpr uint32_t kZstdFrameMagic = 0xFD2FB528u;
constexpr uint64_t kZstdLengthBytes = 8;
constexpr uint64_t kLz4LengthBytes = 4;
// The largest input the LZ4 block format takes.
constexpr uint64_t kLz4MaxInput = 2113929216;
// An LZ4 block cannot expand by more than this factor; a length prefix above
// it is damaged and must not drive an allocation.
constexpr uint64_t kLz4MaxRatio = 255;

void AppendLe(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t ReadLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

class NoopBufferCompressor final : public BufferCompressor {
 public:
  Status Compress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const override {
    output->insert(output->end(), input.begin(), input.end());
    return Status::OK();
  }
  Status Decompress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const override {
    output->insert(output->end(), input.begin(), input.end());
    return Status::OK();
  }
  CompressionConfig config() const override { return {CompressionScheme::kNone, std::nullopt}; }
};

class ZstdBufferCompressor final : public BufferCompressor {
 public:
  explicit ZstdBufferCompressor(int32_t level) : level_(level) {}
  ~ZstdBufferCompressor() override {
    if (ctx_ != nullptr) ZSTD_freeCCtx(ctx_);
  }
  ZstdBufferCompressor(const ZstdBufferCompressor&) = delete;
  ZstdBufferCompressor& operator=(const ZstdBufferCompressor&) = delete;

  Status Compress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!created_) {
      created_ = true;
      ctx_ = ZSTD_createCCtx();
      if (ctx_ == nullptr) {
        create_error_ = "could not allocate a compression context";
      } else {
        const size_t rc = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level_);
        if (ZSTD_isError(rc)) {
          create_error_ = ZSTD_getErrorName(rc);
          ZSTD_freeCCtx(ctx_);
          ctx_ = nullptr;
        }
      }
    }
    if (ctx_ == nullptr) {
      return Error::Internal(StrCat("Failed to create zstd compressor: ", create_error_));
    }
    const size_t start = output->size();
    AppendLe(output, input.size(), kZstdLengthBytes);
    const size_t bound = ZSTD_compressBound(input.size());
    output->resize(start + kZstdLengthBytes + bound);
    const size_t written = ZSTD_compress2(ctx_, output->data() + start + kZstdLengthBytes, bound,
                                          input.data(), input.size());
    if (ZSTD_isError(written)) {
      output->resize(start);
      return Error::Internal(StrCat("Zstd compression error: ", ZSTD_getErrorName(written)));
    }
    output->resize(start + kZstdLengthBytes + written);
    return Status::OK();
  }

  Status Decompress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const override {
    if (input.empty()) return Status::OK();
    if (IsRawStream(input)) return DecompressStream(input, output);
    const uint64_t length = ReadLe(input.data(), kZstdLengthBytes);
    std::span<const uint8_t> frame = input.subspan(kZstdLengthBytes);
    // The frame states its own size; a prefix that disagrees is damage, and
    // trusting it would let eight bytes decide an allocation.
    const unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (content == ZSTD_CONTENTSIZE_ERROR) {
      return Error::IOMessage("zstd decompression error: not a zstd frame");
    }
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != length) {
      return Error::IOMessage(StrFormat(
          "zstd decompression error: length prefix {} does not match the frame's {} bytes", length,
          static_cast<uint64_t>(content)));
    }
    // No block expands more than about 2^15-fold, so a larger stated size is
    // damage whether or not the frame states one.
    if (length > (frame.size() + 1) * kMaxExpansionRatio) {
      return Error::IOMessage("zstd decompression error: implausible length prefix");
    }
    const size_t start = output->size();
    output->resize(start + length);
    const size_t rc = ZSTD_decompress(output->data() + start, length, frame.data(), frame.size());
    if (ZSTD_isError(rc)) {
      output->resize(start);
      return Error::IOMessage(StrCat("zstd decompression error: ", ZSTD_getErrorName(rc)));
    }
    return Status::OK();
  }

  CompressionConfig config() const override { return {CompressionScheme::kZstd, level_}; }

 private:
  static constexpr uint64_t kMaxExpansionRatio = 1u << 16;

  static bool IsRawStream(std::span<const uint8_t> input) {
    if (input.size() < kZstdLengthBytes) return true;
    return ReadLe(input.data(), 4) == kZstdFrameMagic && (input[4] & 0x10) == 0;
  }

  static Status DecompressStream(std::span<const uint8_t> input, std::vector<uint8_t>* output) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (dctx == nullptr) return Error::IOMessage("could not allocate a zstd decompression context");
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
    size_t last = 0;
    // Runs until the input is used and the last frame is complete, or until a
    // call makes no progress (input that ends inside a frame).
    while (in.pos < in.size || last != 0) {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      const size_t before = in.pos;
      last = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(last)) {
        ZSTD_freeDCtx(dctx);
        return Error::IOMessage(StrCat("zstd decompression error: ", ZSTD_getErrorName(last)));
      }
      output->insert(output->end(), chunk.data(), chunk.data() + out.pos);
      if (out.pos == 0 && in.pos == before) break;
    }
    ZSTD_freeDCtx(dctx);
    if (last != 0) return Error::IOMessage("incomplete frame");
    return Status::OK();
  }

  int32_t level_;
  mutable std::mutex mu_;
  mutable bool created_ = false;
  mutable ZSTD_CCtx* ctx_ = nullptr;
  mutable std::string create_error_;
};

class Lz4BufferCompressor final : public BufferCompressor {
 public:
  Status Compress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const override {
    if (input.size() > kLz4MaxInput) {
      return Error::IOMessage("Compression input too long.");
    }
    const int bound = LZ4_compressBound(static_cast<int>(input.size()));
    const size_t start = output->size();
    AppendLe(output, input.size(), kLz4LengthBytes);
    output->resize(start + kLz4LengthBytes + static_cast<size_t>(bound));
    const int written =
        LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                             reinterpret_cast<char*>(output->data() + start + kLz4LengthBytes),
                             static_cast<int>(input.size()), bound);
    if (written <= 0 && !input.empty()) {
      output->resize(start);
      return Error::Internal("LZ4 compression error: Compression failed");
    }
    output->resize(start + kLz4LengthBytes + static_cast<size_t>(written));
    return Status::OK();
  }

  Status Decompress(std::span<const uint8_t> input, std::vector<uint8_t>* output) const override {
    if (input.size() <= 3) return Error::Internal("LZ4 compressed data too short");
    const uint64_t length = ReadLe(input.data(), kLz4LengthBytes);
    if ((length & 0x80000000u) != 0) {
      return Error::Internal(
          "LZ4 decompression error: Parsed size prefix in buffer must not be negative.");
    }
    if (length > kLz4MaxInput) {
      return Error::Internal("LZ4 decompression error: Given size parameter is too big");
    }
    const std::span<const uint8_t> block = input.subspan(kLz4LengthBytes);
    if (length > block.size() * kLz4MaxRatio + kLz4MaxRatio) {
      return Error::Internal(
          "LZ4 decompression error: Decompression failed. Input invalid or too long?");
    }
    const size_t start = output->size();
    output->resize(start + length);
    const int produced =
        LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                            reinterpret_cast<char*>(output->data() + start),
                            static_cast<int>(block.size()), static_cast<int>(length));
    if (produced < 0) {
      output->resize(start);
      return Error::Internal(
          "LZ4 decompression error: Decompression failed. Input invalid or too long?");
    }
    output->resize(start + static_cast<size_t>(produced));
    return Status::OK();
  }

  CompressionConfig config() const override { return {CompressionScheme::kLz4, std::nullopt}; }
};

}  // namespace compression_detail

std::string_view CompressionSchemeText(CompressionScheme scheme) {
  switch (scheme) {
    case CompressionScheme::kNone:
      return "none";
    case CompressionScheme::kFsst:
      return "fsst";
    case CompressionScheme::kZstd:
      return "zstd";
    case CompressionScheme::kLz4:
      return "lz4";
  }
  return "none";
}

Result<CompressionScheme> ParseCompressionScheme(std::string_view text, SourceLocation location) {
  for (CompressionScheme s : {CompressionScheme::kNone, CompressionScheme::kFsst,
                              CompressionScheme::kZstd, CompressionScheme::kLz4}) {
    if (CompressionSchemeText(s) == text) return s;
  }
  return Error::InvalidInputMessage(StrCat("Unknown compression scheme: ", text), location);
}

Result<CompressionScheme> SchemeFromAlgorithm(int32_t algorithm, SourceLocation location) {
  if (algorithm == kCompressionAlgorithmLz4) return CompressionScheme::kLz4;
  if (algorithm == kCompressionAlgorithmZstd) return CompressionScheme::kZstd;
  return Error::InvalidInputMessage(
      "Unsupported compression scheme: CompressionAlgorithmUnspecified", location);
}

Result<int32_t> SchemeToAlgorithm(CompressionScheme scheme, SourceLocation location) {
  switch (scheme) {
    case CompressionScheme::kZstd:
      return kCompressionAlgorithmZstd;
    case CompressionScheme::kLz4:
      return kCompressionAlgorithmLz4;
    case CompressionScheme::kNone:
      return Error::InvalidInputMessage("Unsupported compression scheme: None", location);
    case CompressionScheme::kFsst:
      break;
  }
  return Error::InvalidInputMessage("Unsupported compression scheme: Fsst", location);
}

Result<std::unique_ptr<BufferCompressor>> MakeBufferCompressor(const CompressionConfig& config,
                                                               SourceLocation location) {
  switch (config.scheme) {
    case CompressionScheme::kNone:
      return std::unique_ptr<BufferCompressor>(
          std::make_unique<compression_detail::NoopBufferCompressor>());
    case CompressionScheme::kZstd:
      return std::unique_ptr<BufferCompressor>(
          std::make_unique<compression_detail::ZstdBufferCompressor>(config.level.value_or(0)));
    case CompressionScheme::kLz4:
      return std::unique_ptr<BufferCompressor>(
          std::make_unique<compression_detail::Lz4BufferCompressor>());
    case CompressionScheme::kFsst:
      break;
  }
  return Error::InvalidInputMessage("fsst is not usable as a general buffer compressor", location);
}

}  // namespace vantri::quarn
