// The scanner's full-text follow-ups on tables built by the write path: the
// score named in an explicit projection, and the "contains_tokens" filter
// with and without a full-text index (and through the index seam). Row sets are checked against
// a word-level model.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/write_params.h"
#include "engine/index/build/index_create.h"
#include "engine/index/build/index_details_hook.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/inverted/inverted_scalar.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_expr.h"
#include "engine/query/scanner.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace scanner_fts_more_testing {

constexpr int32_t kIndexedRows = 30;
constexpr int32_t kAppendedRows = 8;

std::vector<std::string> Words(int32_t id) {
  static const std::vector<std::string> words = {"river", "stone", "lamp", "quiet", "orbit"};
  std::vector<std::string> out;
  for (int32_t i = 0; i < 2 + id % 3; ++i) {
    out.push_back(words[static_cast<size_t>((id * 3 + i * (id % 4 + 1)) % 5)]);
  }
  return out;
}

bool HasAll(int32_t id, const std::vector<std::string>& wanted) {
  std::vector<std::string> words = Words(id);
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  });
}

// id (Int32), text (Utf8: the row's words joined by blanks).
arrow::RecordBatchPtr Docs(int32_t first, int32_t count) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::StringBuilder texts(arrow::Utf8());
  for (int32_t id = first; id < first + count; ++id) {
    ids.Append(id);
    texts.Append(StrJoin(Words(id), " "));
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                                   arrow::MakeField("text", arrow::Utf8())});
  return arrow::RecordBatch::MakeUnchecked(schema, {*ids.Finish(), *texts.Finish()}, count);
}

Dataset Write(const std::string& uri, arrow::RecordBatchPtr batch, DatasetWriteMode mode) {
  WriteParams params;
  params.mode = mode;
  params.max_rows_per_file = 10;
  arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
  Result<Dataset> written = InsertBatches(uri, data, batch->schema(), params);
  EXPECT_OK(written.status());
  return std::move(written).value();
}

struct TableOptions {
  bool index = true;
  bool with_position = true;
};

// Rows 0..29, then the index (plainly tokenised), then rows 30..37.
std::shared_ptr<const Dataset> BuildTable(const std::string& uri, const TableOptions& options) {
  EnsureFullTextDetailsHook();
  Dataset dataset = Write(uri, Docs(0, kIndexedRows), DatasetWriteMode::kCreate);
  if (options.index) {
    CreateIndexRequest request;
    request.columns = {"text"};
    request.index_type = IndexType::kInverted;
    InvertedIndexParams params;
    params.with_position = options.with_position;
    params.max_token_length.reset();
    params.stem = false;
    params.remove_stop_words = false;
    request.params = params;
    request.name = "text_idx";
    EXPECT_OK(CreateIndex(dataset, std::move(request)).status());
  }
  dataset = Write(uri, Docs(kIndexedRows, kAppendedRows), DatasetWriteMode::kAppend);
  return std::make_shared<const Dataset>(std::move(dataset));
}

template <typename Pred>
std::set<int32_t> ModelIds(Pred keep) {
  std::set<int32_t> out;
  for (int32_t id = 0; id < kIndexedRows + kAppendedRows; ++id) {
    if (keep(id)) out.insert(id);
  }
  return out;
}

std::vector<std::string> ColumnNames(const arrow::Schema& schema) {
  std::vector<std::string> names;
  for (const arrow::FieldPtr& field : schema.fields()) names.push_back(field->name());
  return names;
}

std::vector<int32_t> Ids(const arrow::RecordBatch& batch) {
  std::vector<int32_t> ids;
  const int index = batch.schema()->GetFieldIndex("id");
  if (index < 0) return ids;
  arrow::PrimitiveView<int32_t> view(*batch.column(index));
  for (int64_t i = 0; i < batch.num_rows(); ++i) ids.push_back(view.Value(i));
  return ids;
}

std::vector<float> Floats(const arrow::RecordBatch& batch, std::string_view name) {
  std::vector<float> out;
  const int index = batch.schema()->GetFieldIndex(name);
  if (index < 0) return out;
  arrow::PrimitiveView<float> view(*batch.column(index));
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.push_back(view.Value(i));
  return out;
}

std::set<int32_t> IdSet(const arrow::RecordBatch& batch) {
  std::vector<int32_t> ids = Ids(batch);
  return {ids.begin(), ids.end()};
}

