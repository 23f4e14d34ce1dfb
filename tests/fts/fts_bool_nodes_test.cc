// The boolean and boost nodes over hand-made children of the full-text output
// form, against hand-computed results; their plan operations; and the plan
// that combines several clauses.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/query/fts_bool_exec.h"
#include "engine/query/fts_exec.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/hash_join.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/streams.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::fts_bool_testing {

struct Hit {
  uint64_t id;
  float score;
  bool operator==(const Hit& other) const {
    // Bitwise, so that -0.0 and +0.0 are told apart.
    return id == other.id && std::signbit(score) == std::signbit(other.score) &&
           score == other.score;
  }
};
using Hits = std::vector<Hit>;

void PrintTo(const Hit& hit, std::ostream* out) { *out << hit.id << ":" << hit.score; }

arrow::RecordBatchPtr HitBatch(const Hits& hits) {
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  arrow::NumericBuilder<float> scores(arrow::Float32());
  for (const Hit& hit : hits) {
    ids.Append(hit.id);
    scores.Append(hit.score);
  }
  return arrow::RecordBatch::MakeUnchecked(FtsSearchSchema(), {*ids.Finish(), *scores.Finish()},
                                           static_cast<int64_t>(hits.size()));
}

// A one-partition child yielding one batch per entry of `batches`.
sql::PlanPtr Child(const std::vector<Hits>& batches) {
  std::vector<arrow::RecordBatchPtr> list;
  for (const Hits& hits : batches) list.push_back(HitBatch(hits));
  return sql::MemoryExec::Make(FtsSearchSchema(), {list});
}

// A one-partition leaf of the full-text form that fails to execute, or whose
// stream yields `rows` and then an error, and that registers
// "partitions_searched" = `searched` each time it executes.
class FakeSearchExec final : public sql::ExecutionPlan {
 public:
  enum class Mode { kRows, kStreamError, kExecuteError };
  FakeSearchExec(Mode mode, Hits rows, int64_t searched)
      : mode_(mode), rows_(std::move(rows)), searched_(searched) {}
  std::string_view Name() const override { return "FakeSearchExec"; }
  const arrow::SchemaPtr& schema() const override { return FtsSearchSchema(); }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {}; }
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr>) const override { return self(); }
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr&) const override {
    if (mode_ == Mode::kExecuteError) return sql::ExecutionError("child cannot start");
    metrics_->Register("partitions_searched", sql::MetricKind::kCount, partition)->Add(searched_);
    auto step = std::make_shared<int>(0);
    auto batch = HitBatch(rows_);
    bool fail = mode_ == Mode::kStreamError;
    return sql::MakeFunctionStream(FtsSearchSchema(), [step, batch, fail]() -> sql::BatchItem {
      int at = (*step)++;
      if (at == 0) return Result<arrow::RecordBatchPtr>(batch);
      if (at == 1 && fail) return Result<arrow::RecordBatchPtr>(sql::ExecutionError("child broke"));
      return std::nullopt;
    });
  }
  std::optional<std::vector<sql::MetricValue>> Metrics() const override {
    return metrics_->Snapshot();
  }

 private:
  Mode mode_;
  Hits rows_;
  int64_t searched_;
  sql::PlanProperties properties_ = FtsPlanProperties();
  sql::MetricsSetPtr metrics_ = std::make_shared<sql::MetricsSet>();
};

Hits HitsOf(const std::vector<arrow::RecordBatchPtr>& batches) {
  Hits hits;
  for (const auto& batch : batches) {
    EXPECT_TRUE(batch->schema()->Equals(*FtsSearchSchema()));
    arrow::PrimitiveView<uint64_t> ids(*batch->column(0));
    arrow::PrimitiveView<float> scores(*batch->column(1));
    for (int64_t i = 0; i < batch->num_rows(); ++i) hits.push_back({ids.Value(i), scores.Value(i)});
  }
  return hits;
}

// Every item of partition 0; the stream must yield exactly one.
Result<Hits> RunOnce(const sql::PlanPtr& plan) {
  ASSIGN_OR_RETURN(auto stream, plan->Execute(0, std::make_shared<const sql::TaskContext>()));
  sql::BatchItem item = stream->Next();
  EXPECT_TRUE(item.has_value());
  if (!item.has_value()) return Hits{};
  EXPECT_FALSE(stream->Next().has_value()) << "more than one item";
  if (!item->ok()) return item->status();
  return HitsOf({**item});
}

