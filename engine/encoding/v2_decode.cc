#include "engine/encoding/v2_decode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/core/error.h"
#include "engine/encoding/compression.h"
#include "engine/encoding/v2_pages.h"
#include "lib/arrow/array.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace v2_decode_detail {

// Nesting deeper than this is not something our writers produce; refusing it
// keeps hostile messages from exhausting the stack.
constexpr int kMaxEncodingDepth = 64;

Status Corrupt(std::string message, SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage(std::move(message), location);
}

Result<uint64_t> CheckedMul(uint64_t a, uint64_t b,
                            SourceLocation location = SourceLocation::Current()) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return Corrupt(StrFormat("page position {} * {} overflows", a, b), location);
  }
  return out;
}

Result<uint64_t> CheckedAdd(uint64_t a, uint64_t b,
                            SourceLocation location = SourceLocation::Current()) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return Corrupt(StrFormat("page position {} + {} overflows", a, b), location);
  }
  return out;
}

uint64_t TotalSize(const std::vector<QuarnBuffer>& buffers) {
  uint64_t total = 0;
  for (const QuarnBuffer& b : buffers) total += b.size();
  return total;
}

// `length` bytes starting `start` bytes into the buffers taken as joined: a
// shared view when they lie in one buffer, else a copy.
Result<QuarnBuffer> GatherBytes(const std::vector<QuarnBuffer>& buffers, uint64_t start,
                                uint64_t length, uint64_t alignment) {
  uint64_t end = 0;
  if (__builtin_add_overflow(start, length, &end) || end > TotalSize(buffers)) {
    return Corrupt(StrFormat("page decode of bytes {}..{}+{} is past the {} loaded bytes", start,
                             start, length, TotalSize(buffers)));
  }
  if (length == 0) return QuarnBuffer();
  size_t i = 0;
  uint64_t pos = start;
  while (pos >= buffers[i].size()) {
    pos -= buffers[i].size();
    ++i;
  }
  if (pos + length <= buffers[i].size()) {
    QuarnBuffer slice = buffers[i].Slice(pos, length);
    if (reinterpret_cast<uintptr_t>(slice.data()) % alignment == 0) return slice;
    return QuarnBuffer::CopyOf(slice.view());
  }
  std::vector<uint8_t> out;
  out.reserve(length);
  uint64_t left = length;
  for (; left > 0 && i < buffers.size(); ++i, pos = 0) {
    const uint64_t take = std::min(left, buffers[i].size() - pos);
    out.insert(out.end(), buffers[i].data() + pos, buffers[i].data() + pos + take);
    left -= take;
  }
  return QuarnBuffer::FromVec(std::move(out));
}

std::string RangesText(const std::vector<RowRange>& ranges) {
  std::vector<std::string> parts;
  parts.reserve(ranges.size());
  for (const RowRange& r : ranges) parts.push_back(StrFormat("{}..{}", r.start, r.end));
  return StrCat("[", StrJoin(parts, ", "), "]");
}

Status CheckRanges(const std::vector<RowRange>& ranges) {
  for (const RowRange& r : ranges) {
    if (r.end < r.start) return Corrupt(StrFormat("row range {}..{} is reversed", r.start, r.end));
  }
  return Status::OK();
}

// ---- plain values -----------------------------------------------------------

class ValuePageDecoder final : public PageDecoder {
 public:
  ValuePageDecoder(std::vector<QuarnBuffer> data, uint64_t bytes_per_value,
                   CompressionConfig config, std::vector<RowRange> decompressed_ranges)
      : data_(std::move(data)),
        bytes_per_value_(bytes_per_value),
        config_(config),
        decompressed_ranges_(std::move(decompressed_ranges)) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    ASSIGN_OR_RETURN(uint64_t start, CheckedMul(rows_to_skip, bytes_per_value_));
    ASSIGN_OR_RETURN(uint64_t length, CheckedMul(num_rows, bytes_per_value_));
    QuarnBuffer bytes;
    if (config_.scheme == CompressionScheme::kNone) {
      ASSIGN_OR_RETURN(bytes, GatherBytes(data_, start, length, Alignment()));
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cache_) TRY(FillCache());
      ASSIGN_OR_RETURN(bytes, GatherBytes(*cache_, start, length, Alignment()));
    }
    FixedWidthDataBlock block;
    block.data = std::move(bytes);
    block.bits_per_value = bytes_per_value_ * 8;
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }

 private:
  uint64_t Alignment() const {
    uint64_t a = 1;
    while (a < bytes_per_value_ && a < 8) a <<= 1;
    return (bytes_per_value_ & (bytes_per_value_ - 1)) == 0 ? a : 1;
  }

  // REQUIRES: mu_ held.
  Status FillCache() const {
    if (data_.empty()) return Corrupt("compressed value page was not loaded");
    ASSIGN_OR_RETURN(std::unique_ptr<BufferCompressor> decompressor, MakeBufferCompressor(config_));
    std::vector<uint8_t> page;
    TRY(decompressor->Decompress(data_[0].bytes(), &page));
    std::vector<QuarnBuffer> ranges;
    for (const RowRange& r : decompressed_ranges_) {
      if (r.end > page.size()) {
        return Corrupt(StrFormat("decompressed value page has {} bytes but rows need bytes {}..{}",
                                 page.size(), r.start, r.end));
      }
      ranges.push_back(QuarnBuffer::CopyOf(
          std::string_view(reinterpret_cast<const char*>(page.data()) + r.start, r.end - r.start)));
    }
    cache_ = std::move(ranges);
    return Status::OK();
  }

  std::vector<QuarnBuffer> data_;
  uint64_t bytes_per_value_;
  CompressionConfig config_;
  std::vector<RowRange> decompressed_ranges_;
  mutable std::mutex mu_;
  mutable std::optional<std::vector<QuarnBuffer>> cache_;
};

