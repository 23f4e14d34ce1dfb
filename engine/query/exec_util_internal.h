// Plumbing shared by the read nodes of this folder: function-backed streams,
// bounded ordered read-ahead on the compute pool, and the defaults the nodes
// read from the environment and the object store.
//
// Read-ahead runs jobs on `CpuPool()` unless the consumer itself is a pool
// thread, in which case the work runs inline on the consumer (a pool thread
// must never wait on its own pool; see lib/base/executor.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/dataset/dataset.h"
#include "lib/base/executor.h"
#include "lib/base/parallel.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn::exec_util {

template <typename T>
class FnStream final : public Stream<T> {
 public:
  explicit FnStream(std::function<std::optional<Result<T>>()> next) : next_(std::move(next)) {}
  std::optional<Result<T>> Next() override { return next_(); }

 private:
  std::function<std::optional<Result<T>>()> next_;
};

template <typename T>
std::unique_ptr<Stream<T>> MakeFnStream(std::function<std::optional<Result<T>>()> next) {
  return std::make_unique<FnStream<T>>(std::move(next));
}

// `fn` (T -> Result<U>) over `input`, results in input order, at most
// `in_flight` (>= 1) items worked on ahead of the consumer. Input errors pass
// through in their place.
template <typename U, typename T, typename F>
std::unique_ptr<Stream<U>> OrderedReadahead(std::unique_ptr<Stream<T>> input, F fn,
                                            uint64_t in_flight) {
  if (!OnPoolThread() && in_flight > 1) {
    return OrderedParallelMap(CpuPool(), std::move(input), std::move(fn),
                              static_cast<size_t>(in_flight));
  }
  auto shared_input = std::shared_ptr<Stream<T>>(std::move(input));
  return MakeFnStream<U>([shared_input, fn = std::move(fn)]() mutable -> std::optional<Result<U>> {
    std::optional<Result<T>> item = shared_input->Next();
    if (!item.has_value()) return std::nullopt;
    if (!item->ok()) return Result<U>(item->status());
    return Result<U>(fn(std::move(**item)));
  });
}

// Each inner stream to its end, then the next; errors of either level are
// items in their place.
template <typename T>
std::unique_ptr<Stream<T>> FlattenStreams(
    std::unique_ptr<Stream<std::unique_ptr<Stream<T>>>> outer) {
  struct State {
    std::unique_ptr<Stream<std::unique_ptr<Stream<T>>>> outer;
    std::unique_ptr<Stream<T>> current;
  };
  auto state = std::make_shared<State>();
  state->outer = std::move(outer);
  return MakeFnStream<T>([state]() -> std::optional<Result<T>> {
    while (true) {
      if (state->current != nullptr) {
        std::optional<Result<T>> item = state->current->Next();
        if (item.has_value()) return item;
        state->current = nullptr;
      }
      auto next = state->outer->Next();
      if (!next.has_value()) return std::nullopt;
      if (!next->ok()) return Result<T>(next->status());
      state->current = std::move(**next);
    }
  });
}

// Compute-pool width for CPU-bound work per stream (at least 1).
uint64_t ComputeThreads();
// The object store's I/O parallelism (at least 1).
uint64_t IoParallelism(const Dataset& dataset);
// QUARN_DEFAULT_FRAGMENT_READAHEAD, read once per process; none when unset or
// not an unsigned integer (a malformed value logs a warning).
std::optional<uint64_t> DefaultFragmentReadahead();
// The fragment read-ahead: the option, else the environment default, else
// twice the I/O parallelism; 0 becomes 1.
uint64_t FragmentReadahead(std::optional<uint64_t> option, const Dataset& dataset);
// QUARN_DEFAULT_BATCH_SIZE when it is an unsigned integer, else the larger of
// 8192 and a quarter of the store's block size.
uint32_t DefaultBatchSize(const Dataset& dataset);
// Whether the dataset keeps stable row ids.
bool UsesStableRowIds(const Dataset& dataset);

}  // namespace vantri::quarn::exec_util