FtsSearchParams Limit(std::optional<uint64_t> limit) {
  FtsSearchParams params;
  params.limit = limit;
  return params;
}

BooleanQuery SomeQuery() {
  BooleanQuery query;
  query.should.push_back(MatchQuery::FromText("a"));
  return query;
}

struct BoolCase {
  const char* name;
  std::vector<Hits> should;
  std::optional<std::vector<Hits>> must;
  std::vector<Hits> must_not;
  std::optional<uint64_t> limit;
  Hits expected;
};

TEST(BooleanQueryExecTest, CombinesClausesAsTheRulesSay) {
  const BoolCase cases[] = {
      {"should rows repeated across batches are summed",
       {{{1, 1.0f}, {2, 2.0f}}, {{2, 0.5f}, {3, 0.25f}}},
       std::nullopt,
       {},
       std::nullopt,
       {{2, 2.5f}, {1, 1.0f}, {3, 0.25f}}},
      {"must keeps its rows and adds their should scores",
       {{{1, 0.5f}, {2, 5.0f}, {1, 0.25f}}},
       std::vector<Hits>{{{1, 3.0f}, {4, 1.0f}}},
       {},
       std::nullopt,
       {{1, 3.75f}, {4, 1.0f}}},
      {"a repeated must row keeps its later score",
       {},
       std::vector<Hits>{{{5, 1.0f}, {6, 1.5f}}, {{5, 2.0f}}},
       {},
       std::nullopt,
       {{5, 2.0f}, {6, 1.5f}}},
      {"must_not removes rows whatever their score",
       {{{1, 1.0f}, {2, 9.0f}, {3, 3.0f}}},
       std::vector<Hits>{{{2, 1.0f}, {3, 1.0f}}},
       {{{2, 0.0f}}, {{7, 1.0f}}},
       std::nullopt,
       {{3, 4.0f}}},
      {"limit keeps the best rows",
       {{{1, 1.0f}, {2, 2.0f}, {3, 3.0f}}},
       std::nullopt,
       {},
       2,
       {{3, 3.0f}, {2, 2.0f}}},
      {"limit 0 keeps nothing", {{{1, 1.0f}}}, std::nullopt, {}, 0, {}},
      {"equal scores by ascending row id; -0 after +0",
       {{{9, 1.0f}, {4, 1.0f}, {7, -0.0f}, {8, 0.0f}, {5, -1.0f}}},
       std::nullopt,
       {},
       std::nullopt,
       {{4, 1.0f}, {9, 1.0f}, {8, 0.0f}, {7, -0.0f}, {5, -1.0f}}},
      {"nothing matched", {{}}, std::nullopt, {}, std::nullopt, {}},
  };
  for (const BoolCase& c : cases) {
    std::optional<sql::PlanPtr> must;
    if (c.must.has_value()) must = Child(*c.must);
    auto node = std::make_shared<const BooleanQueryExec>(SomeQuery(), Limit(c.limit),
                                                         Child(c.should), must, Child(c.must_not));
    ASSERT_OK_AND_ASSIGN(Hits hits, RunOnce(node));
    EXPECT_EQ(hits, c.expected) << c.name;
    ASSERT_TRUE(node->Metrics().has_value());
    EXPECT_EQ(sql::SumMetric(*node->Metrics(), sql::MetricKind::kOutputRows),
              static_cast<int64_t>(c.expected.size()))
        << c.name;
  }
}

struct BoostCase {
  const char* name;
  std::vector<Hits> positive;
  std::vector<Hits> negative;
  float negative_boost;
  std::optional<uint64_t> limit;
  Hits expected;
};