class ValuePageScheduler final : public PageScheduler {
 public:
  ValuePageScheduler(uint64_t bytes_per_value, uint64_t buffer_offset, uint64_t buffer_size,
                     CompressionConfig config)
      : bytes_per_value_(bytes_per_value),
        buffer_offset_(buffer_offset),
        buffer_size_(buffer_size),
        config_(config) {}

  std::string DebugString() const override {
    return StrFormat(
        "ValuePageScheduler { bytes_per_value: {}, buffer_offset: {}, buffer_size: {}, "
        "compression: {} }",
        bytes_per_value_, buffer_offset_, buffer_size_, CompressionSchemeText(config_.scheme));
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    TRY(CheckRanges(ranges));
    std::vector<RowRange> byte_ranges;
    std::vector<RowRange> decompressed;
    for (const RowRange& r : ranges) {
      ASSIGN_OR_RETURN(uint64_t start, CheckedMul(r.start, bytes_per_value_));
      ASSIGN_OR_RETURN(uint64_t end, CheckedMul(r.end, bytes_per_value_));
      if (config_.scheme == CompressionScheme::kNone) {
        ASSIGN_OR_RETURN(uint64_t s, CheckedAdd(buffer_offset_, start));
        ASSIGN_OR_RETURN(uint64_t e, CheckedAdd(buffer_offset_, end));
        byte_ranges.push_back({s, e});
      } else {
        decompressed.push_back({start, end});
      }
    }
    if (config_.scheme != CompressionScheme::kNone) {
      ASSIGN_OR_RETURN(uint64_t e, CheckedAdd(buffer_offset_, buffer_size_));
      byte_ranges.push_back({buffer_offset_, e});
    }
    ASSIGN_OR_RETURN(std::vector<QuarnBuffer> data, io.SubmitRequest(byte_ranges, priority));
    return std::make_shared<ValuePageDecoder>(std::move(data), bytes_per_value_, config_,
                                              std::move(decompressed));
  }

 private:
  uint64_t bytes_per_value_;
  uint64_t buffer_offset_;
  uint64_t buffer_size_;
  CompressionConfig config_;
};

// ---- bitmaps ------------------------------------------------------------------

struct BitmapChunk {
  QuarnBuffer bytes;
  uint64_t bit_offset = 0;
  uint64_t num_bits = 0;
};

class DenseBitmapDecoder final : public PageDecoder {
 public:
  explicit DenseBitmapDecoder(std::vector<BitmapChunk> chunks) : chunks_(std::move(chunks)) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t total = 0;
    for (const BitmapChunk& c : chunks_) total += c.num_bits;
    uint64_t end = 0;
    if (__builtin_add_overflow(rows_to_skip, num_rows, &end) || end > total) {
      return Corrupt(StrFormat("bitmap decode of rows {}+{} is past the {} loaded rows",
                               rows_to_skip, num_rows, total));
    }
    std::vector<uint8_t> out((num_rows + 7) / 8, 0);
    uint64_t written = 0;
    uint64_t skip = rows_to_skip;
    for (const BitmapChunk& c : chunks_) {
      if (written == num_rows) break;
      if (skip >= c.num_bits) {
        skip -= c.num_bits;
        continue;
      }
      const uint64_t take = std::min(c.num_bits - skip, num_rows - written);
      for (uint64_t i = 0; i < take; ++i) {
        const uint64_t bit = c.bit_offset + skip + i;
        if (c.bytes.data()[bit / 8] >> (bit % 8) & 1) {
          out[written / 8] |= static_cast<uint8_t>(1u << (written % 8));
        }
        ++written;
      }
      skip = 0;
    }
    FixedWidthDataBlock block;
    block.data = QuarnBuffer::FromVec(std::move(out));
    block.bits_per_value = 1;
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }

 private:
  std::vector<BitmapChunk> chunks_;
};

class DenseBitmapScheduler final : public PageScheduler {
 public:
  explicit DenseBitmapScheduler(uint64_t buffer_offset) : buffer_offset_(buffer_offset) {}

  std::string DebugString() const override {
    return StrFormat("DenseBitmapScheduler { buffer_offset: {} }", buffer_offset_);
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    TRY(CheckRanges(ranges));
    std::vector<RowRange> byte_ranges;
    for (const RowRange& r : ranges) {
      ASSIGN_OR_RETURN(uint64_t s, CheckedAdd(buffer_offset_, r.start / 8));
      ASSIGN_OR_RETURN(uint64_t e, CheckedAdd(buffer_offset_, r.end / 8 + (r.end % 8 != 0)));
      byte_ranges.push_back({s, e});
    }
    ASSIGN_OR_RETURN(std::vector<QuarnBuffer> data, io.SubmitRequest(byte_ranges, priority));
    if (data.size() != ranges.size()) return Corrupt("bitmap read returned the wrong buffer count");
    std::vector<BitmapChunk> chunks;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const uint64_t bit_offset = ranges[i].start % 8;
      if (data[i].size() * 8 < bit_offset + ranges[i].size()) {
        return Corrupt("bitmap read returned fewer bytes than its rows need");
      }
      chunks.push_back({std::move(data[i]), bit_offset, ranges[i].size()});
    }
    return std::make_shared<DenseBitmapDecoder>(std::move(chunks));
  }

 private:
  uint64_t buffer_offset_;
};

// ---- nullable wrapper -------------------------------------------------------------

enum class NullMode : uint8_t { kNoNulls, kSomeNulls, kAllNulls };

