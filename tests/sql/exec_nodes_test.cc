#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "lib/arrow/compute.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/streams.h"
#include "tests/sql/exec_test_util.h"

namespace vantri::sql {
namespace exec_nodes_test {

using exec_testing::Batch;
using exec_testing::BatchSizes;
using exec_testing::ColumnRows;
using exec_testing::Ctx;
using exec_testing::Ints;
using exec_testing::IntScalars;
using exec_testing::Items;
using exec_testing::KsSchema;
using exec_testing::Range;
using exec_testing::ScriptedExec;
using exec_testing::Source;

ExprPtr IntLit(int64_t v) { return Lit(arrow::Scalar::MakeInt(arrow::Int64(), v)); }

arrow::RecordBatchPtr NoColumns(int64_t rows) {
  return arrow::RecordBatch::Make(arrow::MakeSchema({}), {}, rows).ValueOr(nullptr);
}

std::vector<arrow::RecordBatchPtr> RunPlan(const PlanPtr& plan,
                                           const TaskContextPtr& context = Ctx()) {
  auto batches = CollectPlan(plan, context);
  EXPECT_OK(batches.status());
  return batches.ok() ? *batches : std::vector<arrow::RecordBatchPtr>{};
}

int64_t TotalRows(const std::vector<arrow::RecordBatchPtr>& batches) {
  int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

TEST(FilterExecTest, KeepsTrueRowsDropsNullsAndEmptyBatches) {
  auto source = Source({{Batch({1, 5, std::nullopt, 7}), Batch({}), Batch({2, 9})}});
  ASSERT_OK_AND_ASSIGN(auto filter,
                       FilterExec::Make(Binary(Col("k"), Operator::kGt, IntLit(4)), source));
  auto out = RunPlan(filter);
  EXPECT_EQ(ColumnRows(out), IntScalars({5, 7, 9}));
  EXPECT_EQ(BatchSizes(out), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(filter->Display(DisplayFormat::kDefault), "FilterExec: k > Int64(4)");
}

TEST(FilterExecTest, RefusesBadPredicates) {
  auto source = Source({{}});
  EXPECT_TRUE(FilterExec::Make(Binary(Col("missing"), Operator::kGt, IntLit(1)), source)
                  .status()
                  .Is(SqlCode::kSchema));
  EXPECT_TRUE(FilterExec::Make(Col("k"), source).status().Is(SqlCode::kPlan));
}

TEST(FilterExecTest, StreamEndsAtFirstError) {
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{2, -1, 2});
  ASSERT_OK_AND_ASSIGN(auto filter,
                       FilterExec::Make(Binary(Col("k"), Operator::kGtEq, IntLit(0)), source));
  EXPECT_EQ(Items(filter), (std::vector<std::string>{"0,1", "E"}));
}

TEST(FilterExecTest, ZeroColumnBatchesKeepRowCounts) {
  auto source = Source({{NoColumns(5), NoColumns(0), NoColumns(3)}}, arrow::MakeSchema({}));
  ASSERT_OK_AND_ASSIGN(auto filter, FilterExec::Make(Lit(arrow::Scalar::MakeBool(true)), source));
  EXPECT_EQ(TotalRows(RunPlan(filter)), 8);
  ASSERT_OK_AND_ASSIGN(auto none, FilterExec::Make(Lit(arrow::Scalar::MakeBool(false)), source));
  EXPECT_EQ(TotalRows(RunPlan(none)), 0);
}

TEST(ProjectionExecTest, EvaluatesNamedExpressions) {
  auto source = Source({{Batch({1, std::nullopt}), Batch({3})}});
  ASSERT_OK_AND_ASSIGN(
      auto projection,
      ProjectionExec::Make(
          {{Binary(Col("k"), Operator::kPlus, IntLit(10)), "k10"}, {Col("s"), "text"}}, source));
  EXPECT_EQ(projection->schema()->field(0)->name(), "k10");
  EXPECT_EQ(projection->schema()->field(1)->name(), "text");
  auto out = RunPlan(projection);
  EXPECT_EQ(ColumnRows(out), IntScalars({11, std::nullopt, 13}));
  EXPECT_EQ(projection->Display(DisplayFormat::kDefault),
            "ProjectionExec: expr=[k + Int64(10) as k10, s as text]");
}

TEST(ProjectionExecTest, ZeroColumnsKeepRowCounts) {
  auto source = Source({{Batch({1, 2, 3})}});
  ASSERT_OK_AND_ASSIGN(auto empty, ProjectionExec::Make({}, source));
  auto out = RunPlan(empty);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->num_rows(), 3);
  EXPECT_EQ(out[0]->num_columns(), 0);

  auto bare = Source({{NoColumns(4)}}, arrow::MakeSchema({}));
  ASSERT_OK_AND_ASSIGN(auto literal, ProjectionExec::Make({{IntLit(7), "seven"}}, bare));
  EXPECT_EQ(ColumnRows(RunPlan(literal)), IntScalars({7, 7, 7, 7}));

  EXPECT_TRUE(ProjectionExec::MakeColumns({"nope"}, source).status().Is(SqlCode::kSchema));
}

TEST(GlobalLimitExecTest, SkipAndFetchTable) {
  struct Case {
    size_t skip;
    std::optional<size_t> fetch;
    std::vector<std::string> expected;
  };
  // Input batches: 0,1,2 | (empty) | 3,4 | 5,6,7
  const Case cases[] = {
      {0, std::nullopt, {"0,1,2", "3,4", "5,6,7"}},
      {0, 2, {"0,1"}},
      {0, 3, {"0,1,2"}},
      {1, 3, {"1,2", "3"}},
      {3, 2, {"3,4"}},
      {4, 100, {"4", "5,6,7"}},
      {8, 1, {}},
      {100, std::nullopt, {}},
      {2, 0, {}},
  };
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{3, 0, 2, 3});
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto limit, GlobalLimitExec::Make(source, c.skip, c.fetch));
    EXPECT_EQ(Items(limit), c.expected) << "skip " << c.skip << " fetch " << c.fetch.value_or(-1);
  }
}