TEST(BoostQueryExecTest, LowersPositiveRowsByNegativeOnes) {
  const BoostCase cases[] = {
      {"empty positive", {}, {{{1, 1.0f}}}, 0.5f, std::nullopt, {}},
      {"empty negative: positive sorted and limited",
       {{{1, 1.0f}, {2, 3.0f}}, {{3, 2.0f}}},
       {},
       0.5f,
       2,
       {{2, 3.0f}, {3, 2.0f}}},
      {"boost 0 changes nothing",
       {{{1, 1.0f}, {2, 2.0f}}},
       {{{2, 5.0f}}},
       0.0f,
       std::nullopt,
       {{2, 2.0f}, {1, 1.0f}}},
      {"a lowered row drops below a positive-only row",
       {{{1, 2.0f}, {2, 1.5f}}},
       {{{1, 2.0f}}},
       0.5f,
       std::nullopt,
       {{2, 1.5f}, {1, 1.0f}}},
      {"negative-only rows never appear; repeats lower repeatedly, below zero",
       {{{1, 1.0f}}},
       {{{1, 3.0f}, {9, 1.0f}}, {{1, 1.0f}}},
       1.0f,
       std::nullopt,
       {{1, -3.0f}}},
      {"a repeated positive row keeps its later score",
       {{{4, 8.0f}}, {{4, 2.0f}}},
       {},
       0.5f,
       std::nullopt,
       {{4, 2.0f}}},
      {"limit 0", {{{1, 1.0f}}}, {}, 0.5f, 0, {}},
  };
  for (const BoostCase& c : cases) {
    BoostQuery query(MatchQuery::FromText("p"), MatchQuery::FromText("n"), c.negative_boost);
    auto node = std::make_shared<const BoostQueryExec>(query, Limit(c.limit), Child(c.positive),
                                                       Child(c.negative));
    ASSERT_OK_AND_ASSIGN(Hits hits, RunOnce(node));
    EXPECT_EQ(hits, c.expected) << c.name;
  }
}

TEST(BoostQueryExecTest, ProductIsRoundedToFloatBeforeSubtracting) {
  // 0.1f * 0.3f rounds to a float before it leaves 1.0f; the double product
  // would give a different float.
  BoostQuery query(MatchQuery::FromText("p"), MatchQuery::FromText("n"), 0.1f);
  auto node = std::make_shared<const BoostQueryExec>(query, Limit(std::nullopt),
                                                     Child({{{1, 1.0f}}}), Child({{{1, 0.3f}}}));
  ASSERT_OK_AND_ASSIGN(Hits hits, RunOnce(node));
  volatile float product = 0.1f * 0.3f;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 1.0f - product);
}

TEST(FtsCombineNodesTest, ChildErrorsAreTheOnlyItem) {
  using Mode = FakeSearchExec::Mode;
  auto good = std::make_shared<FakeSearchExec>(Mode::kRows, Hits{{1, 1.0f}}, 0);
  auto broken = std::make_shared<FakeSearchExec>(Mode::kStreamError, Hits{{2, 1.0f}}, 0);
  auto unstartable = std::make_shared<FakeSearchExec>(Mode::kExecuteError, Hits{}, 0);
  BoostQuery boost(MatchQuery::FromText("p"), MatchQuery::FromText("n"), 0.5f);
  const std::vector<std::pair<const char*, sql::PlanPtr>> streams_fail = {
      {"boolean should", std::make_shared<const BooleanQueryExec>(SomeQuery(), Limit(std::nullopt),
                                                                  broken, std::nullopt, good)},
      {"boolean must", std::make_shared<const BooleanQueryExec>(SomeQuery(), Limit(std::nullopt),
                                                                good, broken, good)},
      {"boolean must_not", std::make_shared<const BooleanQueryExec>(
                               SomeQuery(), Limit(std::nullopt), good, std::nullopt, broken)},
      {"boost negative",
       std::make_shared<const BoostQueryExec>(boost, Limit(std::nullopt), good, broken)},
  };
  for (const auto& [name, node] : streams_fail) {
    Result<Hits> hits = RunOnce(node);
    EXPECT_TRUE(hits.status().Is(sql::SqlCode::kExecution)) << name;
    EXPECT_EQ(hits.status().message(), "child broke") << name;
  }
  // A child that cannot execute fails the node's execution with its error.
  auto node = std::make_shared<const BooleanQueryExec>(SomeQuery(), Limit(std::nullopt), good,
                                                       unstartable, good);
  auto stream = node->Execute(0, std::make_shared<const sql::TaskContext>());
  EXPECT_EQ(stream.status().message(), "child cannot start");
  auto positive_fails =
      std::make_shared<const BoostQueryExec>(boost, Limit(std::nullopt), unstartable, good);
  EXPECT_FALSE(positive_fails->Execute(0, std::make_shared<const sql::TaskContext>()).ok());
}

TEST(FtsCombineNodesTest, ChildWithoutTheOutputFormIsRefused) {
  auto schema = arrow::MakeSchema({arrow::MakeField("_rowid", arrow::Int64())});
  arrow::NumericBuilder<int64_t> ids(arrow::Int64());
  ids.Append(1);
  auto batch = arrow::RecordBatch::MakeUnchecked(schema, {*ids.Finish()}, 1);
  auto odd = sql::MemoryExec::Make(schema, {{batch}});
  auto node = std::make_shared<const BooleanQueryExec>(SomeQuery(), Limit(std::nullopt), odd,
                                                       std::nullopt, Child({}));
  EXPECT_TRUE(RunOnce(node).status().Is(sql::SqlCode::kExecution));
}