class BasicPageDecoder final : public PageDecoder {
 public:
  BasicPageDecoder(NullMode mode, std::shared_ptr<const PageDecoder> validity,
                   std::shared_ptr<const PageDecoder> values)
      : mode_(mode), validity_(std::move(validity)), values_(std::move(values)) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    switch (mode_) {
      case NullMode::kAllNulls:
        return DataBlock(AllNullDataBlock{num_rows});
      case NullMode::kNoNulls:
        return values_->Decode(rows_to_skip, num_rows);
      case NullMode::kSomeNulls:
        break;
    }
    ASSIGN_OR_RETURN(DataBlock validity, validity_->Decode(rows_to_skip, num_rows));
    auto* bitmap = validity.As<FixedWidthDataBlock>();
    if (bitmap == nullptr || bitmap->bits_per_value != 1) {
      return Corrupt(StrCat("validity of a nullable page decoded to ", validity.VariantName(),
                            " instead of a bitmap"));
    }
    ASSIGN_OR_RETURN(DataBlock values, values_->Decode(rows_to_skip, num_rows));
    NullableDataBlock block;
    block.data = std::make_unique<DataBlock>(std::move(values));
    block.nulls = std::move(bitmap->data);
    return DataBlock(std::move(block));
  }

 private:
  NullMode mode_;
  std::shared_ptr<const PageDecoder> validity_;
  std::shared_ptr<const PageDecoder> values_;
};

class BasicPageScheduler final : public PageScheduler {
 public:
  BasicPageScheduler(NullMode mode, std::unique_ptr<PageScheduler> validity,
                     std::unique_ptr<PageScheduler> values)
      : mode_(mode), validity_(std::move(validity)), values_(std::move(values)) {}

  std::string DebugString() const override {
    switch (mode_) {
      case NullMode::kAllNulls:
        return "BasicPageScheduler { mode: AllNulls }";
      case NullMode::kNoNulls:
        return StrCat("BasicPageScheduler { mode: NoNulls(", values_->DebugString(), ") }");
      case NullMode::kSomeNulls:
        break;
    }
    return StrCat("BasicPageScheduler { mode: SomeNulls(", validity_->DebugString(), ", ",
                  values_->DebugString(), ") }");
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    std::shared_ptr<const PageDecoder> validity;
    std::shared_ptr<const PageDecoder> values;
    if (mode_ == NullMode::kSomeNulls) {
      ASSIGN_OR_RETURN(validity, validity_->ScheduleRanges(ranges, io, priority));
    }
    if (mode_ != NullMode::kAllNulls) {
      ASSIGN_OR_RETURN(values, values_->ScheduleRanges(ranges, io, priority));
    }
    return std::make_shared<BasicPageDecoder>(mode_, std::move(validity), std::move(values));
  }

 private:
  NullMode mode_;
  std::unique_ptr<PageScheduler> validity_;
  std::unique_ptr<PageScheduler> values_;
};

// ---- fixed-size lists ---------------------------------------------------------------

std::vector<RowRange> ScaleRanges(const std::vector<RowRange>& ranges, uint64_t factor,
                                  Status* status) {
  std::vector<RowRange> out;
  out.reserve(ranges.size());
  for (const RowRange& r : ranges) {
    RowRange scaled;
    if (__builtin_mul_overflow(r.start, factor, &scaled.start) ||
        __builtin_mul_overflow(r.end, factor, &scaled.end)) {
      *status = Corrupt(StrFormat("row range {}..{} times {} overflows", r.start, r.end, factor));
      return {};
    }
    out.push_back(scaled);
  }
  return out;
}

class FixedListDecoder final : public PageDecoder {
 public:
  FixedListDecoder(std::shared_ptr<const PageDecoder> items, uint64_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    ASSIGN_OR_RETURN(uint64_t skip, CheckedMul(rows_to_skip, dimension_));
    ASSIGN_OR_RETURN(uint64_t take, CheckedMul(num_rows, dimension_));
    ASSIGN_OR_RETURN(DataBlock items, items_->Decode(skip, take));
    return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(items)), dimension_});
  }

 private:
  std::shared_ptr<const PageDecoder> items_;
  uint64_t dimension_;
};

class FixedListScheduler final : public PageScheduler {
 public:
  FixedListScheduler(std::unique_ptr<PageScheduler> items, uint64_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}

  std::string DebugString() const override {
    return StrFormat("FixedListScheduler { items_scheduler: {}, dimension: {} }",
                     items_->DebugString(), dimension_);
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    Status status;
    std::vector<RowRange> item_ranges = ScaleRanges(ranges, dimension_, &status);
    TRY(status);
    ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> items,
                     items_->ScheduleRanges(item_ranges, io, priority));
    return std::make_shared<FixedListDecoder>(std::move(items), dimension_);
  }

 private:
  std::unique_ptr<PageScheduler> items_;
  uint64_t dimension_;
};

// ---- offsets rebuilt from a fixed width or from stored end offsets ------------------

QuarnBuffer MakeOffsets(const std::vector<uint64_t>& offsets, uint64_t base, bool wide) {
  if (wide) {
    std::vector<int64_t> out(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) out[i] = static_cast<int64_t>(offsets[i] - base);
    return QuarnBuffer::FromVec(std::move(out));
  }
  std::vector<int32_t> out(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) out[i] = static_cast<int32_t>(offsets[i] - base);
  return QuarnBuffer::FromVec(std::move(out));
}

Result<QuarnBuffer> FixedWidthBytes(DataBlock block, uint64_t expected_len) {
  auto* fw = block.As<FixedWidthDataBlock>();
  if (fw == nullptr || fw->bits_per_value != 8) {
    return Corrupt(StrCat("bytes of a binary page decoded to ", block.VariantName(),
                          " instead of single bytes"));
  }
  if (fw->data.size() != expected_len) return Corrupt("bytes of a binary page have the wrong size");
  return std::move(fw->data);
}

