#include "lib/arrow/buffer.h"

#include <bit>
#include <cstdlib>
#include <new>

namespace vantri::arrow {

std::shared_ptr<Buffer> Buffer::Allocate(int64_t size) {
  if (size < 0) throw std::bad_alloc();
  int64_t capacity = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  if (capacity == 0) capacity = kBufferAlignment;
  void* p = std::aligned_alloc(kBufferAlignment, static_cast<size_t>(capacity));
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, static_cast<size_t>(capacity));
  std::shared_ptr<const void> owner(p, [](const void* q) { std::free(const_cast<void*>(q)); });
  return std::shared_ptr<Buffer>(
      new Buffer(static_cast<const uint8_t*>(p), size, capacity, std::move(owner)));
}

std::shared_ptr<Buffer> Buffer::CopyOf(const void* data, int64_t size) {
  auto buffer = Allocate(size);
  if (size > 0) std::memcpy(buffer->mutable_data(), data, static_cast<size_t>(size));
  return buffer;
}

std::shared_ptr<Buffer> Buffer::Wrap(const void* data, int64_t size,
                                     std::shared_ptr<const void> owner) {
  return std::shared_ptr<Buffer>(
      new Buffer(static_cast<const uint8_t*>(data), size, size, std::move(owner)));
}

void BufferBuilder::Resize(int64_t size) {
  if (size > capacity()) Grow(size);
  if (size < size_ && buffer_) {
    std::memset(buffer_->mutable_data() + size, 0, static_cast<size_t>(size_ - size));
  }
  size_ = size;
}

void BufferBuilder::Grow(int64_t min_capacity) {
  int64_t capacity = std::max<int64_t>(kBufferAlignment, this->capacity() * 2);
  if (capacity < min_capacity) capacity = min_capacity;
  auto next = Buffer::Allocate(capacity);
  if (size_ > 0) std::memcpy(next->mutable_data(), buffer_->data(), static_cast<size_t>(size_));
  buffer_ = std::move(next);
}

std::shared_ptr<Buffer> BufferBuilder::Finish() {
  if (!buffer_) buffer_ = Buffer::Allocate(0);
  buffer_->set_size(size_);
  auto out = std::move(buffer_);
  buffer_.reset();
  size_ = 0;
  return out;
}

namespace bits {

uint64_t ReadWord(const uint8_t* bitmap, int64_t offset, int nbits) {
  if (nbits <= 0) return 0;
  const uint8_t* p = bitmap + (offset >> 3);
  const int shift = static_cast<int>(offset & 7);
  const int nbytes = (shift + nbits + 7) / 8;  // at most 9
  uint64_t lo = 0;
  const int first = nbytes < 8 ? nbytes : 8;
  for (int i = 0; i < first; ++i) lo |= static_cast<uint64_t>(p[i]) << (8 * i);
  uint64_t word = lo >> shift;
  if (nbytes > 8) word |= static_cast<uint64_t>(p[8]) << (64 - shift);
  if (nbits < 64) word &= (uint64_t{1} << nbits) - 1;
  return word;
}

int64_t CountSet(const uint8_t* bitmap, int64_t offset, int64_t length) {
  int64_t count = 0;
  int64_t i = 0;
  // Align to a byte, then count whole words.
  while (i < length && ((offset + i) & 7) != 0) {
    count += Get(bitmap, offset + i);
    ++i;
  }
  const uint8_t* p = bitmap + ((offset + i) >> 3);
  while (length - i >= 64) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    count += std::popcount(w);
    p += 8;
    i += 64;
  }
  while (length - i >= 8) {
    count += std::popcount(static_cast<unsigned>(*p));
    ++p;
    i += 8;
  }
  for (; i < length; ++i) count += Get(bitmap, offset + i);
  return count;
}

void Copy(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
          int64_t dst_offset) {
  if (length <= 0) return;
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    const int64_t whole = length / 8;
    std::memcpy(dst + dst_offset / 8, src + src_offset / 8, static_cast<size_t>(whole));
    for (int64_t i = whole * 8; i < length; ++i) {
      SetTo(dst, dst_offset + i, Get(src, src_offset + i));
    }
    return;
  }
  int64_t i = 0;
  // Bring the destination to a byte boundary, then write whole bytes.
  while (i < length && ((dst_offset + i) & 7) != 0) {
    SetTo(dst, dst_offset + i, Get(src, src_offset + i));
    ++i;
  }
  while (length - i >= 64) {
    const uint64_t w = ReadWord(src, src_offset + i, 64);
    std::memcpy(dst + ((dst_offset + i) >> 3), &w, 8);
    i += 64;
  }
  while (length - i >= 8) {
    dst[(dst_offset + i) >> 3] = static_cast<uint8_t>(ReadWord(src, src_offset + i, 8));
    i += 8;
  }
  for (; i < length; ++i) SetTo(dst, dst_offset + i, Get(src, src_offset + i));
}

void SetRange(uint8_t* bitmap, int64_t offset, int64_t length, bool value) {
  int64_t i = 0;
  while (i < length && ((offset + i) & 7) != 0) {
    SetTo(bitmap, offset + i, value);
    ++i;
  }
  const int64_t whole = (length - i) / 8;
  if (whole > 0) {
    std::memset(bitmap + ((offset + i) >> 3), value ? 0xFF : 0, static_cast<size_t>(whole));
    i += whole * 8;
  }
  for (; i < length; ++i) SetTo(bitmap, offset + i, value);
}

std::shared_ptr<Buffer> CopyToNew(const uint8_t* src, int64_t offset, int64_t length) {
  auto out = Buffer::Allocate(BytesFor(length));
  Copy(src, offset, length, out->mutable_data(), 0);
  return out;
}

std::shared_ptr<Buffer> And(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                            int64_t length) {
  if (a == nullptr && b == nullptr) return nullptr;
  if (a == nullptr) return CopyToNew(b, b_offset, length);
  if (b == nullptr) return CopyToNew(a, a_offset, length);
  auto out = Buffer::Allocate(BytesFor(length));
  uint8_t* dst = out->mutable_data();
  int64_t i = 0;
  for (; length - i >= 64; i += 64) {
    const uint64_t w = ReadWord(a, a_offset + i, 64) & ReadWord(b, b_offset + i, 64);
    std::memcpy(dst + i / 8, &w, 8);
  }
  if (i < length) {
    const int n = static_cast<int>(length - i);
    const uint64_t w = ReadWord(a, a_offset + i, n) & ReadWord(b, b_offset + i, n);
    std::memcpy(dst + i / 8, &w, static_cast<size_t>(BytesFor(n)));
  }
  return out;
}

}  // namespace bits

void BitmapBuilder::AppendN(int64_t n, bool value) {
  if (n <= 0) return;
  const int64_t old = length_;
  bytes_.Resize(bits::BytesFor(length_ + n));
  length_ += n;
  if (value) {
    bits::SetRange(bytes_.mutable_data(), old, n, true);
  } else {
    false_count_ += n;
  }
}

void BitmapBuilder::AppendBits(const uint8_t* src, int64_t offset, int64_t length) {
  if (length <= 0) return;
  if (src == nullptr) {
    AppendN(length, true);
    return;
  }
  const int64_t old = length_;
  bytes_.Resize(bits::BytesFor(length_ + length));
  bits::Copy(src, offset, length, bytes_.mutable_data(), old);
  length_ += length;
  false_count_ += length - bits::CountSet(src, offset, length);
}

std::shared_ptr<Buffer> BitmapBuilder::Finish() {
  auto out = bytes_.Finish();
  length_ = 0;
  false_count_ = 0;
  return out;
}

}  // namespace vantri::arrow