TEST(BooleanQueryExecTest, PartitionsSearchedSumsDirectChildren) {
  using Mode = FakeSearchExec::Mode;
  auto should = std::make_shared<FakeSearchExec>(Mode::kRows, Hits{{1, 1.0f}}, 2);
  auto must = std::make_shared<FakeSearchExec>(Mode::kRows, Hits{{1, 1.0f}}, 4);
  auto must_not = std::make_shared<FakeSearchExec>(Mode::kRows, Hits{}, 3);
  auto node = std::make_shared<const BooleanQueryExec>(SomeQuery(), Limit(std::nullopt), should,
                                                       must, must_not);
  ASSERT_OK(RunOnce(node).status());
  EXPECT_EQ(sql::SumMetric(*node->Metrics(), sql::MetricKind::kCount, "partitions_searched"), 9);

  // A union of clauses carries no counter of that name itself.
  ASSERT_OK_AND_ASSIGN(auto both, sql::UnionExec::Make({should, must}));
  auto over_union = std::make_shared<const BooleanQueryExec>(
      SomeQuery(), Limit(std::nullopt), sql::RepartitionExec::RoundRobinToOne(both), std::nullopt,
      must_not);
  ASSERT_OK(RunOnce(over_union).status());
  EXPECT_EQ(sql::SumMetric(*over_union->Metrics(), sql::MetricKind::kCount, "partitions_searched"),
            2 * 3);  // must_not has now run twice
}