TEST(GlobalLimitExecTest, StopsPullingOnceFetched) {
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{3, 3, 3, 3});
  ASSERT_OK_AND_ASSIGN(auto limit, GlobalLimitExec::Make(source, 0, 4));
  EXPECT_EQ(Items(limit), (std::vector<std::string>{"0,1,2", "3"}));
  EXPECT_EQ(source->pulls(), 2);

  auto two = Source({{Range(0, 2)}, {Range(2, 2)}});
  EXPECT_TRUE(GlobalLimitExec::Make(two, 0, 1).status().Is(SqlCode::kPlan));
}

// Reference: stable sort of (k, s) rows by the keys.
struct Row {
  std::optional<int64_t> k;
  std::optional<std::string> s;
};

template <typename T>
int CompareOpt(const std::optional<T>& a, const std::optional<T>& b, const SortField& key) {
  if (!a.has_value() || !b.has_value()) {
    if (a.has_value() == b.has_value()) return 0;
    bool a_first = !a.has_value() == key.nulls_first;
    return a_first ? -1 : 1;
  }
  if (*a == *b) return 0;
  bool less = *a < *b;
  return (less != key.descending) ? -1 : 1;
}

TEST(SortExecTest, MatchesStableReferenceSort) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions(3);
  std::vector<Row> rows;
  for (auto& partition : partitions) {
    for (int b = 0; b < 3; ++b) {
      Ints k;
      exec_testing::Texts s;
      int n = static_cast<int>(rng() % 9);
      for (int i = 0; i < n; ++i) {
        std::optional<int64_t> kv;
        if (rng() % 5 != 0) kv = static_cast<int64_t>(rng() % 6);
        std::optional<std::string> sv;
        if (rng() % 4 != 0) sv = std::string(1, static_cast<char>('a' + rng() % 3));
        k.push_back(kv);
        s.push_back(sv);
        rows.push_back({kv, sv});
      }
      partition.push_back(Batch(k, s));
    }
  }
  auto source = Source(partitions);
  const std::vector<std::vector<SortField>> key_sets = {
      {{"k", false, false}},
      {{"k", false, true}},
      {{"k", true, false}},
      {{"k", true, true}},
      {{"s", false, true}, {"k", true, false}},
      {{"s", true, false}, {"k", false, true}},
  };
  for (const auto& keys : key_sets) {
    std::vector<Row> expected = rows;
    std::stable_sort(expected.begin(), expected.end(), [&](const Row& a, const Row& b) {
      for (const auto& key : keys) {
        int c = key.column == "k" ? CompareOpt(a.k, b.k, key) : CompareOpt(a.s, b.s, key);
        if (c != 0) return c < 0;
      }
      return false;
    });
    for (std::optional<size_t> fetch : {std::optional<size_t>(), std::optional<size_t>(1),
                                        std::optional<size_t>(5), std::optional<size_t>(1000)}) {
      ASSERT_OK_AND_ASSIGN(auto sort, SortExec::Make(source, keys, fetch));
      auto out = RunPlan(sort, Ctx(4));
      for (const auto& b : out) EXPECT_LE(b->num_rows(), 4);
      size_t n = std::min(expected.size(), fetch.value_or(expected.size()));
      Ints want_k;
      exec_testing::Texts want_s;
      for (size_t i = 0; i < n; ++i) {
        want_k.push_back(expected[i].k);
        want_s.push_back(expected[i].s);
      }
      EXPECT_EQ(ColumnRows(out, 0), IntScalars(want_k)) << sort->Display(DisplayFormat::kDefault);
      EXPECT_EQ(ColumnRows(out, 1), arrow::testing::Rows(*arrow::testing::Strs(want_s)))
          << sort->Display(DisplayFormat::kDefault);
    }
  }
}

