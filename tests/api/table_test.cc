// The table handle: adds, counts, versions and checkouts, the checked-out
// guard, tags, restore, read consistency and index listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/native_table.h"
#include "engine/core/error.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

using testing::ExpectApiError;
using testing::MemoryRows;
using testing::MemorySchema;

const std::string kCheckedOut =
    "Invalid input, table cannot be modified when a specific version is checked out";

// A kQuarn error wrapping an engine error of `kind` whose text holds `text`.
void ExpectEngineError(const Status& status, ErrorKind kind, const std::string& text) {
  const Status* engine = WrappedEngineError(status);
  ASSERT_NE(engine, nullptr) << status.ToString();
  const quarn::Error* error = AsQuarnError(*engine);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), kind) << status.ToString();
  EXPECT_NE(status.ToString().find(text), std::string::npos) << status.ToString();
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(db_, Connect(dir_.path()));
    ASSERT_OK_AND_ASSIGN(Table created, db_->CreateEmptyTable("memories", MemorySchema()));
    table_ = created;
  }
  // Appends `count` rows numbered from `first`; returns the new version.
  uint64_t Append(int first, int count) {
    Result<AddResult> added = table_->Add(MemorySchema(), {MemoryRows(first, count)});
    EXPECT_OK(added.status());
    return added.ok() ? added->version : 0;
  }
  uint64_t Count(Table& table) {
    Result<uint64_t> rows = table.CountRows();
    EXPECT_OK(rows.status());
    return rows.ValueOr(0);
  }

  vantri::testing::TempDir dir_;
  std::optional<Connection> db_;
  std::optional<Table> table_;
};

TEST_F(TableTest, AddsCommitIncreasingVersions) {
  EXPECT_EQ(Append(0, 3), 2u);
  EXPECT_EQ(Append(3, 4), 3u);
  EXPECT_EQ(Count(*table_), 7u);
  ASSERT_OK_AND_ASSIGN(uint64_t version, table_->Version());
  EXPECT_EQ(version, 3u);

  // Given write parameters win over the add mode.
  AddOptions options;
  options.mode = AddDataMode::kAppend;
  options.write_params = WriteParams{};
  options.write_params->mode = DatasetWriteMode::kOverwrite;
  ASSERT_OK_AND_ASSIGN(AddResult overwritten,
                       table_->Add(MemorySchema(), {MemoryRows(100, 2)}, options));
  EXPECT_EQ(overwritten.version, 4u);
  EXPECT_EQ(Count(*table_), 2u);

  // Data of another schema is refused and changes nothing.
  auto other = arrow::MakeSchema({arrow::MakeField("x", arrow::Int32())});
  arrow::NumericBuilder<int32_t> xs(arrow::Int32());
  xs.Append(1);
  auto batch = arrow::RecordBatch::MakeUnchecked(other, {xs.Finish().value()}, 1);
  Result<AddResult> refused = table_->Add(other, {batch});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(ApiErrorCode::kQuarn));
  ASSERT_OK_AND_ASSIGN(version, table_->Version());
  EXPECT_EQ(version, 4u);
}