class FixedSizeBinaryPageDecoder final : public PageDecoder {
 public:
  FixedSizeBinaryPageDecoder(std::shared_ptr<const PageDecoder> bytes, uint64_t byte_width,
                             uint32_t bytes_per_offset)
      : bytes_(std::move(bytes)), byte_width_(byte_width), bytes_per_offset_(bytes_per_offset) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    ASSIGN_OR_RETURN(uint64_t skip, CheckedMul(rows_to_skip, byte_width_));
    ASSIGN_OR_RETURN(uint64_t take, CheckedMul(num_rows, byte_width_));
    const bool wide = bytes_per_offset_ == 8;
    if (!wide && take > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return Corrupt("fixed-size binary window does not fit 32-bit offsets");
    }
    ASSIGN_OR_RETURN(DataBlock inner, bytes_->Decode(skip, take));
    ASSIGN_OR_RETURN(QuarnBuffer data, FixedWidthBytes(std::move(inner), take));
    std::vector<uint64_t> offsets(num_rows + 1);
    for (uint64_t i = 0; i <= num_rows; ++i) offsets[i] = i * byte_width_;
    VariableWidthBlock block;
    block.data = std::move(data);
    block.offsets = MakeOffsets(offsets, 0, wide);
    block.bits_per_offset = wide ? 64 : 32;
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }

 private:
  std::shared_ptr<const PageDecoder> bytes_;
  uint64_t byte_width_;
  uint32_t bytes_per_offset_;
};

class FixedSizeBinaryPageScheduler final : public PageScheduler {
 public:
  FixedSizeBinaryPageScheduler(std::unique_ptr<PageScheduler> bytes, uint32_t byte_width,
                               uint32_t bytes_per_offset)
      : bytes_(std::move(bytes)), byte_width_(byte_width), bytes_per_offset_(bytes_per_offset) {}

  std::string DebugString() const override {
    return StrFormat(
        "FixedSizeBinaryPageScheduler { bytes_scheduler: {}, byte_width: {}, bytes_per_offset: "
        "{} }",
        bytes_->DebugString(), byte_width_, bytes_per_offset_);
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    Status status;
    std::vector<RowRange> byte_ranges = ScaleRanges(ranges, byte_width_, &status);
    TRY(status);
    ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> bytes,
                     bytes_->ScheduleRanges(byte_ranges, io, priority));
    return std::make_shared<FixedSizeBinaryPageDecoder>(std::move(bytes), byte_width_,
                                                        bytes_per_offset_);
  }

 private:
  std::unique_ptr<PageScheduler> bytes_;
  uint32_t byte_width_;
  uint32_t bytes_per_offset_;
};

// ---- variable-width binary ------------------------------------------------------------

// The values of a decoded integer block, widened to 64 bits.
Result<std::vector<uint64_t>> WidenIndices(DataBlock block) {
  auto* fw = block.As<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return Corrupt(StrCat("indices of a binary page decoded to ", block.VariantName(),
                          " instead of fixed-width values"));
  }
  const uint64_t width = fw->bits_per_value / 8;
  if (fw->bits_per_value % 8 != 0 || (width != 1 && width != 2 && width != 4 && width != 8) ||
      fw->data.size() != fw->num_values * width) {
    return Corrupt("indices of a binary page have an unexpected width");
  }
  std::vector<uint64_t> out(fw->num_values);
  const uint8_t* p = fw->data.data();
  for (uint64_t i = 0; i < fw->num_values; ++i) {
    uint64_t v = 0;
    std::memcpy(&v, p + i * width, width);  // little-endian host
    out[i] = v;
  }
  return out;
}

class VariableBinaryPageDecoder final : public PageDecoder {
 public:
  VariableBinaryPageDecoder(std::vector<uint64_t> offsets, std::vector<bool> validity,
                            bool wide_offsets, std::shared_ptr<const PageDecoder> bytes)
      : offsets_(std::move(offsets)),
        validity_(std::move(validity)),
        wide_(wide_offsets),
        bytes_(std::move(bytes)) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t end = 0;
    if (__builtin_add_overflow(rows_to_skip, num_rows, &end) || end >= offsets_.size()) {
      return Corrupt(StrFormat("binary decode of rows {}+{} is past the {} loaded rows",
                               rows_to_skip, num_rows, offsets_.size() - 1));
    }
    const uint64_t first = offsets_[rows_to_skip];
    const uint64_t last = offsets_[end];
    if (!wide_ && last - first > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return Corrupt("binary window does not fit 32-bit offsets");
    }
    std::vector<uint64_t> window(offsets_.begin() + static_cast<ptrdiff_t>(rows_to_skip),
                                 offsets_.begin() + static_cast<ptrdiff_t>(end) + 1);
    ASSIGN_OR_RETURN(DataBlock inner, bytes_->Decode(first, last - first));
    ASSIGN_OR_RETURN(QuarnBuffer data, FixedWidthBytes(std::move(inner), last - first));
    VariableWidthBlock block;
    block.data = std::move(data);
    block.offsets = MakeOffsets(window, first, wide_);
    block.bits_per_offset = wide_ ? 64 : 32;
    block.num_values = num_rows;
    bool all_valid = true;
    for (uint64_t i = rows_to_skip; i < end; ++i) all_valid = all_valid && validity_[i];
    if (all_valid) return DataBlock(std::move(block));
    std::vector<uint8_t> bitmap((num_rows + 7) / 8, 0);
    for (uint64_t i = 0; i < num_rows; ++i) {
      if (validity_[rows_to_skip + i]) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    NullableDataBlock nullable;
    nullable.data = std::make_unique<DataBlock>(std::move(block));
    nullable.nulls = QuarnBuffer::FromVec(std::move(bitmap));
    return DataBlock(std::move(nullable));
  }

 private:
  std::vector<uint64_t> offsets_;  // one more than rows, first 0, non-decreasing
  std::vector<bool> validity_;
  bool wide_;
  std::shared_ptr<const PageDecoder> bytes_;
};

