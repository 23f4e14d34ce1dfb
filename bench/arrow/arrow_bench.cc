// Kernel throughput on 1M-row primitive and string arrays.
#include <benchmark/benchmark.h>

#include <random>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"

namespace vantri::arrow {
namespace {

constexpr int64_t kRows = 1 << 20;

ArrayPtr Int64Column(double null_prob) {
  std::mt19937_64 rng(1);
  std::bernoulli_distribution is_null(null_prob);
  NumericBuilder<int64_t> b(Int64());
  b.Reserve(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    if (is_null(rng)) {
      b.AppendNull();
    } else {
      b.Append(static_cast<int64_t>(rng()));
    }
  }
  return b.Finish().ValueOr(nullptr);
}

ArrayPtr StringColumn(double null_prob) {
  std::mt19937_64 rng(2);
  std::bernoulli_distribution is_null(null_prob);
  StringBuilder b(Utf8());
  std::string s;
  for (int64_t i = 0; i < kRows; ++i) {
    if (is_null(rng)) {
      b.AppendNull();
      continue;
    }
    s.assign(8 + rng() % 24, 'a' + static_cast<char>(rng() % 26));
    b.Append(s);
  }
  return b.Finish().ValueOr(nullptr);
}

ArrayPtr Column(int kind, double null_prob) {
  return kind == 0 ? Int64Column(null_prob) : StringColumn(null_prob);
}

ArrayPtr RandomIndices() {
  std::mt19937_64 rng(3);
  NumericBuilder<uint32_t> b(UInt32());
  b.Reserve(kRows);
  for (int64_t i = 0; i < kRows; ++i) b.Append(static_cast<uint32_t>(rng() % kRows));
  return b.Finish().ValueOr(nullptr);
}

ArrayPtr HalfMask() {
  std::mt19937_64 rng(4);
  BooleanBuilder b;
  for (int64_t i = 0; i < kRows; ++i) b.Append(rng() % 2 == 0);
  return b.Finish().ValueOr(nullptr);
}

void SetBytes(benchmark::State& state, const Array& values) {
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * values.MemorySize());
}

// Arg 0: 0 = Int64, 1 = Utf8. Arg 1: nulls in percent.
void BM_Take(benchmark::State& state) {
  auto values = Column(static_cast<int>(state.range(0)), state.range(1) / 100.0);
  auto indices = RandomIndices();
  for (auto _ : state) benchmark::DoNotOptimize(Take(*values, *indices));
  SetBytes(state, *values);
}

void BM_Filter(benchmark::State& state) {
  auto values = Column(static_cast<int>(state.range(0)), state.range(1) / 100.0);
  auto mask = HalfMask();
  for (auto _ : state) benchmark::DoNotOptimize(Filter(*values, *mask));
  SetBytes(state, *values);
}

void BM_Concat(benchmark::State& state) {
  auto values = Column(static_cast<int>(state.range(0)), state.range(1) / 100.0);
  // Four quarters, the last three sliced off bit boundaries.
  ArrayVector parts{values->Slice(0, kRows / 4), values->Slice(kRows / 4 + 3, kRows / 4 - 3),
                    values->Slice(kRows / 2, kRows / 4),
                    values->Slice(3 * kRows / 4 + 1, kRows / 4 - 1)};
  for (auto _ : state) benchmark::DoNotOptimize(Concat(parts));
  SetBytes(state, *values);
}

void BM_CompareScalar(benchmark::State& state) {
  auto values = Column(static_cast<int>(state.range(0)), state.range(1) / 100.0);
  auto scalar = Scalar::FromArray(*values, 7).ValueOr(Scalar());
  for (auto _ : state) benchmark::DoNotOptimize(Compare(CompareOp::kLt, *values, scalar));
  SetBytes(state, *values);
}

#define VANTRI_KERNEL_ARGS ArgsProduct({{0, 1}, {0, 10}})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Take)->VANTRI_KERNEL_ARGS;
BENCHMARK(BM_Filter)->VANTRI_KERNEL_ARGS;
BENCHMARK(BM_Concat)->VANTRI_KERNEL_ARGS;
BENCHMARK(BM_CompareScalar)->VANTRI_KERNEL_ARGS;

}  // namespace
}  // namespace vantri::arrow
