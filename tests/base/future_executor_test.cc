#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/base/executor.h"
#include "lib/base/future.h"
#include "tests/testing/testing.h"

namespace vantri {
namespace {

using std::chrono::milliseconds;

// A one-shot gate jobs wait on, so tests order events without sleeping.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(FutureTest, PromiseCompletesFutureAcrossThreads) {
  Promise<int> promise;
  Future<int> future = promise.GetFuture();
  EXPECT_FALSE(future.IsReady());
  EXPECT_FALSE(future.WaitFor(milliseconds(1)));
  std::thread t([p = std::move(promise)]() mutable { p.Set(7); });
  ASSERT_OK_AND_ASSIGN(int v, future.Get());
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(future.IsReady());
  EXPECT_TRUE(future.Get().status().Is(BaseCode::kInternal));  // taken twice
  t.join();
}

TEST(FutureTest, ErrorsAndFirstCompletionWins) {
  Promise<std::string> p;
  Future<std::string> f = p.GetFuture();
  p.SetError(NotFound("gone"));
  p.Set(std::string("late"));  // ignored: the first outcome stays
  EXPECT_TRUE(f.Wait().Is(BaseCode::kNotFound));
  EXPECT_TRUE(f.Get().status().Is(BaseCode::kNotFound));

  Promise<void> pv;
  Future<void> fv = pv.GetFuture();
  pv.SetError(Status::OK());  // failing with OK is a bug, never a success
  EXPECT_TRUE(fv.Get().Is(BaseCode::kInternal));
}

TEST(FutureTest, DroppedPromiseFailsItsFuture) {
  Future<int> f;
  {
    Promise<int> p;
    f = p.GetFuture();
  }
  EXPECT_TRUE(f.Get().status().Is(BaseCode::kCancelled));

  Promise<void> a;
  Future<void> fa = a.GetFuture();
  Promise<void> b;
  a = std::move(b);  // overwriting abandons the first promise
  EXPECT_TRUE(fa.Wait().Is(BaseCode::kCancelled));
}

TEST(FutureTest, WaitAllReturnsEarliestErrorAfterAllComplete) {
  std::vector<Promise<int>> promises(4);
  std::vector<Future<int>> futures;
  for (auto& p : promises) futures.push_back(p.GetFuture());
  // Later in the list, but failed first in time.
  promises[3].SetError(InvalidArgument("first"));
  promises[1].SetError(IoError("second"));
  promises[0].Set(1);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    Status s = WaitAll(futures);
    returned = true;
    EXPECT_TRUE(s.Is(BaseCode::kInvalidArgument)) << s.ToString();
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(returned.load());  // still waits for the last future
  promises[2].Set(3);
  waiter.join();
  EXPECT_TRUE(returned.load());

  std::vector<Future<int>> ok;
  ok.push_back(Future<int>::Ready(1));
  ok.push_back(Future<int>::Ready(2));
  ASSERT_OK_AND_ASSIGN(std::vector<int> values, GetAll(std::move(ok)));
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

TEST(ThreadPoolTest, SubmitMapsReturnTypesAndExceptions) {
  ThreadPool pool("test", 2);
  Future<int> plain = pool.Submit([] { return 1; });
  Future<int> result = pool.Submit([]() -> Result<int> { return 2; });
  Future<int> failed = pool.Submit([]() -> Result<int> { return NotFound("x"); });
  Future<void> status = pool.Submit([] { return IoError("disk"); });
  std::atomic<int> ran{0};
  Future<void> nothing = pool.Submit([&] { ++ran; });
  Future<int> threw = pool.Submit([]() -> int { throw std::runtime_error("boom"); });

  EXPECT_EQ(*plain.Get(), 1);
  EXPECT_EQ(*result.Get(), 2);
  EXPECT_TRUE(failed.Get().status().Is(BaseCode::kNotFound));
  EXPECT_TRUE(status.Get().Is(BaseCode::kIo));
  EXPECT_OK(nothing.Get());
  EXPECT_EQ(ran.load(), 1);
  Status s = threw.Get().status();
  EXPECT_TRUE(s.Is(BaseCode::kInternal));
  EXPECT_NE(s.message().find("boom"), std::string::npos) << s.message();
}

TEST(ThreadPoolTest, SingleThreadRunsInFifoOrder) {
  ThreadPool pool("fifo", 1);
  std::vector<int> order;  // only the pool's one thread writes
  std::vector<Future<void>> futures;
  for (int i = 0; i < 50; ++i) futures.push_back(pool.Submit([&order, i] { order.push_back(i); }));
  ASSERT_OK(WaitAll(futures));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPoolTest, DroppedFutureJobStillRuns) {
  ThreadPool pool("drop", 1);
  Gate gate;
  std::atomic<bool> finished{false};
  {
    Future<void> dropped = pool.Submit([&] {
      gate.Wait();
      finished = true;
    });
  }
  gate.Open();
  pool.Shutdown();
  EXPECT_TRUE(finished.load());
}

TEST(ThreadPoolTest, ShutdownRunsQueuedWorkThenRefusesNewWork) {
  ThreadPool pool("shutdown", 2);
  Gate gate;
  std::atomic<int> ran{0};
  std::vector<Future<void>> futures;
  // Both threads block, so the rest stay queued while shutdown begins.
  for (int i = 0; i < 2; ++i) {
    futures.push_back(pool.Submit([&] {
      gate.Wait();
      ++ran;
    }));
  }
  for (int i = 0; i < 20; ++i) futures.push_back(pool.Submit([&] { ++ran; }));
  std::thread closer([&] { pool.Shutdown(); });
  // Intake stops promptly even while the queue is still full.
  Future<int> late;
  for (;;) {
    // Accepted jobs stay queued behind the gate, so only a refusal is ready.
    late = pool.Submit([] { return 1; });
    if (late.IsReady()) break;
    std::this_thread::yield();
  }
  Status refused = late.Wait();
  EXPECT_TRUE(refused.Is(BaseCode::kCancelled)) << refused.ToString();
  EXPECT_FALSE(pool.Spawn([] {}));
  gate.Open();
  closer.join();
  EXPECT_EQ(ran.load(), 22);
  EXPECT_OK(WaitAll(futures));
  pool.Shutdown();  // idempotent
}

TEST(ThreadPoolTest, MarksAndNamesItsThreads) {
  EXPECT_FALSE(OnPoolThread());
  EXPECT_EQ(CurrentPool(), nullptr);
  ThreadPool pool("a-rather-long-pool-name", 3);
  std::vector<Future<std::string>> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back(pool.Submit([&pool]() -> Result<std::string> {
      if (!OnPoolThread() || CurrentPool() != &pool || !pool.IsCurrent()) {
        return InternalError("not marked");
      }
      char name[32] = {};
      if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return IoError("name");
      return std::string(name);
    }));
  }
  for (auto& f : names) {
    ASSERT_OK_AND_ASSIGN(std::string name, f.Get());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.rfind("a-rather-lon", 0), 0u) << name;
  }
}