class BinaryPageScheduler final : public PageScheduler {
 public:
  BinaryPageScheduler(std::shared_ptr<PageScheduler> indices, std::shared_ptr<PageScheduler> bytes,
                      bool wide_offsets, uint64_t null_adjustment)
      : indices_(std::move(indices)),
        bytes_(std::move(bytes)),
        wide_(wide_offsets),
        null_adjustment_(null_adjustment) {}

  std::string DebugString() const override {
    return StrFormat(
        "BinaryPageScheduler { indices_scheduler: {}, bytes_scheduler: {}, offsets_type: {}, "
        "null_adjustment: {} }",
        indices_->DebugString(), bytes_->DebugString(), wide_ ? "Int64" : "Int32",
        null_adjustment_);
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    TRY(CheckRanges(ranges));
    // The end offset of the row before a range is where the range's bytes start.
    std::vector<RowRange> index_ranges;
    uint64_t num_indices = 0;
    for (const RowRange& r : ranges) {
      if (r.size() == 0) return Corrupt("empty row range given to a binary page");
      index_ranges.push_back({r.start == 0 ? 0 : r.start - 1, r.end});
      num_indices += index_ranges.back().size();
    }
    ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> index_decoder,
                     indices_->ScheduleRanges(index_ranges, io, priority));
    ASSIGN_OR_RETURN(DataBlock index_block, index_decoder->Decode(0, num_indices));
    ASSIGN_OR_RETURN(std::vector<uint64_t> indices, WidenIndices(std::move(index_block)));
    if (indices.size() != num_indices) return Corrupt("binary page returned too few indices");

    const uint64_t adj = null_adjustment_;
    auto normalise = [adj](uint64_t v) -> std::pair<bool, uint64_t> {
      if (v >= adj) return {false, v - adj};
      return {true, v};
    };
    std::vector<RowRange> byte_ranges;
    std::vector<uint64_t> offsets{0};
    std::vector<bool> validity;
    size_t pos = 0;
    for (size_t k = 0; k < ranges.size(); ++k) {
      const RowRange& r = ranges[k];
      const uint64_t count = index_ranges[k].size();
      uint64_t first = 0;
      uint64_t prev = 0;
      size_t i = pos;
      if (r.start == 0) {
        auto [valid, v] = normalise(indices[i]);
        offsets.push_back(offsets.back() + v);
        validity.push_back(valid);
        prev = v;
        ++i;
      } else {
        first = normalise(indices[i]).second;
        prev = first;
        ++i;
      }
      for (; i < pos + count; ++i) {
        auto [valid, v] = normalise(indices[i]);
        if (v < prev) return Corrupt("binary page offsets decrease");
        offsets.push_back(offsets.back() + (v - prev));
        validity.push_back(valid);
        prev = v;
      }
      if (prev < first) return Corrupt("binary page offsets decrease");
      if (prev != first) byte_ranges.push_back({first, prev});
      pos += count;
    }
    ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> bytes,
                     bytes_->ScheduleRanges(byte_ranges, io, priority));
    return std::make_shared<VariableBinaryPageDecoder>(std::move(offsets), std::move(validity),
                                                       wide_, std::move(bytes));
  }

 private:
  std::shared_ptr<PageScheduler> indices_;
  std::shared_ptr<PageScheduler> bytes_;
  bool wide_;
  uint64_t null_adjustment_;
};

// ---- dictionaries ------------------------------------------------------------------------

// Decodes string pages whose 8-bit indices count items from 1 (0 is null).
class DictionaryPageDecoder final : public PageDecoder {
 public:
  DictionaryPageDecoder(std::shared_ptr<const PageDecoder> indices, arrow::ArrayPtr items)
      : indices_(std::move(indices)), items_(std::move(items)) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    ASSIGN_OR_RETURN(DataBlock block, indices_->Decode(rows_to_skip, num_rows));
    ASSIGN_OR_RETURN(arrow::ArrayPtr keys, std::move(block).IntoArrow(arrow::UInt8(), true));
    arrow::PrimitiveView<uint8_t> key_view(*keys);
    arrow::VarBinaryView<int32_t> items(*items_);
    std::vector<int32_t> offsets{0};
    std::vector<uint8_t> bitmap((num_rows + 7) / 8, 0);
    std::vector<char> data;
    bool any_null = false;
    for (uint64_t i = 0; i < num_rows; ++i) {
      const int64_t row = static_cast<int64_t>(i);
      const uint8_t key = key_view.IsNull(row) ? 0 : key_view.Value(row);
      if (key > items.length()) {
        return Corrupt(StrFormat("dictionary index {} is past the {} items", key, items.length()));
      }
      if (key == 0 || items.IsNull(key - 1)) {
        any_null = true;
      } else {
        const std::string_view v = items.Value(key - 1);
        data.insert(data.end(), v.begin(), v.end());
        bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Corrupt("dictionary page window does not fit 32-bit offsets");
      }
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
    VariableWidthBlock out;
    out.data = QuarnBuffer::FromVec(std::move(data));
    out.offsets = QuarnBuffer::FromVec(std::move(offsets));
    out.bits_per_offset = 32;
    out.num_values = num_rows;
    if (!any_null) return DataBlock(std::move(out));
    NullableDataBlock nullable;
    nullable.data = std::make_unique<DataBlock>(std::move(out));
    nullable.nulls = QuarnBuffer::FromVec(std::move(bitmap));
    return DataBlock(std::move(nullable));
  }

 private:
  std::shared_ptr<const PageDecoder> indices_;
  arrow::ArrayPtr items_;  // Utf8
};

