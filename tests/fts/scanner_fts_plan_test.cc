// Full-text search through the scanner, on tables built by the write path: an
// indexed part, rows appended after the index (scored by reading them), and
// rows deleted on both sides. Result sets are checked against a word-level
// model of the live rows; plans are checked for the nodes the search needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/query/delete.h"
#include "engine/query/fts_plan.h"
#include "engine/query/scanner.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/plan.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace scanner_fts_plan_testing {

constexpr int32_t kIndexedRows = 40;
constexpr int32_t kAppendedRows = 12;
const std::set<int32_t> kDeleted = {3, 17, 44};

std::string DocText(int32_t id) {
  static const std::vector<std::string> words = {"river", "stone", "lamp",
                                                 "quiet", "orbit", "cloud"};
  std::string text;
  const int32_t length = 2 + id % 4;
  for (int32_t i = 0; i < length; ++i) {
    if (i > 0) text += " ";
    text += words[static_cast<size_t>((id * 7 + i * (id % 5 + 1)) % 6)];
  }
  return text;
}

int32_t Category(int32_t id) { return id % 3; }

std::vector<std::string> Words(int32_t id) {
  std::vector<std::string> words;
  const std::string text = DocText(id);
  for (std::string_view word : StrSplit(text, ' ')) words.emplace_back(word);
  return words;
}

bool Has(int32_t id, const std::string& word) {
  std::vector<std::string> words = Words(id);
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool HasPhrase(int32_t id, const std::string& first, const std::string& second) {
  std::vector<std::string> words = Words(id);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == first && words[i + 1] == second) return true;
  }
  return false;
}

// id (Int32), text (Utf8, indexed or not), note (Utf8 "n<id>", never
// indexed), cat (Int32, id % 3).
arrow::RecordBatchPtr Docs(int32_t first, int32_t count) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::StringBuilder texts(arrow::Utf8());
  arrow::StringBuilder notes(arrow::Utf8());
  arrow::NumericBuilder<int32_t> cats(arrow::Int32());
  for (int32_t id = first; id < first + count; ++id) {
    ids.Append(id);
    texts.Append(DocText(id));
    notes.Append(StrCat("n", id));
    cats.Append(Category(id));
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                                   arrow::MakeField("text", arrow::Utf8()),
                                   arrow::MakeField("note", arrow::Utf8()),
                                   arrow::MakeField("cat", arrow::Int32())});
  return arrow::RecordBatch::MakeUnchecked(
      schema, {*ids.Finish(), *texts.Finish(), *notes.Finish(), *cats.Finish()}, count);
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

enum class TextIndex { kNone, kWithPositions, kWithoutPositions, kTextAndNote };

// 40 rows, then the index (when asked), then 12 appended rows, then the
// deletions.
std::shared_ptr<const Dataset> BuildTable(const std::string& uri, TextIndex index,
                                          bool append = true) {
  Dataset dataset = Write(uri, Docs(0, kIndexedRows), DatasetWriteMode::kCreate);
  if (index != TextIndex::kNone) {
    CreateIndexRequest request;
    request.columns = {"text"};
    request.index_type = IndexType::kInverted;
    InvertedIndexParams params;
    params.with_position = index != TextIndex::kWithoutPositions;
    request.params = params;
    request.name = "text_idx";
    EXPECT_OK(CreateIndex(dataset, std::move(request)).status());
  }
  if (index == TextIndex::kTextAndNote) {
    CreateIndexRequest request;
    request.columns = {"note"};
    request.index_type = IndexType::kInverted;
    request.params = InvertedIndexParams();
    request.name = "note_idx";
    EXPECT_OK(CreateIndex(dataset, std::move(request)).status());
  }
  if (append) {
    dataset = Write(uri, Docs(kIndexedRows, kAppendedRows), DatasetWriteMode::kAppend);
  }
  EXPECT_OK(DeleteRows(dataset, "id IN (3, 17, 44)"));
  return std::make_shared<const Dataset>(std::move(dataset));
}