TEST_F(TableTest, VersionsCheckoutAndGuard) {
  Append(0, 10);  // version 2
  Append(10, 5);  // version 3
  ASSERT_OK_AND_ASSIGN(std::vector<TableVersion> versions, table_->ListVersions());
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[1].version, 2u);
  EXPECT_EQ(versions[1].metadata.at("total_rows"), "10");
  EXPECT_EQ(versions[1].metadata.at("total_deletion_files"), "0");
  EXPECT_EQ(versions[2].metadata.at("total_rows"), "15");

  ASSERT_OK(table_->Checkout(2));
  ASSERT_OK(table_->Checkout(2));
  EXPECT_EQ(Count(*table_), 10u);
  ASSERT_OK_AND_ASSIGN(uint64_t version, table_->Version());
  EXPECT_EQ(version, 2u);
  ASSERT_OK_AND_ASSIGN(versions, table_->ListVersions());
  EXPECT_EQ(versions.size(), 3u);  // newer versions still listed

  // Every write is refused before any work; nothing is committed.
  ExpectApiError(table_->Add(MemorySchema(), {MemoryRows(0, 1)}).status(),
                 ApiErrorCode::kInvalidInput, kCheckedOut);
  ExpectApiError(table_->Delete("n = 1").status(), ApiErrorCode::kInvalidInput, kCheckedOut);
  ExpectApiError(table_->Update().Column("n", "n + 1").Execute().status(),
                 ApiErrorCode::kInvalidInput, kCheckedOut);
  IndexRequest index;
  index.columns = {"id"};
  ExpectApiError(table_->CreateIndex(index), ApiErrorCode::kInvalidInput, kCheckedOut);

  // Pinning the newest version still pins.
  ASSERT_OK(table_->Checkout(3));
  ExpectApiError(table_->Add(MemorySchema(), {MemoryRows(0, 1)}).status(),
                 ApiErrorCode::kInvalidInput, kCheckedOut);

  Status missing = table_->Checkout(99);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.Is(ApiErrorCode::kQuarn));
  ASSERT_OK_AND_ASSIGN(version, table_->Version());
  EXPECT_EQ(version, 3u);  // unchanged by the failed checkout

  ASSERT_OK(table_->CheckoutLatest());
  EXPECT_EQ(Append(20, 1), 4u);
  ExpectApiError(table_->Update().Execute().status(), ApiErrorCode::kInvalidInput,
                 "Invalid input, at least one column must be specified in an update operation");
}

TEST_F(TableTest, RestoreCommitsTheCheckedOutContent) {
  Append(0, 10);  // 2
  Append(10, 5);  // 3
  ExpectApiError(table_->Restore(), ApiErrorCode::kInvalidInput,
                 "Invalid input, you must run checkout before running restore");
  ASSERT_OK_AND_ASSIGN(uint64_t version, table_->Version());
  EXPECT_EQ(version, 3u);

  ASSERT_OK(table_->Checkout(2));
  ASSERT_OK(table_->Restore());
  ASSERT_OK_AND_ASSIGN(version, table_->Version());
  EXPECT_EQ(version, 4u);
  EXPECT_EQ(Count(*table_), 10u);
  ASSERT_OK_AND_ASSIGN(auto versions, table_->ListVersions());
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions.back().version, 4u);
  // Following the newest version again: writes work.
  EXPECT_EQ(Append(50, 1), 5u);
  EXPECT_EQ(Count(*table_), 11u);
}

TEST_F(TableTest, Tags) {
  Append(0, 1);  // 2
  Append(1, 1);  // 3
  TableTags tags = table_->Tags();
  ASSERT_OK_AND_ASSIGN(auto listed, tags.List());
  EXPECT_TRUE(listed.empty());

  ASSERT_OK(tags.Create("golden", 1));
  ExpectEngineError(tags.Create("golden", 2), ErrorKind::kRefConflict, "tag golden already exists");
  ASSERT_OK_AND_ASSIGN(uint64_t tagged, tags.GetVersion("golden"));
  EXPECT_EQ(tagged, 1u);

  ASSERT_OK(tags.Update("golden", 3));
  ExpectEngineError(tags.Update("golden", 99), ErrorKind::kVersionNotFound, "does not exist");
  ASSERT_OK_AND_ASSIGN(tagged, tags.GetVersion("golden"));
  EXPECT_EQ(tagged, 3u);

  // Tags work on a checked-out handle and resolve for checkouts.
  ASSERT_OK(table_->Checkout(2));
  ASSERT_OK(tags.Create("second", 3));
  ASSERT_OK(table_->CheckoutTag("second"));
  ASSERT_OK_AND_ASSIGN(uint64_t version, table_->Version());
  EXPECT_EQ(version, 3u);
  ExpectEngineError(table_->CheckoutTag("nope"), ErrorKind::kRefNotFound,
                    "tag nope does not exist");
  ASSERT_OK_AND_ASSIGN(listed, tags.List());
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at("golden").version, 3u);

  ASSERT_OK(tags.Delete("golden"));
  ExpectEngineError(tags.Delete("golden"), ErrorKind::kRefNotFound, "tag golden does not exist");
}

