#include "engine/encoding/buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/core/error.h"
#include "engine/io/bytes.h"

namespace vantri::quarn {

void EncodingContractViolation(std::string_view message) {
  std::fprintf(stderr, "quarn_encoding: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

namespace {

const arrow::BufferPtr& EmptyArrowBuffer() {
  static const arrow::BufferPtr empty = arrow::Buffer::Allocate(0);
  return empty;
}

}  // namespace

QuarnBuffer::QuarnBuffer() : buffer_(EmptyArrowBuffer()) {}

QuarnBuffer::QuarnBuffer(arrow::BufferPtr buffer)
    : buffer_(buffer != nullptr ? std::move(buffer) : EmptyArrowBuffer()) {}

QuarnBuffer QuarnBuffer::CopyOf(std::string_view bytes) {
  if (bytes.empty()) return QuarnBuffer();
  return QuarnBuffer(arrow::Buffer::CopyOf(bytes.data(), static_cast<int64_t>(bytes.size())));
}

QuarnBuffer QuarnBuffer::EnsureAligned(std::shared_ptr<const void> owner, const uint8_t* data,
                                       size_t size, uint64_t alignment) {
  EncodingExpect(alignment != 0, "ensure_aligned: alignment must not be 0");
  const bool power_of_two = (alignment & (alignment - 1)) == 0;
  if (power_of_two && reinterpret_cast<uintptr_t>(data) % alignment != 0) {
    // Our allocations start 64-byte aligned, which covers every value width.
    return QuarnBuffer(arrow::Buffer::CopyOf(data, static_cast<int64_t>(size)));
  }
  if (size == 0) return QuarnBuffer();
  return QuarnBuffer(arrow::Buffer::Wrap(data, static_cast<int64_t>(size), std::move(owner)));
}

QuarnBuffer QuarnBuffer::EnsureAligned(const ByteBuffer& bytes, uint64_t alignment) {
  auto owner = std::make_shared<ByteBuffer>(bytes);
  const uint8_t* data = owner->data();
  const size_t size = owner->size();
  return EnsureAligned(std::move(owner), data, size, alignment);
}

QuarnBuffer QuarnBuffer::Concatenate(std::span<const QuarnBuffer> buffers) {
  int64_t total = 0;
  for (const QuarnBuffer& b : buffers) total += static_cast<int64_t>(b.size());
  std::shared_ptr<arrow::Buffer> out = arrow::Buffer::Allocate(total);
  uint8_t* dst = out->mutable_data();
  for (const QuarnBuffer& b : buffers) {
    if (b.empty()) continue;
    std::memcpy(dst, b.data(), static_cast<size_t>(b.size()));
    dst += b.size();
  }
  return QuarnBuffer(std::move(out));
}

QuarnBuffer QuarnBuffer::ConcatenateOwned(std::vector<QuarnBuffer> buffers) {
  if (buffers.size() == 1) return std::move(buffers[0]);
  int64_t total = 0;
  for (const QuarnBuffer& b : buffers) total += static_cast<int64_t>(b.size());
  if (total == 0) return QuarnBuffer();
  std::shared_ptr<arrow::Buffer> out = arrow::Buffer::Allocate(total);
  uint8_t* dst = out->mutable_data();
  for (QuarnBuffer& b : buffers) {
    if (!b.empty()) std::memcpy(dst, b.data(), static_cast<size_t>(b.size()));
    dst += b.size();
    b = QuarnBuffer();  // release each input as soon as it is copied
  }
  return QuarnBuffer(std::move(out));
}

Result<QuarnBuffer> QuarnBuffer::ZipIntoOne(std::vector<std::pair<QuarnBuffer, uint64_t>> buffers,
                                            uint64_t num_values, SourceLocation location) {
  uint64_t row_bytes = 0;
  std::vector<uint64_t> widths;
  widths.reserve(buffers.size());
  for (const auto& [buffer, bits] : buffers) {
    if (bits % 8 != 0) {
      return Error::InvalidInputMessage(
          StrFormat("QuarnBuffer::zip_into_one only supports full-byte buffers currently and "
                    "received a buffer with {} bits per value",
                    bits),
          location);
    }
    widths.push_back(bits / 8);
    row_bytes += bits / 8;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    EncodingExpect(
        buffers[i].first.size() / std::max<uint64_t>(widths[i], 1) >= num_values || widths[i] == 0,
        "zip_into_one: an input holds fewer values than asked for");
  }
  const uint64_t total = row_bytes * num_values;
  if (total == 0) return QuarnBuffer();
  std::shared_ptr<arrow::Buffer> out = arrow::Buffer::Allocate(static_cast<int64_t>(total));
  uint8_t* dst = out->mutable_data();
  for (uint64_t row = 0; row < num_values; ++row) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      const uint64_t w = widths[i];
      if (w == 0) continue;
      std::memcpy(dst, buffers[i].first.data() + row * w, static_cast<size_t>(w));
      dst += w;
    }
  }
  return QuarnBuffer(std::move(out));
}

QuarnBuffer QuarnBuffer::ZerosU32(uint64_t n) {
  if (n == 0) return QuarnBuffer();
  return QuarnBuffer(arrow::Buffer::Allocate(static_cast<int64_t>(n * 4)));
}

QuarnBuffer QuarnBuffer::Slice(uint64_t offset, uint64_t length) const {
  uint64_t end = offset + length;
  if (end < offset) end = std::numeric_limits<uint64_t>::max();
  EncodingExpect(end <= size(),
                 "the offset + length of the sliced Buffer cannot exceed the existing length");
  if (offset == 0 && length == size()) return *this;
  return QuarnBuffer(arrow::Buffer::Wrap(data() + offset, static_cast<int64_t>(length), buffer_));
}

}  // namespace vantri::quarn
