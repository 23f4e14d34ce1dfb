// Throughput of the bounded parallel maps against a serial loop, for work
// items of a few microseconds (hashing a small buffer many times).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/base/executor.h"
#include "lib/base/hash.h"
#include "lib/base/parallel.h"

namespace vantri {
namespace {

constexpr int kItems = 2048;

uint64_t Work(int seed, int rounds) {
  std::string buf(256, static_cast<char>(seed));
  uint64_t h = static_cast<uint64_t>(seed);
  for (int i = 0; i < rounds; ++i) {
    buf[0] = static_cast<char>(h);
    h = Xxh3_64(buf, h);
  }
  return h;
}

std::vector<int> Inputs() {
  std::vector<int> v(kItems);
  for (int i = 0; i < kItems; ++i) v[i] = i;
  return v;
}

void BM_Serial(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int i : Inputs()) sum += Work(i, rounds);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

template <bool kOrdered>
void BM_Map(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const auto in_flight = static_cast<size_t>(state.range(1));
  ThreadPool pool("bench", 4);
  for (auto _ : state) {
    auto fn = [rounds](int i) { return Work(i, rounds); };
    auto stream = kOrdered ? OrderedParallelMap(pool, Inputs(), fn, in_flight)
                           : UnorderedParallelMap(pool, Inputs(), fn, in_flight);
    uint64_t sum = 0;
    while (auto item = stream->Next()) sum += **item;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ParallelFor(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  ThreadPool pool("bench", 4);
  std::vector<uint64_t> out(kItems);
  for (auto _ : state) {
    Status s =
        ParallelFor(pool, kItems, [&](size_t i) { out[i] = Work(static_cast<int>(i), rounds); });
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_Serial)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_Map<true>)
    ->Name("BM_OrderedMap")
    ->Args({1, 16})
    ->Args({16, 16})
    ->Args({16, 64})
    ->Args({256, 16});
BENCHMARK(BM_Map<false>)
    ->Name("BM_UnorderedMap")
    ->Args({1, 16})
    ->Args({16, 16})
    ->Args({16, 64})
    ->Args({256, 16});
BENCHMARK(BM_ParallelFor)->Arg(1)->Arg(16);

}  // namespace
}  // namespace vantri
