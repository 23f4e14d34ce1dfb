// Bounded parallel maps over pull streams, and fork-join helpers, on a
// `ThreadPool` (executor.h).
//
// A parallel map is itself a `Stream<U>`: each `Next()` tops the work in
// flight up to the bound by pulling input on the calling thread and queueing
// `fn(item)` jobs, then hands out one result. So at most `max_in_flight` items
// are being worked on or waiting to be consumed, whatever the input's length,
// and nothing runs ahead of a consumer that stops pulling.
//
// Error items: an error item of the input is passed through as an error item
// of the output (in its place for the ordered map, at once for the unordered
// one); a job that returns an error (or throws) yields an error item. Neither
// ends the stream; a consumer that stops at the first error just stops pulling.
//
// Destroying a map waits for the jobs still in flight (their results are
// dropped), so `fn` may borrow from the caller for the map's lifetime.
//
// Per the rule in executor.h, never consume a map (or call `ParallelFor`) on a
// thread of the pool it runs on.
//
// Thread safety: a map stream is used by one consumer thread at a time; `fn`
// runs concurrently on pool threads and must be safe to call so.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/blocking_queue.h"
#include "lib/base/executor.h"
#include "lib/base/future.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"
#include "lib/base/stream_util.h"

namespace vantri {

namespace parallel_internal {

// The `U` of a map function returning `Result<U>` or `U`.
template <typename T, typename F>
using MapValue = typename executor_internal::FutureValue<std::invoke_result_t<F&, T>>::type;

template <typename T, typename U, typename F>
class OrderedMap final : public Stream<U> {
 public:
  OrderedMap(ThreadPool* pool, std::unique_ptr<Stream<T>> input, F fn, size_t max_in_flight)
      : pool_(pool),
        input_(std::move(input)),
        fn_(std::make_shared<F>(std::move(fn))),
        max_in_flight_(std::max<size_t>(max_in_flight, 1)) {}
  ~OrderedMap() override {
    for (const Future<U>& f : pending_) f.Wait().IgnoreError();
  }

  std::optional<Result<U>> Next() override {
    Fill();
    if (pending_.empty()) return std::nullopt;
    Future<U> front = std::move(pending_.front());
    pending_.pop_front();
    return front.Get();
  }

 private:
  void Fill() {
    while (!input_done_ && pending_.size() < max_in_flight_) {
      std::optional<Result<T>> item = input_->Next();
      if (!item.has_value()) {
        input_done_ = true;
        break;
      }
      if (!item->ok()) {
        pending_.push_back(Future<U>::Ready(std::move(*item).status()));
        continue;
      }
      pending_.push_back(
          pool_->Submit([fn = fn_, value = std::move(*item).value()]() mutable -> Result<U> {
            return (*fn)(std::move(value));
          }));
    }
  }

  ThreadPool* pool_;
  std::unique_ptr<Stream<T>> input_;
  std::shared_ptr<F> fn_;
  const size_t max_in_flight_;
  std::deque<Future<U>> pending_;
  bool input_done_ = false;
};

template <typename T, typename U, typename F>
class UnorderedMap final : public Stream<U> {
 public:
  UnorderedMap(ThreadPool* pool, std::unique_ptr<Stream<T>> input, F fn, size_t max_in_flight)
      : pool_(pool),
        input_(std::move(input)),
        fn_(std::make_shared<F>(std::move(fn))),
        max_in_flight_(std::max<size_t>(max_in_flight, 1)),
        // Room for every item in flight, so a finishing job never blocks.
        done_(std::make_shared<BlockingQueue<Result<U>>>(max_in_flight_)) {}
  ~UnorderedMap() override {
    for (; in_flight_ > 0; --in_flight_) done_->Pop();
  }

  std::optional<Result<U>> Next() override {
    Fill();
    if (in_flight_ == 0) return std::nullopt;
    if (pool_->IsCurrent()) future_internal::DieSelfWait();
    std::optional<Result<U>> out = done_->Pop();
    --in_flight_;
    return out;
  }

