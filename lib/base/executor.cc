#include "lib/base/executor.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri {

namespace executor_detail {

thread_local ThreadPool* t_current_pool = nullptr;
std::atomic<uint64_t> g_completion_counter{0};

// How long an idle pool thread polls before it sleeps: a few tens of
// microseconds, about the cost of one wake-up.
constexpr int kIdleSpins = 2000;

inline void CpuRelax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The kernel keeps 15 bytes of a thread name.
constexpr size_t kMaxThreadName = 15;

std::string ThreadName(const std::string& pool_name, size_t index, size_t count) {
  if (count == 1) return pool_name.substr(0, kMaxThreadName);
  std::string suffix = StrCat("-", index);
  return StrCat(pool_name.substr(0, kMaxThreadName - std::min(suffix.size(), kMaxThreadName)),
                suffix);
}

}  // namespace executor_detail

namespace future_internal {

const void* CurrentPoolId() noexcept { return executor_detail::t_current_pool; }

void DieSelfWait() {
  const ThreadPool* pool = executor_detail::t_current_pool;
  std::fprintf(stderr,
               "fatal: a thread of pool \"%s\" waited on work queued to its own pool "
               "(this deadlocks; see executor.h)\n",
               pool != nullptr ? pool->name().c_str() : "?");
  std::abort();
}

uint64_t NextCompletionStamp() noexcept {
  return executor_detail::g_completion_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool SpinUntilReady(const std::atomic<bool>& ready) noexcept {
  for (int i = 0; i < executor_detail::kIdleSpins; ++i) {
    if (ready.load(std::memory_order_acquire)) return true;
    executor_detail::CpuRelax();
  }
  return ready.load(std::memory_order_acquire);
}

Status BrokenPromiseError() { return Cancelled("the work was dropped before it produced a value"); }

}  // namespace future_internal

namespace executor_internal {

Status CurrentExceptionError(const std::string& pool_name) {
  try {
    throw;
  } catch (const std::exception& e) {
    return InternalError(StrFormat("a job on pool \"{}\" threw: {}", pool_name, e.what()));
  } catch (...) {
    return InternalError(
        StrFormat("a job on pool \"{}\" threw a non-standard exception", pool_name));
  }
}

void ReportDroppedError(const std::string& pool_name, const Status& error) {
  LOG_EVENT(LogLevel::kError, "base.pool", "background job failed", {"pool", pool_name},
            {"error", error.ToString()});
}

Status ShutDownError(const std::string& pool_name) {
  return Cancelled(StrFormat("thread pool \"{}\" is shut down", pool_name));
}

}  // namespace executor_internal

struct ThreadPool::Impl {
  std::string name;
  size_t size = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<executor_internal::Task> queue;
  bool stopping = false;

  // Held while joining, so concurrent `Shutdown` calls return after the join.
  std::mutex join_mu;
  std::vector<std::thread> threads;

  // Mirrors `queue.size()` so idle threads can poll without the lock.
  std::atomic<size_t> queued{0};

  // Threads polling for work in `NextTask`.
  std::atomic<size_t> spinning{0};
  // Set with `stopping`, for polling without the lock.
  std::atomic<bool> stopping_flag{false};

  void TakeLocked(executor_internal::Task* task) {
    *task = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
  }