TEST(SortExecTest, EdgeInputs) {
  ASSERT_OK_AND_ASSIGN(auto empty, SortExec::Make(Source({{}, {Batch({})}}), {{"k"}}));
  EXPECT_TRUE(RunPlan(empty).empty());
  ASSERT_OK_AND_ASSIGN(auto zero_fetch, SortExec::Make(Source({{Range(0, 3)}}), {{"k"}}, 0));
  EXPECT_TRUE(RunPlan(zero_fetch).empty());
  EXPECT_TRUE(SortExec::Make(Source({{}}), {{"x"}}).status().Is(SqlCode::kSchema));
  EXPECT_TRUE(SortExec::Make(Source({{}}), {}).status().Is(SqlCode::kPlan));

  auto failing = std::make_shared<ScriptedExec>(std::vector<int64_t>{2, -1, 2});
  ASSERT_OK_AND_ASSIGN(auto sort, SortExec::Make(failing, {{"k"}}));
  EXPECT_EQ(Items(sort), (std::vector<std::string>{"E"}));
  EXPECT_EQ(sort->properties().output_partitions, 1);
  EXPECT_EQ(sort->properties().ordering, (std::vector<SortField>{{"k"}}));
}

TEST(SortExecTest, ReservesBufferedRowsInTheMemoryPool) {
  auto source = Source({{Range(0, 1000), Range(1000, 1000)}});
  ASSERT_OK_AND_ASSIGN(auto sort, SortExec::Make(source, {{"k", true}}));
  auto tight = std::make_shared<TaskContext>();
  tight->memory_pool = std::make_shared<MemoryPool>(1024);
  auto stream = sort->Execute(0, tight);
  ASSERT_OK(stream.status());
  auto item = (*stream)->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->status().Is(SqlCode::kExecution)) << item->status().message();
  EXPECT_FALSE((*stream)->Next().has_value());

  auto roomy = std::make_shared<TaskContext>();
  roomy->memory_pool = std::make_shared<MemoryPool>(1 << 24);
  {
    ASSERT_OK_AND_ASSIGN(auto s, sort->Execute(0, roomy));
    ASSERT_TRUE(s->Next().has_value());
    EXPECT_GT(roomy->memory_pool->reserved(), 0u);
  }
  EXPECT_EQ(roomy->memory_pool->reserved(), 0u);
}

