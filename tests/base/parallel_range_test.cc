#include <atomic>
#include <vector>

#include "lib/base/executor.h"
#include "lib/base/future.h"
#include "lib/base/parallel.h"
#include "tests/testing/testing.h"

namespace vantri {
namespace {

TEST(ParallelForRangeTest, EveryIndexOnceInBothModes) {
  ThreadPool pool("range", 4);
  for (ChunkMode mode : {ChunkMode::kAdaptive, ChunkMode::kOneJobPerChunk}) {
    for (size_t n : {0, 1, 7, 100, 1001}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<int> calls{0};
      ParallelForRange(
          pool, n, 12,
          [&](size_t begin, size_t end) {
            ++calls;
            if (mode == ChunkMode::kOneJobPerChunk) {
              // A chunk is never merged or split.
              EXPECT_EQ(begin % 12, 0u);
              EXPECT_EQ(end, std::min(n, begin + 12));
            }
            for (size_t i = begin; i < end; ++i) hits[i]++;
          },
          mode);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
      if (mode == ChunkMode::kOneJobPerChunk)
        EXPECT_EQ(calls.load(), static_cast<int>((n + 11) / 12));
    }
  }
}

// Called from every thread of a pool at once, with nested calls inside: the
// callers do the work themselves instead of waiting for queued helpers.
TEST(ParallelForRangeTest, NoDeadlockInsideASaturatedPoolWithNesting) {
  ThreadPool pool("range", 3);
  std::atomic<long> total{0};
  std::vector<Future<void>> jobs;
  for (int j = 0; j < 6; ++j) {
    jobs.push_back(pool.Submit([&] {
      ParallelForRange(pool, 40, 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          ParallelForRange(pool, 10, 1,
                           [&](size_t b, size_t e) { total += static_cast<long>(e - b); });
        }
      });
    }));
  }
  ASSERT_OK(WaitAll(jobs));
  EXPECT_EQ(total.load(), 6 * 40 * 10);
}

}  // namespace
}  // namespace vantri
