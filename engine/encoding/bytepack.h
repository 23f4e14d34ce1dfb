// Byte packing: unsigned integers stored in the fewest whole bytes (1, 2, 4 or
// 8) that hold the largest of them, little-endian, back to back, with no header.
// The width is recorded by the writer's caller wherever the reader finds it.
//
// Thread safety: writers and readers are used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/encoding/buffer.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class BytePackedWriter {
 public:
  // Width: none for a largest value of 0, else the fewest of 1, 2, 4, 8 bytes.
  BytePackedWriter(uint64_t capacity, uint64_t max_value);
  // Bytes per value; 0 when nothing is stored.
  uint64_t width() const { return width_; }
  // Appends the low width() bytes of value. REQUIRES: value <= max_value.
  void Append(uint64_t value);
  QuarnBuffer Finish() &&;

 private:
  uint64_t width_;
  std::vector<uint8_t> bytes_;
};

// Reads a byte-packed sequence. Owns (or borrows) its bytes.
class BytePackedReader {
 public:
  // InvalidInput "Invalid size" for a width other than 1, 2, 4, 8, and
  // InvalidInput for bytes that end in a partial value.
  static Result<BytePackedReader> Make(QuarnBuffer bytes, uint64_t width,
                                       SourceLocation location = SourceLocation::Current());
  // Borrowed form: `bytes` must outlive the reader.
  static Result<BytePackedReader> Make(std::span<const uint8_t> bytes, uint64_t width,
                                       SourceLocation location = SourceLocation::Current());

  // The next value, or nothing at the end of the bytes.
  std::optional<uint64_t> Next();
  uint64_t num_values() const { return bytes_.size() / width_; }
  // Value i without reading the others. REQUIRES: i < num_values().
  uint64_t Get(uint64_t i) const;

 private:
  BytePackedReader(QuarnBuffer owned, std::span<const uint8_t> bytes, uint64_t width)
      : owned_(std::move(owned)), bytes_(bytes), width_(width) {}
  QuarnBuffer owned_;
  std::span<const uint8_t> bytes_;
  uint64_t width_;
  uint64_t pos_ = 0;
};

// The values taken two at a time, each pair (a, b) as [base + a, base + b).
// InvalidInput as BytePackedReader::Make, and for an odd number of values.
Result<std::vector<std::pair<uint64_t, uint64_t>>> BytePackedRanges(
    const QuarnBuffer& bytes, uint64_t width, uint64_t base,
    SourceLocation location = SourceLocation::Current());

}  // namespace vantri::quarn