TEST(BooleanQueryExecTest, WithNewChildrenByCount) {
  auto should = Child({{{1, 1.0f}}});
  auto must = Child({{{1, 2.0f}}});
  auto must_not = Child({});
  auto other = Child({{{3, 1.0f}}});
  auto node =
      std::make_shared<const BooleanQueryExec>(SomeQuery(), Limit(5), should, must, must_not);
  EXPECT_EQ(node->children(), (std::vector<sql::PlanPtr>{should, must_not, must}));
  EXPECT_EQ(node->RequiredInputDistribution().size(), 3u);
  ASSERT_OK(RunOnce(node).status());

  struct Case {
    std::vector<sql::PlanPtr> given;
    std::vector<sql::PlanPtr> children;
  };
  const Case cases[] = {
      {{other}, {other, must_not}},
      {{other, should}, {other, should}},
      {{other, should, must}, {other, should, must}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(sql::PlanPtr rebuilt, node->WithNewChildren(c.given));
    EXPECT_EQ(rebuilt->children(), c.children);
    EXPECT_EQ(
        rebuilt->RequiredInputDistribution(),
        std::vector<sql::Distribution>(c.children.size(), sql::Distribution::kSinglePartition));
    EXPECT_OK(sql::CheckChildAnswers(*rebuilt));
    auto* typed = dynamic_cast<const BooleanQueryExec*>(rebuilt.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->query(), node->query());
    EXPECT_EQ(typed->params().limit, node->params().limit);
    EXPECT_TRUE(typed->Metrics()->empty());
  }
  ASSERT_OK_AND_ASSIGN(sql::PlanPtr same, node->WithNewChildren(node->children()));
  EXPECT_EQ(RunOnce(same).value(), RunOnce(node).value());
  for (size_t count : {0u, 4u}) {
    auto refused = node->WithNewChildren(std::vector<sql::PlanPtr>(count, other));
    EXPECT_TRUE(refused.status().Is(sql::SqlCode::kInternal));
    EXPECT_EQ(refused.status().message(), "Unexpected number of children");
  }
}

TEST(BoostQueryExecTest, WithNewChildrenNeedsTwo) {
  BoostQuery query(MatchQuery::FromText("p"), MatchQuery::FromText("n"), 0.5f);
  auto positive = Child({{{1, 1.0f}}});
  auto negative = Child({});
  auto node =
      std::make_shared<const BoostQueryExec>(query, Limit(std::nullopt), positive, negative);
  ASSERT_OK(RunOnce(node).status());
  ASSERT_OK_AND_ASSIGN(sql::PlanPtr swapped, node->WithNewChildren({negative, positive}));
  EXPECT_EQ(swapped->children(), (std::vector<sql::PlanPtr>{negative, positive}));
  EXPECT_TRUE(swapped->Metrics()->empty());
  for (size_t count : {1u, 3u}) {
    EXPECT_EQ(node->WithNewChildren(std::vector<sql::PlanPtr>(count, positive)).status().message(),
              "Unexpected number of children");
  }
}

TEST(FtsCombineNodesTest, DisplayForms) {
  BoostQuery boost(MatchQuery::FromText("p"), MatchQuery::FromText("n"), 1.0f);
  BoostQueryExec boost_node(boost, Limit(std::nullopt), Child({}), Child({}));
  EXPECT_EQ(boost_node.Display(sql::DisplayFormat::kDefault), "BoostQuery: negative_boost=1");
  EXPECT_EQ(boost_node.Display(sql::DisplayFormat::kTree), "BoostQuery\nnegative_boost=1");
  boost.negative_boost = 0.5f;
  BoostQueryExec half(boost, Limit(std::nullopt), Child({}), Child({}));
  EXPECT_EQ(half.Display(sql::DisplayFormat::kVerbose), "BoostQuery: negative_boost=0.5");

  BooleanQuery query;
  query.must.push_back(PhraseQuery{"text", "a b", 0});
  BooleanQueryExec bool_node(query, Limit(std::nullopt), Child({}), std::nullopt, Child({}));
  std::string must_text = ToDebugString(query.must);
  EXPECT_EQ(bool_node.Display(sql::DisplayFormat::kDefault),
            StrCat("BooleanQuery: should=[], must=", must_text, ", must_not=[]"));
  EXPECT_EQ(bool_node.Display(sql::DisplayFormat::kTree), StrCat("BooleanQuery\nmust=", must_text));
  EXPECT_EQ(bool_node.Name(), "BooleanQueryExec");
  EXPECT_EQ(boost_node.Name(), "BoostQueryExec");
}

TEST(MakeBooleanQueryPlanTest, CombinesSeveralClausesPerList) {
  // Must clauses: rows in both (2, 3), scored by the first clause.
  std::vector<sql::PlanPtr> must = {Child({{{1, 1.0f}, {2, 2.0f}, {3, 3.0f}}}),
                                    Child({{{2, 10.0f}, {3, 20.0f}, {4, 5.0f}}}),
                                    Child({{{3, 7.0f}, {2, 8.0f}}})};
  std::vector<sql::PlanPtr> should = {Child({{{2, 0.5f}}}), Child({{{2, 0.25f}, {9, 4.0f}}})};
  std::vector<sql::PlanPtr> must_not = {Child({{{7, 1.0f}}}), Child({{{3, 1.0f}}})};
  ASSERT_OK_AND_ASSIGN(
      auto node, MakeBooleanQueryPlan(SomeQuery(), Limit(std::nullopt), should, must, must_not));
  EXPECT_EQ(node->should()->Name(), "RepartitionExec");
  EXPECT_EQ(node->must_not()->Name(), "RepartitionExec");
  ASSERT_TRUE(node->must().has_value());
  EXPECT_EQ((*node->must())->Name(), "HashJoinExec");
  ASSERT_OK_AND_ASSIGN(Hits hits, RunOnce(node));
  EXPECT_EQ(hits, (Hits{{2, 2.75f}}));

  // One clause each: the clauses' own plans; no should clause: an empty plan.
  ASSERT_OK_AND_ASSIGN(auto single,
                       MakeBooleanQueryPlan(SomeQuery(), Limit(std::nullopt), {}, {must[0]}, {}));
  EXPECT_EQ(*single->must(), must[0]);
  EXPECT_EQ(single->should()->Name(), "EmptyExec");
  EXPECT_EQ(single->must_not()->Name(), "EmptyExec");
  EXPECT_EQ(RunOnce(single).value(), (Hits{{3, 3.0f}, {2, 2.0f}, {1, 1.0f}}));

  ASSERT_OK_AND_ASSIGN(auto should_only,
                       MakeBooleanQueryPlan(SomeQuery(), Limit(std::nullopt), {should[1]}, {}, {}));
  EXPECT_FALSE(should_only->must().has_value());
  EXPECT_EQ(should_only->should(), should[1]);
}

TEST(MakeBooleanQueryPlanTest, RefusesAQueryWithoutShouldOrMust) {
  auto refused =
      MakeBooleanQueryPlan(SomeQuery(), Limit(std::nullopt), {}, {}, {Child({{{1, 1.0f}}})});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(testing::KindOf(refused.status()), ErrorKind::kInvalidInput);
  EXPECT_EQ(testing::ErrorText(refused.status()),
            "boolean query must have at least one should/must query");
}

}  // namespace vantri::quarn::fts_bool_testing
