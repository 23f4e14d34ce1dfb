// Index creation and scalar training over tables written by the real write
// path: the training stream's shape and order per criteria, the creation
// checks and names, and a full-text index built, committed and read back
// through its plugin.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/write_params.h"
#include "engine/index/build/index_create.h"
#include "engine/index/build/index_optimize.h"
#include "engine/index/build/scalar_training.h"
#include "engine/index/build/training_scan_internal.h"
#include "engine/index/inverted/doc_set.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/wrappers.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using scan_test::IntColumn;
using scan_test::MakeTable;
using scan_test::Row;
using scan_test::TestTable;

std::vector<arrow::RecordBatchPtr> Drain(arrow::RecordBatchStream& stream) {
  Result<std::vector<arrow::RecordBatchPtr>> batches = arrow::CollectStream(stream);
  EXPECT_OK(batches.status());
  return batches.ok() ? *batches : std::vector<arrow::RecordBatchPtr>{};
}

std::vector<std::string> FieldNames(const arrow::Schema& schema) {
  std::vector<std::string> names;
  for (const arrow::FieldPtr& field : schema.fields()) names.push_back(field->name());
  return names;
}

// The engine error kind and its text (the part before the location).
void ExpectError(const Status& status, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(status.ok());
  const Error* error = AsQuarnError(status);
  ASSERT_NE(error, nullptr) << status.ToString();
  EXPECT_EQ(error->kind(), kind) << status.ToString();
  EXPECT_NE(status.ToString().find(text), std::string::npos) << status.ToString();
}

class TrainingDataTest : public ::testing::Test {
 protected:
  void SetUp() override { table_ = MakeTable(dir_.Join("t"), 30, 10, /*deleted=*/{5, 12}); }
  vantri::testing::TempDir dir_;
  TestTable table_;
};