// Threads of this process whose name starts with `prefix`, as the kernel
// lists them. Counting by name leaves out threads a sanitizer runtime starts.
size_t NamedThreads(std::string_view prefix) {
  size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  return count;
}

TEST(ThreadPoolTest, ThreadsStartAsQueuedJobsNeedThem) {
  ThreadPool pool("grow", 3);
  EXPECT_EQ(NamedThreads("grow"), 0u) << "no thread before the first job";
  // Three jobs that each wait until all three run: the pool must start a
  // thread for every job no waiting thread will take, up to its size.
  std::atomic<int> arrived{0};
  Gate all_in;
  std::vector<Future<int>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(pool.Submit([&, i] {
      if (++arrived == 3) all_in.Open();
      all_in.Wait();
      return i;
    }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*jobs[i].Get(), i);
  EXPECT_LE(NamedThreads("grow"), 3u);
  pool.Shutdown();
  // A joined thread can stay listed for a moment while the kernel reaps it.
  for (int i = 0; i < 1000 && NamedThreads("grow") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(NamedThreads("grow"), 0u);
}

TEST(ThreadPoolTest, SpawnRunsFireAndForgetJobs) {
  ThreadPool pool("spawn", 2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Spawn([&] { ++ran; }));
  ASSERT_TRUE(pool.Spawn([]() -> Status { return IoError("dropped, logged"); }));
  ASSERT_TRUE(pool.Spawn([]() -> int { throw std::runtime_error("also logged"); }));
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 10);
}

TEST(ThreadPoolTest, GlobalPoolsAreSizedOnceBeforeUse) {
  EXPECT_TRUE(SetIoPoolSize(0).Is(BaseCode::kInvalidArgument));
  // Sizing works once per process (a repeated test run finds the pool started).
  static bool first_run = true;
  if (first_run) {
    first_run = false;
    ASSERT_OK(SetIoPoolSize(3));
    EXPECT_EQ(IoPool().size(), 3u);
  }
  EXPECT_TRUE(SetIoPoolSize(4).Is(BaseCode::kInvalidArgument));
  EXPECT_EQ(&IoPool(), &IoPool());
  EXPECT_GE(CpuPool().size(), 1u);
  // Cross-pool waiting is allowed: an I/O job waits on CPU work.
  Future<int> f =
      IoPool().Submit([]() -> Result<int> { return CpuPool().Submit([] { return 5; }).Get(); });
  EXPECT_EQ(*f.Get(), 5);
}

TEST(JobThreadsTest, JobsThatWaitOnEachOtherNeverQueueBehindOneAnother) {
  JobThreads threads("jobs");
  // Each job waits for the one started after it: every job needs a thread of
  // its own at once, or the chain never ends.
  constexpr int kChain = 12;
  std::vector<Promise<int>> released(kChain);
  std::vector<Future<int>> gates;
  for (Promise<int>& p : released) gates.push_back(p.GetFuture());
  std::vector<Future<int>> done;
  for (int i = 0; i < kChain; ++i) {
    done.push_back(threads.Submit([&, i]() -> Result<int> {
      if (i + 1 < kChain) {
        ASSIGN_OR_RETURN(int next, gates[i + 1].Get());
        released[i].Set(next + 1);
      } else {
        released[i].Set(1);
      }
      return i;
    }));
  }
  for (int i = 0; i < kChain; ++i) {
    ASSERT_OK_AND_ASSIGN(int v, done[i].Get());
    EXPECT_EQ(v, i);
  }
  // Idle threads are reused rather than added.
  ASSERT_OK_AND_ASSIGN(int again, threads.Submit([] { return 7; }).Get());
  EXPECT_EQ(again, 7);
}

TEST(JobThreadsTest, ShutdownLetsJobsFinishThenRefusesNewOnes) {
  JobThreads threads("jobs");
  std::atomic<int> finished{0};
  std::vector<Future<void>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(threads.Submit([&finished] {
      std::this_thread::sleep_for(milliseconds(20));
      ++finished;
    }));
  }
  threads.Shutdown();
  EXPECT_EQ(finished.load(), 4);
  Result<int> refused = threads.Submit([] { return 1; }).Get();
  EXPECT_FALSE(refused.ok());
}

TEST(JobThreadsTest, ScopedJobIsWaitedForWhenNotCollected) {
  std::atomic<bool> finished{false};
  {
    ScopedJob<int> job([&finished]() -> Result<int> {
      std::this_thread::sleep_for(milliseconds(30));
      finished = true;
      return 1;
    });
  }
  EXPECT_TRUE(finished.load());
  ScopedJob<int> collected([] { return 5; });
  ASSERT_OK_AND_ASSIGN(int v, collected.Get());
  EXPECT_EQ(v, 5);
}

using ThreadPoolDeathTest = ::testing::Test;

TEST(ThreadPoolDeathTest, WaitingOnOwnPoolAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPool pool("self", 1);
        Future<int> outer =
            pool.Submit([&pool]() -> Result<int> { return pool.Submit([] { return 1; }).Get(); });
        static_cast<void>(outer.Get());
      },
      "waited on work queued to its own pool");
}

}  // namespace
}  // namespace vantri