TEST_F(TableTest, ReadConsistency) {
  Append(0, 2);
  // A second handle without an interval stays on its version until it
  // checks out the newest one.
  ASSERT_OK_AND_ASSIGN(Table manual, db_->OpenTable("memories"));
  Append(2, 3);
  EXPECT_EQ(Count(manual), 2u);
  ASSERT_OK(manual.CheckoutLatest());
  EXPECT_EQ(Count(manual), 5u);

  ConnectRequest strong_request;
  strong_request.uri = dir_.path();
  strong_request.read_consistency_interval = std::chrono::seconds(0);
  ASSERT_OK_AND_ASSIGN(Connection strong_db, Connect(strong_request));
  ASSERT_OK_AND_ASSIGN(Table strong, strong_db.OpenTable("memories"));
  Append(5, 1);
  EXPECT_EQ(Count(strong), 6u);
  // The handle's own writes are seen at once, whatever the interval.
  ASSERT_OK(manual.Add(MemorySchema(), {MemoryRows(6, 1)}).status());
  EXPECT_EQ(Count(manual), 7u);
}

TEST_F(TableTest, SchemaStatsAndIndexes) {
  Append(0, 4);
  Append(4, 6);
  ASSERT_OK_AND_ASSIGN(TableLayout layout, table_->TableDefinition());
  EXPECT_EQ(layout.definitions.size(), 3u);
  EXPECT_FALSE(table_->InitialStorageOptions().has_value());
  ASSERT_OK_AND_ASSIGN(auto latest_options, table_->LatestStorageOptions());
  EXPECT_FALSE(latest_options.has_value());

  ASSERT_OK_AND_ASSIGN(auto indices, table_->ListIndices());
  EXPECT_TRUE(indices.empty());
  ASSERT_OK_AND_ASSIGN(auto stats, table_->IndexStats("id_idx"));
  EXPECT_FALSE(stats.has_value());

  ASSERT_OK_AND_ASSIGN(TableStats table_stats, table_->Stats());
  EXPECT_EQ(table_stats.row_count, 10u);
  EXPECT_EQ(table_stats.index_count, 0u);
  EXPECT_EQ(table_stats.fragments.fragment_count, 2u);
  EXPECT_EQ(table_stats.fragments.rows_per_fragment.min, 4u);
  EXPECT_EQ(table_stats.fragments.rows_per_fragment.max, 6u);
  EXPECT_GT(table_stats.data_bytes, 0u);
}

TEST(IndexRequestTest, ChecksBeforeAnyBuild) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Connection db, Connect(dir.path()));
  auto schema = arrow::MakeSchema({
      arrow::MakeField("id", arrow::Utf8()),
      arrow::MakeField("big", arrow::LargeUtf8()),
      arrow::MakeField("f", arrow::Float32()),
      arrow::MakeField("tags", arrow::List(arrow::Utf8())),
      arrow::MakeField("big_tags", arrow::LargeList(arrow::Utf8())),
      arrow::MakeField("vec", arrow::FixedSizeList(arrow::Float32(), 8)),
      arrow::MakeField("ivec", arrow::FixedSizeList(arrow::Int8(), 8)),
  });
  ASSERT_OK_AND_ASSIGN(Table table, db.CreateEmptyTable("t", schema));
  struct Case {
    std::vector<std::string> columns;
    IndexKind kind;
    bool train;
    ApiErrorCode code;
    std::string text;
  };
  const std::string later = "ZidezURError: not supported: building a ";
  const Case cases[] = {
      {{},
       IndexKind::kBTree,
       true,
       ApiErrorCode::kSchema,
       "Schema Error: Multi-column (composite) indices are not yet supported"},
      {{"id", "f"},
       IndexKind::kBTree,
       true,
       ApiErrorCode::kSchema,
       "Schema Error: Multi-column (composite) indices are not yet supported"},
      {{"nope"},
       IndexKind::kBTree,
       true,
       ApiErrorCode::kArrow,
       "Arrow error: Schema error: Unable to get field named \"nope\". Valid fields: [\"id\", "
       "\"big\", \"f\", \"tags\", \"big_tags\", \"vec\", \"ivec\"]"},
      {{"f"},
       IndexKind::kBitmap,
       true,
       ApiErrorCode::kSchema,
       "Schema Error: A Bitmap index cannot be created on the field `f` which has data type "
       "Float32"},
      {{"big"},
       IndexKind::kAuto,
       true,
       ApiErrorCode::kInvalidInput,
       "Invalid input, there are no indices supported for the field `big` with the data type "
       "LargeUtf8"},
      {{"big_tags"}, IndexKind::kLabelList, true, ApiErrorCode::kSchema, ""},
      {{"ivec"}, IndexKind::kIvfSq, true, ApiErrorCode::kSchema, ""},
      {{"vec"}, IndexKind::kIvfPq, false, ApiErrorCode::kInvalidInput, ""},
      {{"id"}, IndexKind::kBTree, true, ApiErrorCode::kNotSupported, later + "BTree index"},
      {{"tags"}, IndexKind::kLabelList, true, ApiErrorCode::kNotSupported, later + "LabelList"},
      {{"vec"}, IndexKind::kAuto, true, ApiErrorCode::kNotSupported, later + "Auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IndexRequest request;
    request.columns = c.columns;
    request.kind = c.kind;
    request.train = c.train;
    Status status = table.CreateIndex(request);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.Is(c.code)) << status.ToString();
    EXPECT_TRUE(status.ToString().starts_with(c.text)) << status.ToString();
  }
  ASSERT_OK_AND_ASSIGN(uint64_t version, table.Version());
  EXPECT_EQ(version, 1u);
}

