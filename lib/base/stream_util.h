// Small adapters around `Stream<T>` (stream.h).
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri {

// The items of a vector, in order, then the end.
template <typename T>
class VectorStream final : public Stream<T> {
 public:
  explicit VectorStream(std::vector<T> items) : items_(std::move(items)) {}
  std::optional<Result<T>> Next() override {
    if (next_ >= items_.size()) return std::nullopt;
    return Result<T>(std::move(items_[next_++]));
  }

 private:
  std::vector<T> items_;
  size_t next_ = 0;
};

template <typename T>
std::unique_ptr<Stream<T>> MakeVectorStream(std::vector<T> items) {
  return std::make_unique<VectorStream<T>>(std::move(items));
}

// Pulls every item; stops at and returns the first error item.
template <typename T>
Result<std::vector<T>> CollectStream(Stream<T>& stream) {
  std::vector<T> out;
  while (std::optional<Result<T>> item = stream.Next()) {
    if (!item->ok()) return std::move(*item).status();
    out.push_back(std::move(*item).value());
  }
  return out;
}

}  // namespace vantri
