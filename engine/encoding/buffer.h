// `QuarnBuffer`: the immutable, reference-counted byte buffer in which data
// blocks, compressors and decompressors pass bytes.
//
// A QuarnBuffer is a thin value over one shared columnar-layer buffer, so a
// block converts to an array, and an array to a block, without copying. Copying
// a QuarnBuffer shares the bytes; the allocation goes when the last copy does.
// The start address is not promised to be aligned: slices start where their
// offset puts them and buffers over I/O bytes wherever those bytes start. The
// typed views test the alignment and copy only when it fails.
//
// Thread safety: buffers are immutable; any thread may read, copy, slice or
// drop them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/encoding/contract.h"
#include "lib/arrow/buffer.h"
#include "lib/base/status.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

class ByteBuffer;

// Values of T read from a QuarnBuffer: borrowed when the buffer's start is
// aligned for T, else an owned aligned copy. Keeps the bytes alive.
template <typename T>
class TypedValues {
 public:
  TypedValues() = default;
  TypedValues(arrow::BufferPtr holder, const T* data, size_t size)
      : holder_(std::move(holder)), data_(data), size_(size) {}
  std::span<const T> span() const { return std::span<const T>(data_, size_); }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  arrow::BufferPtr holder_;
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// 128-bit unsigned value as it lies in memory (low word first).
struct U128 {
  uint64_t low;
  uint64_t high;
  friend bool operator==(const U128&, const U128&) = default;
};

class QuarnBuffer {
 public:
  // An empty buffer.
  QuarnBuffer();
  // Wraps a columnar-layer buffer without copying. A null pointer is empty.
  explicit QuarnBuffer(arrow::BufferPtr buffer);

  // Takes over the vector's allocation; never copies.
  template <typename T>
  static QuarnBuffer FromVec(std::vector<T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (values.empty()) return QuarnBuffer();
    auto owner = std::make_shared<std::vector<T>>(std::move(values));
    const void* data = owner->data();
    const int64_t size = static_cast<int64_t>(owner->size() * sizeof(T));
    return QuarnBuffer(arrow::Buffer::Wrap(data, size, std::move(owner)));
  }
  // A copy of `bytes` (for tests and small literals).
  static QuarnBuffer CopyOf(std::string_view bytes);

  // Bytes delivered by the I/O layer, kept alive by `owner`. Copies only when
  // `alignment` is a power of two and the start is not a multiple of it.
  // REQUIRES: alignment > 0.
  static QuarnBuffer EnsureAligned(std::shared_ptr<const void> owner, const uint8_t* data,
                                   size_t size, uint64_t alignment);
  static QuarnBuffer EnsureAligned(const ByteBuffer& bytes, uint64_t alignment);

  // One new buffer holding the buffers' bytes in order; always copies.
  static QuarnBuffer Concatenate(std::span<const QuarnBuffer> buffers);
  // As Concatenate, but a single buffer is returned unchanged.
  static QuarnBuffer ConcatenateOwned(std::vector<QuarnBuffer> buffers);
  // Interleaves per-value buffers: value i of every input lands in row i of the
  // output, inputs side by side. InvalidInput for a width that is not a whole
  // number of bytes. REQUIRES: each input holds num_values values.
  static Result<QuarnBuffer> ZipIntoOne(std::vector<std::pair<QuarnBuffer, uint64_t>> buffers,
                                        uint64_t num_values,
                                        SourceLocation location = SourceLocation::Current());
  // n zero 32-bit words.
  static QuarnBuffer ZerosU32(uint64_t n);

  const uint8_t* data() const { return buffer_->data(); }
  uint64_t size() const { return static_cast<uint64_t>(buffer_->size()); }
  bool empty() const { return buffer_->size() == 0; }
  std::span<const uint8_t> bytes() const {
    return std::span<const uint8_t>(buffer_->data(), static_cast<size_t>(buffer_->size()));
  }
  std::string_view view() const { return buffer_->view(); }
  // The wrapped buffer; shares, never copies.
  const arrow::BufferPtr& arrow_buffer() const { return buffer_; }
  // True when both keep the same bytes at the same address.
  bool SameMemory(const QuarnBuffer& other) const {
    return data() == other.data() && size() == other.size();
  }

  // Bytes [offset, offset + length), sharing the allocation.
  // REQUIRES: offset + length (saturating) <= size().
  QuarnBuffer Slice(uint64_t offset, uint64_t length) const;

  // The bytes as values of T (2, 4, 8 or 16 bytes wide).
  // REQUIRES: size() is a multiple of sizeof(T).
  template <typename T>
  TypedValues<T> BorrowToTypedSlice() const {
    if (size() % sizeof(T) != 0) {
      EncodingContractViolation(
          StrFormat("attempt to borrow_to_typed_slice to data type of size {} but we have {} "
                    "bytes which isn't evenly divisible",
                    sizeof(T), size()));
    }
    return Typed<T>();
  }
  // As BorrowToTypedSlice, for 4- and 8-byte values.
  template <typename T>
  TypedValues<T> TypedView() const {
    if (size() % sizeof(T) != 0) {
      EncodingContractViolation(
          StrFormat("attempt to view data type of size {} but we have {} bytes which isn't "
                    "evenly divisible",
                    sizeof(T), size()));
    }
    return Typed<T>();
  }

 private:
  template <typename T>
  TypedValues<T> Typed() const {
    const size_t n = static_cast<size_t>(size() / sizeof(T));
    if (n == 0) return TypedValues<T>();
    const size_t align = alignof(T) < sizeof(T) ? sizeof(T) : alignof(T);
    if (reinterpret_cast<uintptr_t>(data()) % align == 0) {
      return TypedValues<T>(buffer_, reinterpret_cast<const T*>(data()), n);
    }
    std::shared_ptr<arrow::Buffer> copy = arrow::Buffer::CopyOf(data(), buffer_->size());
    const T* typed = copy->data_as<T>();
    return TypedValues<T>(std::move(copy), typed, n);
  }

  arrow::BufferPtr buffer_;
};

}  // namespace vantri::quarn
