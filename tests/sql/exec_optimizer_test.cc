#include <algorithm>

#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/optimizer.h"
#include "tests/sql/exec_test_util.h"

namespace vantri::sql {
namespace exec_optimizer_test {

using exec_testing::Batch;
using exec_testing::ColumnRows;
using exec_testing::Ctx;
using exec_testing::Range;
using exec_testing::Source;

ExprPtr IntLit(int64_t v) { return Lit(arrow::Scalar::MakeInt(arrow::Int64(), v)); }

// A take that adds Int64 columns (named in `adds`) to its input's columns, in
// name order, like a take reading them in table order. Rebuilt over a new
// input it reads every column of its output the new input lacks.
class FakeTakeExec final : public TakeExecBase {
 public:
  static PlanPtr Make(PlanPtr input, std::vector<std::string> adds) {
    std::sort(adds.begin(), adds.end());
    arrow::FieldVector fields = input->schema()->fields();
    std::vector<std::string> kept;
    for (const auto& name : adds) {
      if (input->schema()->GetFieldIndex(name) >= 0) continue;
      fields.push_back(arrow::MakeField(name, arrow::Int64()));
      kept.push_back(name);
    }
    if (kept.empty()) return input;
    return std::make_shared<const FakeTakeExec>(std::move(input), std::move(kept),
                                                arrow::MakeSchema(std::move(fields)));
  }
  FakeTakeExec(PlanPtr input, std::vector<std::string> adds, arrow::SchemaPtr schema)
      : TakeExecBase(std::move(input)), adds_(std::move(adds)), schema_(std::move(schema)) {}
  std::string_view Name() const override { return "TakeExec"; }
  std::string Display(DisplayFormat) const override {
    return StrCat("TakeExec: columns=[", StrJoin(adds_, ","), "]");
  }
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const PlanProperties& properties() const override { return input_->properties(); }
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override {
    if (children.size() != 1) return OneChildError(Name());
    std::vector<std::string> names;
    for (const auto& f : schema_->fields()) names.push_back(f->name());
    return Make(std::move(children[0]), names);
  }
  Result<RecordBatchStreamPtr> Execute(int, const TaskContextPtr&) const override {
    return SqlInternalError("not executed in these tests");
  }
  bool SupportsLimitPushdown() const override { return true; }

 private:
  std::vector<std::string> adds_;
  arrow::SchemaPtr schema_;
};

PlanPtr Scan() { return Source({{Range(0, 3)}}); }

TEST(CoalesceTakeTest, MergesStackedTakes) {
  struct Case {
    const char* name;
    PlanPtr plan;
    std::string expected;
  };
  auto scan = Scan();
  ASSERT_OK_AND_ASSIGN(auto filter, FilterExec::Make(Binary(Col("k"), Operator::kGt, IntLit(0)),
                                                     FakeTakeExec::Make(scan, {"t"})));
  const Case cases[] = {
      {"take over take", FakeTakeExec::Make(FakeTakeExec::Make(scan, {"t"}), {"u"}),
       "TakeExec: columns=[t,u]\n  MemoryExec: partitions=1\n"},
      {"take over coalesce over take",
       FakeTakeExec::Make(CoalesceBatchesExec::Make(FakeTakeExec::Make(scan, {"t"}), 8), {"u"}),
       "TakeExec: columns=[t,u]\n  MemoryExec: partitions=1\n"},
      {"order restored by a projection", FakeTakeExec::Make(FakeTakeExec::Make(scan, {"x"}), {"a"}),
       "ProjectionExec: expr=[k as k, s as s, x as x, a as a]\n"
       "  TakeExec: columns=[a,x]\n    MemoryExec: partitions=1\n"},
      {"take over filter over take left alone", FakeTakeExec::Make(filter, {"u"}),
       "TakeExec: columns=[u]\n  FilterExec: k > Int64(0)\n    TakeExec: columns=[t]\n"
       "      MemoryExec: partitions=1\n"},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto optimized, OptimizePlan(c.plan, {std::make_shared<CoalesceTake>()}));
    EXPECT_EQ(DisplayPlan(*optimized), c.expected) << c.name;
    EXPECT_TRUE(optimized->schema()->Equals(*c.plan->schema())) << c.name;
  }
}

TEST(SimplifyProjectionTest, RemovesOnlyIdentityProjections) {
  struct Case {
    std::vector<NamedExpr> exprs;
    bool removed;
  };
  const Case cases[] = {
      {{{Col("k"), "k"}, {Col("s"), "s"}}, true},
      {{{Col("s"), "s"}, {Col("k"), "k"}}, false},
      {{{Col("k"), "key"}, {Col("s"), "s"}}, false},
      {{{Col("k"), "k"}}, false},
      {{{Binary(Col("k"), Operator::kPlus, IntLit(0)), "k"}, {Col("s"), "s"}}, false},
  };
  for (const auto& c : cases) {
    auto scan = Scan();
    ASSERT_OK_AND_ASSIGN(auto projection, ProjectionExec::Make(c.exprs, scan));
    // Under a limit, so that a removal rebuilds the parent.
    ASSERT_OK_AND_ASSIGN(auto limit, GlobalLimitExec::Make(projection, 0, 2));
    ASSERT_OK_AND_ASSIGN(auto optimized,
                         OptimizePlan(limit, {std::make_shared<SimplifyProjection>()}));
    EXPECT_EQ(optimized->children()[0] == scan, c.removed)
        << projection->Display(DisplayFormat::kDefault);
  }
}

class SchemaBreakingRule final : public PhysicalOptimizerRule {
 public:
  std::string_view Name() const override { return "breaker"; }
  std::string DebugString() const override { return "SchemaBreakingRule"; }
  Result<PlanPtr> Optimize(PlanPtr plan) const override {
    ASSIGN_OR_RETURN(auto projection, ProjectionExec::MakeColumns({"k"}, plan));
    return PlanPtr(projection);
  }
};

TEST(OptimizerTest, RulesInOrderWithSchemaCheck) {
  auto rules = GetPhysicalOptimizerRules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]->Name(), "coalesce_take");
  EXPECT_EQ(rules[1]->Name(), "simplify_projection");
  EXPECT_EQ(rules[0]->DebugString(), "CoalesceTake");
  EXPECT_EQ(rules[1]->DebugString(), "SimplifyProjection");
  for (const auto& rule : rules) EXPECT_TRUE(rule->SchemaCheck());
  auto status = OptimizePlan(Scan(), {std::make_shared<SchemaBreakingRule>()}).status();
  EXPECT_TRUE(status.Is(SqlCode::kInternal));
  EXPECT_NE(status.message().find("rule 'breaker' failed. Schema mismatch"), std::string::npos);
}