FullTextSearchQuery Search(FtsQuery query) {
  FullTextSearchQuery search = FullTextSearchQuery::FromText("");
  search.query = std::move(query);
  return search;
}

MatchQuery Match(std::string terms) {
  MatchQuery query = MatchQuery::FromText(std::move(terms));
  query.column = "text";
  return query;
}

class ScannerFtsMoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ::vantri::testing::TempDir();
    dataset_ = new std::shared_ptr<const Dataset>(BuildTable(dir_->path() + "/docs", {}));
  }
  static void TearDownTestSuite() {
    delete dataset_;
    delete dir_;
  }
  static const std::shared_ptr<const Dataset>& dataset() { return *dataset_; }

  static ::vantri::testing::TempDir* dir_;
  static std::shared_ptr<const Dataset>* dataset_;
};

::vantri::testing::TempDir* ScannerFtsMoreTest::dir_ = nullptr;
std::shared_ptr<const Dataset>* ScannerFtsMoreTest::dataset_ = nullptr;

// --- The score named in a projection ----------------------------------------------

TEST_F(ScannerFtsMoreTest, ScoreNamedInTheProjectionKeepsItsPlace) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> columns;
    bool search_first;
    bool with_row_id;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"score first", {{"_score", "_score"}, {"id", "id"}}, false, false, {"_score", "id"}},
      {"search set first", {{"id", "id"}, {"_score", "_score"}}, true, false, {"id", "_score"}},
      {"row id still last",
       {{"_score", "_score"}, {"id", "id"}},
       false,
       true,
       {"_score", "id", "_rowid"}},
      // Only an output named `_score` stops the autoprojection.
      {"score in an expression",
       {{"double", "_score * 2"}, {"id", "id"}},
       false,
       false,
       {"double", "id", "_score"}},
  };
  const std::set<int32_t> want_ids = ModelIds([](int32_t id) { return HasAll(id, {"lamp"}); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner scanner(dataset());
    if (c.search_first) {
      ASSERT_OK(scanner.FullTextSearch(Search(Match("lamp"))));
    }
    ASSERT_OK(scanner.ProjectWithTransform(c.columns));
    if (!c.search_first) {
      ASSERT_OK(scanner.FullTextSearch(Search(Match("lamp"))));
    }
    if (c.with_row_id) scanner.WithRowId();
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
    EXPECT_EQ(ColumnNames(*batch->schema()), c.want);
    EXPECT_EQ(IdSet(*batch), want_ids);
    std::vector<float> scores = Floats(*batch, "_score");
    ASSERT_EQ(scores.size(), static_cast<size_t>(batch->num_rows()));
    EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
    std::vector<float> doubled = Floats(*batch, "double");
    for (size_t i = 0; i < doubled.size(); ++i) EXPECT_FLOAT_EQ(doubled[i], 2 * scores[i]);
  }
}

TEST_F(ScannerFtsMoreTest, ScoreWithoutSearchFailsToPlan) {
  for (const std::vector<std::string>& columns :
       {std::vector<std::string>{"id", "_score"}, std::vector<std::string>{"_score"}}) {
    SCOPED_TRACE(columns.size());
    Scanner scanner(dataset());
    ASSERT_OK(scanner.Project(columns));
    Status status = scanner.CreatePlan().status();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(AsQuarnError(status), nullptr) << status.ToString();
    EXPECT_NE(status.ToString().find("_score"), std::string::npos) << status.ToString();
  }
  // An unknown column is still refused when projected.
  Scanner scanner(dataset());
  EXPECT_FALSE(scanner.Project({"_scores"}).ok());
}

// --- contains_tokens in a scan filter ------------------------------------------------

// Lifts what the full-text index's parser accepts out of a filter.
class LiftedQuery final : public PlannedIndexQuery {
 public:
  explicit LiftedQuery(ScalarIndexExprPtr expr) : expr_(std::move(expr)) {}
  bool NeedsRecheck() const override { return expr_->NeedsRecheck(); }
  std::string ToString() const override { return expr_->DebugString(); }

 private:
  ScalarIndexExprPtr expr_;
};

