// `ByteBuffer`: an immutable, reference-counted run of bytes that is copied and
// sliced without copying the bytes. Every reader hands out its data this way,
// and every scheduled read request yields one.
//
// Thread safety: immutable; copies may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantri::quarn {

class ByteBuffer {
 public:
  ByteBuffer() = default;

  // Takes ownership of `data`, of which the first `size` bytes are the content.
  static ByteBuffer Adopt(std::unique_ptr<uint8_t[]> data, size_t size);
  static ByteBuffer FromString(std::string text);
  static ByteBuffer CopyOf(const void* data, size_t size);
  static ByteBuffer CopyOf(std::string_view text) { return CopyOf(text.data(), text.size()); }
  // `size` bytes at `data`, kept alive by `owner`.
  static ByteBuffer Wrap(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  std::string ToString() const { return std::string(view()); }

  // The bytes [offset, offset + length), sharing this buffer's memory.
  // REQUIRES: offset + length <= size().
  ByteBuffer Slice(size_t offset, size_t length) const;

  // True when both buffers keep the same allocation alive.
  bool SharesMemoryWith(const ByteBuffer& other) const noexcept {
    return owner_ != nullptr && owner_ == other.owner_;
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A writable block that becomes a `ByteBuffer` once filled. Blocks of 1 MiB
// and more are recycled: a freed block waits (up to 128 MiB in all) for the
// next request of its size class, so that streams of large reads do not map
// and fault in fresh pages for every read.
class MutableBytes {
 public:
  // Contents are not initialised.
  static MutableBytes Allocate(size_t size);
  uint8_t* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  // The filled block, immutable from now on.
  ByteBuffer Freeze() &&;

 private:
  std::shared_ptr<uint8_t> owner_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A fresh buffer holding the bytes of `parts`, one after the other.
ByteBuffer Concatenate(const ByteBuffer* parts, size_t count);

}  // namespace vantri::quarn
