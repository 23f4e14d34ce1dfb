#include "engine/io/bytes.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantri::quarn {

ByteBuffer ByteBuffer::Adopt(std::unique_ptr<uint8_t[]> data, size_t size) {
  ByteBuffer out;
  out.data_ = data.get();
  out.size_ = size;
  out.owner_ = std::shared_ptr<const uint8_t[]>(std::move(data));
  return out;
}

ByteBuffer ByteBuffer::FromString(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  ByteBuffer out;
  out.data_ = reinterpret_cast<const uint8_t*>(owned->data());
  out.size_ = owned->size();
  out.owner_ = std::move(owned);
  return out;
}

ByteBuffer ByteBuffer::CopyOf(const void* data, size_t size) {
  auto owned = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (size > 0) std::memcpy(owned.get(), data, size);
  return Adopt(std::move(owned), size);
}

ByteBuffer ByteBuffer::Wrap(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  ByteBuffer out;
  out.owner_ = std::move(owner);
  out.data_ = data;
  out.size_ = size;
  return out;
}

namespace bytes_detail {

constexpr size_t kRecycleClass = 1 << 20;
constexpr size_t kMaxRecycledBytes = 128 << 20;

// Keeps freed large blocks by size class for reuse. Never destroyed: blocks
// may be freed by threads still running while the process exits.
class Recycler {
 public:
  static Recycler& Get() {
    static Recycler* const instance = new Recycler();  // NOLINT: lives for the process
    return *instance;
  }

  std::unique_ptr<uint8_t[]> Take(size_t class_size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = free_.find(class_size);
      if (it != free_.end() && !it->second.empty()) {
        std::unique_ptr<uint8_t[]> block = std::move(it->second.back());
        it->second.pop_back();
        cached_ -= class_size;
        return block;
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(class_size);
  }

  void Give(std::unique_ptr<uint8_t[]> block, size_t class_size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_ + class_size > kMaxRecycledBytes) return;  // freed on return
    cached_ += class_size;
    free_[class_size].push_back(std::move(block));
  }

 private:
  std::mutex mu_;
  std::unordered_map<size_t, std::vector<std::unique_ptr<uint8_t[]>>> free_;
  size_t cached_ = 0;
};

}  // namespace bytes_detail

MutableBytes MutableBytes::Allocate(size_t size) {
  MutableBytes out;
  out.size_ = size;
  if (size < bytes_detail::kRecycleClass) {
    std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(size);
    out.data_ = block.get();
    out.owner_ = std::shared_ptr<uint8_t>(block.release(), std::default_delete<uint8_t[]>());
    return out;
  }
  size_t class_size = (size + bytes_detail::kRecycleClass - 1) / bytes_detail::kRecycleClass *
                      bytes_detail::kRecycleClass;
  std::unique_ptr<uint8_t[]> block = bytes_detail::Recycler::Get().Take(class_size);
  out.data_ = block.get();
  out.owner_ = std::shared_ptr<uint8_t>(block.release(), [class_size](uint8_t* p) {
    bytes_detail::Recycler::Get().Give(std::unique_ptr<uint8_t[]>(p), class_size);
  });
  return out;
}

ByteBuffer MutableBytes::Freeze() && { return ByteBuffer::Wrap(std::move(owner_), data_, size_); }

ByteBuffer ByteBuffer::Slice(size_t offset, size_t length) const {
  ByteBuffer out;
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = length;
  return out;
}

ByteBuffer Concatenate(const ByteBuffer* parts, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].size();
  auto owned = std::make_unique_for_overwrite<uint8_t[]>(total);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].empty()) continue;
    std::memcpy(owned.get() + at, parts[i].data(), parts[i].size());
    at += parts[i].size();
  }
  return ByteBuffer::Adopt(std::move(owned), total);
}

}  // namespace vantri::quarn