// Decodes pages of dictionary-typed columns: 0-based keys over the items.
class DirectDictionaryPageDecoder final : public PageDecoder {
 public:
  DirectDictionaryPageDecoder(std::shared_ptr<const PageDecoder> indices, DataBlock items,
                              uint64_t num_items)
      : indices_(std::move(indices)), items_(std::move(items)), num_items_(num_items) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    ASSIGN_OR_RETURN(DataBlock block, indices_->Decode(rows_to_skip, num_rows));
    auto* keys = block.As<FixedWidthDataBlock>();
    if (keys == nullptr) {
      return Corrupt(StrCat("dictionary keys decoded to ", block.VariantName(),
                            " instead of fixed-width values"));
    }
    // Keys are signed in the columnar layer; a negative or too large key would
    // point outside the items.
    const uint64_t width = keys->bits_per_value / 8;
    if (keys->bits_per_value % 8 != 0 || (width != 1 && width != 2 && width != 4 && width != 8) ||
        keys->data.size() != keys->num_values * width) {
      return Corrupt("dictionary keys have an unexpected width");
    }
    for (uint64_t i = 0; i < keys->num_values; ++i) {
      uint64_t v = 0;
      std::memcpy(&v, keys->data.data() + i * width, width);
      if (v >= num_items_) {
        return Corrupt(StrFormat("dictionary key {} is past the {} items", v, num_items_));
      }
    }
    DictionaryDataBlock out;
    out.indices = std::move(*keys);
    out.dictionary = std::make_unique<DataBlock>(items_.Clone());
    return DataBlock(std::move(out));
  }

 private:
  std::shared_ptr<const PageDecoder> indices_;
  DataBlock items_;
  uint64_t num_items_;
};

class DictionaryPageScheduler final : public PageScheduler {
 public:
  DictionaryPageScheduler(std::shared_ptr<PageScheduler> indices,
                          std::shared_ptr<PageScheduler> items, uint32_t num_items,
                          bool should_decode_dict, arrow::DataTypePtr items_type)
      : indices_(std::move(indices)),
        items_(std::move(items)),
        num_items_(num_items),
        should_decode_dict_(should_decode_dict),
        items_type_(std::move(items_type)) {}

  std::string DebugString() const override {
    return StrFormat(
        "DictionaryPageScheduler { indices_scheduler: {}, items_scheduler: {}, "
        "num_dictionary_items: {}, should_decode_dict: {} }",
        indices_->DebugString(), items_->DebugString(), num_items_,
        should_decode_dict_ ? "true" : "false");
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> indices,
                     indices_->ScheduleRanges(ranges, io, priority));
    ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> items_decoder,
                     items_->ScheduleRanges({{0, num_items_}}, io, priority));
    ASSIGN_OR_RETURN(DataBlock items, items_decoder->Decode(0, num_items_));
    if (!should_decode_dict_) {
      return std::make_shared<DirectDictionaryPageDecoder>(std::move(indices), std::move(items),
                                                           num_items_);
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr strings, std::move(items).IntoArrow(arrow::Utf8(), true));
    return std::make_shared<DictionaryPageDecoder>(std::move(indices), std::move(strings));
  }

 private:
  std::shared_ptr<PageScheduler> indices_;
  std::shared_ptr<PageScheduler> items_;
  uint32_t num_items_;
  bool should_decode_dict_;
  arrow::DataTypePtr items_type_;
};

// ---- bit-packed integers ----------------------------------------------------------------

struct BitChunk {
  QuarnBuffer bytes;
  uint64_t start_bit = 0;
  uint64_t num_values = 0;
};

class BitpackedPageDecoder final : public PageDecoder {
 public:
  BitpackedPageDecoder(std::vector<BitChunk> chunks, uint64_t bits, uint64_t out_bits,
                       bool is_signed)
      : chunks_(std::move(chunks)), bits_(bits), out_bytes_(out_bits / 8), signed_(is_signed) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t total = 0;
    for (const BitChunk& c : chunks_) total += c.num_values;
    uint64_t end = 0;
    if (__builtin_add_overflow(rows_to_skip, num_rows, &end) || end > total) {
      return Corrupt(StrFormat("bit-packed decode of rows {}+{} is past the {} loaded rows",
                               rows_to_skip, num_rows, total));
    }
    std::vector<uint8_t> out(num_rows * out_bytes_, 0);
    uint64_t written = 0;
    uint64_t skip = rows_to_skip;
    for (const BitChunk& c : chunks_) {
      if (written == num_rows) break;
      if (skip >= c.num_values) {
        skip -= c.num_values;
        continue;
      }
      const uint64_t take = std::min(c.num_values - skip, num_rows - written);
      for (uint64_t i = 0; i < take; ++i, ++written) {
        uint64_t bit = c.start_bit + (skip + i) * bits_;
        uint64_t value = 0;
        for (uint64_t b = 0; b < bits_; ++b, ++bit) {
          value |= static_cast<uint64_t>(c.bytes.data()[bit / 8] >> (bit % 8) & 1) << b;
        }
        if (signed_ && bits_ < 64 && (value >> (bits_ - 1) & 1)) value |= ~uint64_t{0} << bits_;
        std::memcpy(out.data() + written * out_bytes_, &value, out_bytes_);  // little-endian host
      }
      skip = 0;
    }
    FixedWidthDataBlock block;
    block.data = QuarnBuffer::FromVec(std::move(out));
    block.bits_per_value = out_bytes_ * 8;
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }

 private:
  std::vector<BitChunk> chunks_;
  uint64_t bits_;
  uint64_t out_bytes_;
  bool signed_;
};

class BitpackedScheduler final : public PageScheduler {
 public:
  BitpackedScheduler(uint64_t bits, uint64_t out_bits, uint64_t buffer_offset, bool is_signed)
      : bits_(bits), out_bits_(out_bits), buffer_offset_(buffer_offset), signed_(is_signed) {}