  // Waits for the next job; false once the pool is stopping and drained.
  //
  // Waking a sleeping thread costs a system call and a context switch, which
  // for short jobs costs more than the job. So a thread that runs out of work
  // first polls for a while, taking the lock only with try_lock when work
  // shows up (a blocking lock would make whoever holds it pay for a wake-up),
  // and sleeps on the condition variable only after a quiet spell.
  //
  // `Enqueue` wakes a sleeper only for work the polling threads cannot take,
  // since a needless wake-up costs the caller a system call. A poller stops
  // counting itself before it checks the queue under the lock and sleeps, so
  // no job is left behind with every thread asleep.
  bool NextTask(executor_internal::Task* task) {
    spinning.fetch_add(1);
    struct Unspin {
      std::atomic<size_t>* count;
      ~Unspin() {
        if (count != nullptr) count->fetch_sub(1);
      }
    } unspin{&spinning};
    for (int i = 0; i < executor_detail::kIdleSpins; ++i) {
      if (queued.load(std::memory_order_relaxed) != 0 ||
          stopping_flag.load(std::memory_order_relaxed)) {
        std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
        if (lock.owns_lock()) {
          if (!queue.empty()) {
            TakeLocked(task);
            return true;
          }
          if (stopping) return false;
        }
      }
      executor_detail::CpuRelax();
    }
    spinning.fetch_sub(1);
    unspin.count = nullptr;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return stopping || !queue.empty(); });
    if (queue.empty()) return false;
    TakeLocked(task);
    return true;
  }

  void WorkerLoop(ThreadPool* owner) {
    executor_detail::t_current_pool = owner;
    executor_internal::Task task;
    while (NextTask(&task)) {
      task();
      task = executor_internal::Task();
    }
  }
};

ThreadPool::ThreadPool(std::string name, size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->size = std::max<size_t>(threads, 1);
  impl_->threads.reserve(impl_->size);
  for (size_t i = 0; i < impl_->size; ++i) {
    impl_->threads.emplace_back([this] { impl_->WorkerLoop(this); });
    std::string thread_name = executor_detail::ThreadName(impl_->name, i, impl_->size);
    // Naming is a debugging aid; a failure changes nothing else.
    static_cast<void>(
        pthread_setname_np(impl_->threads.back().native_handle(), thread_name.c_str()));
  }
}

ThreadPool::~ThreadPool() { Shutdown(); }

const std::string& ThreadPool::name() const noexcept { return impl_->name; }
size_t ThreadPool::size() const noexcept { return impl_->size; }

bool ThreadPool::IsCurrent() const noexcept { return executor_detail::t_current_pool == this; }

bool ThreadPool::Enqueue(executor_internal::Task task) {
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) return false;
    impl_->queue.push_back(std::move(task));
    queued = impl_->queue.size();
    impl_->queued.store(queued, std::memory_order_relaxed);
  }
  // Each polling thread takes one job; wake a sleeper for the rest.
  if (queued > impl_->spinning.load()) impl_->cv.notify_one();
  return true;
}

void ThreadPool::Shutdown() {
  if (IsCurrent()) {
    std::fprintf(stderr, "fatal: thread pool \"%s\" shut down from its own thread\n",
                 impl_->name.c_str());
    std::abort();
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    impl_->stopping_flag.store(true, std::memory_order_relaxed);
  }
  impl_->cv.notify_all();
  std::lock_guard<std::mutex> lock(impl_->join_mu);
  for (std::thread& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

struct JobThreads::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<executor_internal::Task> queue;
  std::vector<std::thread> threads;
  // Threads waiting for a job.
  size_t idle = 0;
  bool stopping = false;

  void Loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      ++idle;
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;
      executor_internal::Task task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = executor_internal::Task();
      lock.lock();
    }
  }
};

JobThreads::JobThreads(std::string name)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

JobThreads::~JobThreads() { Shutdown(); }

bool JobThreads::Enqueue(executor_internal::Task task) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->stopping) return false;
  impl_->queue.push_back(std::move(task));
  // Every queued job needs a thread of its own: wake an idle one, else start
  // one. A queued job beyond the idle threads would otherwise wait behind jobs
  // that may be waiting for it.
  if (impl_->idle >= impl_->queue.size()) {
    impl_->cv.notify_one();
    return true;
  }
  try {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->Loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for a thread that finishes.
    return true;
  }
  std::string thread_name = executor_detail::ThreadName(name_, impl_->threads.size() - 1, 2);
  static_cast<void>(pthread_setname_np(impl_->threads.back().native_handle(), thread_name.c_str()));
  return true;
}

void JobThreads::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    threads.swap(impl_->threads);
  }
  impl_->cv.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool OnPoolThread() noexcept { return executor_detail::t_current_pool != nullptr; }
