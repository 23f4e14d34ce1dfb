// Execution nodes over 1M rows in 8192-row batches, each next to the raw
// kernels doing the same work: a full sort and a top-10 through SortExec, and
// a filter through FilterExec.
#include <benchmark/benchmark.h>

#include <random>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/sql/exec/nodes.h"

namespace vantri::sql {
namespace exec_bench {

constexpr int64_t kExecRows = 1'000'000;
constexpr int64_t kExecBatchRows = 8192;
constexpr int64_t kThreshold = 500'000;

const std::vector<arrow::RecordBatchPtr>& Batches() {
  static const std::vector<arrow::RecordBatchPtr> kBatches = [] {
    auto schema = arrow::MakeSchema(
        {arrow::MakeField("k", arrow::Int64()), arrow::MakeField("v", arrow::Float64())});
    std::mt19937_64 rng(42);
    std::vector<arrow::RecordBatchPtr> out;
    for (int64_t start = 0; start < kExecRows; start += kExecBatchRows) {
      int64_t n = std::min(kExecBatchRows, kExecRows - start);
      arrow::NumericBuilder<int64_t> k(arrow::Int64());
      arrow::NumericBuilder<double> v(arrow::Float64());
      for (int64_t i = 0; i < n; ++i) {
        k.Append(static_cast<int64_t>(rng() % 1'000'000));
        v.Append(static_cast<double>(i));
      }
      out.push_back(
          arrow::RecordBatch::Make(schema, {k.Finish().value(), v.Finish().value()}).value());
    }
    return out;
  }();
  return kBatches;
}

PlanPtr SourcePlan() { return MemoryExec::Make(Batches()[0]->schema(), {Batches()}); }

void Drain(const PlanPtr& plan, benchmark::State& state) {
  auto context = std::make_shared<TaskContext>();
  int64_t rows = 0;
  auto stream = plan->Execute(0, context).value();
  while (auto item = stream->Next()) rows += (**item)->num_rows();
  benchmark::DoNotOptimize(rows);
}

void BM_SortExec(benchmark::State& state) {
  std::optional<size_t> fetch;
  if (state.range(0) > 0) fetch = static_cast<size_t>(state.range(0));
  auto plan = SortExec::Make(SourcePlan(), {{"k"}}, fetch).value();
  for (auto _ : state) Drain(plan, state);
  state.SetItemsProcessed(state.iterations() * kExecRows);
}
BENCHMARK(BM_SortExec)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// The same result from the kernels: concatenate, sort to indices, take.
void BM_SortKernel(benchmark::State& state) {
  std::optional<int64_t> limit;
  if (state.range(0) > 0) limit = state.range(0);
  const auto& batches = Batches();
  for (auto _ : state) {
    auto all = arrow::ConcatBatches(batches[0]->schema(), batches).value();
    auto indices = arrow::SortToIndices(*all->column(0), {}, limit).value();
    auto sorted = arrow::Take(*all, *indices).value();
    benchmark::DoNotOptimize(sorted);
  }
  state.SetItemsProcessed(state.iterations() * kExecRows);
}
BENCHMARK(BM_SortKernel)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_FilterExec(benchmark::State& state) {
  auto predicate =
      Binary(Col("k"), Operator::kLt, Lit(arrow::Scalar::MakeInt(arrow::Int64(), kThreshold)));
  auto plan = FilterExec::Make(predicate, SourcePlan()).value();
  for (auto _ : state) Drain(plan, state);
  state.SetItemsProcessed(state.iterations() * kExecRows);
}
BENCHMARK(BM_FilterExec)->Unit(benchmark::kMillisecond);

void BM_FilterKernel(benchmark::State& state) {
  auto threshold = arrow::Scalar::MakeInt(arrow::Int64(), kThreshold);
  for (auto _ : state) {
    int64_t rows = 0;
    for (const auto& batch : Batches()) {
      auto mask = arrow::Compare(arrow::CompareOp::kLt, *batch->column(0), threshold).value();
      rows += arrow::Filter(*batch, *mask).value()->num_rows();
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kExecRows);
}
BENCHMARK(BM_FilterKernel)->Unit(benchmark::kMillisecond);

}  // namespace exec_bench
}  // namespace vantri::sql
