// Filter texts come from users: tokenizing, parsing, planning, simplifying and
// evaluating any text must fail cleanly or succeed, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/planner.h"

namespace {

const vantri::arrow::RecordBatchPtr& FuzzBatch() {
  using namespace vantri::arrow;  // NOLINT
  static const RecordBatchPtr kBatch = [] {
    StringBuilder s(Utf8());
    s.Append("abc");
    s.AppendNull();
    NumericBuilder<int32_t> n(Int32());
    n.Append(7);
    n.AppendNull();
    BooleanBuilder b;
    b.Append(true);
    b.AppendNull();
    auto schema =
        MakeSchema({MakeField("s", Utf8()), MakeField("n", Int32()), MakeField("b", Boolean())});
    return RecordBatch::Make(schema, {s.Finish().value(), n.Finish().value(), b.Finish().value()})
        .value();
  }();
  return kBatch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& batch = FuzzBatch();
  vantri::sql::ExprPlanner planner(batch->schema());
  for (bool filter : {true, false}) {
    auto expr = filter ? planner.ParseFilter(text) : planner.ParseExpr(text);
    if (!expr.ok()) continue;
    auto optimized = planner.OptimizeExpr(*expr, 0);
    if (!optimized.ok()) continue;
    auto physical = planner.CreatePhysicalExpr(*optimized);
    if (!physical.ok()) continue;
    (*physical)->Evaluate(*batch).status().IgnoreError();
  }
  return 0;
}
