// Immutable shared byte buffers and bitmaps.
//
// Buffers we allocate are 64-byte aligned, zero-filled, and their capacity is a
// multiple of 64, so whole-word loops may read up to the capacity. A buffer may
// also wrap foreign bytes (for example bytes read from a file) together with an
// owner that keeps them alive; such a buffer has no padding and may be unaligned.
//
// Allocation failure behaves like `operator new`: it throws std::bad_alloc and so
// ends the process, as the standard containers do. Callers that size buffers from
// untrusted input must check sizes before allocating.
//
// Thread safety: a buffer is written only by the code that allocated it, before it
// is shared; afterwards it is read-only and may be read from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace vantri::arrow {

inline constexpr int64_t kBufferAlignment = 64;

class Buffer {
 public:
  // `size` zeroed bytes, 64-byte aligned, capacity rounded up to 64.
  static std::shared_ptr<Buffer> Allocate(int64_t size);
  // A copy of `size` bytes at `data` in a new aligned buffer.
  static std::shared_ptr<Buffer> CopyOf(const void* data, int64_t size);
  // Bytes owned elsewhere; `owner` is held until the last user lets go.
  static std::shared_ptr<Buffer> Wrap(const void* data, int64_t size,
                                      std::shared_ptr<const void> owner);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  // Allocated bytes (at least size); for wrapped bytes, the size.
  int64_t capacity() const { return capacity_; }
  template <typename T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), static_cast<size_t>(size_));
  }
  // True when the start address is a multiple of `alignment`.
  bool IsAligned(int64_t alignment) const {
    return alignment <= 1 || reinterpret_cast<uintptr_t>(data_) % alignment == 0;
  }

  // REQUIRES: this buffer was allocated here and is not shared yet.
  uint8_t* mutable_data() { return const_cast<uint8_t*>(data_); }
  template <typename T>
  T* mutable_data_as() {
    return reinterpret_cast<T*>(mutable_data());
  }
  // Sets the visible size. REQUIRES: not shared yet; size <= capacity.
  void set_size(int64_t size) { size_ = size; }

 private:
  Buffer(const uint8_t* data, int64_t size, int64_t capacity, std::shared_ptr<const void> owner)
      : data_(data), size_(size), capacity_(capacity), owner_(std::move(owner)) {}

  const uint8_t* data_;
  int64_t size_;
  int64_t capacity_;
  std::shared_ptr<const void> owner_;
};

using BufferPtr = std::shared_ptr<const Buffer>;

// A growable aligned byte buffer for building one array buffer.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  int64_t size() const { return size_; }
  int64_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }
  uint8_t* mutable_data() { return buffer_ ? buffer_->mutable_data() : nullptr; }
  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }

  // Makes room for `additional` more bytes.
  void Reserve(int64_t additional) {
    if (size_ + additional > capacity()) Grow(size_ + additional);
  }
  // Sets the size; new bytes are zero.
  void Resize(int64_t size);
  void Append(const void* bytes, int64_t n) {
    Reserve(n);
    if (n > 0) std::memcpy(buffer_->mutable_data() + size_, bytes, static_cast<size_t>(n));
    size_ += n;
  }
  template <typename T>
  void Append(T value) {
    Append(&value, sizeof(T));
  }
  // REQUIRES: room reserved.
  template <typename T>
  void UnsafeAppend(T value) {
    std::memcpy(buffer_->mutable_data() + size_, &value, sizeof(T));
    size_ += sizeof(T);
  }
  // The bytes built so far; the builder is empty afterwards.
  std::shared_ptr<Buffer> Finish();

 private:
  void Grow(int64_t min_capacity);
  std::shared_ptr<Buffer> buffer_;
  int64_t size_ = 0;
};

// Bitmaps: bit i of a bitmap is bit (i % 8) of byte (i / 8), least significant
// first. Set means valid (or true).
namespace bits {

inline int64_t BytesFor(int64_t nbits) { return (nbits + 7) / 8; }
inline bool Get(const uint8_t* bitmap, int64_t i) { return (bitmap[i >> 3] >> (i & 7)) & 1; }
inline void Set(uint8_t* bitmap, int64_t i) {
  bitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}
inline void Clear(uint8_t* bitmap, int64_t i) {
  bitmap[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
}
inline void SetTo(uint8_t* bitmap, int64_t i, bool value) {
  if (value) {
    Set(bitmap, i);
  } else {
    Clear(bitmap, i);
  }
}

// Number of set bits in [offset, offset + length).
int64_t CountSet(const uint8_t* bitmap, int64_t offset, int64_t length);
// Copies `length` bits from src at src_offset to dst at dst_offset.
void Copy(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst, int64_t dst_offset);
// Sets bits [offset, offset + length) to `value`.
void SetRange(uint8_t* bitmap, int64_t offset, int64_t length, bool value);
// A new bitmap of `length` bits starting at bit 0 holding a AND b; either input
// may be null (all set). Returns null when both are null.
std::shared_ptr<Buffer> And(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                            int64_t length);
// A new bitmap of `length` bits at bit 0 copied from `src` at `offset`.
std::shared_ptr<Buffer> CopyToNew(const uint8_t* src, int64_t offset, int64_t length);
// Reads up to 64 bits starting at bit `offset`; `nbits` <= 64. Never reads past
// the byte holding the last requested bit.
uint64_t ReadWord(const uint8_t* bitmap, int64_t offset, int nbits);

}  // namespace bits

// Appends bits one at a time; used for validity and boolean values.
class BitmapBuilder {
 public:
  int64_t length() const { return length_; }
  int64_t false_count() const { return false_count_; }
  void Reserve(int64_t additional) {
    bytes_.Reserve(bits::BytesFor(length_ + additional) - bytes_.size());
  }
  void Append(bool value) {
    if ((length_ & 7) == 0) bytes_.Append<uint8_t>(0);
    if (value) {
      bits::Set(bytes_.mutable_data(), length_);
    } else {
      ++false_count_;
    }
    ++length_;
  }
  void AppendN(int64_t n, bool value);
  // Appends `length` bits of `src` from `offset`; a null `src` appends set bits.
  void AppendBits(const uint8_t* src, int64_t offset, int64_t length);
  std::shared_ptr<Buffer> Finish();

 private:
  BufferBuilder bytes_;
  int64_t length_ = 0;
  int64_t false_count_ = 0;
};

}  // namespace vantri::arrow
