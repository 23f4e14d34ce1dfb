// Full-text search through the table handle's query: the 10-row cap of a
// query without a limit, matching over indexed and later-appended rows in
// score order, filters and projections with the search, and the errors of a
// search the table cannot answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/connection.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

arrow::SchemaPtr DocSchema() {
  return arrow::MakeSchema({arrow::MakeField("id", arrow::Utf8(), /*nullable=*/false),
                            arrow::MakeField("body", arrow::Utf8()),
                            arrow::MakeField("scope", arrow::Utf8())});
}

struct Doc {
  std::string id;
  std::string body;
  std::string scope = "s";
};

arrow::RecordBatchPtr DocRows(const std::vector<Doc>& docs) {
  arrow::StringBuilder ids(arrow::Utf8());
  arrow::StringBuilder bodies(arrow::Utf8());
  arrow::StringBuilder scopes(arrow::Utf8());
  for (const Doc& d : docs) {
    ids.Append(d.id);
    bodies.Append(d.body);
    scopes.Append(d.scope);
  }
  return arrow::RecordBatch::MakeUnchecked(
      DocSchema(), {ids.Finish().value(), bodies.Finish().value(), scopes.Finish().value()},
      static_cast<int64_t>(docs.size()));
}

IndexRequest BodyIndex() {
  IndexRequest request;
  request.columns = {"body"};
  request.kind = IndexKind::kFts;
  return request;
}

// The `id` column of every batch, in order.
std::vector<std::string> Ids(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::string> ids;
  for (const arrow::RecordBatchPtr& batch : batches) {
    arrow::VarBinaryView<int32_t> column(*batch->GetColumnByName("id"));
    for (int64_t i = 0; i < column.length(); ++i) ids.emplace_back(column.Value(i));
  }
  return ids;
}

Result<std::vector<arrow::RecordBatchPtr>> RunQuery(const api::Query& query) {
  ASSIGN_OR_RETURN(BatchStreamPtr stream, query.Execute());
  return arrow::CollectStream(*stream);
}

class QueryFtsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(db_, Connect(dir_.path()));
    ASSERT_OK_AND_ASSIGN(table_, db_->CreateEmptyTable("docs", DocSchema()));
  }

  vantri::testing::TempDir dir_;
  std::optional<Connection> db_;
  std::optional<Table> table_;
};

TEST_F(QueryFtsTest, SearchCapsAnUnlimitedQueryAtTenAndKeepsAGivenLimit) {
  FullTextSearchQuery fts = FullTextSearchQuery::FromText("apple");
  EXPECT_EQ(table_->Query().FullTextSearch(fts).params().limit, std::optional<uint64_t>(10));
  EXPECT_EQ(table_->Query().Limit(3).FullTextSearch(fts).params().limit,
            std::optional<uint64_t>(3));
  EXPECT_EQ(table_->Query().FullTextSearch(fts).Limit(25).params().limit,
            std::optional<uint64_t>(25));
  EXPECT_EQ(table_->Query().FullTextSearch(fts).params().full_text_query, fts);
}

TEST_F(QueryFtsTest, MatchesIndexedAndAppendedRowsBestFirst) {
  ASSERT_OK(table_
                ->Add(DocSchema(), {DocRows({{"a", "apple pie recipe"},
                                             {"b", "banana bread"},
                                             {"c", "apple apple apple orchard"},
                                             {"d", "cherry tart"}})})
                .status());
  ASSERT_OK(table_->CreateIndex(BodyIndex()));
  // Not covered by the index: found by the flat search of unindexed rows.
  ASSERT_OK(
      table_->Add(DocSchema(), {DocRows({{"e", "green apple", "t"}, {"f", "plum jam"}})}).status());

  api::Query query = table_->Query();
  query.Select({"id"}).FullTextSearch(FullTextSearchQuery::FromText("apple"));
  ASSERT_OK_AND_ASSIGN(auto batches, RunQuery(query));
  std::vector<std::string> ids = Ids(batches);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"a", "c", "e"}));
  ASSERT_EQ(ids.size(), 3u);
  // The memory repeating the word scores above the one naming it once in a
  // text of equal length.
  EXPECT_LT(std::find(ids.begin(), ids.end(), "c") - ids.begin(),
            std::find(ids.begin(), ids.end(), "a") - ids.begin());
  // The score is appended to the explicit selection, in descending order.
  ASSERT_FALSE(batches.empty());
  ASSERT_EQ(batches[0]->schema()->num_fields(), 2);
  EXPECT_EQ(batches[0]->schema()->field(1)->name(), "_score");
  std::vector<float> scores;
  for (const auto& batch : batches) {
    arrow::PrimitiveView<float> column(*batch->column(1));
    for (int64_t i = 0; i < column.length(); ++i) scores.push_back(column.Value(i));
  }
  EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));

  // A filter restricts the rows considered; the limit caps the result.
  api::Query filtered = table_->Query();
  filtered.Select({"id"})
      .WithSqlFilter("scope = 't'")
      .FullTextSearch(FullTextSearchQuery::FromText("apple"));
  ASSERT_OK_AND_ASSIGN(auto filtered_batches, RunQuery(filtered));
  EXPECT_EQ(Ids(filtered_batches), std::vector<std::string>{"e"});

  api::Query limited = table_->Query();
  limited.Select({"id"}).Limit(1).FullTextSearch(FullTextSearchQuery::FromText("apple"));
  ASSERT_OK_AND_ASSIGN(auto limited_batches, RunQuery(limited));
  EXPECT_EQ(Ids(limited_batches).size(), 1u);

  // Deleted rows are not found, whether indexed or not.
  ASSERT_OK(table_->Delete("id IN ('c', 'e')").status());
  ASSERT_OK_AND_ASSIGN(auto after_delete, RunQuery(query));
  EXPECT_EQ(Ids(after_delete), std::vector<std::string>{"a"});
}

TEST_F(QueryFtsTest, SearchesTheTableCannotAnswerFailInExecute) {
  ASSERT_OK(table_->Add(DocSchema(), {DocRows({{"a", "apple"}})}).status());
  // Without any full-text index a column-less search has no column.
  api::Query no_index = table_->Query();
  no_index.FullTextSearch(FullTextSearchQuery::FromText("apple"));
  Status status = no_index.Execute().status();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.Is(ApiErrorCode::kQuarn)) << status.ToString();
  EXPECT_NE(status.ToString().find("Cannot perform full text search unless an INVERTED index has "
                                   "been created on at least one column"),
            std::string::npos)
      << status.ToString();

  ASSERT_OK(table_->CreateIndex(BodyIndex()));
  MatchQuery missing = MatchQuery::FromText("apple");
  missing.column = "nope";
  FullTextSearchQuery missing_query = FullTextSearchQuery::FromText("apple");
  missing_query.query = FtsQuery(missing);
  api::Query bad_column = table_->Query();
  bad_column.FullTextSearch(missing_query);
  status = bad_column.Execute().status();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.Is(ApiErrorCode::kQuarn)) << status.ToString();
  EXPECT_NE(status.ToString().find("Column nope not found"), std::string::npos)
      << status.ToString();
}

}  // namespace
}  // namespace vantri::quarn::api