TEST_F(TableTest, ConcurrentUpdatesThroughOneHandle) {
  Append(0, 6);
  Result<UpdateResult> results[2] = {ApiError::Other("not run"), ApiError::Other("not run")};
  std::thread first(
      [&] { results[0] = table_->Update().Filter("n < 3").Column("kind", "'a'").Execute(); });
  std::thread second(
      [&] { results[1] = table_->Update().Filter("n >= 3").Column("kind", "'b'").Execute(); });
  first.join();
  second.join();
  ASSERT_OK(results[0].status());
  ASSERT_OK(results[1].status());
  EXPECT_NE(results[0]->version, results[1]->version);
  ASSERT_OK_AND_ASSIGN(uint64_t version, table_->Version());
  EXPECT_EQ(version, std::max(results[0]->version, results[1]->version));
  ASSERT_OK_AND_ASSIGN(uint64_t a_rows, table_->CountRows("kind = 'a'"));
  ASSERT_OK_AND_ASSIGN(uint64_t b_rows, table_->CountRows("kind = 'b'"));
  EXPECT_EQ(a_rows, 3u);
  EXPECT_EQ(b_rows, 3u);
}

// Every value of column `name` (int64) across the stream, in order.
std::vector<int64_t> Int64Column(BatchStreamPtr stream, const std::string& name) {
  std::vector<int64_t> out;
  while (std::optional<Result<arrow::RecordBatchPtr>> next = stream->Next()) {
    EXPECT_OK(next->status());
    if (!next->ok()) break;
    arrow::ArrayPtr column = (**next)->GetColumnByName(name);
    EXPECT_NE(column, nullptr);
    if (column == nullptr) break;
    arrow::PrimitiveView<int64_t> view(*column);
    for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  }
  return out;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_F(TableTest, CountAndQueryWithFilters) {
  Append(0, 10);
  Append(10, 10);
  struct CountCase {
    std::optional<std::string> filter;
    uint64_t expected;
  };
  const CountCase counts[] = {
      {std::nullopt, 20}, {"n < 5", 5},   {"kind = 'fact'", 10},
      {"id = 'id13'", 1}, {"n > 100", 0}, {"id = 'it''s'", 0},
  };
  for (const CountCase& c : counts) {
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_->CountRows(c.filter));
    EXPECT_EQ(rows, c.expected) << c.filter.value_or("(none)");
  }
  Result<uint64_t> bad = table_->CountRows("nope = 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(ApiErrorCode::kQuarn));

  // Filter, projection, limit and offset against the model of rows 0..19.
  api::Query query = table_->Query();
  query.WithSqlFilter("n >= 4").Select({"n", "id"}).Limit(5).Offset(2);
  ASSERT_OK_AND_ASSIGN(BatchStreamPtr stream, query.Execute());
  EXPECT_EQ(stream->schema()->num_fields(), 2);
  EXPECT_EQ(stream->schema()->field(0)->name(), "n");
  EXPECT_EQ(Int64Column(std::move(stream), "n"), Range(6, 11));

  // A second filter replaces the first; batches respect the batch size.
  query = table_->Query();
  query.WithSqlFilter("n < 3").WithSqlFilter("kind = 'note'");
  ExecutionOptions small;
  small.max_batch_rows = 4;
  ASSERT_OK_AND_ASSIGN(stream, query.Execute(small));
  std::vector<int64_t> odd;
  while (auto next = stream->Next()) {
    ASSERT_OK(next->status());
    EXPECT_LE((**next)->num_rows(), 4);
    arrow::PrimitiveView<int64_t> view(*(**next)->GetColumnByName("n"));
    for (int64_t i = 0; i < view.length(); ++i) odd.push_back(view.Value(i));
  }
  EXPECT_EQ(odd, (std::vector<int64_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));

  query = table_->Query();
  query.Select({"id"}).WithRowId().Limit(1);
  ASSERT_OK_AND_ASSIGN(stream, query.Execute());
  EXPECT_GE(stream->schema()->GetFieldIndex("_rowid"), 0);

  ASSERT_OK_AND_ASSIGN(std::string plan, query.ExplainPlan());
  EXPECT_FALSE(plan.empty());

  query = table_->Query();
  query.WithSqlFilter("missing_column = 1");
  Result<BatchStreamPtr> failed = query.Execute();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.status().Is(ApiErrorCode::kQuarn));

  ExecutionOptions no_time;
  no_time.timeout = std::chrono::nanoseconds(0);
  ASSERT_OK_AND_ASSIGN(stream, table_->Query().Execute(no_time));
  auto first = stream->Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok());
  EXPECT_NE(first->status().ToString().find("Query timeout after 0 ms"), std::string::npos);
  EXPECT_FALSE(stream->Next().has_value());

  // A checked-out handle counts and queries its version.
  ASSERT_OK(table_->Checkout(2));
  ASSERT_OK_AND_ASSIGN(uint64_t old_rows, table_->CountRows("n >= 0"));
  EXPECT_EQ(old_rows, 10u);
}