 private:
  void Fill() {
    while (!input_done_ && in_flight_ < max_in_flight_) {
      std::optional<Result<T>> item = input_->Next();
      if (!item.has_value()) {
        input_done_ = true;
        break;
      }
      ++in_flight_;
      if (!item->ok()) {
        PushDone(std::move(*item).status());
        continue;
      }
      const std::string* pool_name = &pool_->name();
      bool queued = pool_->Spawn(
          [fn = fn_, done = done_, value = std::move(*item).value(), pool_name]() mutable {
            Result<U> result = [&]() -> Result<U> {
              try {
                return (*fn)(std::move(value));
              } catch (...) {
                return executor_internal::CurrentExceptionError(*pool_name);
              }
            }();
            static_cast<void>(done->Push(std::move(result)));
          });
      if (!queued) PushDone(executor_internal::ShutDownError(pool_->name()));
    }
  }

  void PushDone(Result<U> result) {
    // Cannot fail: the queue is never closed and has room for all in flight.
    static_cast<void>(done_->Push(std::move(result)));
  }

  ThreadPool* pool_;
  std::unique_ptr<Stream<T>> input_;
  std::shared_ptr<F> fn_;
  const size_t max_in_flight_;
  std::shared_ptr<BlockingQueue<Result<U>>> done_;
  size_t in_flight_ = 0;
  bool input_done_ = false;
};

}  // namespace parallel_internal

// Maps `fn` (T -> Result<U> or U) over `input` on `pool`; results come out in
// input order. REQUIRES: max_in_flight >= 1 (0 is taken as 1).
template <typename T, typename F, typename U = parallel_internal::MapValue<T, F>>
std::unique_ptr<Stream<U>> OrderedParallelMap(ThreadPool& pool, std::unique_ptr<Stream<T>> input,
                                              F fn, size_t max_in_flight) {
  static_assert(!std::is_void_v<U>, "a map function must produce a value");
  return std::make_unique<parallel_internal::OrderedMap<T, U, F>>(&pool, std::move(input),
                                                                  std::move(fn), max_in_flight);
}
template <typename T, typename F, typename U = parallel_internal::MapValue<T, F>>
std::unique_ptr<Stream<U>> OrderedParallelMap(ThreadPool& pool, std::vector<T> input, F fn,
                                              size_t max_in_flight) {
  return OrderedParallelMap<T, F, U>(pool, MakeVectorStream(std::move(input)), std::move(fn),
                                     max_in_flight);
}

// As `OrderedParallelMap`, but results come out as they complete.
template <typename T, typename F, typename U = parallel_internal::MapValue<T, F>>
std::unique_ptr<Stream<U>> UnorderedParallelMap(ThreadPool& pool, std::unique_ptr<Stream<T>> input,
                                                F fn, size_t max_in_flight) {
  static_assert(!std::is_void_v<U>, "a map function must produce a value");
  return std::make_unique<parallel_internal::UnorderedMap<T, U, F>>(&pool, std::move(input),
                                                                    std::move(fn), max_in_flight);
}
template <typename T, typename F, typename U = parallel_internal::MapValue<T, F>>
std::unique_ptr<Stream<U>> UnorderedParallelMap(ThreadPool& pool, std::vector<T> input, F fn,
                                                size_t max_in_flight) {
  return UnorderedParallelMap<T, F, U>(pool, MakeVectorStream(std::move(input)), std::move(fn),
                                       max_in_flight);
}

// Calls `fn(i)` (returning Status or nothing) for every i in [0, n) on `pool`,
// with at most `max_parallel` calls at once (0: the pool's size), and returns
// once all calls have ended. After a call fails no further index starts; the
// error of the call that failed first is returned.
template <typename F>
Status ParallelFor(ThreadPool& pool, size_t n, F&& fn, size_t max_parallel = 0) {
  if (n == 0) return Status::OK();
  size_t workers = max_parallel == 0 ? pool.size() : max_parallel;
  workers = std::min(workers, n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<Future<void>> futures;
  futures.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    futures.push_back(pool.Submit([&]() -> Status {
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return Status::OK();
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return Status::OK();
        if constexpr (std::is_void_v<std::invoke_result_t<F&, size_t>>) {
          fn(i);
        } else {
          Status s = fn(i);
          if (!s.ok()) {
            failed.store(true, std::memory_order_relaxed);
            return s;
          }
        }
      }
    }));
  }
  return WaitAll(futures);
}

}  // namespace vantri