TEST(MemoryPoolTest, GrowAndShrink) {
  MemoryPool pool(100);
  EXPECT_OK(pool.TryGrow(60));
  EXPECT_FALSE(pool.TryGrow(41).ok());
  EXPECT_EQ(pool.reserved(), 60u);
  pool.Shrink(60);
  EXPECT_OK(pool.TryGrow(100));
  MemoryPool unbounded;
  EXPECT_OK(unbounded.TryGrow(UINT64_MAX / 2));
}

TEST(CoalesceBatchesExecTest, JoinsSmallBatchesAndHonoursFetch) {
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{2, 2, 0, 2, 5, 1});
  auto coalesce = CoalesceBatchesExec::Make(source, 4);
  auto out = RunPlan(coalesce);
  EXPECT_EQ(BatchSizes(out), (std::vector<int64_t>{4, 7, 1}));
  EXPECT_EQ(TotalRows(out), 12);
  auto fetched = coalesce->WithFetch(5);
  EXPECT_EQ(BatchSizes(RunPlan(fetched)), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(Items(CoalesceBatchesExec::Make(
                std::make_shared<ScriptedExec>(std::vector<int64_t>{1, -1, 1}), 4)),
            (std::vector<std::string>{"E"}));
}

TEST(AggregateExecTest, CountsRowsOfAllPartitions) {
  struct Case {
    PlanPtr input;
    int64_t expected;
  };
  const Case cases[] = {
      {Source({{Range(0, 3), Batch({})}, {Range(3, 4)}}), 7},
      {Source({{}}), 0},
      {Source({{NoColumns(5), NoColumns(2)}}, arrow::MakeSchema({})), 7},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto count, AggregateExec::CountRows(c.input));
    auto out = RunPlan(count);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->schema()->field(0)->name(), "count_rows");
    EXPECT_EQ(out[0]->schema()->field(0)->type()->id(), arrow::Type::kInt64);
    EXPECT_EQ(ColumnRows(out), IntScalars({c.expected}));
  }
  ASSERT_OK_AND_ASSIGN(
      auto failing,
      AggregateExec::CountRows(std::make_shared<ScriptedExec>(std::vector<int64_t>{1, -1})));
  EXPECT_EQ(Items(failing), (std::vector<std::string>{"E"}));
}

TEST(AggregateExecTest, GroupMaxMatchesBruteForce) {
  // Group by s, max of k; nulls form one group, all-null groups give null.
  exec_testing::Texts s = {"b", "a", std::nullopt, "b", "c", std::nullopt, "a", "c"};
  Ints k = {3, std::nullopt, 4, 9, std::nullopt, 1, -2, std::nullopt};
  auto source = Source(
      {{Batch(Ints(k.begin(), k.begin() + 4), exec_testing::Texts(s.begin(), s.begin() + 4))},
       {Batch(Ints(k.begin() + 4, k.end()), exec_testing::Texts(s.begin() + 4, s.end()))}});
  ASSERT_OK_AND_ASSIGN(auto agg, AggregateExec::GroupMax(source, "s", "k", "max_k"));
  auto out = RunPlan(agg);
  EXPECT_EQ(agg->schema()->field(1)->name(), "max_k");
  std::map<std::optional<std::string>, std::optional<int64_t>> expected;
  for (size_t i = 0; i < s.size(); ++i) {
    auto& slot = expected[s[i]];
    if (k[i].has_value() && (!slot.has_value() || *k[i] > *slot)) slot = k[i];
  }
  Ints want_max;
  exec_testing::Texts want_keys;
  // Key order: nulls first, then ascending.
  for (const auto& [key, max] : expected) {
    want_keys.push_back(key);
    want_max.push_back(max);
  }
  EXPECT_EQ(ColumnRows(out, 0), arrow::testing::Rows(*arrow::testing::Strs(want_keys)));
  EXPECT_EQ(ColumnRows(out, 1), IntScalars(want_max));

  EXPECT_TRUE(AggregateExec::GroupMax(source, "x", "k", "m").status().Is(SqlCode::kSchema));
  ASSERT_OK_AND_ASSIGN(auto empty, AggregateExec::GroupMax(Source({{}}), "s", "k", "m"));
  EXPECT_EQ(TotalRows(RunPlan(empty)), 0);
}