// The live ids satisfying `keep`.
template <typename Pred>
std::set<int32_t> ModelIds(Pred keep, bool appended = true) {
  std::set<int32_t> out;
  const int32_t rows = kIndexedRows + (appended ? kAppendedRows : 0);
  for (int32_t id = 0; id < rows; ++id) {
    if (kDeleted.count(id) == 0 && keep(id)) out.insert(id);
  }
  return out;
}

struct Output {
  std::vector<std::string> columns;
  std::vector<int32_t> ids;
  std::vector<float> scores;
};

Output Collect(const arrow::RecordBatchPtr& batch) {
  Output out;
  for (const arrow::FieldPtr& field : batch->schema()->fields()) {
    out.columns.push_back(field->name());
  }
  const int id_index = batch->schema()->GetFieldIndex("id");
  const int score_index = batch->schema()->GetFieldIndex("_score");
  for (int64_t i = 0; i < batch->num_rows(); ++i) {
    if (id_index >= 0) {
      out.ids.push_back(arrow::PrimitiveView<int32_t>(*batch->column(id_index)).Value(i));
    }
    if (score_index >= 0) {
      out.scores.push_back(arrow::PrimitiveView<float>(*batch->column(score_index)).Value(i));
    }
  }
  return out;
}

std::set<int32_t> IdSet(const Output& out) { return {out.ids.begin(), out.ids.end()}; }

MatchQuery Match(std::string terms, std::string column = "text") {
  MatchQuery query = MatchQuery::FromText(std::move(terms));
  query.column = std::move(column);
  return query;
}

FullTextSearchQuery Search(FtsQuery query, std::optional<int64_t> limit = std::nullopt) {
  FullTextSearchQuery search = FullTextSearchQuery::FromText("");
  search.query = std::move(query);
  search.limit = limit;
  return search;
}

// The message of an engine error, with its kind.
void ExpectError(const Status& status, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(status.ok()) << "expected: " << message;
  const Error* error = AsQuarnError(status);
  ASSERT_NE(error, nullptr) << status.ToString();
  EXPECT_EQ(error->kind(), kind) << status.ToString();
  EXPECT_EQ(error->source().ok() ? error->text() : error->source().ToString(), message)
      << status.ToString();
}

// Whether a line of the plan listing (indentation aside) starts with `label`.
bool HasNode(const std::string& plan, std::string_view label) {
  for (std::string_view line : StrSplit(plan, '\n')) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string_view::npos && line.substr(start).rfind(label, 0) == 0) return true;
  }
  return false;
}

std::string PlanText(const Scanner& scanner) {
  Result<sql::PlanPtr> plan = scanner.CreatePlan();
  EXPECT_OK(plan.status());
  return plan.ok() ? sql::DisplayPlan(**plan) : std::string();
}

class ScannerFtsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ::vantri::testing::TempDir();
    dataset_ = new std::shared_ptr<const Dataset>(
        BuildTable(dir_->path() + "/docs", TextIndex::kWithPositions));
  }
  static void TearDownTestSuite() {
    delete dataset_;
    delete dir_;
  }

  static Scanner NewScanner() { return Scanner(*dataset_); }

  static Output Run(const Scanner& scanner) {
    Result<arrow::RecordBatchPtr> batch = scanner.TryIntoBatch();
    EXPECT_OK(batch.status());
    if (!batch.ok()) return {};
    return Collect(*batch);
  }

  static ::vantri::testing::TempDir* dir_;
  static std::shared_ptr<const Dataset>* dataset_;
};

::vantri::testing::TempDir* ScannerFtsTest::dir_ = nullptr;
std::shared_ptr<const Dataset>* ScannerFtsTest::dataset_ = nullptr;

void ExpectDescending(const std::vector<float>& scores) {
  EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend())) << "scores are not descending";
}

