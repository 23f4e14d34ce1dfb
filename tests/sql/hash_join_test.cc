#include "lib/sql/exec/hash_join.h"

#include <random>

#include "tests/sql/exec_test_util.h"

namespace vantri::sql::hash_join_testing {

using exec_testing::Batch;
using exec_testing::Ctx;
using exec_testing::Ints;
using exec_testing::KsSchema;
using exec_testing::ScriptedExec;
using exec_testing::Source;
using exec_testing::Texts;

// Every row of every batch of every partition as "v1|v2|...", in stream order.
std::vector<std::string> RowTexts(const PlanPtr& plan, const TaskContextPtr& context = Ctx()) {
  std::vector<std::string> rows;
  for (int p = 0; p < plan->properties().output_partitions; ++p) {
    auto stream = plan->Execute(p, context);
    EXPECT_OK(stream.status());
    if (!stream.ok()) return rows;
    while (auto item = (*stream)->Next()) {
      EXPECT_OK(item->status());
      if (!item->ok()) return rows;
      const auto& batch = **item;
      EXPECT_GT(batch->num_rows(), 0);
      std::vector<std::vector<arrow::Scalar>> columns;
      for (int c = 0; c < batch->num_columns(); ++c) {
        columns.push_back(arrow::testing::Rows(*batch->column(c)));
      }
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        std::vector<std::string> cells;
        for (const auto& column : columns) {
          const auto& cell = column[static_cast<size_t>(r)];
          cells.push_back(cell.is_null() ? "null" : cell.ToString());
        }
        rows.push_back(StrJoin(cells, "|"));
      }
    }
  }
  return rows;
}

struct Row {
  std::optional<int64_t> k;
  std::optional<std::string> s;
};

arrow::RecordBatchPtr RowsBatch(const std::vector<Row>& rows) {
  Ints k;
  Texts s;
  for (const auto& row : rows) {
    k.push_back(row.k);
    s.push_back(row.s);
  }
  return Batch(k, s);
}

std::string Text(const Row& row) {
  return StrCat(row.k ? std::to_string(*row.k) : "null", "|", row.s ? QuoteString(*row.s) : "null");
}

// The join checked row by row against a nested loop over random inputs of
// several partitions, with nulls, repeated keys and sliced batches, keyed on
// one and on two columns.
TEST(HashJoinTest, MatchesNestedLoopReference) {
  std::mt19937_64 rng(7);
  auto random_rows = [&](int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) {
      Row row;
      if (rng() % 8 != 0) row.k = static_cast<int64_t>(rng() % 6);
      if (rng() % 8 != 0) row.s = std::string(1, static_cast<char>('a' + rng() % 3));
      rows.push_back(row);
    }
    return rows;
  };
  for (int two_keys = 0; two_keys < 2; ++two_keys) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::vector<Row>> left_parts(1 + rng() % 3);
      std::vector<std::vector<Row>> right_parts(1 + rng() % 3);
      std::vector<std::vector<arrow::RecordBatchPtr>> left_batches;
      std::vector<std::vector<arrow::RecordBatchPtr>> right_batches;
      auto fill = [&](std::vector<std::vector<Row>>& parts,
                      std::vector<std::vector<arrow::RecordBatchPtr>>& batches) {
        for (auto& part : parts) {
          batches.emplace_back();
          for (int b = 0; b < 2; ++b) {
            // Two padding rows on each side, sliced away.
            std::vector<Row> rows = random_rows(2 + static_cast<int>(rng() % 12) + 2);
            auto batch = RowsBatch(rows)->Slice(2, static_cast<int64_t>(rows.size()) - 4);
            part.insert(part.end(), rows.begin() + 2, rows.end() - 2);
            batches.back().push_back(batch);
          }
        }
      };
      fill(left_parts, left_batches);
      fill(right_parts, right_batches);
      std::vector<JoinOn> on = {{"k", "k"}};
      if (two_keys == 1) on.push_back({"s", "s"});
      ASSERT_OK_AND_ASSIGN(auto join,
                           HashJoinExec::Make(Source(left_batches), Source(right_batches), on));
      ASSERT_EQ(join->properties().output_partitions, static_cast<int>(right_parts.size()));

      std::vector<Row> build;
      for (const auto& part : left_parts) build.insert(build.end(), part.begin(), part.end());
      std::vector<std::string> expected;
      for (const auto& part : right_parts) {
        for (const Row& probe : part) {
          for (const Row& candidate : build) {
            bool match = probe.k && candidate.k && *probe.k == *candidate.k;
            if (two_keys == 1) match = match && probe.s && candidate.s && *probe.s == *candidate.s;
            if (match) expected.push_back(StrCat(Text(candidate), "|", Text(probe)));
          }
        }
      }
      EXPECT_EQ(RowTexts(join), expected) << "round " << round << " keys " << two_keys + 1;
    }
  }
}