TEST_F(TrainingDataTest, StreamShapeAndOrderFollowCriteria) {
  // Null values sort first under value order; v is id % 10, null for ids
  // divisible by 7.
  auto v_of = [](const Row& row) { return row.v.has_value() ? int64_t{*row.v} : int64_t{-1}; };
  struct Case {
    TrainingDataSpec spec;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {{true, false, TrainingDataOrder::kByValue}, {"value", "_rowid"}},
      {{false, true, TrainingDataOrder::kUnordered}, {"value", "_rowaddr"}},
      {{true, true, TrainingDataOrder::kByAddress}, {"value", "_rowid", "_rowaddr"}},
      {{false, false, TrainingDataOrder::kUnordered}, {"value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns.size());
    ASSERT_OK_AND_ASSIGN(auto stream, LoadTrainingData(*table_.dataset, "v", c.spec, std::nullopt,
                                                       /*train=*/true, std::nullopt));
    EXPECT_EQ(FieldNames(*stream->schema()), c.columns);
    EXPECT_TRUE(stream->schema()->field(0)->type()->Equals(arrow::Int32()));
    std::vector<arrow::RecordBatchPtr> batches = Drain(*stream);

    std::vector<Row> expected = table_.live;
    if (c.spec.order == TrainingDataOrder::kByValue) {
      std::stable_sort(expected.begin(), expected.end(),
                       [&](const Row& a, const Row& b) { return v_of(a) < v_of(b); });
    }
    std::vector<int64_t> values;
    for (const Row& row : expected) values.push_back(v_of(row));
    EXPECT_EQ(IntColumn(batches, "value"), values);
    if (c.spec.with_row_addrs && c.spec.order != TrainingDataOrder::kByValue) {
      std::vector<int64_t> addrs;
      for (const Row& row : expected) addrs.push_back(static_cast<int64_t>(row.addr));
      EXPECT_EQ(IntColumn(batches, "_rowaddr"), addrs);
    }
    if (c.spec.with_row_ids) {
      // Without stable row ids a row's id is its address; every live row once.
      std::multiset<int64_t> ids;
      for (const Row& row : expected) ids.insert(static_cast<int64_t>(row.addr));
      std::vector<int64_t> got = IntColumn(batches, "_rowid");
      EXPECT_EQ(std::multiset<int64_t>(got.begin(), got.end()), ids);
    }
  }
}

TEST_F(TrainingDataTest, UntrainedStreamIsEmptyWithTrainingSchema) {
  const TrainingDataSpec spec{true, true, TrainingDataOrder::kByValue};
  ASSERT_OK_AND_ASSIGN(auto stream, LoadTrainingData(*table_.dataset, "s", spec, std::nullopt,
                                                     /*train=*/false, std::vector<uint32_t>{99}));
  const arrow::Schema& schema = *stream->schema();
  ASSERT_EQ(FieldNames(schema), (std::vector<std::string>{"value", "_rowid", "_rowaddr"}));
  EXPECT_TRUE(schema.field(0)->type()->Equals(arrow::Utf8()));
  EXPECT_TRUE(schema.field(0)->nullable());
  EXPECT_TRUE(schema.field(1)->type()->Equals(arrow::UInt64()));
  EXPECT_FALSE(schema.field(2)->nullable());
  EXPECT_TRUE(Drain(*stream).empty());

  ExpectError(
      LoadTrainingData(*table_.dataset, "nope", spec, std::nullopt, false, std::nullopt).status(),
      ErrorKind::kInvalidInput, "No column with name nope");
}

TEST_F(TrainingDataTest, FragmentIdsAreSortedDeduplicatedAndChecked) {
  const TrainingDataSpec spec{false, false, TrainingDataOrder::kUnordered};
  ASSERT_OK_AND_ASSIGN(auto stream, LoadTrainingData(*table_.dataset, "id", spec, std::nullopt,
                                                     true, std::vector<uint32_t>{2, 0, 2}));
  std::vector<int64_t> expected;
  for (const Row& row : table_.live) {
    if (row.id < 10 || row.id >= 20) expected.push_back(row.id);
  }
  EXPECT_EQ(IntColumn(Drain(*stream), "value"), expected);

  ExpectError(LoadTrainingData(*table_.dataset, "id", spec, std::nullopt, true,
                               std::vector<uint32_t>{0, 99, 98})
                  .status(),
              ErrorKind::kInvalidInput, "No fragment with id 98");
}

TEST(TrainingProgressTest, LogsOncePerBatchThatPassesTheNextStep) {
  // Batches without columns carry only their row counts.
  auto schema = arrow::MakeSchema({});
  auto rows = [&](int64_t n) { return arrow::RecordBatch::MakeUnchecked(schema, {}, n); };
  std::vector<std::string> lines;
  SetLogLevel(LogLevel::kInfo);
  LogSink previous = SetLogSink([&](const LogRecord& record) {
    if (record.target == "quarn::index::scalar") lines.emplace_back(record.message);
  });
  TrainingProgressStream stream(
      std::make_unique<arrow::MemoryRecordBatchStream>(
          schema,
          std::vector<arrow::RecordBatchPtr>{rows(900'000), rows(2'200'000), rows(1), rows(10)}),
      "job", 5'000'000);
  std::vector<int64_t> seen;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = stream.Next()) {
    ASSERT_OK(item->status());
    seen.push_back((**item)->num_rows());
  }
  SetLogSink(previous);
  EXPECT_EQ(seen, (std::vector<int64_t>{900'000, 2'200'000, 1, 10}));
  // 3,100,000 passes 1,000,000 once (next step 2,000,000), so the next batch
  // logs again; then the step is 3,000,000, already passed, and logs again.
  EXPECT_EQ(lines, (std::vector<std::string>{"Training index (job_id=job): 3100000/5000000",
                                             "Training index (job_id=job): 3100001/5000000",
                                             "Training index (job_id=job): 3100011/5000000"}));
}

// A table with two text columns and an integer, `rows` rows in files of
// `rows_per_file`; with `append`, rows are added to the existing table.
Dataset TextTable(const std::string& uri, int rows, uint64_t rows_per_file, bool append = false) {
  arrow::StringBuilder titles(arrow::Utf8());
  arrow::StringBuilder bodies(arrow::Utf8());
  arrow::NumericBuilder<int32_t> ns(arrow::Int32());
  for (int i = 0; i < rows; ++i) {
    titles.Append("title " + std::to_string(i % 3));
    bodies.Append(i % 2 == 0 ? "quick brown fox" : "lazy dog");
    ns.Append(i);
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("title", arrow::Utf8()),
                                   arrow::MakeField("body", arrow::Utf8()),
                                   arrow::MakeField("n", arrow::Int32())});
  arrow::MemoryRecordBatchStream data(
      schema,
      {arrow::RecordBatch::MakeUnchecked(
          schema, {titles.Finish().value(), bodies.Finish().value(), ns.Finish().value()}, rows)});
  WriteParams params;
  params.mode = append ? DatasetWriteMode::kAppend : DatasetWriteMode::kCreate;
  params.max_rows_per_file = rows_per_file;
  Result<Dataset> written = InsertBatches(uri, data, schema, params);
  EXPECT_OK(written.status());
  return std::move(*written);
}

CreateIndexRequest FtsRequest(std::string column, std::optional<std::string> name = std::nullopt,
                              bool replace = false) {
  CreateIndexRequest request;
  request.columns = {std::move(column)};
  request.index_type = IndexType::kInverted;
  request.params = InvertedIndexParams{};
  request.name = std::move(name);
  request.replace = replace;
  return request;
}

std::vector<std::string> IndexNames(const Dataset& dataset) {
  Result<std::shared_ptr<const IndexList>> indices = LoadIndices(dataset);
  EXPECT_OK(indices.status());
  std::vector<std::string> names;
  if (indices.ok()) {
    for (const IndexMetadata& record : **indices) names.push_back(record.name);
  }
  return names;
}

// The row ids an inverted index holds. The index is opened through the
// plugin its details name (whose statistics must count the same documents)
// and read directly for the ids.
std::set<uint64_t> IndexedRowIds(const Dataset& dataset, const IndexMetadata& record) {
  std::set<uint64_t> ids;
  Result<std::shared_ptr<QuarnIndexStore>> store = OpenIndexStore(dataset, record);
  EXPECT_OK(store.status());
  Result<std::shared_ptr<const ScalarIndexPlugin>> plugin =
      ScalarIndexPluginRegistry::Global()->GetPluginByDetails(*record.index_details);
  EXPECT_OK(plugin.status());
  if (!store.ok() || !plugin.ok()) return ids;
  Result<std::shared_ptr<const ScalarIndex>> index =
      (*plugin)->LoadIndex(*store, *record.index_details, nullptr, QuarnCache::NoCache());
  EXPECT_OK(index.status());
  Result<std::shared_ptr<const InvertedIndex>> inverted =
      InvertedIndex::Load(*store, {}, QuarnCache::NoCache());
  EXPECT_OK(inverted.status());
  if (!index.ok() || !inverted.ok()) return ids;
  for (const auto& partition : (*inverted)->partitions()) {
    for (uint64_t doc = 0; doc < partition->docs.len(); ++doc) {
      std::optional<uint64_t> row = DocRowId(partition->docs, doc);
      if (row.has_value()) ids.insert(*row);
    }
  }
  Result<std::string> statistics = (*index)->Statistics();
  EXPECT_OK(statistics.status());
  EXPECT_NE(statistics.ValueOr("").find(StrCat("\"num_docs\":", ids.size())), std::string::npos)
      << statistics.ValueOr("");
  return ids;
}

TEST_F(TrainingDataTest, InvertedIndexIsBuiltCommittedAndReadBack) {
  Dataset dataset = *table_.dataset;
  const uint64_t before = dataset.version_number();
  ASSERT_OK_AND_ASSIGN(IndexMetadata record, CreateIndex(dataset, FtsRequest("S")));
  EXPECT_EQ(dataset.version_number(), before + 1);
  EXPECT_EQ(record.name, "s_idx");
  EXPECT_EQ(record.fields, std::vector<int32_t>{dataset.schema().ResolveFieldPath("s")->id});
  EXPECT_EQ(record.dataset_version, before);
  ASSERT_TRUE(record.fragment_bitmap.has_value());
  EXPECT_EQ(*record.fragment_bitmap, Bitmap::Of({0, 1, 2}));
  EXPECT_EQ(record.index_details->type_url, "/quarn.table.InvertedIndexDetails");
  EXPECT_EQ(record.index_version, 1);
  EXPECT_EQ(IndexNames(dataset), std::vector<std::string>{"s_idx"});

  std::set<uint64_t> expected;
  for (const Row& row : table_.live) expected.insert(row.addr);
  EXPECT_EQ(IndexedRowIds(dataset, record), expected);

  // Reopened from storage, the index is still listed.
  ASSERT_OK_AND_ASSIGN(Dataset reopened, Dataset::Open(dir_.Join("t")));
  EXPECT_EQ(IndexNames(reopened), std::vector<std::string>{"s_idx"});
}

TEST(CreateIndexTest, RequestChecksFailBeforeAnyCommit) {
  vantri::testing::TempDir dir;
  Dataset dataset = TextTable(dir.Join("t"), 6, 3);
  auto with = [](CreateIndexRequest request, auto change) {
    change(request);
    return request;
  };
  struct Case {
    CreateIndexRequest request;
    ErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({with(FtsRequest("title"), [](auto& r) { r.columns.push_back("body"); }),
                   ErrorKind::kIndex, "Only support building index on 1 column at the moment"});
  cases.push_back(
      {FtsRequest("nope"), ErrorKind::kIndex, "CreateIndex: column 'nope' does not exist"});
  cases.push_back(
      {FtsRequest("title.x"), ErrorKind::kIndex, "CreateIndex: column 'title.x' does not exist"});
  // A scalar type whose plugin no linked library registers.
  cases.push_back({with(FtsRequest("n"),
                        [](auto& r) {
                          r.index_type = IndexType::kBTree;
                          r.params = ScalarIndexParams{"bitmap", std::nullopt};
                        }),
                   ErrorKind::kInvalidInput, "No scalar index plugin found for name btree"});
  cases.push_back({with(FtsRequest("n"),
                        [](auto& r) {
                          r.index_type = IndexType::kScalar;
                          r.params = ScalarIndexParams{"json", std::nullopt};
                        }),
                   ErrorKind::kInvalidInput, "No scalar index plugin found for name json"});
  cases.push_back(
      {with(FtsRequest("title"), [](auto& r) { r.index_type = IndexType::kFragmentReuse; }),
       ErrorKind::kIndex, "Fragment reuse index can only be created through compaction"});
  cases.push_back({with(FtsRequest("title"), [](auto& r) { r.index_type = IndexType::kScalar; }),
                   ErrorKind::kIndex, "Index type BTree with name INVERTED is not supported"});
  cases.push_back({with(FtsRequest("title"), [](auto& r) { r.index_type = IndexType::kMemWal; }),
                   ErrorKind::kIndex, "Index type MemWal with name INVERTED is not supported"});
  cases.push_back({with(FtsRequest("title"),
                        [](auto& r) {
                          r.index_type = IndexType::kIvfRq;
                          r.params = VectorIndexParams{};
                        }),
                   ErrorKind::kIndex,
                   "Index type IVF_RQ with name __quarn_vector_index is not supported"});
  cases.push_back({with(FtsRequest("title"), [](auto& r) { r.params = VectorIndexParams{}; }),
                   ErrorKind::kIndex, "Inverted index type must take a InvertedIndexParams"});
  cases.push_back({with(FtsRequest("title"),
                        [](auto& r) {
                          r.index_type = IndexType::kIvfPq;
                          r.params = VectorIndexParams{};
                          r.train = false;
                        }),
                   ErrorKind::kNotSupported,
                   "Creating empty vector indices with train=False is not yet implemented. Index "
                   "'title_idx' for column 'title' cannot be created without training."});
  cases.push_back({with(FtsRequest("title"), [](auto& r) { r.index_uuid = "not-a-uuid"; }),
                   ErrorKind::kIndex, "Invalid UUID string provided: "});
  cases.push_back({with(FtsRequest("title"),
                        [](auto& r) {
                          r.index_type = IndexType::kInverted;
                          r.params = ScalarIndexParams{"inverted", std::nullopt};
                          r.preprocessed_data = std::make_unique<arrow::MemoryRecordBatchStream>(
                              arrow::MakeSchema({}), std::vector<arrow::RecordBatchPtr>{});
                        }),
                   ErrorKind::kInvalidInput,
                   "Preprocessed data stream can only be provided for B-Tree index type"});
  // The full-text plugin refuses a column it cannot index.
  cases.push_back({FtsRequest("n"), ErrorKind::kInvalidInput, ""});

  const uint64_t version = dataset.version_number();
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectError(CreateIndex(dataset, std::move(c.request)).status(), c.kind, c.text);
    EXPECT_EQ(dataset.version_number(), version);
  }
  EXPECT_TRUE(IndexNames(dataset).empty());
}

TEST(CreateIndexTest, NamesReplaceAndCoverage) {
  vantri::testing::TempDir dir;
  Dataset dataset = TextTable(dir.Join("t"), 8, 4);

  // An index named body_idx on title pushes the default name of body along.
  ASSERT_OK(CreateIndex(dataset, FtsRequest("title", "body_idx")).status());
  ASSERT_OK_AND_ASSIGN(IndexMetadata body, CreateIndex(dataset, FtsRequest("body")));
  EXPECT_EQ(body.name, "body_idx_2");

  ExpectError(CreateIndex(dataset, FtsRequest("body", "body_idx")).status(), ErrorKind::kIndex,
              "Index name 'body_idx already exists with different fields, please specify a "
              "different name");
  ExpectError(CreateIndex(dataset, FtsRequest("body")).status(), ErrorKind::kIndex,
              "Index name 'body_idx_2 already exists, please specify a different name or use "
              "replace=True");

  // Replacing keeps one record of the name, the new one.
  CreateIndexRequest replace = FtsRequest("body", std::nullopt, /*replace=*/true);
  replace.index_uuid = "{0123ABCD-0000-4000-8000-00000000000F}";
  replace.fragments = std::vector<uint32_t>{1};
  ASSERT_OK_AND_ASSIGN(IndexMetadata replaced, CreateIndex(dataset, std::move(replace)));
  EXPECT_EQ(replaced.name, "body_idx_2");
  EXPECT_EQ(UuidToString(replaced.uuid), "0123abcd-0000-4000-8000-00000000000f");
  EXPECT_EQ(*replaced.fragment_bitmap, Bitmap::Of({1}));
  EXPECT_EQ(IndexNames(dataset), (std::vector<std::string>{"body_idx", "body_idx_2"}));

  // Untrained: no rows and no fragment covered.
  CreateIndexRequest untrained = FtsRequest("title", "untrained");
  untrained.train = false;
  ASSERT_OK_AND_ASSIGN(IndexMetadata empty, CreateIndex(dataset, std::move(untrained)));
  EXPECT_TRUE(empty.fragment_bitmap.has_value());
  EXPECT_TRUE(empty.fragment_bitmap->IsEmpty());
  EXPECT_TRUE(IndexedRowIds(dataset, empty).empty());
}

TEST(OptimizeIndicesTest, NewestDeltaTakesInUnindexedFragments) {
  vantri::testing::TempDir dir;
  Dataset dataset = TextTable(dir.Join("t"), 8, 4);
  ASSERT_OK_AND_ASSIGN(IndexMetadata first, CreateIndex(dataset, FtsRequest("body")));
  ASSERT_OK(CreateIndex(dataset, FtsRequest("title")).status());
  Dataset appended = TextTable(dir.Join("t"), 4, 4, /*append=*/true);
  ASSERT_EQ(appended.fragments().size(), 3u);

  // Nothing selected: no new version.
  const uint64_t version = appended.version_number();
  OptimizeOptions none;
  none.index_names = std::vector<std::string>{};
  ASSERT_OK(OptimizeIndices(appended, none));
  EXPECT_EQ(appended.version_number(), version);

  OptimizeOptions body_only;
  body_only.index_names = std::vector<std::string>{"body_idx", "__quarn_frag_reuse"};
  ASSERT_OK(OptimizeIndices(appended, body_only));
  EXPECT_EQ(appended.version_number(), version + 1);
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const IndexList> indices, LoadIndices(appended));
  ASSERT_EQ(indices->size(), 2u);
  std::map<std::string, IndexMetadata> by_name;
  for (const IndexMetadata& record : *indices) by_name[record.name] = record;
  const IndexMetadata& body = by_name.at("body_idx");
  EXPECT_NE(body.uuid, first.uuid);
  EXPECT_EQ(body.dataset_version, version);
  EXPECT_EQ(*body.fragment_bitmap, Bitmap::Of({0, 1, 2}));
  EXPECT_EQ(*by_name.at("title_idx").fragment_bitmap, Bitmap::Of({0, 1}));

  std::set<uint64_t> expected;
  for (uint64_t fragment = 0; fragment < 3; ++fragment) {
    for (uint64_t offset = 0; offset < 4; ++offset) expected.insert((fragment << 32) + offset);
  }
  EXPECT_EQ(IndexedRowIds(appended, body), expected);
}

TEST(OptimizeIndicesTest, RunsInItsSpanOnlyWhenInfoIsLogged) {
  if (!kCommitTestHooks) GTEST_SKIP() << "the commit's test hook is compiled out";
  vantri::testing::TempDir dir;
  Dataset dataset = TextTable(dir.Join("t"), 8, 4);
  ASSERT_OK(CreateIndex(dataset, FtsRequest("body")).status());
  for (LogLevel level : {LogLevel::kInfo, LogLevel::kWarn}) {
    Dataset appended = TextTable(dir.Join("t"), 4, 4, /*append=*/true);
    std::vector<std::string> spans;
    auto hooks = std::make_shared<CommitHooks>(BuiltinCommitHooks());
    hooks->before_commit_for_test = [&](uint32_t) {
      spans.push_back(sql::TraceSpan::Current().name());
    };
    const std::shared_ptr<const CommitHooks> saved = appended.session()->commit_hooks();
    appended.session()->set_commit_hooks(hooks);
    SetLogLevel(level);
    Status optimized = OptimizeIndices(appended, OptimizeOptions{});
    SetLogLevel(LogLevel::kOff);
    appended.session()->set_commit_hooks(saved);
    ASSERT_OK(optimized);
    // The optimisation's commit ran inside its span, or inside none.
    EXPECT_EQ(spans, std::vector<std::string>{level == LogLevel::kInfo ? "optimize_indices" : ""});
  }
}

}  // namespace
}  // namespace vantri::quarn