TEST_F(ScannerFtsTest, MatchOverIndexedAndAppendedRowsAgainstModel) {
  for (const std::string& word : std::vector<std::string>{"lamp", "river", "cloud"}) {
    SCOPED_TRACE(word);
    Scanner scanner = NewScanner();
    ASSERT_OK(scanner.Project({"id"}));
    ASSERT_OK(scanner.FullTextSearch(Search(Match(word))));
    Output out = Run(scanner);
    EXPECT_EQ(out.columns, (std::vector<std::string>{"id", "_score"}));
    EXPECT_EQ(IdSet(out), ModelIds([&](int32_t id) { return Has(id, word); }));
    EXPECT_EQ(out.ids.size(), IdSet(out).size()) << "a row came out twice";
    ExpectDescending(out.scores);
  }
  Scanner scanner = NewScanner();
  ASSERT_OK(scanner.FullTextSearch(Search(Match("lamp"))));
  std::string plan = PlanText(scanner);
  for (const char* node : {"MatchQuery:", "FlatMatchQuery:", "UnionExec", "SortExec"}) {
    EXPECT_TRUE(HasNode(plan, node)) << node << " missing from\n" << plan;
  }
}

TEST(ScannerFtsTablesTest, IndexCoveringEveryFragmentNeedsNoFlatSearch) {
  ::vantri::testing::TempDir dir;
  auto dataset = BuildTable(dir.path() + "/docs", TextIndex::kWithPositions, /*append=*/false);
  Scanner scanner(dataset);
  ASSERT_OK(scanner.Project({"id"}));
  ASSERT_OK(scanner.FullTextSearch(Search(Match("stone"))));
  std::string plan = PlanText(scanner);
  EXPECT_TRUE(HasNode(plan, "MatchQuery:")) << plan;
  EXPECT_FALSE(HasNode(plan, "FlatMatchQuery:")) << plan;
  EXPECT_FALSE(HasNode(plan, "UnionExec")) << plan;
  EXPECT_FALSE(HasNode(plan, "SortExec")) << plan;
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  EXPECT_EQ(IdSet(Collect(batch)),
            ModelIds([](int32_t id) { return Has(id, "stone"); }, /*appended=*/false));
}

TEST(ScannerFtsTablesTest, ColumnWithoutIndexIsSearchedFlat) {
  ::vantri::testing::TempDir dir;
  auto dataset = BuildTable(dir.path() + "/docs", TextIndex::kNone);
  Scanner scanner(dataset);
  ASSERT_OK(scanner.Project({"id"}));
  ASSERT_OK(scanner.FullTextSearch(Search(Match("orbit"))));
  std::string plan = PlanText(scanner);
  EXPECT_TRUE(HasNode(plan, "FlatMatchQuery:")) << plan;
  EXPECT_FALSE(HasNode(plan, "MatchQuery:")) << plan;
  EXPECT_FALSE(HasNode(plan, "SortExec")) << plan;
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  EXPECT_EQ(IdSet(Collect(batch)), ModelIds([](int32_t id) { return Has(id, "orbit"); }));

  // Without any full-text index a query naming no column has nothing to
  // search.
  Scanner unnamed(dataset);
  ASSERT_OK(unnamed.FullTextSearch(FullTextSearchQuery::FromText("orbit")));
  ExpectError(
      unnamed.CreatePlan().status(), ErrorKind::kInvalidInput,
      "Cannot perform full text search unless an INVERTED index has been created on at least "
      "one column");
}

TEST_F(ScannerFtsTest, QueryWithoutColumnSearchesTheIndexedColumn) {
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> columns, FullTextIndexedColumns(**dataset_));
  EXPECT_EQ(columns, std::vector<std::string>{"text"});
  Scanner scanner = NewScanner();
  ASSERT_OK(scanner.Project({"id"}));
  ASSERT_OK(scanner.FullTextSearch(FullTextSearchQuery::FromText("quiet")));
  EXPECT_EQ(IdSet(Run(scanner)), ModelIds([](int32_t id) { return Has(id, "quiet"); }));
}