TEST(HashJoinTest, OutputIsLeftFieldsThenRightFields) {
  ASSERT_OK_AND_ASSIGN(
      auto join, HashJoinExec::Make(Source({{Batch({1})}}), Source({{Batch({1})}}), {{"k", "k"}}));
  std::vector<std::string> names;
  for (const auto& field : join->schema()->fields()) names.push_back(field->name());
  EXPECT_EQ(names, (std::vector<std::string>{"k", "s", "k", "s"}));
  EXPECT_EQ(join->Display(DisplayFormat::kDefault),
            "HashJoinExec: mode=CollectLeft, join_type=Inner, on=[(k, k)]");
  EXPECT_EQ(join->Display(DisplayFormat::kTree),
            "HashJoinExec\nmode=CollectLeft\njoin_type=Inner\non=[(k, k)]");
  EXPECT_EQ(
      join->RequiredInputDistribution(),
      (std::vector<Distribution>{Distribution::kSinglePartition, Distribution::kUnspecified}));
  EXPECT_OK(CheckChildAnswers(*join));

  // Nothing to build from: the probe side is read, nothing comes out.
  ASSERT_OK_AND_ASSIGN(auto empty_build,
                       HashJoinExec::Make(Source({{}}), Source({{Batch({1, 2})}}), {{"k", "k"}}));
  EXPECT_TRUE(exec_testing::Items(empty_build).empty());
}

TEST(HashJoinTest, MakeRefusesBadKeys) {
  auto other = arrow::MakeSchema({arrow::MakeField("k", arrow::Utf8())});
  struct Case {
    std::vector<JoinOn> on;
    bool right_utf8;
    SqlCode code;
  };
  const Case cases[] = {
      {{}, false, SqlCode::kPlan},
      {{{"missing", "k"}}, false, SqlCode::kSchema},
      {{{"k", "missing"}}, false, SqlCode::kSchema},
      {{{"k", "k"}}, true, SqlCode::kPlan},
  };
  for (const Case& c : cases) {
    PlanPtr right = c.right_utf8 ? Source({}, other) : Source({});
    auto made = HashJoinExec::Make(Source({}), right, c.on);
    EXPECT_TRUE(made.status().Is(c.code)) << made.status().ToString();
  }
}

TEST(HashJoinTest, WithNewChildrenRebuildsOnTwoChildrenOnly) {
  ASSERT_OK_AND_ASSIGN(auto join, HashJoinExec::Make(Source({{Batch({1, 2})}}),
                                                     Source({{Batch({2, 3})}}), {{"k", "k"}}));
  ASSERT_OK_AND_ASSIGN(auto rebuilt,
                       join->WithNewChildren({Source({{Batch({3})}}), Source({{Batch({3, 3})}})}));
  EXPECT_EQ(RowTexts(rebuilt), (std::vector<std::string>{"3|\"3\"|3|\"3\"", "3|\"3\"|3|\"3\""}));
  EXPECT_TRUE(join->WithNewChildren({Source({})}).status().Is(SqlCode::kInternal));
}

TEST(HashJoinTest, ErrorsOfEitherSideReachTheStream) {
  // Build side fails: the first item is its error.
  ASSERT_OK_AND_ASSIGN(
      auto failing_build,
      HashJoinExec::Make(std::make_shared<ScriptedExec>(std::vector<int64_t>{2, -1}),
                         Source({{Batch({1})}}), {{"k", "k"}}));
  EXPECT_EQ(exec_testing::Items(failing_build), (std::vector<std::string>{"E"}));
  // Probe side fails after a joined batch.
  ASSERT_OK_AND_ASSIGN(
      auto failing_probe,
      HashJoinExec::Make(Source({{exec_testing::Range(0, 10)}}),
                         std::make_shared<ScriptedExec>(std::vector<int64_t>{3, -1}),
                         {{"k", "k"}}));
  EXPECT_EQ(exec_testing::Items(failing_probe), (std::vector<std::string>{"0,1,2", "E"}));
  // A probe partition past the count fails at execution.
  EXPECT_TRUE(failing_probe->Execute(1, Ctx()).status().Is(SqlCode::kInternal));
}

TEST(HashJoinTest, BuildSideIsReservedInTheMemoryPool) {
  ASSERT_OK_AND_ASSIGN(auto join, HashJoinExec::Make(Source({{exec_testing::Range(0, 100)}}),
                                                     Source({{Batch({5})}}), {{"k", "k"}}));
  auto tight = std::make_shared<TaskContext>();
  tight->memory_pool = std::make_shared<MemoryPool>(16);
  EXPECT_EQ(exec_testing::Items(join, tight), (std::vector<std::string>{"E"}));

  auto context = std::make_shared<TaskContext>();
  {
    ASSERT_OK_AND_ASSIGN(auto stream, join->Execute(0, context));
    auto item = stream->Next();
    ASSERT_TRUE(item.has_value());
    ASSERT_OK(item->status());
    EXPECT_GT(context->memory_pool->reserved(), 0u);
  }
  EXPECT_EQ(context->memory_pool->reserved(), 0u);
}

}  // namespace vantri::sql::hash_join_testing