TEST(UnionAndRepartitionTest, PartitionsAndRoundRobin) {
  auto a = Source({{Range(0, 2), Range(2, 1)}, {Range(10, 1)}});
  auto b = Source({{Range(20, 2)}});
  ASSERT_OK_AND_ASSIGN(auto all, UnionExec::Make({a, b}));
  EXPECT_EQ(all->properties().output_partitions, 3);
  EXPECT_EQ(ColumnRows(RunPlan(all)), IntScalars({0, 1, 2, 10, 20, 21}));
  EXPECT_EQ(all->Execute(3, Ctx()).status().message(),
            "Invalid partition index: 3, the partition count is 3");

  auto one = RepartitionExec::RoundRobinToOne(all);
  EXPECT_EQ(one->properties().output_partitions, 1);
  EXPECT_EQ(Items(one), (std::vector<std::string>{"0,1", "10", "20,21", "2"}));

  auto other = Source({{}}, arrow::MakeSchema({arrow::MakeField("k", arrow::Utf8())}));
  EXPECT_TRUE(UnionExec::Make({a, other}).status().Is(SqlCode::kPlan));
}

TEST(EmptyExecTest, YieldsNothingAndKnowsItsStatistics) {
  auto empty = EmptyExec::Make(KsSchema(), 2);
  EXPECT_TRUE(RunPlan(empty).empty());
  ASSERT_OK_AND_ASSIGN(auto stats, empty->PartitionStatistics(1));
  EXPECT_EQ(stats.num_rows, 0u);
  EXPECT_TRUE(stats.num_rows_exact);
  auto bad = empty->PartitionStatistics(2);
  EXPECT_EQ(bad.status().message(), "Invalid partition index: 2, the partition count is 2");
  // The default answer of the contract.
  auto source = Source({{Range(0, 1)}});
  ASSERT_OK_AND_ASSIGN(auto unknown, source->PartitionStatistics(std::nullopt));
  EXPECT_FALSE(unknown.num_rows.has_value());
  EXPECT_EQ(source->PartitionStatistics(5).status().message(),
            "Invalid partition index: 5, the partition count is 1");
}

TEST(NodeContractTest, ChildrenReplacement) {
  auto source = Source({{Range(0, 3)}});
  auto same = source->WithNewChildren({});
  ASSERT_OK(same.status());
  EXPECT_EQ(same->get(), source.get());
  EXPECT_EQ(source->WithNewChildren({source}).status().message(),
            "MemoryExec does not have children");
  ASSERT_OK_AND_ASSIGN(auto filter,
                       FilterExec::Make(Binary(Col("k"), Operator::kGt, IntLit(0)), source));
  EXPECT_EQ(filter->WithNewChildren({source, source}).status().message(),
            "FilterExec requires exactly one child");
  ASSERT_OK_AND_ASSIGN(auto rebuilt, filter->WithNewChildren({Source({{Range(5, 2)}})}));
  EXPECT_EQ(ColumnRows(RunPlan(rebuilt)), IntScalars({5, 6}));
  EXPECT_EQ(filter->Execute(1, Ctx()).status().message(),
            "Invalid partition index: 1, the partition count is 1");
}

TEST(NodeContractTest, IndentedPlanText) {
  auto source = Source({{Range(0, 3)}});
  ASSERT_OK_AND_ASSIGN(auto filter,
                       FilterExec::Make(Binary(Col("k"), Operator::kGt, IntLit(0)), source));
  ASSERT_OK_AND_ASSIGN(auto limit, GlobalLimitExec::Make(filter, 1, 2));
  EXPECT_EQ(DisplayPlan(*limit),
            "GlobalLimitExec: skip=1, fetch=2\n"
            "  FilterExec: k > Int64(0)\n"
            "    MemoryExec: partitions=1\n");
  EXPECT_EQ(DisplayPlanTree(*limit),
            "GlobalLimitExec\nskip=1\nfetch=2\n"
            "  FilterExec\n  predicate=k > Int64(0)\n"
            "    MemoryExec\n    partitions=1\n");
}

}  // namespace exec_nodes_test
}  // namespace vantri::sql