TEST_F(ScannerFtsTest, FilterBeforeOrAfterTheSearch) {
  const std::set<int32_t> expected =
      ModelIds([](int32_t id) { return Has(id, "lamp") && Category(id) == 1; });
  ASSERT_GE(expected.size(), 3u);
  for (bool prefilter : {true, false}) {
    SCOPED_TRACE(prefilter ? "prefilter" : "postfilter");
    Scanner scanner = NewScanner();
    ASSERT_OK(scanner.Project({"id"}));
    scanner.Filter("cat = 1").Prefilter(prefilter);
    ASSERT_OK(scanner.FullTextSearch(Search(Match("lamp"))));
    Output out = Run(scanner);
    EXPECT_EQ(IdSet(out), expected);
    ExpectDescending(out.scores);
  }
  // With a limit, the prefiltered search ranks only the admitted rows, so it
  // fills the limit; the postfilter may keep fewer.
  Scanner prefiltered = NewScanner();
  ASSERT_OK(prefiltered.Project({"id"}));
  prefiltered.Filter("cat = 1").Prefilter(true);
  ASSERT_OK(prefiltered.FullTextSearch(Search(Match("lamp"), /*limit=*/3)));
  Output out = Run(prefiltered);
  EXPECT_EQ(out.ids.size(), 3u);
  for (int32_t id : out.ids) EXPECT_EQ(expected.count(id), 1u) << id;

  Scanner postfiltered = NewScanner();
  ASSERT_OK(postfiltered.Project({"id"}));
  postfiltered.Filter("cat = 1");
  ASSERT_OK(postfiltered.FullTextSearch(Search(Match("lamp"), /*limit=*/3)));
  out = Run(postfiltered);
  EXPECT_LE(out.ids.size(), 3u);
  for (int32_t id : out.ids) EXPECT_EQ(expected.count(id), 1u) << id;
}

TEST_F(ScannerFtsTest, FilterOnTheScore) {
  Scanner all = NewScanner();
  ASSERT_OK(all.Project({"id"}));
  ASSERT_OK(all.FullTextSearch(Search(Match("river stone"))));
  Output full = Run(all);
  ASSERT_GE(full.scores.size(), 4u);
  // Halfway between two distinct scores, so the literal's rounding decides
  // nothing.
  size_t cut = full.scores.size() / 2;
  while (cut + 1 < full.scores.size() && full.scores[cut] == full.scores[cut + 1]) ++cut;
  ASSERT_LT(cut + 1, full.scores.size());
  const float threshold = (full.scores[cut] + full.scores[cut + 1]) / 2;

  Scanner filtered = NewScanner();
  ASSERT_OK(filtered.Project({"id"}));
  filtered.Filter(StrCat("_score >= ", DisplayFloatText(threshold)));
  ASSERT_OK(filtered.FullTextSearch(Search(Match("river stone"))));
  Output out = Run(filtered);
  std::vector<float> expected;
  for (float score : full.scores) {
    if (score >= threshold) expected.push_back(score);
  }
  EXPECT_EQ(out.scores, expected);

  // Before the search there is no score to test.
  Scanner prefiltered = NewScanner();
  prefiltered.Filter("_score > 1").Prefilter(true);
  ASSERT_OK(prefiltered.FullTextSearch(Search(Match("river"))));
  ExpectError(prefiltered.CreatePlan().status(), ErrorKind::kInvalidInput,
              "The filter of a prefiltered full-text search cannot refer to _score");

  // Without a search the filter cannot name the score.
  Scanner plain = NewScanner();
  plain.Filter("_score > 1");
  EXPECT_FALSE(plain.CreatePlan().ok());
}

