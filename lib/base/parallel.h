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
// thread of the pool it runs on. `ParallelForRange` is the exception: its
// caller takes part in the work, so it may run on any thread, a thread of its
// own pool included.
//
// Thread safety: a map stream is used by one consumer thread at a time; `fn`
// runs concurrently on pool threads and must be safe to call so.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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

// How `ParallelForRange` hands out its chunks.
enum class ChunkMode {
  // A claim may take several consecutive chunks at once (fewer claims while
  // much work is left); `fn` sees ranges made of whole chunks.
  kAdaptive,
  // Every chunk is one call of `fn`: chunks are never merged or split.
  kOneJobPerChunk,
};

namespace parallel_internal {

// What the caller and the helper jobs of one `ParallelForRange` share. Helper
// jobs may start after the call has returned: they then find no chunk left and
// touch nothing but this state.
struct RangeState {
  size_t n = 0;
  size_t grain = 1;
  size_t chunks = 0;
  size_t participants = 1;
  ChunkMode mode = ChunkMode::kAdaptive;
  std::atomic<size_t> next_chunk{0};
  std::atomic<size_t> done_chunks{0};
  void* fn = nullptr;
  void (*call)(void* fn, size_t begin, size_t end) = nullptr;
  std::mutex mu;
  std::condition_variable all_done;

  // Claims the next run of chunks; false when none is left.
  bool Claim(size_t* first, size_t* count) {
    size_t take = 1;
    if (mode == ChunkMode::kAdaptive) {
      size_t seen = next_chunk.load(std::memory_order_relaxed);
      size_t left = seen < chunks ? chunks - seen : 0;
      take = std::max<size_t>(1, left / (2 * participants));
    }
    size_t start = next_chunk.fetch_add(take, std::memory_order_relaxed);
    if (start >= chunks) return false;
    *first = start;
    *count = std::min(take, chunks - start);
    return true;
  }

  // Runs chunks until none is left to claim.
  void Work() {
    size_t first = 0;
    size_t count = 0;
    while (Claim(&first, &count)) {
      size_t begin = first * grain;
      size_t end = std::min(n, (first + count) * grain);
      if (mode == ChunkMode::kOneJobPerChunk || count == 1) {
        for (size_t c = 0; c < count; ++c) {
          size_t b = (first + c) * grain;
          call(fn, b, std::min(n, b + grain));
        }
      } else {
        call(fn, begin, end);
      }
      if (done_chunks.fetch_add(count, std::memory_order_acq_rel) + count == chunks) {
        std::lock_guard<std::mutex> lock(mu);
        all_done.notify_all();
      }
    }
  }
};

}  // namespace parallel_internal

// Fork-join over the index range [0, n): cuts it into chunks of `grain`
// indices (the last one shorter) and calls `fn(begin, end)` for them on the
// calling thread and on up to `max_helpers` helper jobs of `pool` (0: the
// pool's size), all taking chunks from one counter. Returns when every chunk
// has run.
//
// The caller takes part and waits only for chunks that some thread has
// already claimed, never for a helper job that has not started. So the call is
// safe from any thread, a busy thread of `pool` included, and nested calls
// (`fn` calling `ParallelForRange` again on the same pool) cannot deadlock:
// in the worst case the caller runs every chunk itself.
//
// `fn` runs concurrently on several threads and must not throw; what it
// writes per chunk must be its own. REQUIRES: grain >= 1 (0 is taken as 1).
template <typename F>
void ParallelForRange(ThreadPool& pool, size_t n, size_t grain, F&& fn,
                      ChunkMode mode = ChunkMode::kAdaptive, size_t max_helpers = 0) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  const size_t chunks = (n + grain - 1) / grain;
  size_t helpers = max_helpers == 0 ? pool.size() : max_helpers;
  helpers = std::min(helpers, chunks - 1);
  if (helpers == 0) {
    for (size_t b = 0; b < n; b += grain) fn(b, std::min(n, b + grain));
    return;
  }
  using Fn = std::remove_reference_t<F>;
  auto state = std::make_shared<parallel_internal::RangeState>();
  state->n = n;
  state->grain = grain;
  state->chunks = chunks;
  state->participants = helpers + 1;
  state->mode = mode;
  state->fn = const_cast<void*>(static_cast<const void*>(&fn));
  state->call = [](void* f, size_t begin, size_t end) { (*static_cast<Fn*>(f))(begin, end); };
  for (size_t h = 0; h < helpers; ++h) {
    if (!pool.Spawn([state] { state->Work(); })) break;
  }
  state->Work();
  std::unique_lock<std::mutex> lock(state->mu);
  state->all_done.wait(
      lock, [&] { return state->done_chunks.load(std::memory_order_acquire) == state->chunks; });
}

}  // namespace vantri