  std::string DebugString() const override {
    return StrFormat(
        "BitpackedScheduler { bits_per_value: {}, uncompressed_bits_per_value: {}, "
        "buffer_offset: {}, signed: {} }",
        bits_, out_bits_, buffer_offset_, signed_ ? "true" : "false");
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    TRY(CheckRanges(ranges));
    std::vector<RowRange> byte_ranges;
    for (const RowRange& r : ranges) {
      ASSIGN_OR_RETURN(uint64_t first_bit, CheckedMul(r.start, bits_));
      ASSIGN_OR_RETURN(uint64_t end_bit, CheckedMul(r.end, bits_));
      ASSIGN_OR_RETURN(uint64_t s, CheckedAdd(buffer_offset_, first_bit / 8));
      ASSIGN_OR_RETURN(uint64_t e, CheckedAdd(buffer_offset_, end_bit / 8 + (end_bit % 8 != 0)));
      byte_ranges.push_back({s, e});
    }
    ASSIGN_OR_RETURN(std::vector<QuarnBuffer> data, io.SubmitRequest(byte_ranges, priority));
    if (data.size() != ranges.size()) {
      return Corrupt("bit-packed read returned the wrong buffer count");
    }
    std::vector<BitChunk> chunks;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const uint64_t start_bit = ranges[i].start * bits_ % 8;
      if (data[i].size() * 8 < start_bit + ranges[i].size() * bits_) {
        return Corrupt("bit-packed read returned fewer bytes than its rows need");
      }
      chunks.push_back({std::move(data[i]), start_bit, ranges[i].size()});
    }
    return std::make_shared<BitpackedPageDecoder>(std::move(chunks), bits_, out_bits_, signed_);
  }

 private:
  uint64_t bits_;
  uint64_t out_bits_;
  uint64_t buffer_offset_;
  bool signed_;
};

// ---- construction ----------------------------------------------------------------------

bool IsLargeBinaryType(const arrow::DataTypePtr& t) {
  return t->id() == arrow::Type::kLargeUtf8 || t->id() == arrow::Type::kLargeBinary;
}
bool IsBinaryType(const arrow::DataTypePtr& t) {
  return t->id() == arrow::Type::kUtf8 || t->id() == arrow::Type::kBinary || IsLargeBinaryType(t);
}

Result<std::unique_ptr<PageScheduler>> Build(const encodings::ArrayEncoding& encoding,
                                             const PageBuffers& buffers,
                                             const arrow::DataTypePtr& data_type, int depth);

Result<std::unique_ptr<PageScheduler>> BuildChild(const Box<encodings::ArrayEncoding>& child,
                                                  std::string_view what, const PageBuffers& buffers,
                                                  const arrow::DataTypePtr& data_type, int depth) {
  if (!child) return Corrupt(StrCat("array encoding is missing its ", what));
  return Build(*child, buffers, data_type, depth + 1);
}

Result<std::unique_ptr<PageScheduler>> BuildFlat(const encodings::Flat& flat,
                                                 const PageBuffers& buffers) {
  CompressionConfig config;
  if (flat.compression) {
    ASSIGN_OR_RETURN(config.scheme, ParseCompressionScheme(flat.compression->scheme));
    config.level = flat.compression->level;
  }
  if (!flat.buffer) return Corrupt("Flat array encoding is missing its buffer");
  ASSIGN_OR_RETURN(PageBuffers::Entry entry, GetBuffer(*flat.buffer, buffers));
  if (flat.bits_per_value == 1) return std::make_unique<DenseBitmapScheduler>(entry.position);
  if (flat.bits_per_value == 0 || flat.bits_per_value % 8 != 0) {
    return Corrupt(
        StrFormat("Flat array encoding has bits_per_value ({}) that is not a multiple of 8",
                  flat.bits_per_value));
  }
  return std::make_unique<ValuePageScheduler>(flat.bits_per_value / 8, entry.position, entry.size,
                                              config);
}