TEST_F(ScannerFtsTest, LimitAndOffsetCutTheRankedRows) {
  Scanner all = NewScanner();
  ASSERT_OK(all.Project({"id"}));
  ASSERT_OK(all.FullTextSearch(Search(Match("river stone"))));
  Output full = Run(all);
  ASSERT_GE(full.scores.size(), 6u);

  Scanner window = NewScanner();
  ASSERT_OK(window.Project({"id"}));
  ASSERT_OK(window.Limit(3, 2));
  ASSERT_OK(window.FullTextSearch(Search(Match("river stone"))));
  Output out = Run(window);
  EXPECT_EQ(out.scores, std::vector<float>(full.scores.begin() + 2, full.scores.begin() + 5));

  // The query's own limit bounds the search; the scan's offset then skips.
  Scanner own_limit = NewScanner();
  ASSERT_OK(own_limit.Project({"id"}));
  ASSERT_OK(own_limit.Limit(std::nullopt, 1));
  ASSERT_OK(own_limit.FullTextSearch(Search(Match("river stone"), /*limit=*/4)));
  out = Run(own_limit);
  EXPECT_EQ(out.scores, std::vector<float>(full.scores.begin() + 1, full.scores.begin() + 4));
}

TEST_F(ScannerFtsTest, SearchParametersFollowTheScan) {
  struct Case {
    std::optional<int64_t> query_limit;
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
    std::optional<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {5, 10, 20, 5},
      {std::nullopt, 10, 20, 30},
      {std::nullopt, 10, std::nullopt, 10},
      {std::nullopt, std::nullopt, 20, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Scanner::State state(*dataset_);
    state.limit = c.limit;
    state.offset = c.offset;
    FullTextSearchQuery query = Search(Match("lamp"), c.query_limit);
    FtsSearchParams params = MakeFtsSearchParams(state, query);
    EXPECT_EQ(params.limit, c.expected);
    EXPECT_EQ(params.wand_factor, 1.0f);
    EXPECT_EQ(params.fuzziness, std::optional<uint32_t>(0));
  }
}

TEST_F(ScannerFtsTest, PhraseBooleanAndBoostThroughTheScanner) {
  // Phrases are answered from the index alone.
  PhraseQuery phrase{"text", "river stone", 0};
  Scanner phrased = NewScanner();
  ASSERT_OK(phrased.Project({"id"}));
  ASSERT_OK(phrased.FullTextSearch(Search(phrase)));
  EXPECT_EQ(IdSet(Run(phrased)),
            ModelIds([](int32_t id) { return HasPhrase(id, "river", "stone"); },
                     /*appended=*/false));

  BooleanQuery boolean;
  boolean.must.push_back(Match("lamp"));
  boolean.must_not.push_back(Match("river"));
  Scanner booleaned = NewScanner();
  ASSERT_OK(booleaned.Project({"id"}));
  ASSERT_OK(booleaned.FullTextSearch(Search(boolean)));
  Output out = Run(booleaned);
  EXPECT_EQ(IdSet(out), ModelIds([](int32_t id) { return Has(id, "lamp") && !Has(id, "river"); }));
  ExpectDescending(out.scores);

  BooleanQuery either;
  either.should.push_back(Match("orbit"));
  either.should.push_back(Match("cloud"));
  Scanner should = NewScanner();
  ASSERT_OK(should.Project({"id"}));
  ASSERT_OK(should.FullTextSearch(Search(either)));
  EXPECT_EQ(IdSet(Run(should)),
            ModelIds([](int32_t id) { return Has(id, "orbit") || Has(id, "cloud"); }));

  Scanner boosted = NewScanner();
  ASSERT_OK(boosted.Project({"id"}));
  ASSERT_OK(boosted.FullTextSearch(Search(BoostQuery(Match("lamp"), Match("river"), 0.5f))));
  EXPECT_EQ(IdSet(Run(boosted)), ModelIds([](int32_t id) { return Has(id, "lamp"); }));
}

TEST_F(ScannerFtsTest, ScoreColumnAutoprojection) {
  struct Case {
    const char* name;
    bool explicit_projection;
    bool disable;
    bool with_row_id;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"default", false, false, false, {"id", "text", "note", "cat", "_score"}},
      {"explicit", true, false, false, {"id", "_score"}},
      {"disabled", true, true, false, {"id"}},
      {"row id last", true, false, true, {"id", "_score", "_rowid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner scanner = NewScanner();
    if (c.explicit_projection) {
      ASSERT_OK(scanner.Project({"id"}));
    }
    if (c.disable) scanner.DisableScoringAutoprojection();
    if (c.with_row_id) scanner.WithRowId();
    ASSERT_OK(scanner.FullTextSearch(Search(Match("lamp"))));
    ASSERT_OK_AND_ASSIGN(arrow::SchemaPtr schema, scanner.OutputSchema());
    std::vector<std::string> names;
    for (const arrow::FieldPtr& field : schema->fields()) names.push_back(field->name());
    EXPECT_EQ(names, c.columns);
  }
}

TEST_F(ScannerFtsTest, RequestedColumnsAreTakenByRowId) {
  Scanner scanner = NewScanner();
  ASSERT_OK(scanner.Project({"note", "id"}));
  ASSERT_OK(scanner.FullTextSearch(Search(Match("cloud"))));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  std::vector<std::string> notes = scan_test::StringColumn({batch}, "note");
  Output out = Collect(batch);
  ASSERT_EQ(notes.size(), out.ids.size());
  for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(notes[i], StrCat("n", out.ids[i]));
  EXPECT_EQ(IdSet(out), ModelIds([](int32_t id) { return Has(id, "cloud"); }));
}

TEST_F(ScannerFtsTest, Errors) {
  // The setter checks the columns and keeps the previous query on failure.
  Scanner scanner = NewScanner();
  ASSERT_OK(scanner.Project({"id"}));
  ASSERT_OK(scanner.FullTextSearch(Search(Match("lamp"))));
  ExpectError(scanner.FullTextSearch(Search(Match("lamp", "nope"))), ErrorKind::kInvalidInput,
              "Column nope not found");
  ExpectError(scanner.FullTextSearch(Search(Match("lamp"), /*limit=*/-1)), ErrorKind::kInvalidInput,
              "Limit must be non-negative");
  ASSERT_TRUE(scanner.full_text_query().has_value());
  EXPECT_EQ(scanner.full_text_query()->query, FtsQuery(Match("lamp")));

  struct Case {
    const char* name;
    FtsQuery query;
    std::string message;
  };
  BooleanQuery only_must_not;
  only_must_not.must_not.push_back(Match("lamp"));
  BooleanQuery mixed;
  mixed.must.push_back(Match("lamp"));
  mixed.should.push_back(MatchQuery::FromText("river"));
  const std::vector<Case> cases = {
      {"phrase without index", PhraseQuery{"note", "n1 n2", 0},
       "No Inverted index found for column note"},
      {"only must_not", only_must_not, "boolean query must have at least one should/must query"},
      {"leaf without column", mixed, "the column must be specified in the query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner failing = NewScanner();
    ASSERT_OK(failing.FullTextSearch(Search(c.query)));
    ExpectError(failing.CreatePlan().status(), ErrorKind::kInvalidInput, c.message);
  }

  Scanner deleted = NewScanner();
  deleted.WithRowId().IncludeDeletedRows();
  ASSERT_OK(deleted.FullTextSearch(Search(Match("lamp"))));
  ExpectError(deleted.CreatePlan().status(), ErrorKind::kInvalidInput,
              "Cannot include deleted rows in an FTS search");
}

TEST(ScannerFtsTablesTest, PhraseNeedsPositions) {
  ::vantri::testing::TempDir dir;
  auto dataset = BuildTable(dir.path() + "/docs", TextIndex::kWithoutPositions);
  Scanner phrased(dataset);
  ASSERT_OK(phrased.FullTextSearch(Search(PhraseQuery{"text", "river stone", 0})));
  ExpectError(phrased.CreatePlan().status(), ErrorKind::kInvalidInput,
              "position is not found but required for phrase queries, try "
              "recreating the index with position");
  Scanner matched(dataset);
  ASSERT_OK(matched.FullTextSearch(Search(Match("river"))));
  EXPECT_OK(matched.CreatePlan().status());
}

TEST_F(ScannerFtsTest, IndexCoverageOfQueryColumns) {
  const Dataset& dataset = **dataset_;
  ASSERT_OK_AND_ASSIGN(std::vector<Fragment> unindexed, UnindexedFragments(dataset, "text_idx"));
  Bitmap indexed = *dataset.fragment_bitmap();
  for (const Fragment& f : unindexed) indexed.Remove(static_cast<uint32_t>(f.id));
  ASSERT_FALSE(indexed.IsEmpty());

  BooleanQuery without_index;
  without_index.must.push_back(Match("lamp"));
  without_index.should.push_back(Match("n1", "note"));
  BooleanQuery excluded;
  excluded.must.push_back(Match("lamp"));
  excluded.must_not.push_back(Match("n1", "note"));
  struct Case {
    const char* name;
    FtsQuery query;
    bool all_indexed;
  };
  const std::vector<Case> cases = {
      {"indexed match", Match("lamp"), true},
      {"column without index", Match("n1", "note"), false},
      {"boolean with an unindexed should", without_index, false},
      // must_not is never visited.
      {"boolean with an unindexed must_not", excluded, true},
      // The positive side is walked even though the negative one fails.
      {"boost", BoostQuery(Match("lamp"), Match("n1", "note"), 0.5f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap covered;
    ASSERT_OK_AND_ASSIGN(bool all, FtsIndexFragments(dataset, c.query, &covered));
    EXPECT_EQ(all, c.all_indexed);
    const bool reaches_text = std::string(c.name) != "column without index";
    EXPECT_EQ(covered, reaches_text ? indexed : Bitmap());
  }
  Bitmap covered;
  ExpectError(FtsIndexFragments(dataset, FtsQuery(MatchQuery::FromText("x")), &covered).status(),
              ErrorKind::kInvalidInput, "the column must be specified in the query");
}

TEST_F(ScannerFtsTest, PrefilterChoice) {
  Scanner::State state(*dataset_);
  const Bitmap all = *(*dataset_)->fragment_bitmap();
  ASSERT_OK_AND_ASSIGN(PrefilterInput none, PrefilterSource(state, FilterPlan::Empty(), all));
  EXPECT_EQ(none.kind, PrefilterInput::Kind::kNone);

  sql::ExprPtr filter = scan_test::ParseFilter(**dataset_, "cat = 1");
  // Only the rows of the required fragments are read, and only their ids.
  const uint32_t first = all.Minimum();
  ASSERT_OK_AND_ASSIGN(
      PrefilterInput read,
      PrefilterSource(state, FilterPlan::NewRefineOnly(filter), Bitmap::Of({first, 4000})));
  ASSERT_EQ(read.kind, PrefilterInput::Kind::kFilteredRowIds);
  ASSERT_OK_AND_ASSIGN(std::vector<arrow::RecordBatchPtr> batches,
                       sql::CollectPlan(read.plan, std::make_shared<const sql::TaskContext>()));
  std::vector<int64_t> row_ids = scan_test::IntColumn(batches, "_rowid");
  std::set<int32_t> ids;
  for (int64_t row_id : row_ids) {
    EXPECT_EQ(static_cast<uint64_t>(row_id) >> 32, first);
    ids.insert(static_cast<int32_t>(row_id & 0xffffffff) + static_cast<int32_t>(first) * 10);
  }
  EXPECT_EQ(ids, ModelIds([&](int32_t id) {
              return Category(id) == 1 && id / 10 == static_cast<int32_t>(first);
            }));
}

TEST(ScannerFtsTablesTest, QueryWithoutColumnOverTwoIndexedColumns) {
  ::vantri::testing::TempDir dir;
  auto dataset = BuildTable(dir.path() + "/docs", TextIndex::kTextAndNote);
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> columns, FullTextIndexedColumns(*dataset));
  EXPECT_EQ(columns, (std::vector<std::string>{"text", "note"}));

  // A match becomes a multi-match over both columns: one row per match, with
  // its best score.
  Scanner scanner(dataset);
  ASSERT_OK(scanner.Project({"id"}));
  ASSERT_OK(scanner.FullTextSearch(FullTextSearchQuery::FromText("cloud n5 n45")));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  Output out = Collect(batch);
  EXPECT_EQ(IdSet(out),
            ModelIds([](int32_t id) { return Has(id, "cloud") || id == 5 || id == 45; }));
  EXPECT_EQ(out.ids.size(), IdSet(out).size());
  ExpectDescending(out.scores);
  EXPECT_TRUE(HasNode(PlanText(scanner), "AggregateExec"));

  Scanner limited(dataset);
  ASSERT_OK(limited.Project({"id"}));
  ASSERT_OK(limited.Limit(2, 1));
  ASSERT_OK(limited.FullTextSearch(FullTextSearchQuery::FromText("cloud n5 n45")));
  ASSERT_OK_AND_ASSIGN(batch, limited.TryIntoBatch());
  EXPECT_EQ(Collect(batch).scores,
            std::vector<float>(out.scores.begin() + 1, out.scores.begin() + 3));

  // A phrase cannot be spread over several columns.
  PhraseQuery phrase;
  phrase.terms = "river stone";
  Scanner phrased(dataset);
  ASSERT_OK(phrased.FullTextSearch(Search(phrase)));
  ExpectError(phrased.CreatePlan().status(), ErrorKind::kInvalidInput,
              "the column must be specified in the query");
}

// Every word of the vocabulary over a table whose indexed and appended
// fragments each lost a row: no deleted row comes out of either search.
TEST(ScannerFtsTablesTest, DeletedRowsOnBothSidesAreNotFound) {
  ::vantri::testing::TempDir dir;
  const std::string uri = dir.path() + "/docs";
  Dataset dataset = Write(uri, Docs(0, 10), DatasetWriteMode::kCreate);
  CreateIndexRequest request;
  request.columns = {"text"};
  request.index_type = IndexType::kInverted;
  InvertedIndexParams positions;
  positions.with_position = true;
  request.params = positions;
  request.name = "text_idx";
  ASSERT_OK(CreateIndex(dataset, std::move(request)).status());
  dataset = Write(uri, Docs(10, 2), DatasetWriteMode::kAppend);
  ASSERT_OK(DeleteRows(dataset, "id IN (2, 11)"));
  auto after = std::make_shared<const Dataset>(std::move(dataset));
  for (const std::string& word :
       std::vector<std::string>{"lamp", "river", "stone", "quiet", "orbit", "cloud"}) {
    SCOPED_TRACE(word);
    Scanner scanner(after);
    ASSERT_OK(scanner.Project({"id"}));
    ASSERT_OK(scanner.FullTextSearch(Search(Match(word))));
    Result<arrow::RecordBatchPtr> batch = scanner.TryIntoBatch();
    if (!batch.ok()) {
      FAIL() << batch.status().ToString() << "\n" << PlanText(scanner);
    }
    std::set<int32_t> expected;
    for (int32_t id = 0; id < 12; ++id) {
      if (id != 2 && id != 11 && Has(id, word)) expected.insert(id);
    }
    EXPECT_EQ(IdSet(Collect(*batch)), expected);
  }
}

}  // namespace scanner_fts_plan_testing
}  // namespace vantri::quarn
