#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/base/blocking_queue.h"
#include "lib/base/executor.h"
#include "lib/base/parallel.h"
#include "lib/base/random.h"
#include "lib/base/stream_util.h"
#include "tests/testing/testing.h"

namespace vantri {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(BlockingQueueTest, BoundsBlockProducersAndCloseDrains) {
  BlockingQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  int three = 3;
  EXPECT_FALSE(q.TryPush(three));  // full
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(3));
    pushed = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(pushed.load());  // blocked while full
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());

  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 2);  // what was queued is still handed out
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopFor(milliseconds(1)), std::nullopt);
}

TEST(BlockingQueueTest, CloseWakesBlockedThreads) {
  BlockingQueue<int> empty(1);
  std::thread consumer([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  BlockingQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  std::thread producer([&] { EXPECT_FALSE(full.Push(1)); });
  std::this_thread::sleep_for(milliseconds(10));
  empty.Close();
  full.Close();
  consumer.join();
  producer.join();
  EXPECT_EQ(empty.PopFor(milliseconds(1)), std::nullopt);
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
  BlockingQueue<int> q(4);
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  std::mutex mu;
  std::vector<int> got;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (std::optional<int> v = q.Pop()) {
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(*v);
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 3u * kPerProducer);
  for (int i = 0; i < 3 * kPerProducer; ++i) EXPECT_EQ(got[i], i);
}

// An input stream of given items and error items that counts its pulls.
class ScriptedStream final : public Stream<int> {
 public:
  explicit ScriptedStream(std::vector<Result<int>> items, std::atomic<int>* pulls = nullptr)
      : items_(std::move(items)), pulls_(pulls) {}
  std::optional<Result<int>> Next() override {
    if (next_ >= items_.size()) return std::nullopt;
    if (pulls_ != nullptr) ++*pulls_;
    return items_[next_++];
  }

 private:
  std::vector<Result<int>> items_;
  size_t next_ = 0;
  std::atomic<int>* pulls_;
};

std::vector<int> Iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Sleeps a pseudo-random few hundred microseconds, so completion order is
// shuffled against submission order.
void Jitter(int seed) {
  FastRandom rng(static_cast<uint64_t>(seed));
  std::this_thread::sleep_for(microseconds(rng.Uniform(300)));
}

TEST(ParallelMapTest, OrderedKeepsInputOrder) {
  ThreadPool pool("map", 4);
  auto stream = OrderedParallelMap(
      pool, Iota(200),
      [](int i) {
        Jitter(i);
        return i * 2;
      },
      8);
  ASSERT_OK_AND_ASSIGN(std::vector<int> out, CollectStream(*stream));
  ASSERT_EQ(out.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(out[i], 2 * i);
  EXPECT_EQ(stream->Next(), std::nullopt);  // the end repeats
}

TEST(ParallelMapTest, UnorderedYieldsInCompletionOrder) {
  ThreadPool pool("map", 2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto stream = UnorderedParallelMap(
      pool, Iota(2),
      [&](int i) {
        if (i == 0) {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        return i;
      },
      2);
  std::optional<Result<int>> first = stream->Next();
  ASSERT_TRUE(first.has_value() && first->ok());
  EXPECT_EQ(**first, 1);  // item 0 is still held back
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(**stream->Next(), 0);
  EXPECT_EQ(stream->Next(), std::nullopt);
}

// Input error items pass through; job errors and exceptions become error
// items; none of them ends the stream.
TEST(ParallelMapTest, ErrorItemsDoNotEndTheStream) {
  auto input = [] {
    std::vector<Result<int>> items;
    for (int i = 0; i < 8; ++i) {
      if (i == 2) {
        items.push_back(Corruption("bad input item"));
      } else {
        items.push_back(i);
      }
    }
    return std::make_unique<ScriptedStream>(std::move(items));
  };
  auto fn = [](int i) -> Result<int> {
    if (i == 5) return NotFound("job failed");
    if (i == 6) throw std::runtime_error("job threw");
    return i + 100;
  };
  ThreadPool pool("map", 3);

  auto ordered = OrderedParallelMap<int>(pool, input(), fn, 3);
  std::vector<Status> statuses;
  std::vector<int> values;
  while (std::optional<Result<int>> item = ordered->Next()) {
    statuses.push_back(item->status());
    if (item->ok()) values.push_back(**item);
  }
  ASSERT_EQ(statuses.size(), 8u);
  EXPECT_TRUE(statuses[2].Is(BaseCode::kCorruption));
  EXPECT_TRUE(statuses[5].Is(BaseCode::kNotFound));
  EXPECT_TRUE(statuses[6].Is(BaseCode::kInternal));
  EXPECT_EQ(values, (std::vector<int>{100, 101, 103, 104, 107}));

  auto unordered = UnorderedParallelMap<int>(pool, input(), fn, 3);
  int errors = 0;
  values.clear();
  while (std::optional<Result<int>> item = unordered->Next()) {
    if (item->ok()) {
      values.push_back(**item);
    } else {
      ++errors;
    }
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(values, (std::vector<int>{100, 101, 103, 104, 107}));
}

TEST(ParallelMapTest, BoundsWorkInFlight) {
  for (bool ordered : {true, false}) {
    ThreadPool pool("map", 8);
    constexpr int kBound = 3;
    std::atomic<int> pulls{0};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::vector<Result<int>> items;
    for (int i = 0; i < 60; ++i) items.push_back(i);
    auto fn = [&](int i) {
      int now = ++running;
      int seen = max_running.load();
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      Jitter(i);
      --running;
      return i;
    };
    auto input = std::make_unique<ScriptedStream>(std::move(items), &pulls);
    std::unique_ptr<Stream<int>> stream =
        ordered ? OrderedParallelMap<int>(pool, std::move(input), fn, kBound)
                : UnorderedParallelMap<int>(pool, std::move(input), fn, kBound);
    int consumed = 0;
    while (stream->Next().has_value()) {
      ++consumed;
      // Nothing is pulled beyond what the consumer took plus the bound.
      EXPECT_LE(pulls.load(), consumed + kBound - 1) << ordered;
    }
    EXPECT_EQ(consumed, 60);
    EXPECT_LE(max_running.load(), kBound) << ordered;
  }
}

TEST(ParallelMapTest, DestroyingWaitsForJobsInFlight) {
  for (bool ordered : {true, false}) {
    ThreadPool pool("map", 4);
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    {
      auto fn = [&](int i) {
        ++started;
        std::this_thread::sleep_for(milliseconds(5));
        ++finished;
        return i;
      };
      auto stream = ordered ? OrderedParallelMap(pool, Iota(50), fn, 4)
                            : UnorderedParallelMap(pool, Iota(50), fn, 4);
      ASSERT_TRUE(stream->Next().has_value());
    }
    // `fn` borrowed locals of this scope: every job that started has ended.
    EXPECT_EQ(started.load(), finished.load());
    EXPECT_LE(started.load(), 4);
  }
}

TEST(ParallelForTest, VisitsEveryIndexOnce) {
  ThreadPool pool("for", 4);
  std::vector<std::atomic<int>> hits(1000);
  ASSERT_OK(ParallelFor(pool, hits.size(), [&](size_t i) { ++hits[i]; }));
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_OK(ParallelFor(pool, 0, [](size_t) { return InternalError("never called"); }));
}

TEST(ParallelForTest, FirstErrorWinsAndStopsNewWork) {
  ThreadPool pool("for", 4);
  std::atomic<int> calls{0};
  Status s = ParallelFor(
      pool, 100,
      [&](size_t i) -> Status {
        ++calls;
        if (i == 10) return OutOfRange("ten");
        if (i == 11) return IoError("eleven");
        return Status::OK();
      },
      1);
  EXPECT_TRUE(s.Is(BaseCode::kOutOfRange)) << s.ToString();
  EXPECT_EQ(calls.load(), 11);  // one at a time: nothing after index 10 starts
}

}  // namespace
}  // namespace vantri
