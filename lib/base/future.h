// `Future<T>` / `Promise<T>`: the result of work running elsewhere (usually on a
// `ThreadPool`, see executor.h), waited for by blocking.
//
// A promise completes its future exactly once: with a value, or with an error.
// A promise dropped without completing completes its future with a `Cancelled`
// error, so no waiter can hang on work that was abandoned. Dropping a future
// never stops the work behind it: the job still runs to its end and its result
// is discarded.
//
// `Future<void>` carries a `Status`; every other `Future<T>` a `Result<T>`.
//
// Thread safety: a `Promise` and a `Future` are each owned by one thread at a
// time; the state they share is synchronised, so the promise may complete while
// another thread waits on the future.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/status.h"

namespace vantri {

template <typename T>
class Future;
template <typename T>
class Promise;

namespace future_internal {

// What a future holds: `Status` for void, `Result<T>` otherwise.
template <typename T>
struct Payload {
  using type = Result<T>;
};
template <>
struct Payload<void> {
  using type = Status;
};
template <typename T>
using PayloadT = typename Payload<T>::type;

inline Status PayloadStatus(const Status& s) { return s; }
template <typename T>
Status PayloadStatus(const Result<T>& r) {
  return r.status();
}

// Identity of the pool the calling thread belongs to (null off-pool). Defined
// in executor.cc; used to catch a pool thread blocking on its own pool's queue.
const void* CurrentPoolId() noexcept;
// Aborts with a message: a pool thread is about to wait on work queued to its
// own pool, which deadlocks once every thread of the pool does the same.
[[noreturn]] void DieSelfWait();
// A process-wide increasing counter stamping the moment a future completes, so
// that "the first error" can be chosen among many futures after the fact.
uint64_t NextCompletionStamp() noexcept;
// Polls `ready` for a few tens of microseconds; true once it is set. Waiting
// this way first spares the sleep and wake-up that short jobs would cost.
bool SpinUntilReady(const std::atomic<bool>& ready) noexcept;
// The error of a promise dropped without a value.
Status BrokenPromiseError();

template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PayloadT<T>> payload;
  uint64_t stamp = 0;
  // The pool whose queue will run the work, when known; see CurrentPoolId().
  const void* owner_pool = nullptr;
  std::atomic<bool> ready{false};

  void Complete(PayloadT<T> value) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (payload.has_value()) return;
      payload.emplace(std::move(value));
      stamp = NextCompletionStamp();
      ready.store(true, std::memory_order_release);
    }
    cv.notify_all();
  }

  // Call before locking to wait. Checked before any waiting, so that a breach
  // of the pool rule fails every time, not only when the wait is long.
  void BeforeWait() const {
    if (ready.load(std::memory_order_acquire)) return;
    if (owner_pool != nullptr && owner_pool == CurrentPoolId()) DieSelfWait();
    SpinUntilReady(ready);
  }

  // Returns with `mu` held by `lock` and the payload present.
  void WaitLocked(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [this] { return payload.has_value(); });
  }
};

}  // namespace future_internal

// The reading end. Move-only. A default-constructed future is not `valid()`;
// every other member then REQUIRES `valid()`.
template <typename T>
class Future {
 public:
  using Payload = future_internal::PayloadT<T>;

  Future() = default;
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // A future that is complete already.
  static Future Ready(Payload payload) {
    Future f(std::make_shared<future_internal::State<T>>());
    f.state_->Complete(std::move(payload));
    return f;
  }

  bool valid() const noexcept { return state_ != nullptr; }

  // True once the value or error is in; never blocks.
  bool IsReady() const noexcept { return state_->ready.load(std::memory_order_acquire); }

  // Blocks until complete and returns the outcome as a status (the value, if
  // any, stays in the future for `Get()`).
  Status Wait() const {
    state_->BeforeWait();
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->WaitLocked(lock);
    return future_internal::PayloadStatus(*state_->payload);
  }

  // Blocks for at most `timeout`; true when the future is complete.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [this] { return state_->payload.has_value(); });
  }

  // Blocks until complete and moves the outcome out. REQUIRES: called at most
  // once per future (a second call returns an internal error).
  Payload Get() {
    state_->BeforeWait();
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->WaitLocked(lock);
    if (taken_) return InternalError("the value of a future was taken twice");
    taken_ = true;
    return std::move(*state_->payload);
  }

  // The completion stamp: futures completed earlier have smaller stamps.
  // REQUIRES: IsReady().
  uint64_t completion_stamp() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->stamp;
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<future_internal::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<future_internal::State<T>> state_;
  bool taken_ = false;
};

// The writing end. Move-only. Completing twice keeps the first outcome.
template <typename T>
class Promise {
 public:
  using Payload = future_internal::PayloadT<T>;

  Promise() : state_(std::make_shared<future_internal::State<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      Abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { Abandon(); }

  // REQUIRES: called once, before any completion.
  Future<T> GetFuture() { return Future<T>(state_); }

  // Completes with a value or an error (a `Status` for `Promise<void>`, where
  // OK is success; a `Result<T>` otherwise).
  void Set(Payload payload) {
    if (state_ != nullptr) state_->Complete(std::move(payload));
  }
  void SetError(Status error) {
    if constexpr (std::is_void_v<T>) {
      if (error.ok()) error = InternalError("a future was failed with an ok status");
    }
    Set(Payload(std::move(error)));
  }

  // Records the pool that will run the work; see the rule in executor.h.
  void set_owner_pool(const void* pool) noexcept { state_->owner_pool = pool; }

 private:
  void Abandon() {
    if (state_ != nullptr && !state_->ready.load(std::memory_order_acquire)) {
      state_->Complete(Payload(future_internal::BrokenPromiseError()));
    }
    state_.reset();
  }

  std::shared_ptr<future_internal::State<T>> state_;
};

// Waits for every future (so no work still runs when it returns) and returns
// the error of the future that failed first in time, or OK. Leaves the values
// in place for `Get()`.
template <typename T>
Status WaitAll(const std::vector<Future<T>>& futures) {
  Status first;
  uint64_t first_stamp = UINT64_MAX;
  for (const Future<T>& f : futures) {
    Status s = f.Wait();
    if (s.ok()) continue;
    uint64_t stamp = f.completion_stamp();
    if (stamp < first_stamp) {
      first_stamp = stamp;
      first = std::move(s);
    }
  }
  return first;
}

// As `WaitAll`, then takes every value in order. REQUIRES: T is not void.
template <typename T>
Result<std::vector<T>> GetAll(std::vector<Future<T>> futures) {
  TRY(WaitAll(futures));
  std::vector<T> out;
  out.reserve(futures.size());
  for (Future<T>& f : futures) {
    ASSIGN_OR_RETURN(T value, f.Get());
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace vantri
