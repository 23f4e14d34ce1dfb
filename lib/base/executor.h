// Thread pools: the execution model of the whole program.
//
// There is no asynchronous runtime. Every operation that could wait (for a
// disk, the network, another thread) is a plain blocking function returning
// `Result<T>`; concurrency comes from running such functions on pool threads
// and waiting on their `Future`s. Two process-wide pools exist:
//   - `CpuPool()`: computation (decoding, hashing, filtering); about one thread
//     per core.
//   - `IoPool()`: blocking work (file and network calls), which mostly sleeps.
// Fork-join data parallelism inside one computation may use a work-stealing
// library instead; these pools are plain FIFO queues.
//
// THE RULE: a pool thread never blocks on work queued to its own pool. A job of
// pool P that waits on another job of P holds a thread while the job it needs
// sits behind it in the queue; once every thread of P does the same, P
// deadlocks. A job may wait on the other pool's work (a CPU job waiting for a
// read on the I/O pool is fine, and so is the reverse, as long as no cycle
// forms), or run the inner work inline. Waiting on a not-yet-complete future of
// the caller's own pool aborts the process with a message, so a breach shows
// up in tests rather than as a hang. Code that must not block on engine work at
// all (the layer that serves callers) checks `OnPoolThread()`.
//
// Thread safety: every member of `ThreadPool` may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/base/future.h"
#include "lib/base/status.h"

namespace vantri {

class ThreadPool;

namespace executor_internal {

// A move-only unit of work.
class Task {
 public:
  Task() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  explicit Task(F&& fn) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(fn))) {}
  void operator()() { impl_->Run(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void Run() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F fn) : fn_(std::move(fn)) {}
    void Run() override { fn_(); }
    F fn_;
  };
  std::unique_ptr<Concept> impl_;
};

// What `Submit` turns a job's return type into: the `T` of `Future<T>`.
template <typename R>
struct FutureValue {
  using type = R;
};
template <>
struct FutureValue<void> {
  using type = void;
};
template <>
struct FutureValue<Status> {
  using type = void;
};
template <typename U>
struct FutureValue<Result<U>> {
  using type = U;
};

template <typename R>
inline constexpr bool kIsResult = false;
template <typename U>
inline constexpr bool kIsResult<Result<U>> = true;

// Converts the exception being handled into an internal error. Only call from
// inside a catch block.
Status CurrentExceptionError(const std::string& pool_name);
// Records a fire-and-forget job's failure (through the log facade).
void ReportDroppedError(const std::string& pool_name, const Status& error);
Status ShutDownError(const std::string& pool_name);

template <typename F, typename V>
void RunInto(F& fn, Promise<V>& promise, const std::string& pool_name) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise.Set(Status::OK());
    } else {
      promise.Set(fn());
    }
  } catch (...) {
    promise.SetError(CurrentExceptionError(pool_name));
  }
}

}  // namespace executor_internal

// A fixed number of named threads taking jobs from one FIFO queue.
class ThreadPool {
 public:
  // Starts `threads` threads (at least one) named after `name`, cut so that
  // each thread's name fits the 15 characters the kernel keeps.
  ThreadPool(std::string name, size_t threads);
  // Shuts down (see `Shutdown`). REQUIRES: not called from a thread of this pool.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  const std::string& name() const noexcept;
  size_t size() const noexcept;

  // Queues `fn` and returns its future. A job returning `Result<U>` or a plain
  // `U` gives `Future<U>`; one returning `Status` or nothing gives
  // `Future<void>`. A job that throws completes its future with an internal
  // error. After `Shutdown` began, the job is not run and the future is a
  // `Cancelled` error.
  template <typename F>
  auto Submit(F&& fn) -> Future<
      typename executor_internal::FutureValue<std::invoke_result_t<std::decay_t<F>&>>::type> {
    using V = typename executor_internal::FutureValue<std::invoke_result_t<std::decay_t<F>&>>::type;
    Promise<V> promise;
    promise.set_owner_pool(this);
    Future<V> future = promise.GetFuture();
    const std::string* pool_name = &name();
    executor_internal::Task task(
        [fn = std::forward<F>(fn), promise = std::move(promise), pool_name]() mutable {
          executor_internal::RunInto(fn, promise, *pool_name);
        });
    if (!Enqueue(std::move(task)))
      return Future<V>::Ready(executor_internal::ShutDownError(name()));
    return future;
  }

  // Queues `fn` with no future; an error it returns or throws is logged and
  // otherwise dropped. Returns false (and drops `fn` unrun) after `Shutdown`.
  template <typename F>
  bool Spawn(F&& fn) {
    const std::string* pool_name = &name();
    return Enqueue(executor_internal::Task([fn = std::forward<F>(fn), pool_name]() mutable {
      using R = std::invoke_result_t<decltype(fn)&>;
      try {
        if constexpr (std::is_same_v<R, Status> || executor_internal::kIsResult<R>) {
          Status s = internal::ToStatus(fn());
          if (!s.ok()) executor_internal::ReportDroppedError(*pool_name, s);
        } else {
          static_cast<void>(fn());
        }
      } catch (...) {
        executor_internal::ReportDroppedError(*pool_name,
                                              executor_internal::CurrentExceptionError(*pool_name));
      }
    }));
  }

  // Stops taking jobs, runs every job already queued, and joins the threads.
  // Idempotent; concurrent callers all return once the threads are joined.
  // REQUIRES: not called from a thread of this pool.
  void Shutdown();

  // True when the calling thread is one of this pool's threads.
  bool IsCurrent() const noexcept;

 private:
  struct Impl;
  bool Enqueue(executor_internal::Task task);

  std::unique_ptr<Impl> impl_;
};

// True on a thread of any `ThreadPool`.
bool OnPoolThread() noexcept;
// The pool of the calling thread, or null off-pool.
ThreadPool* CurrentPool() noexcept;

// The process-wide pools, started on first use and never destroyed (their
// threads may still be running jobs while the process exits).
ThreadPool& CpuPool();
ThreadPool& IoPool();
// Set the number of threads before the pool's first use. Errors: invalid
// argument for zero, or when the pool has started already.
Status SetCpuPoolSize(size_t threads);
Status SetIoPoolSize(size_t threads);

}  // namespace vantri
