// FSST throughput over 1M short strings (identifiers, words and numbers of 4
// to 40 bytes), in MB/s of uncompressed bytes: compression (training
// included) and expansion.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/encoding/fsst.h"

namespace vantri::quarn {
namespace {

constexpr uint64_t kStrings = 1 << 20;

struct Batch {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets;
};

const Batch& ShortStrings() {
  static const Batch batch = [] {
    static const char* kParts[] = {"memory",  "agent-", "scope/",  "decision", "_id=",  "http://",
                                   "warning", ".rs",    "summary", "2026-",    "user@", "recall"};
    std::mt19937 rng(3);
    Batch b;
    b.offsets.push_back(0);
    for (uint64_t i = 0; i < kStrings; ++i) {
      const size_t target = 4 + rng() % 37;
      std::string s;
      while (s.size() < target) {
        if (rng() % 4 == 0) {
          s += std::to_string(rng() % 100000);
        } else {
          s += kParts[rng() % std::size(kParts)];
        }
      }
      s.resize(target);
      b.bytes.insert(b.bytes.end(), s.begin(), s.end());
      b.offsets.push_back(static_cast<int32_t>(b.bytes.size()));
    }
    return b;
  }();
  return batch;
}

void BM_FsstCompress(benchmark::State& state) {
  const Batch& in = ShortStrings();
  std::vector<uint8_t> table(kFsstTableBufferSize);
  // Output vectors are reused: the loop measures the codec, not fresh pages.
  std::vector<uint8_t> out;
  std::vector<int32_t> out_offsets;
  for (auto _ : state) {
    out.resize(2 * in.bytes.size());
    out_offsets.resize(2 * in.offsets.size());
    if (!FsstCompress<int32_t>(table, in.bytes, in.offsets, &out, &out_offsets).ok()) {
      state.SkipWithError("compression failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    state.counters["ratio"] =
        static_cast<double>(in.bytes.size()) / static_cast<double>(out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}
BENCHMARK(BM_FsstCompress)->Unit(benchmark::kMillisecond);

void BM_FsstDecompress(benchmark::State& state) {
  const Batch& in = ShortStrings();
  std::vector<uint8_t> table(kFsstTableBufferSize);
  std::vector<uint8_t> packed(2 * in.bytes.size());
  std::vector<int32_t> packed_offsets(2 * in.offsets.size());
  if (!FsstCompress<int32_t>(table, in.bytes, in.offsets, &packed, &packed_offsets).ok()) {
    state.SkipWithError("compression failed");
    return;
  }
  std::vector<uint8_t> out;
  std::vector<int32_t> out_offsets;
  for (auto _ : state) {
    out.resize(8 * packed.size());
    out_offsets.resize(packed_offsets.size());
    if (!FsstDecompress<int32_t>(table, packed, packed_offsets, &out, &out_offsets).ok()) {
      state.SkipWithError("expansion failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}
BENCHMARK(BM_FsstDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantri::quarn