ThreadPool* CurrentPool() noexcept { return executor_detail::t_current_pool; }

namespace executor_detail {

struct GlobalPool {
  explicit GlobalPool(const char* n) : name(n) {}
  const char* name;
  size_t size = 0;  // 0: not chosen, use the default
  std::atomic<ThreadPool*> pool{nullptr};
  std::mutex mu;  // orders SetSize against the first use
};

GlobalPool& CpuGlobal() {
  static GlobalPool g{"vantri-cpu"};
  return g;
}
GlobalPool& IoGlobal() {
  static GlobalPool g{"vantri-io"};
  return g;
}

// Blocking work mostly sleeps, so the I/O pool is larger than the core count.
constexpr size_t kDefaultIoThreads = 16;

size_t DefaultCpuThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Registers `ShutdownExecutors` to run at exit, once, when the first executor
// starts: what was constructed before then is destroyed after the join.
void JoinAtExit() {
  static const bool registered = [] {
    // Without the registration threads would still be joined by nobody; the
    // process then exits with them, as it would have anyway.
    static_cast<void>(std::atexit([] { ShutdownExecutors(); }));
    return true;
  }();
  static_cast<void>(registered);
}

ThreadPool& GetPool(GlobalPool& g, size_t default_size) {
  ThreadPool* pool = g.pool.load(std::memory_order_acquire);
  if (pool != nullptr) return *pool;
  JoinAtExit();
  std::lock_guard<std::mutex> lock(g.mu);
  pool = g.pool.load(std::memory_order_acquire);
  if (pool == nullptr) {
    // Never destroyed: jobs may still run while the process exits, and must
    // not find their pool gone.
    pool = std::make_unique<ThreadPool>(g.name, g.size != 0 ? g.size : default_size).release();
    g.pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

std::atomic<JobThreads*> g_background{nullptr};
std::mutex g_background_mu;

Status SetSize(GlobalPool& g, size_t threads) {
  if (threads == 0)
    return InvalidArgument(StrFormat("pool \"{}\" needs at least one thread", g.name));
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.pool.load(std::memory_order_acquire) != nullptr) {
    return InvalidArgument(
        StrFormat("pool \"{}\" has started already; its size can no longer change", g.name));
  }
  g.size = threads;
  return Status::OK();
}

}  // namespace executor_detail

ThreadPool& CpuPool() {
  return executor_detail::GetPool(executor_detail::CpuGlobal(),
                                  executor_detail::DefaultCpuThreads());
}
ThreadPool& IoPool() {
  return executor_detail::GetPool(executor_detail::IoGlobal(), executor_detail::kDefaultIoThreads);
}
JobThreads& BackgroundThreads() {
  JobThreads* threads = executor_detail::g_background.load(std::memory_order_acquire);
  if (threads != nullptr) return *threads;
  executor_detail::JoinAtExit();
  std::lock_guard<std::mutex> lock(executor_detail::g_background_mu);
  threads = executor_detail::g_background.load(std::memory_order_acquire);
  if (threads == nullptr) {
    threads = std::make_unique<JobThreads>("vantri-job").release();
    executor_detail::g_background.store(threads, std::memory_order_release);
  }
  return *threads;
}

void ShutdownExecutors() {
  // A pool thread cannot join its own pool; the process is ending anyway.
  if (OnPoolThread()) return;
  if (JobThreads* threads = executor_detail::g_background.load(std::memory_order_acquire)) {
    threads->Shutdown();
  }
  for (executor_detail::GlobalPool* g :
       {&executor_detail::CpuGlobal(), &executor_detail::IoGlobal()}) {
    if (ThreadPool* pool = g->pool.load(std::memory_order_acquire)) pool->Shutdown();
  }
}

Status SetCpuPoolSize(size_t threads) {
  return executor_detail::SetSize(executor_detail::CpuGlobal(), threads);
}
Status SetIoPoolSize(size_t threads) {
  return executor_detail::SetSize(executor_detail::IoGlobal(), threads);
}

}  // namespace vantri