Result<std::unique_ptr<PageScheduler>> Build(const encodings::ArrayEncoding& encoding,
                                             const PageBuffers& buffers,
                                             const arrow::DataTypePtr& data_type, int depth) {
  if (depth > kMaxEncodingDepth) return Corrupt("array encoding is nested too deeply");
  using namespace encodings;  // NOLINT(google-build-using-namespace): the message members
  const auto& member = encoding.array_encoding;
  if (const auto* flat = std::get_if<Flat>(&member)) return BuildFlat(*flat, buffers);
  if (const auto* nullable = std::get_if<Nullable>(&member)) {
    const auto& n = nullable->nullability;
    if (const auto* no = std::get_if<NoNull>(&n)) {
      ASSIGN_OR_RETURN(auto values, BuildChild(no->values, "values", buffers, data_type, depth));
      return std::make_unique<BasicPageScheduler>(NullMode::kNoNulls, nullptr, std::move(values));
    }
    if (const auto* some = std::get_if<SomeNull>(&n)) {
      ASSIGN_OR_RETURN(auto validity,
                       BuildChild(some->validity, "validity", buffers, data_type, depth));
      ASSIGN_OR_RETURN(auto values, BuildChild(some->values, "values", buffers, data_type, depth));
      return std::make_unique<BasicPageScheduler>(NullMode::kSomeNulls, std::move(validity),
                                                  std::move(values));
    }
    if (std::holds_alternative<AllNull>(n)) {
      return std::make_unique<BasicPageScheduler>(NullMode::kAllNulls, nullptr, nullptr);
    }
    return Corrupt("Nullable array encoding is missing its nullability");
  }
  if (const auto* fsl = std::get_if<FixedSizeList>(&member)) {
    if (fsl->dimension == 0) return Corrupt("FixedSizeList array encoding has dimension 0");
    ASSIGN_OR_RETURN(auto items, BuildChild(fsl->items, "items", buffers, data_type, depth));
    return std::make_unique<FixedListScheduler>(std::move(items), fsl->dimension);
  }
  if (const auto* list = std::get_if<List>(&member)) {
    return BuildChild(list->offsets, "offsets", buffers, data_type, depth);
  }
  if (const auto* binary = std::get_if<Binary>(&member)) {
    ASSIGN_OR_RETURN(auto indices,
                     BuildChild(binary->indices, "indices", buffers, data_type, depth));
    ASSIGN_OR_RETURN(auto bytes, BuildChild(binary->bytes, "bytes", buffers, data_type, depth));
    return std::make_unique<BinaryPageScheduler>(std::move(indices), std::move(bytes),
                                                 IsLargeBinaryType(data_type),
                                                 binary->null_adjustment);
  }
  if (const auto* fsb = std::get_if<FixedSizeBinary>(&member)) {
    if (!IsBinaryType(data_type)) {
      return Corrupt("FixedSizeBinary only supports binary and utf8 types");
    }
    if (fsb->byte_width == 0) return Corrupt("FixedSizeBinary array encoding has byte_width 0");
    ASSIGN_OR_RETURN(auto bytes, BuildChild(fsb->bytes, "bytes", buffers, data_type, depth));
    return std::make_unique<FixedSizeBinaryPageScheduler>(std::move(bytes), fsb->byte_width,
                                                          IsLargeBinaryType(data_type) ? 8 : 4);
  }
  if (std::holds_alternative<std::monostate>(member)) {
    return Corrupt("array encoding has no member set");
  }
  if (std::holds_alternative<SimpleStruct>(member)) {
    return Corrupt("a Struct array encoding does not describe a page");
  }
  if (const auto* dict = std::get_if<Dictionary>(&member)) {
    const bool is_dict_type = data_type->id() == arrow::Type::kDictionary;
    const arrow::DataTypePtr items_type = is_dict_type ? data_type->value_type() : data_type;
    if (items_type == nullptr) return Corrupt("dictionary column type has no value type");
    ASSIGN_OR_RETURN(auto indices, BuildChild(dict->indices, "indices", buffers, data_type, depth));
    ASSIGN_OR_RETURN(auto items, BuildChild(dict->items, "items", buffers, items_type, depth));
    return std::make_unique<DictionaryPageScheduler>(std::move(indices), std::move(items),
                                                     dict->num_dictionary_items, !is_dict_type,
                                                     items_type);
  }
  if (const auto* bp = std::get_if<Bitpacked>(&member)) {
    const uint64_t out = bp->uncompressed_bits_per_value;
    if ((out != 8 && out != 16 && out != 32 && out != 64) || bp->compressed_bits_per_value == 0 ||
        bp->compressed_bits_per_value > out) {
      return Corrupt(StrFormat("Bitpacked array encoding has widths {} of {} bits",
                               bp->compressed_bits_per_value, out));
    }
    if (!bp->buffer) return Corrupt("Bitpacked array encoding is missing its buffer");
    ASSIGN_OR_RETURN(PageBuffers::Entry entry, GetBuffer(*bp->buffer, buffers));
    return std::make_unique<BitpackedScheduler>(bp->compressed_bits_per_value, out, entry.position,
                                                bp->is_signed);
  }
  const ChildSchedulerBuilder build_child = [&](const ArrayEncoding& child,
                                                const arrow::DataTypePtr& child_type) {
    return Build(child, buffers, child_type, depth + 1);
  };
  if (const auto* fsst = std::get_if<Fsst>(&member)) {
    return MakeFsstPageScheduler(*fsst, data_type, build_child);
  }
  if (const auto* packed = std::get_if<PackedStruct>(&member)) {
    return MakePackedStructPageScheduler(*packed, buffers, data_type, build_child);
  }
  if (const auto* bitpacked = std::get_if<BitpackedForNonNeg>(&member)) {
    return MakeBitpackedForNonNegScheduler(*bitpacked, buffers);
  }
  return Corrupt(
      StrCat("Unsupported array encoding: ", encodings::ArrayEncodingMemberName(encoding),
             " (only data files of version 2.1 or later use it)"));
}

}  // namespace v2_decode_detail

Result<std::vector<QuarnBuffer>> InMemoryEncodingsIo::SubmitRequest(std::vector<RowRange> ranges,
                                                                    uint64_t /*priority*/) {
  requests_.push_back(ranges);
  std::vector<QuarnBuffer> out;
  out.reserve(ranges.size());
  for (const RowRange& r : ranges) {
    if (r.end < r.start || r.end > bytes_.size()) {
      return Error::IOMessage(StrFormat("read of bytes {}..{} is outside the {}-byte file", r.start,
                                        r.end, bytes_.size()));
    }
    out.push_back(bytes_.Slice(r.start, r.end - r.start));
  }
  return out;
}

Result<PageBuffers::Entry> GetBuffer(const encodings::Buffer& buffer, const PageBuffers& buffers,
                                     SourceLocation location) {
  const std::vector<PageBuffers::Entry>* list = nullptr;
  switch (buffer.buffer_type) {
    case encodings::kPage:
      list = &buffers.page_buffers;
      break;
    case encodings::kColumn:
      list = &buffers.column_buffers;
      break;
    case encodings::kFile:
      list = &buffers.file_buffers;
      break;
    default:
      return Error::InvalidInputMessage(
          StrFormat("buffer reference has unknown buffer_type {}", buffer.buffer_type), location);
  }
  if (buffer.buffer_index >= list->size()) {
    return Error::InvalidInputMessage(
        StrFormat("buffer reference {} is past the {} buffers of its kind", buffer.buffer_index,
                  list->size()),
        location);
  }
  return (*list)[buffer.buffer_index];
}

Result<std::unique_ptr<PageScheduler>> DecoderFromArrayEncoding(
    const encodings::ArrayEncoding& encoding, const PageBuffers& buffers,
    const arrow::DataTypePtr& data_type) {
  return v2_decode_detail::Build(encoding, buffers, data_type, 0);
}

}  // namespace vantri::quarn