TEST_F(TableTest, DeleteAndUpdateAgainstModel) {
  Append(0, 10);
  ASSERT_OK_AND_ASSIGN(DeleteResult deleted, table_->Delete("n >= 7"));
  EXPECT_EQ(deleted.version, 3u);
  ASSERT_OK_AND_ASSIGN(uint64_t version, table_->Version());
  EXPECT_EQ(version, 3u);
  EXPECT_EQ(Count(*table_), 7u);
  ASSERT_OK_AND_ASSIGN(DeleteResult none, table_->Delete("n > 1000"));
  EXPECT_EQ(Count(*table_), 7u);
  EXPECT_GT(none.version, deleted.version);

  ASSERT_OK_AND_ASSIGN(UpdateResult updated,
                       table_->Update().Filter("n < 3").Column("n", "n + 100").Execute());
  EXPECT_EQ(updated.rows_updated, 3u);
  ASSERT_OK_AND_ASSIGN(version, table_->Version());
  EXPECT_EQ(version, updated.version);
  api::Query query = table_->Query();
  query.Select({"n"});
  ASSERT_OK_AND_ASSIGN(BatchStreamPtr stream, query.Execute());
  std::vector<int64_t> values = Int64Column(std::move(stream), "n");
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int64_t>{3, 4, 5, 6, 100, 101, 102}));

  Result<UpdateResult> nested = table_->Update().Column("a.b", "1").Execute();
  ASSERT_FALSE(nested.ok());
  EXPECT_TRUE(nested.status().Is(ApiErrorCode::kQuarn));
  Result<DeleteResult> bad = table_->Delete("n >");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(ApiErrorCode::kQuarn));
  ASSERT_OK_AND_ASSIGN(uint64_t after, table_->Version());
  EXPECT_EQ(after, version);  // failures commit nothing
}

}  // namespace
}  // namespace vantri::quarn::api