TEST(LimitPushdownTest, PushesThroughPassThroughNodesAndStops) {
  auto scan = Source({{Batch({5, 3, std::nullopt, 9}), Batch({1, 7})}, {Batch({4})}});
  auto one = RepartitionExec::RoundRobinToOne(scan);
  ASSERT_OK_AND_ASSIGN(auto sort, SortExec::Make(one, {{"k", true, false}}));
  ASSERT_OK_AND_ASSIGN(auto projection, ProjectionExec::MakeColumns({"k"}, sort));
  ASSERT_OK_AND_ASSIGN(auto filter,
                       FilterExec::Make(Binary(Col("k"), Operator::kGt, IntLit(2)), one));
  ASSERT_OK_AND_ASSIGN(auto over_filter, ProjectionExec::MakeColumns({"k"}, filter));
  struct Case {
    const char* name;
    PlanPtr input;
    size_t skip;
    std::optional<size_t> fetch;
    std::string expected;
  };
  const Case cases[] = {
      {"into a sort through a projection", projection, 0, 3,
       "ProjectionExec: expr=[k as k]\n"
       "  SortExec: TopK(fetch=3), expr=[k DESC NULLS LAST]\n"
       "    RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
       "      MemoryExec: partitions=2\n"},
      {"skip keeps the limit", sort, 2, 3,
       "GlobalLimitExec: skip=2, fetch=3\n"
       "  SortExec: TopK(fetch=5), expr=[k DESC NULLS LAST]\n"
       "    RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
       "      MemoryExec: partitions=2\n"},
      {"stops at a filter", filter, 0, 2,
       "GlobalLimitExec: skip=0, fetch=2\n"
       "  FilterExec: k > Int64(2)\n"
       "    RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
       "      MemoryExec: partitions=2\n"},
      {"moves below a projection over a filter", over_filter, 0, 2,
       "ProjectionExec: expr=[k as k]\n"
       "  GlobalLimitExec: skip=0, fetch=2\n"
       "    FilterExec: k > Int64(2)\n"
       "      RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
       "        MemoryExec: partitions=2\n"},
      {"into batch coalescing", CoalesceBatchesExec::Make(one, 4), 0, 2,
       "CoalesceBatchesExec: target_batch_size=4, fetch=2\n"
       "  RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
       "    MemoryExec: partitions=2\n"},
      {"no fetch, nothing pushed", sort, 1, std::nullopt,
       "GlobalLimitExec: skip=1, fetch=None\n"
       "  SortExec: expr=[k DESC NULLS LAST]\n"
       "    RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
       "      MemoryExec: partitions=2\n"},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto limit, GlobalLimitExec::Make(c.input, c.skip, c.fetch));
    ASSERT_OK_AND_ASSIGN(auto optimized, OptimizePlan(limit, {std::make_shared<LimitPushdown>()}));
    EXPECT_EQ(DisplayPlan(*optimized), c.expected) << c.name;
    // The rewrite never changes the result.
    ASSERT_OK_AND_ASSIGN(auto before, CollectPlan(limit, Ctx(2)));
    ASSERT_OK_AND_ASSIGN(auto after, CollectPlan(optimized, Ctx(2)));
    EXPECT_EQ(ColumnRows(before), ColumnRows(after)) << c.name;
  }
}

