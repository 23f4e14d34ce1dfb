#include "engine/encoding/bytepack.h"

#include <cstring>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace bytepack_detail {

uint64_t WidthFor(uint64_t max_value) {
  if (max_value == 0) return 0;
  if (max_value <= 0xFF) return 1;
  if (max_value <= 0xFFFF) return 2;
  if (max_value <= 0xFFFFFFFFull) return 4;
  return 8;
}

uint64_t ReadLe(const uint8_t* p, uint64_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);  // little-endian host
  return v;
}

Status CheckShape(uint64_t size, uint64_t width, SourceLocation location) {
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    return Error::InvalidInputMessage("Invalid size", location);
  }
  if (size % width != 0) {
    return Error::InvalidInputMessage(
        StrFormat("byte-packed sequence of {} bytes ends in a partial {}-byte value", size, width),
        location);
  }
  return Status::OK();
}

}  // namespace bytepack_detail

BytePackedWriter::BytePackedWriter(uint64_t capacity, uint64_t max_value)
    : width_(bytepack_detail::WidthFor(max_value)) {
  bytes_.reserve(capacity * width_);
}

void BytePackedWriter::Append(uint64_t value) {
  if (width_ == 0) return;
  uint8_t le[8];
  std::memcpy(le, &value, 8);
  bytes_.insert(bytes_.end(), le, le + width_);
}

QuarnBuffer BytePackedWriter::Finish() && {
  if (width_ == 0) return QuarnBuffer();
  return QuarnBuffer::FromVec(std::move(bytes_));
}

Result<BytePackedReader> BytePackedReader::Make(QuarnBuffer bytes, uint64_t width,
                                                SourceLocation location) {
  TRY(bytepack_detail::CheckShape(bytes.size(), width, location));
  std::span<const uint8_t> view = bytes.bytes();
  return BytePackedReader(std::move(bytes), view, width);
}

Result<BytePackedReader> BytePackedReader::Make(std::span<const uint8_t> bytes, uint64_t width,
                                                SourceLocation location) {
  TRY(bytepack_detail::CheckShape(bytes.size(), width, location));
  return BytePackedReader(QuarnBuffer(), bytes, width);
}

std::optional<uint64_t> BytePackedReader::Next() {
  // Make refused lengths that are not a multiple of the width.
  if (pos_ >= bytes_.size()) return std::nullopt;
  const uint64_t v = bytepack_detail::ReadLe(bytes_.data() + pos_, width_);
  pos_ += width_;
  return v;
}

uint64_t BytePackedReader::Get(uint64_t i) const {
  EncodingExpect(i < num_values(), "byte-packed index out of range");
  return bytepack_detail::ReadLe(bytes_.data() + i * width_, width_);
}

Result<std::vector<std::pair<uint64_t, uint64_t>>> BytePackedRanges(const QuarnBuffer& bytes,
                                                                    uint64_t width, uint64_t base,
                                                                    SourceLocation location) {
  ASSIGN_OR_RETURN(BytePackedReader reader, BytePackedReader::Make(bytes.bytes(), width, location));
  if (reader.num_values() % 2 != 0) {
    return Error::InvalidInputMessage(
        StrFormat("byte-packed ranges hold an odd number ({}) of bounds", reader.num_values()),
        location);
  }
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(reader.num_values() / 2);
  for (uint64_t i = 0; i < reader.num_values(); i += 2) {
    out.emplace_back(base + reader.Get(i), base + reader.Get(i + 1));
  }
  return out;
}

}  // namespace vantri::quarn
