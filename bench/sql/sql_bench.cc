// Filter planning and evaluation over a 1M-row batch, next to a hand-written
// loop over the same arrays.
#include <benchmark/benchmark.h>

#include <string>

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

// The backend's "id IN (...)" with 100,000 ids: parse and plan only.
void BM_PlanLongInList(benchmark::State& state) {
  std::string filter = "scope_id IN (";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) filter += ", ";
    filter += "'id-" + std::to_string(i) + "'";
  }
  filter += ")";
  const auto& batch = Batch();
  ExprPlanner planner(batch->schema());
  for (auto _ : state) {
    auto physical = planner.CreatePhysicalExpr(
        planner.OptimizeExpr(planner.ParseFilter(filter).value()).value());
    benchmark::DoNotOptimize(physical);
  }
}
BENCHMARK(BM_PlanLongInList)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vantri::sql