arrow::ArrayPtr StructOf(const arrow::FieldVector& fields, const arrow::ArrayVector& children,
                         int64_t rows) {
  return arrow::Array::Make(arrow::Struct(fields), rows, {nullptr}, children).ValueOr(nullptr);
}

TEST(ProjectPlanToSchemaTest, SelectsColumnsAndRebuildsStructs) {
  auto a = arrow::MakeField("a", arrow::Int64(), false);
  auto b = arrow::MakeField("b", arrow::Utf8(), false);
  auto c = arrow::MakeField("c", arrow::Int64(), false);
  auto st = arrow::MakeField("st", arrow::Struct({a, b, c}), false);
  auto blob = arrow::MakeField("blob", arrow::LargeBinary());
  auto schema = arrow::MakeSchema({arrow::MakeField("k", arrow::Int64()), st, blob});
  auto st_array = StructOf({a, b, c},
                           {arrow::testing::I64({1, 2}), arrow::testing::Strs({"x", "y"}),
                            arrow::testing::I64({10, 20})},
                           2);
  auto batch =
      arrow::RecordBatch::Make(schema, {arrow::testing::I64({7, 8}), st_array,
                                        arrow::testing::Strs({"p", "q"}, arrow::LargeBinary())})
          .ValueOr(nullptr);
  ASSERT_NE(batch, nullptr);
  auto plan = Source({{batch}}, schema);

  // Plain columns in target order; "k" of the plan dropped.
  auto plain = arrow::MakeSchema({blob, st});
  ASSERT_OK_AND_ASSIGN(auto projected, ProjectPlanToSchema(plan, plain));
  EXPECT_EQ(projected->schema()->field(0)->name(), "blob");
  // Same children in another order: the struct is taken whole.
  auto reordered = arrow::MakeSchema({arrow::MakeField("st", arrow::Struct({c, b, a}))});
  ASSERT_OK_AND_ASSIGN(auto whole, ProjectPlanToSchema(plan, reordered));
  EXPECT_TRUE(whole->schema()->field(0)->type()->Equals(*st->type()));
  // Fewer children: rebuilt in target order, nullable.
  auto subset = arrow::MakeSchema({arrow::MakeField("st", arrow::Struct({c, a})),
                                   arrow::MakeField("blob", arrow::Struct({a}))});
  ASSERT_OK_AND_ASSIGN(auto rebuilt, ProjectPlanToSchema(plan, subset));
  const auto& out_type = rebuilt->schema()->field(0)->type();
  ASSERT_EQ(out_type->num_fields(), 2);
  EXPECT_EQ(out_type->field(0)->name(), "c");
  EXPECT_TRUE(out_type->field(0)->nullable());
  EXPECT_EQ(rebuilt->schema()->field(1)->type()->id(), arrow::Type::kLargeBinary);
  ASSERT_OK_AND_ASSIGN(auto batches, CollectPlan(rebuilt, Ctx()));
  ASSERT_EQ(batches.size(), 1u);
  const auto& st_out = batches[0]->column(0);
  EXPECT_EQ(arrow::testing::Rows(*st_out->child(0)),
            arrow::testing::Rows(*arrow::testing::I64({10, 20})));
  EXPECT_EQ(arrow::testing::Rows(*st_out->child(1)),
            arrow::testing::Rows(*arrow::testing::I64({1, 2})));

  auto missing =
      ProjectPlanToSchema(plan, arrow::MakeSchema({arrow::MakeField("zz", arrow::Struct({a}))}));
  EXPECT_TRUE(missing.status().Is(SqlCode::kInternal));
  EXPECT_NE(
      missing.status().message().find("compute_projection: projected field zz not found in schema"),
      std::string::npos);
  auto plain_missing =
      ProjectPlanToSchema(plan, arrow::MakeSchema({arrow::MakeField("zz", arrow::Int64())}));
  EXPECT_NE(plain_missing.status().message().find("projected field zz not found"),
            std::string::npos);
  auto not_struct =
      ProjectPlanToSchema(plan, arrow::MakeSchema({arrow::MakeField("k", arrow::Struct({a}))}));
  EXPECT_EQ(not_struct.status().message(), "Field 'k' expected struct or LargeBinary, found Int64");
}

}  // namespace exec_optimizer_test
}  // namespace vantri::sql