class TextColumnLookup final : public IndexedColumnLookup {
 public:
  explicit TextColumnLookup(std::shared_ptr<const IndexQueryParser> parser)
      : parser_(std::move(parser)) {}
  std::optional<Entry> FindIndex(std::string_view column) const override {
    if (column != "text" || parser_ == nullptr) return std::nullopt;
    return Entry{arrow::Utf8(), parser_.get()};
  }

 private:
  std::shared_ptr<const IndexQueryParser> parser_;
};

TEST(ScannerContainsTokensTest, FilterAgainstModelWithAndWithoutIndex) {
  ::vantri::testing::TempDir dir;
  struct Filter {
    const char* sql;
    std::vector<std::string> words;
  };
  const std::vector<Filter> filters = {
      {"contains_tokens(text, 'river stone')", {"river", "stone"}},
      {"contains_tokens(text, 'lamp') AND id > 10", {"lamp"}},
      {"contains_tokens(text, 'nothing')", {"nothing"}},
  };
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    TableOptions options;
    options.index = indexed;
    auto dataset = BuildTable(dir.Join(indexed ? "indexed" : "plain"), options);
    for (const Filter& f : filters) {
      SCOPED_TRACE(f.sql);
      Scanner scanner(dataset);
      ASSERT_OK(scanner.Project({"id"}));
      scanner.Filter(f.sql);
      ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
      const bool with_id = std::string_view(f.sql).find("id > 10") != std::string_view::npos;
      EXPECT_EQ(IdSet(*batch),
                ModelIds([&](int32_t id) { return HasAll(id, f.words) && (!with_id || id > 10); }));
    }
  }
  // The function checks its arguments when the filter is planned.
  auto dataset = BuildTable(dir.Join("args"), TableOptions{false, false});
  Scanner scanner(dataset);
  scanner.Filter("contains_tokens(text)");
  EXPECT_FALSE(scanner.CreatePlan().ok());
}

TEST(ScannerContainsTokensTest, IndexSeamLiftsTheCall) {
  ::vantri::testing::TempDir dir;
  auto dataset = BuildTable(dir.Join("docs"), {});
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const IndexList> records, LoadIndices(*dataset));
  ASSERT_EQ(records->size(), 1u);
  ASSERT_NE(records->front().index_details, nullptr);
  auto lookup = std::make_shared<TextColumnLookup>(
      NewInvertedQueryParser("text_idx", *records->front().index_details));

  auto lifted = std::make_shared<std::vector<std::string>>();
  IndexSplitter splitter = [lookup, lifted](
                               const sql::ExprPtr& filter,
                               const ScalarIndexInfo&) -> Result<std::optional<IndexSplit>> {
    ASSIGN_OR_RETURN(FilterSplit split, SplitFilter(filter, *lookup));
    if (split.index_expr == nullptr) return std::optional<IndexSplit>();
    lifted->push_back(split.index_expr->DebugString());
    return std::optional<IndexSplit>(
        IndexSplit{std::make_shared<LiftedQuery>(split.index_expr), split.refine_filter});
  };
  ScalarIndexInfo info;
  info.columns["text"] = IndexedColumn{"text_idx", "INVERTED"};

  Scanner scanner(dataset);
  ASSERT_OK(scanner.Project({"id"}));
  scanner.Filter("contains_tokens(text, 'river stone')");
  scanner.SetIndexSplitter(info, splitter);
  // The call reaches the index through the seam. A read that cannot
  // evaluate the index query refuses the scan rather than answer from rows it
  // did not test; one that can must give the rows of the model.
  const std::set<int32_t> want = ModelIds([](int32_t id) {
    return HasAll(id, {"river", "stone"});
  });
  Result<arrow::RecordBatchPtr> indexed = scanner.TryIntoBatch();
  if (indexed.ok()) {
    EXPECT_EQ(IdSet(**indexed), want);
  } else {
    EXPECT_EQ(quarn::testing::KindOf(indexed.status()), ErrorKind::kNotSupported)
        << indexed.status().ToString();
  }
  ASSERT_FALSE(lifted->empty());
  EXPECT_NE((*lifted)[0].find("TokensContains(\"river stone\")"), std::string::npos)
      << (*lifted)[0];

  // With indexes turned off the filter is tested on the rows read.
  scanner.UseScalarIndex(false);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  EXPECT_EQ(IdSet(*batch), want);
}

}  // namespace scanner_fts_more_testing
}  // namespace vantri::quarn
