// Reading a large local file through the I/O scheduler against plain positioned
// reads of the same file, both from the page cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "engine/io/object_store.h"
#include "engine/io/scheduler.h"
#include "lib/base/executor.h"

namespace vantri::quarn {
namespace {

constexpr uint64_t kFileSize = 1ull << 30;
constexpr uint64_t kRangeSize = 8ull << 20;

// Removes the file when the benchmark process ends.
struct RemoveAtExit {
  std::string path;
  ~RemoveAtExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Writes the 1 GiB file once per process; it is in the page cache afterwards.
const std::string& BenchFile() {
  static RemoveAtExit cleanup;
  static const std::string path = [] {
    std::string p = "/tmp/vantri-io-bench-1g.bin";
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kFileSize) {
      cleanup.path = p;
      return p;
    }
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    std::string chunk(kRangeSize, '\0');
    for (uint64_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t at = 0; at < kFileSize; at += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        std::abort();
      }
    }
    ::close(fd);
    cleanup.path = p;
    return p;
  }();
  return path;
}

void BM_PlainPread(benchmark::State& state) {
  const std::string& path = BenchFile();
  int fd = ::open(path.c_str(), O_RDONLY);
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kRangeSize);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kFileSize; at += kRangeSize) {
      uint64_t done = 0;
      while (done < kRangeSize) {
        ssize_t n = ::pread(fd, buf.get() + done, kRangeSize - done, static_cast<off_t>(at + done));
        if (n <= 0) std::abort();
        done += static_cast<uint64_t>(n);
      }
      benchmark::DoNotOptimize(buf.get());
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same window of positioned reads into fresh buffers on the I/O pool,
// without the scheduler: what the scheduler's own overhead is measured against.
void BM_PoolPread(benchmark::State& state) {
  const std::string& path = BenchFile();
  int fd = ::open(path.c_str(), O_RDONLY);
  const size_t window = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::deque<Future<std::unique_ptr<char[]>>> in_flight;
    uint64_t next = 0;
    while (next < kFileSize || !in_flight.empty()) {
      while (next < kFileSize && in_flight.size() < window) {
        in_flight.push_back(IoPool().Submit([fd, at = next]() -> std::unique_ptr<char[]> {
          auto buf = std::make_unique_for_overwrite<char[]>(kRangeSize);
          uint64_t done = 0;
          while (done < kRangeSize) {
            ssize_t n =
                ::pread(fd, buf.get() + done, kRangeSize - done, static_cast<off_t>(at + done));
            if (n <= 0) std::abort();
            done += static_cast<uint64_t>(n);
          }
          return buf;
        }));
        next += kRangeSize;
      }
      auto got = in_flight.front().Get();
      if (!got.ok()) std::abort();
      benchmark::DoNotOptimize(got->get());
      in_flight.pop_front();
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_PoolPread)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SchedulerRead(benchmark::State& state) {
  const std::string& path = BenchFile();
  std::shared_ptr<ObjectStore> store = ObjectStore::Local();
  uint64_t parallelism = store->io_parallelism().ValueOr(8);
  auto scheduler = ScanScheduler::New(store, parallelism * (32ull << 20));
  if (!scheduler.ok()) std::abort();
  Result<ObjectPath> object = ObjectPath::Parse(path);
  CachedFileSize size{0};
  auto file = ScanScheduler::OpenFile(*scheduler, *object, &size);
  if (!file.ok()) std::abort();
  // Keeps a window of requests in flight, as a scan does ahead of its decoder.
  const size_t window = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::deque<RequestFuture> in_flight;
    uint64_t next = 0;
    while (next < kFileSize || !in_flight.empty()) {
      while (next < kFileSize && in_flight.size() < window) {
        in_flight.push_back(file->SubmitRequest({{next, next + kRangeSize}}, next / kRangeSize));
        next += kRangeSize;
      }
      auto got = in_flight.front().Wait();
      if (!got.ok()) std::abort();
      benchmark::DoNotOptimize(got->front().data());
      in_flight.pop_front();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_SchedulerRead)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantri::quarn
