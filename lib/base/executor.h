// Thread pools: the execution model of the whole program.
//
// There is no asynchronous runtime. Every operation that could wait (for a
// disk, the network, another thread) is a plain blocking function returning
// `Result<T>`; concurrency comes from running such functions on pool threads
// and waiting on their `Future`s. Two process-wide pools exist:
//   - `CpuPool()`: computation (decoding, hashing, filtering); about one thread
//     per core.
//   - `IoPool()`: blocking work (file and network calls), which mostly sleeps.
// Jobs that themselves wait on those pools for a long stretch (loading a
// prefilter, an index-build worker) run on `BackgroundThreads()` instead, which
// gives every job a thread at once. Every executor is owned: `ShutdownExecutors`
// (run when the process exits) stops them and joins their threads; nothing is
// detached.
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

// Threads for background jobs that wait on the CPU and I/O pools and so may
// not hold a pool thread. A job never waits behind another: an idle thread
// takes it, else a new thread starts. Idle threads sleep; they are joined by
// `Shutdown`. Jobs may wait on one another's futures.
//
// Thread safety: every member may be called from any thread.
class JobThreads {
 public:
  explicit JobThreads(std::string name);
  // Shuts down (see `Shutdown`). REQUIRES: not called from one of its threads.
  ~JobThreads();
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // As `ThreadPool::Submit`.
  template <typename F>
  auto Submit(F&& fn) -> Future<
      typename executor_internal::FutureValue<std::invoke_result_t<std::decay_t<F>&>>::type> {
    using V = typename executor_internal::FutureValue<std::invoke_result_t<std::decay_t<F>&>>::type;
    Promise<V> promise;
    Future<V> future = promise.GetFuture();
    const std::string* name = &name_;
    executor_internal::Task task(
        [fn = std::forward<F>(fn), promise = std::move(promise), name]() mutable {
          executor_internal::RunInto(fn, promise, *name);
        });
    if (!Enqueue(std::move(task))) return Future<V>::Ready(executor_internal::ShutDownError(name_));
    return future;
  }

  // Stops taking jobs, lets every job already taken or queued run to its end,
  // and joins the threads. Idempotent. REQUIRES: not called from one of its
  // threads.
  void Shutdown();

 private:
  struct Impl;
  bool Enqueue(executor_internal::Task task);

  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide executors, started on first use. They are never destroyed,
// so a job still running at exit does not find its executor gone; they are
// stopped and joined by `ShutdownExecutors`.
ThreadPool& CpuPool();
ThreadPool& IoPool();
JobThreads& BackgroundThreads();

// A job on `BackgroundThreads()` that uses what its caller owns: unless `Get`
// collected it, the destructor waits for it, so it never outlives its caller.
template <typename T>
class ScopedJob {
 public:
  // `fn` returns `Result<T>` or `T`.
  template <typename F>
  explicit ScopedJob(F&& fn) : future_(BackgroundThreads().Submit(std::forward<F>(fn))) {}
  ScopedJob(ScopedJob&&) noexcept = default;
  ScopedJob& operator=(ScopedJob&&) = delete;
  ScopedJob(const ScopedJob&) = delete;
  ScopedJob& operator=(const ScopedJob&) = delete;
  ~ScopedJob() {
    // Only the waiting matters here; the outcome was not asked for.
    if (future_.valid()) static_cast<void>(future_.Wait());
  }

  // Waits for the job's outcome. REQUIRES: called once.
  Result<T> Get() {
    Future<T> taken = std::move(future_);
    return taken.Get();
  }

 private:
  Future<T> future_;
};

// Stops the process-wide executors that have started, background threads
// first (their jobs wait on the pools), runs what they hold queued and joins
// every thread. Runs when the process exits normally; a program may call it
// earlier, after which the executors refuse new work.
// REQUIRES: not called from a thread of any of them.
void ShutdownExecutors();
// Set the number of threads before the pool's first use. Errors: invalid
// argument for zero, or when the pool has started already.
Status SetCpuPoolSize(size_t threads);
Status SetIoPoolSize(size_t threads);

}  // namespace vantri
