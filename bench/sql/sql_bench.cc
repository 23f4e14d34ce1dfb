// Filter planning and evaluation over a 1M-row batch, next to a hand-written
// loop over the same arrays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/planner.h"

namespace vantri::sql {
namespace {

constexpr int64_t kRows = 1'000'000;
constexpr const char* kFilter = "scope_id = 'x' AND pinned = true AND kind != 'summary'";

const arrow::RecordBatchPtr& Batch() {
  static const arrow::RecordBatchPtr kBatch = [] {
    arrow::StringBuilder scope(arrow::Utf8()), kind(arrow::Utf8());
    arrow::BooleanBuilder pinned;
    const char* kinds[] = {"note", "summary", "fact"};
    for (int64_t i = 0; i < kRows; ++i) {
      scope.Append(i % 4 == 0 ? "x" : "scope-" + std::to_string(i % 97));
      pinned.Append(i % 3 != 0);
      kind.Append(kinds[i % 3]);
    }
    auto schema = arrow::MakeSchema({arrow::MakeField("scope_id", arrow::Utf8()),
                                     arrow::MakeField("pinned", arrow::Boolean()),
                                     arrow::MakeField("kind", arrow::Utf8())});
    return arrow::RecordBatch::Make(
               schema, {scope.Finish().value(), pinned.Finish().value(), kind.Finish().value()})
        .value();
  }();
  return kBatch;
}

std::shared_ptr<const PhysicalExpr> Plan(const ExprPlanner& planner) {
  auto expr = planner.ParseFilter(kFilter).value();
  auto optimized = planner.OptimizeExpr(expr).value();
  return planner.CreatePhysicalExpr(optimized).value();
}

void BM_ParsePlanEvaluate(benchmark::State& state) {
  const auto& batch = Batch();
  ExprPlanner planner(batch->schema());
  for (auto _ : state) {
    auto out = Plan(planner)->EvaluateToArray(*batch).value();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ParsePlanEvaluate)->Unit(benchmark::kMillisecond);

void BM_EvaluatePlanned(benchmark::State& state) {
  const auto& batch = Batch();
  ExprPlanner planner(batch->schema());
  auto physical = Plan(planner);
  for (auto _ : state) {
    auto out = physical->EvaluateToArray(*batch).value();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EvaluatePlanned)->Unit(benchmark::kMillisecond);

// The same predicate as one loop over the arrays (no nulls in this data).
void BM_PlainLoop(benchmark::State& state) {
  const auto& batch = Batch();
  arrow::VarBinaryView<int32_t> scope(*batch->column(0));
  arrow::BooleanView pinned(*batch->column(1));
  arrow::VarBinaryView<int32_t> kind(*batch->column(2));
  for (auto _ : state) {
    auto bits = arrow::Buffer::Allocate(arrow::bits::BytesFor(kRows));
    uint8_t* out = bits->mutable_data();
    for (int64_t i = 0; i < kRows; ++i) {
      if (scope.Value(i) == "x" && pinned.Value(i) && kind.Value(i) != "summary") {
        arrow::bits::Set(out, i);
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

// The backend's "id IN (...)" listing range(0) ids: parse and plan only. The
// time per id should not grow with the list.
std::string LongInList(std::string_view column, int64_t count) {
  std::string filter = std::string(column) + " IN (";
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0) filter += ", ";
    filter += "'mem-" + std::to_string(i * 7919 % count) + "'";
  }
  filter += ")";
  return filter;
}

void BM_PlanLongInList(benchmark::State& state) {
  const std::string filter = LongInList("scope_id", state.range(0));
  const auto& batch = Batch();
  ExprPlanner planner(batch->schema());
  for (auto _ : state) {
    auto physical = planner.CreatePhysicalExpr(
        planner.OptimizeExpr(planner.ParseFilter(filter).value()).value());
    benchmark::DoNotOptimize(physical);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanLongInList)
    ->Unit(benchmark::kMillisecond)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(5);

// The same membership test evaluated as a scan meets it, planned once:
// `memory_id IN (...)` listing range(0) ids over a table of as many rows, in
// batches of 1,024 rows, every row a member.
void BM_EvaluateLongInList(benchmark::State& state) {
  const int64_t count = state.range(0);
  constexpr int64_t kBatchRows = 1024;
  arrow::StringBuilder ids(arrow::Utf8());
  for (int64_t i = 0; i < count; ++i) ids.Append("mem-" + std::to_string(i));
  auto schema = arrow::MakeSchema({arrow::MakeField("memory_id", arrow::Utf8())});
  auto table = arrow::RecordBatch::Make(schema, {ids.Finish().value()}).value();
  std::vector<arrow::RecordBatchPtr> batches;
  for (int64_t offset = 0; offset < count; offset += kBatchRows) {
    batches.push_back(table->Slice(offset, std::min(kBatchRows, count - offset)));
  }
  ExprPlanner planner(schema);
  auto physical = planner.CreatePhysicalExpr(
      planner.OptimizeExpr(planner.ParseFilter(LongInList("memory_id", count)).value()).value());
  for (auto _ : state) {
    for (const auto& batch : batches) {
      auto out = physical.value()->EvaluateToArray(*batch).value();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EvaluateLongInList)
    ->Unit(benchmark::kMillisecond)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(3);

}  // namespace
}  // namespace vantri::sql
