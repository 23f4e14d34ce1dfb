// The full-text leaf nodes (match, phrase, flat match) on a table built by the
// write path: an indexed part, rows appended after the index, rows deleted on
// both sides. Results are checked against a word-level model of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/write_params.h"
#include "engine/index/build/index_create.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/scalar_index.h"
#include "engine/query/delete.h"
#include "engine/query/fts_exec.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/streams.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace fts_exec_nodes_testing {

using scan_test::BatchesPlan;
using scan_test::U64Batch;

constexpr int32_t kIndexedRows = 40;
constexpr int32_t kAppendedRows = 10;
// An appended row that repeats one word: the flat search must still find it.
constexpr int32_t kRepeatRow = 45;
const std::set<int32_t> kDeleted = {3, 17, 42};

std::string DocText(int32_t id) {
  if (id == kRepeatRow) return "lamp lamp lamp";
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

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (std::string_view w : StrSplit(text, ' ')) words.emplace_back(w);
  return words;
}

arrow::RecordBatchPtr Docs(int32_t first, int32_t count) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::StringBuilder texts(arrow::Utf8());
  for (int32_t id = first; id < first + count; ++id) {
    ids.Append(id);
    texts.Append(DocText(id));
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                                   arrow::MakeField("text", arrow::Utf8())});
  return arrow::RecordBatch::MakeUnchecked(schema, {*ids.Finish(), *texts.Finish()}, count);
}

Dataset Write(const std::string& uri, arrow::RecordBatchPtr batch, DatasetWriteMode mode,
              bool stable_row_ids = false) {
  WriteParams params;
  params.mode = mode;
  params.max_rows_per_file = 10;
  params.enable_stable_row_ids = stable_row_ids;
  arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
  Result<Dataset> written = InsertBatches(uri, data, batch->schema(), params);
  EXPECT_OK(written.status());
  return std::move(written).value();
}

struct Hit {
  uint64_t row_id;
  float score;
};

std::vector<Hit> Hits(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<Hit> hits;
  for (const auto& batch : batches) {
    EXPECT_TRUE(batch->schema()->Equals(*FtsSearchSchema()));
    arrow::PrimitiveView<uint64_t> ids(*batch->column(0));
    arrow::PrimitiveView<float> scores(*batch->column(1));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      hits.push_back({ids.Value(i), scores.Value(i)});
    }
  }
  return hits;
}

std::set<uint64_t> RowIds(const std::vector<Hit>& hits) {
  std::set<uint64_t> ids;
  for (const Hit& hit : hits) ids.insert(hit.row_id);
  return ids;
}

Result<std::vector<arrow::RecordBatchPtr>> RunNode(const sql::PlanPtr& plan) {
  return sql::CollectPlan(plan, std::make_shared<const sql::TaskContext>());
}

// Opens every index as a b-tree: an index the lookup accepts as full-text
// that opens as another kind.
class NotInvertedIndex final : public ScalarIndex {
 public:
  std::string DebugString() const override { return "NotInvertedIndex"; }
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const override { return 0; }
  Result<std::string> Statistics() const override { return std::string("{}"); }
  Status Prewarm() const override { return Status::OK(); }
  IndexType index_type() const override { return IndexType::kBTree; }
  Result<Bitmap> CalculateIncludedFrags() const override { return Bitmap(); }
  Result<IndexSearchResult> Search(const IndexQuery&, IndexMetricsRecorder&) const override {
    return IndexSearchResult{};
  }
  bool CanRemap() const override { return false; }
  Result<BuiltIndex> Remap(const std::unordered_map<uint64_t, std::optional<uint64_t>>&,
                           const IndexStore&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream>,
                            const IndexStore&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  UpdateDataSpec UpdateCriteria() const override { return {}; }
  Result<ScalarIndexParams> DeriveIndexParams() const override {
    return ScalarIndexParams{"btree", std::nullopt};
  }
};

class NotInvertedPlugin final : public ScalarIndexPlugin {
 public:
  std::string DebugString() const override { return "NotInvertedPlugin"; }
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view,
                                                              const Field&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  Result<BuiltIndex> TrainIndex(std::unique_ptr<arrow::RecordBatchStream>, const IndexStore&,
                                const TrainingRequest&,
                                const std::optional<std::vector<uint32_t>>&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  std::string_view Name() const override { return "Inverted"; }
  bool ProvidesExactAnswer() const override { return false; }
  uint32_t Version() const override { return 1; }
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view,
                                                         const pb::Any&) const override {
    return nullptr;
  }
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(std::shared_ptr<const IndexStore>,
                                                       const pb::Any&,
                                                       std::shared_ptr<const FragReuseIndex>,
                                                       const QuarnCache&) const override {
    return std::shared_ptr<const ScalarIndex>(std::make_shared<NotInvertedIndex>());
  }
};

// Puts the real full-text plugin back however the test ends.
struct RestoreInvertedPlugin {
  ~RestoreInvertedPlugin() {
    ScalarIndexPluginRegistry::Global()->RegisterPlugin("InvertedIndexDetails",
                                                        std::make_shared<InvertedIndexPlugin>());
  }
};

// Parameter: whether the table keeps stable row ids (the prefilter's deletion
// mask is then the version's allow list of live row ids, else a block list
// by row address).
class FtsNodesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    uri_ = dir_.path() + "/docs";
    Dataset dataset = Write(uri_, Docs(0, kIndexedRows), DatasetWriteMode::kCreate, GetParam());
    CreateIndexRequest request;
    request.columns = {"text"};
    request.index_type = IndexType::kInverted;
    InvertedIndexParams params;
    params.with_position = true;
    request.params = params;
    request.name = "text_idx";
    ASSERT_OK(CreateIndex(dataset, std::move(request)).status());
    dataset = Write(uri_, Docs(kIndexedRows, kAppendedRows), DatasetWriteMode::kAppend);
    ASSERT_OK(DeleteRows(dataset, "id IN (3, 17, 42)"));
    dataset_ = std::make_shared<const Dataset>(std::move(dataset));
    ASSERT_OK_AND_ASSIGN(std::vector<Fragment> unindexed,
                         UnindexedFragments(*dataset_, "text_idx"));
    ASSERT_FALSE(unindexed.empty());
    for (const Fragment& f : unindexed) unindexed_ids_.insert(f.id);
    // The model: every live row with its row id and side, read by plain scans.
    for (bool indexed : {true, false}) {
      auto batches = scan_test::RunPlan(ScanOf(FragmentsOf(indexed)));
      std::vector<int64_t> ids = scan_test::IntColumn(batches, "id");
      std::vector<int64_t> row_ids = scan_test::IntColumn(batches, "_rowid");
      for (size_t i = 0; i < ids.size(); ++i) {
        rows_[static_cast<uint64_t>(row_ids[i])] = {static_cast<int32_t>(ids[i]), indexed};
      }
    }
    ASSERT_EQ(rows_.size(), static_cast<size_t>(kIndexedRows + kAppendedRows) - kDeleted.size());
  }

  std::shared_ptr<const std::vector<Fragment>> FragmentsOf(bool indexed) const {
    auto fragments = std::make_shared<std::vector<Fragment>>();
    for (const Fragment& f : dataset_->fragments()) {
      if ((unindexed_ids_.count(f.id) == 0) == indexed) fragments->push_back(f);
    }
    return fragments;
  }

  sql::PlanPtr ScanOf(std::shared_ptr<const std::vector<Fragment>> fragments) const {
    QuarnScanConfig config;
    config.with_row_id = true;
    auto projection =
        std::make_shared<const Schema>(dataset_->schema().Project({"id", "text"}).value());
    return QuarnScanExec::Make(dataset_, std::move(fragments), std::nullopt, projection, config)
        .value();
  }

  sql::PlanPtr UnindexedScan() const { return ScanOf(FragmentsOf(false)); }

  // The live row ids whose text satisfies `keep` (a predicate over words),
  // on the indexed side or the unindexed side.
  template <typename Pred>
  std::set<uint64_t> Expected(bool indexed, Pred keep) const {
    std::set<uint64_t> out;
    for (const auto& [row_id, row] : rows_) {
      if (row.indexed == indexed && keep(Words(DocText(row.id)))) out.insert(row_id);
    }
    return out;
  }

  static auto HasAny(std::vector<std::string> wanted) {
    return [wanted](const std::vector<std::string>& words) {
      return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::find(words.begin(), words.end(), w) != words.end();
      });
    };
  }
  static auto HasAll(std::vector<std::string> wanted) {
    return [wanted](const std::vector<std::string>& words) {
      return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::find(words.begin(), words.end(), w) != words.end();
      });
    };
  }

  static MatchQuery Match(std::string terms, MatchOperator op = MatchOperator::kOr) {
    MatchQuery query = MatchQuery::FromText(std::move(terms));
    query.column = "text";
    query.op = op;
    return query;
  }

  size_t IndexPartitions() const {
    ScalarIndexCriteria criteria;
    criteria.for_column = "text";
    criteria.must_support_fts = true;
    std::optional<IndexMetadata> entry = FindScalarIndex(*dataset_, criteria).value();
    if (!entry.has_value()) return 0;
    CountingMetricsRecorder metrics;
    auto index = OpenScalarIndex(*dataset_, "text", UuidToString(entry->uuid), metrics).value();
    return AsInvertedIndex(*index)->partitions().size();
  }

  ::vantri::testing::TempDir dir_;
  std::string uri_;
  std::shared_ptr<const Dataset> dataset_;
  std::set<uint64_t> unindexed_ids_;
  struct ModelRow {
    int32_t id;
    bool indexed;
  };
  std::map<uint64_t, ModelRow> rows_;
};

TEST_P(FtsNodesTest, MatchOverIndexAgainstModel) {
  struct Case {
    std::string terms;
    MatchOperator op;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"lamp", MatchOperator::kOr, {"lamp"}},
      {"river stone", MatchOperator::kOr, {"river", "stone"}},
      {"river stone", MatchOperator::kAnd, {"river", "stone"}},
      {"Quiet", MatchOperator::kOr, {"quiet"}},
      {"nothing", MatchOperator::kOr, {"nothing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terms);
    auto node = std::make_shared<const MatchQueryExec>(dataset_, Match(c.terms, c.op),
                                                       FtsSearchParams{}, PrefilterInput::None());
    ASSERT_OK_AND_ASSIGN(auto batches, RunNode(node));
    ASSERT_EQ(batches.size(), 1u);  // one batch, also when nothing matches
    std::vector<Hit> hits = Hits(batches);
    const std::set<uint64_t> expected = c.op == MatchOperator::kAnd
                                            ? Expected(true, HasAll(c.words))
                                            : Expected(true, HasAny(c.words));
    EXPECT_EQ(RowIds(hits), expected);  // deleted and unindexed rows never come out
    EXPECT_EQ(hits.size(), expected.size());
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
    EXPECT_EQ(scan_test::MetricSum(*node, "output_rows"), static_cast<int64_t>(hits.size()));
    EXPECT_EQ(scan_test::MetricSum(*node, "partitions_searched"),
              static_cast<int64_t>(IndexPartitions()));
  }
}

TEST_P(FtsNodesTest, DeletedRowsNeverReturned) {
  // Every word of the deleted rows, searched together: the index still holds
  // those rows, the prefilter's deletion mask must drop them.
  std::set<std::string> words;
  for (int32_t id : kDeleted) {
    for (const std::string& w : Words(DocText(id))) words.insert(w);
  }
  const std::vector<std::string> list(words.begin(), words.end());
  auto node = std::make_shared<const MatchQueryExec>(dataset_, Match(StrJoin(list, " ")),
                                                     FtsSearchParams{}, PrefilterInput::None());
  ASSERT_OK_AND_ASSIGN(auto batches, RunNode(node));
  const std::set<uint64_t> found = RowIds(Hits(batches));
  EXPECT_EQ(found, Expected(true, HasAny(list)));
  for (uint64_t row_id : found) EXPECT_EQ(rows_.count(row_id), 1u) << row_id;
}

TEST_P(FtsNodesTest, MatchBoostLimitAndFuzziness) {
  auto run = [&](MatchQuery query, FtsSearchParams params) {
    auto node = std::make_shared<const MatchQueryExec>(dataset_, std::move(query), params,
                                                       PrefilterInput::None());
    auto batches = RunNode(node);
    EXPECT_OK(batches.status());
    return batches.ok() ? Hits(*batches) : std::vector<Hit>{};
  };
  const std::vector<Hit> plain = run(Match("river"), {});
  ASSERT_FALSE(plain.empty());
  MatchQuery boosted = Match("river");
  boosted.boost = 2.0f;
  const std::vector<Hit> doubled = run(boosted, {});
  ASSERT_EQ(doubled.size(), plain.size());
  std::map<uint64_t, float> by_row;
  for (const Hit& h : plain) by_row[h.row_id] = h.score;
  for (const Hit& h : doubled) EXPECT_FLOAT_EQ(h.score, 2.0f * by_row[h.row_id]);

  FtsSearchParams limited;
  limited.limit = 2;
  EXPECT_EQ(run(Match("river"), limited).size(), 2u);

  // A typo within one edit finds the word; fuzziness comes from the query,
  // not from the node's parameters.
  MatchQuery fuzzy = Match("rivar");
  fuzzy.fuzziness = 1;
  EXPECT_EQ(RowIds(run(fuzzy, {})), RowIds(plain));
  FtsSearchParams params_fuzzy;
  params_fuzzy.fuzziness = 1;
  EXPECT_TRUE(run(Match("rivar"), params_fuzzy).empty());
}

TEST_P(FtsNodesTest, MatchWithPrefilterKeepsAllowedRows) {
  const std::set<uint64_t> all = Expected(true, HasAny({"lamp"}));
  ASSERT_GE(all.size(), 3u);
  std::vector<std::optional<uint64_t>> allowed;
  std::set<uint64_t> allowed_set;
  for (uint64_t id : all) {
    if (allowed_set.size() * 2 < all.size()) {
      allowed.push_back(id);
      allowed_set.insert(id);
    }
  }
  const sql::PlanPtr filter =
      BatchesPlan(arrow::MakeSchema({arrow::MakeField("_rowid", arrow::UInt64())}),
                  {U64Batch("_rowid", allowed)});
  auto node = std::make_shared<const MatchQueryExec>(dataset_, Match("lamp"), FtsSearchParams{},
                                                     PrefilterInput::FilteredRowIds(filter));
  EXPECT_EQ(node->children().size(), 1u);
  EXPECT_EQ(node->RequiredInputDistribution(),
            std::vector<sql::Distribution>{sql::Distribution::kSinglePartition});
  ASSERT_OK_AND_ASSIGN(auto batches, RunNode(node));
  EXPECT_EQ(RowIds(Hits(batches)), allowed_set);
}

TEST_P(FtsNodesTest, PhraseAgainstModel) {
  auto phrase = [](std::vector<std::string> wanted) {
    return [wanted](const std::vector<std::string>& words) {
      for (size_t i = 0; i + wanted.size() <= words.size(); ++i) {
        if (std::equal(wanted.begin(), wanted.end(), words.begin() + static_cast<long>(i))) {
          return true;
        }
      }
      return false;
    };
  };
  size_t matched = 0;
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"river", "stone"},
                                             {"stone", "river"},
                                             {"lamp", "quiet", "orbit"},
                                             {"cloud", "cloud"}}) {
    const std::string terms = StrJoin(words, " ");
    SCOPED_TRACE(terms);
    PhraseQuery query{"text", terms, 0};
    FtsSearchParams params;
    params.phrase_slop = 5;  // overwritten by the query's slop
    auto node =
        std::make_shared<const PhraseQueryExec>(dataset_, query, params, PrefilterInput::None());
    EXPECT_EQ(node->params().phrase_slop, std::optional<uint32_t>(0));
    ASSERT_OK_AND_ASSIGN(auto batches, RunNode(node));
    ASSERT_EQ(batches.size(), 1u);
    const std::set<uint64_t> expected = Expected(true, phrase(words));
    EXPECT_EQ(RowIds(Hits(batches)), expected);
    matched += expected.size();
  }
  EXPECT_GT(matched, 0u);
}

TEST_P(FtsNodesTest, FlatMatchScoresUnindexedRows) {
  auto node = std::make_shared<const FlatMatchQueryExec>(dataset_, Match("lamp"), FtsSearchParams{},
                                                         UnindexedScan());
  ASSERT_OK_AND_ASSIGN(auto batches, RunNode(node));
  const std::vector<Hit> hits = Hits(batches);
  const std::set<uint64_t> expected = Expected(false, HasAny({"lamp"}));
  EXPECT_EQ(RowIds(hits), expected);
  // The row repeating the word is among them (deleted row 42 is not).
  bool repeat_found = false;
  for (const Hit& h : hits) {
    EXPECT_GT(h.score, 0.0f);
    if (rows_.at(h.row_id).id == kRepeatRow) repeat_found = true;
  }
  EXPECT_TRUE(repeat_found);
  EXPECT_EQ(scan_test::MetricSum(*node, "partitions_searched"),
            static_cast<int64_t>(IndexPartitions()));
  EXPECT_EQ(scan_test::MetricSum(*node, "output_rows"), static_cast<int64_t>(hits.size()));
}

TEST_P(FtsNodesTest, FlatMatchOverListAndBinaryInputs) {
  // `_rowid` first, then a list of texts: every element is a document of its
  // row, so a row matches once per matching element.
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  arrow::ListBuilder tags(arrow::List(arrow::Utf8()),
                          std::make_unique<arrow::StringBuilder>(arrow::Utf8()));
  auto* values = static_cast<arrow::StringBuilder*>(tags.value_builder());
  const std::vector<std::vector<std::string>> rows = {
      {"lamp post", "river"}, {"stone"}, {"lamp", "lamp light"}, {}};
  for (size_t i = 0; i < rows.size(); ++i) {
    ids.Append(100 + i);
    tags.Append();
    for (const std::string& tag : rows[i]) values->Append(tag);
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("_rowid", arrow::UInt64()),
                                   arrow::MakeField("tags", arrow::List(arrow::Utf8()))});
  auto batch = arrow::RecordBatch::MakeUnchecked(schema, {*ids.Finish(), *tags.Finish()},
                                                 static_cast<int64_t>(rows.size()));
  MatchQuery query = Match("lamp");
  query.column = "tags";
  auto flat = std::make_shared<const FlatMatchQueryExec>(dataset_, query, FtsSearchParams{},
                                                         BatchesPlan(schema, {batch}));
  ASSERT_OK_AND_ASSIGN(auto batches, RunNode(flat));
  std::multiset<uint64_t> found;
  for (const Hit& h : Hits(batches)) found.insert(h.row_id);
  EXPECT_EQ(found, (std::multiset<uint64_t>{100, 102, 102}));

  // Binary that is not marked as JSON is refused when the node executes.
  arrow::VarBinaryBuilder<int64_t> blobs(arrow::LargeBinary());
  blobs.Append("lamp");
  arrow::NumericBuilder<uint64_t> blob_ids(arrow::UInt64());
  blob_ids.Append(1);
  auto blob_schema = arrow::MakeSchema({arrow::MakeField("blob", arrow::LargeBinary()),
                                        arrow::MakeField("_rowid", arrow::UInt64())});
  auto blob_batch =
      arrow::RecordBatch::MakeUnchecked(blob_schema, {*blobs.Finish(), *blob_ids.Finish()}, 1);
  query.column = "blob";
  auto refused = std::make_shared<const FlatMatchQueryExec>(dataset_, query, FtsSearchParams{},
                                                            BatchesPlan(blob_schema, {blob_batch}));
  auto executed = refused->Execute(0, std::make_shared<const sql::TaskContext>());
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.status().message(), "column blob is not json");
}

TEST_P(FtsNodesTest, ColumnWithoutIndex) {
  // "id" as text would not do; a column holding no full-text index is the
  // same case for the lookup: a fresh table without any index.
  Dataset plain = Write(dir_.path() + "/plain", Docs(40, 10), DatasetWriteMode::kCreate);
  auto dataset = std::make_shared<const Dataset>(std::move(plain));
  auto match = std::make_shared<const MatchQueryExec>(dataset, Match("lamp"), FtsSearchParams{},
                                                      PrefilterInput::None());
  auto result = RunNode(match);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "No Inverted index found for column text");
  auto phrase = std::make_shared<const PhraseQueryExec>(dataset, PhraseQuery{"text", "lamp", 0},
                                                        FtsSearchParams{}, PrefilterInput::None());
  result = RunNode(phrase);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "No Inverted index found for column text");

  // The flat search goes on without index statistics.
  QuarnScanConfig config;
  config.with_row_id = true;
  auto projection = std::make_shared<const Schema>(dataset->schema().Project({"text"}).value());
  auto scan =
      QuarnScanExec::Make(dataset, dataset->manifest()->fragments, std::nullopt, projection, config)
          .value();
  auto flat =
      std::make_shared<const FlatMatchQueryExec>(dataset, Match("lamp"), FtsSearchParams{}, scan);
  ASSERT_OK_AND_ASSIGN(auto batches, RunNode(flat));
  size_t expected = 0;
  for (int32_t id = 40; id < 50; ++id) {
    if (HasAny({"lamp"})(Words(DocText(id)))) ++expected;
  }
  EXPECT_EQ(Hits(batches).size(), expected);
  EXPECT_EQ(scan_test::MetricSum(*flat, "partitions_searched"), 0);
}

TEST_P(FtsNodesTest, IndexOfAnotherKind) {
  RestoreInvertedPlugin restore;
  ScalarIndexPluginRegistry::Global()->RegisterPlugin("InvertedIndexDetails",
                                                      std::make_shared<NotInvertedPlugin>());
  auto match = std::make_shared<const MatchQueryExec>(dataset_, Match("lamp"), FtsSearchParams{},
                                                      PrefilterInput::None());
  auto phrase = std::make_shared<const PhraseQueryExec>(dataset_, PhraseQuery{"text", "lamp", 0},
                                                        FtsSearchParams{}, PrefilterInput::None());
  for (const sql::PlanPtr& node : std::vector<sql::PlanPtr>{match, phrase}) {
    auto result = RunNode(node);
    ASSERT_FALSE(result.ok()) << node->Name();
    EXPECT_EQ(result.status().message(), "Index for column text is not an inverted index");
  }
  // The flat search does without the index's statistics.
  auto flat = std::make_shared<const FlatMatchQueryExec>(dataset_, Match("lamp"), FtsSearchParams{},
                                                         UnindexedScan());
  ASSERT_OK_AND_ASSIGN(auto batches, RunNode(flat));
  EXPECT_EQ(RowIds(Hits(batches)), Expected(false, HasAny({"lamp"})));
  EXPECT_EQ(scan_test::MetricSum(*flat, "partitions_searched"), 0);
}

TEST_P(FtsNodesTest, QueryErrors) {
  MatchQuery no_column = MatchQuery::FromText("lamp");
  auto match = std::make_shared<const MatchQueryExec>(dataset_, no_column, FtsSearchParams{},
                                                      PrefilterInput::None());
  auto context = std::make_shared<const sql::TaskContext>();
  auto executed = match->Execute(0, context);
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.status().message(), "column not set for MatchQuery lamp");

  auto flat = std::make_shared<const FlatMatchQueryExec>(dataset_, no_column, FtsSearchParams{},
                                                         UnindexedScan());
  executed = flat->Execute(0, context);
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.status().message(), "column not set for MatchQuery lamp");

  // The phrase node fails in its stream, not in Execute.
  auto phrase = std::make_shared<const PhraseQueryExec>(
      dataset_, PhraseQuery{std::nullopt, "lamp", 0}, FtsSearchParams{}, PrefilterInput::None());
  ASSERT_OK_AND_ASSIGN(auto stream, phrase->Execute(0, context));
  auto item = stream->Next();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->ok());
  EXPECT_EQ(item->status().message(), "column not set for PhraseQuery lamp");
  EXPECT_FALSE(stream->Next().has_value());

  // A flat input whose column is not text.
  MatchQuery on_id = Match("lamp");
  on_id.column = "id";
  auto wrong_type = std::make_shared<const FlatMatchQueryExec>(dataset_, on_id, FtsSearchParams{},
                                                               UnindexedScan());
  executed = wrong_type->Execute(0, context);
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.status().message(),
            "column id has type Int32, is not utf8, large utf8 type/list, or large binary");

  // A phrase over an index built without positions.
  Dataset no_positions = Write(dir_.path() + "/nopos", Docs(0, 10), DatasetWriteMode::kCreate);
  CreateIndexRequest request;
  request.columns = {"text"};
  request.index_type = IndexType::kInverted;
  request.params = InvertedIndexParams{};
  ASSERT_OK(CreateIndex(no_positions, std::move(request)).status());
  auto phrase_nopos = std::make_shared<const PhraseQueryExec>(
      std::make_shared<const Dataset>(std::move(no_positions)),
      PhraseQuery{"text", "river stone", 0}, FtsSearchParams{}, PrefilterInput::None());
  auto failed = RunNode(phrase_nopos);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().message().find("position is not found"), std::string::npos);
}

TEST_P(FtsNodesTest, NamesDisplayAndChildren) {
  const sql::PlanPtr filter = BatchesPlan(
      arrow::MakeSchema({arrow::MakeField("_rowid", arrow::UInt64())}), {U64Batch("_rowid", {1})});
  auto match_none = std::make_shared<const MatchQueryExec>(
      dataset_, Match("a b"), FtsSearchParams{}, PrefilterInput::None());
  auto match_filtered = std::make_shared<const MatchQueryExec>(
      dataset_, Match("a b"), FtsSearchParams{}, PrefilterInput::FilteredRowIds(filter));
  auto phrase_none = std::make_shared<const PhraseQueryExec>(
      dataset_, PhraseQuery{"text", "a b", 1}, FtsSearchParams{}, PrefilterInput::None());
  auto phrase_filtered = std::make_shared<const PhraseQueryExec>(
      dataset_, PhraseQuery{"text", "a b", 1}, FtsSearchParams{},
      PrefilterInput::ScalarIndexQuery(filter));
  auto flat = std::make_shared<const FlatMatchQueryExec>(dataset_, Match("a b"), FtsSearchParams{},
                                                         UnindexedScan());

  struct Names {
    const sql::ExecutionPlan* node;
    std::string name;
    std::string display;
    std::string tree;
  };
  for (const Names& n : std::vector<Names>{
           {match_none.get(), "MatchQueryExec", "MatchQuery: column=text, query=a b",
            "MatchQuery\ncolumn=text\nquery=a b"},
           {phrase_none.get(), "PhraseQueryExec", "PhraseQuery: column=text, query=a b",
            "PhraseQuery\ncolumn=text\nquery=a b"},
           {flat.get(), "FlatMatchQueryExec", "FlatMatchQuery: column=text, query=a b",
            "FlatMatchQuery\ncolumn=text\nquery=a b"}}) {
    EXPECT_EQ(n.node->Name(), n.name);
    EXPECT_EQ(n.node->Display(sql::DisplayFormat::kDefault), n.display);
    EXPECT_EQ(n.node->Display(sql::DisplayFormat::kVerbose), n.display);
    EXPECT_EQ(n.node->Display(sql::DisplayFormat::kTree), n.tree);
    EXPECT_EQ(n.node->DebugString().rfind(n.name + " { dataset: ", 0), 0u) << n.node->DebugString();
    EXPECT_EQ(n.node->schema(), FtsSearchSchema());
    EXPECT_EQ(n.node->properties().output_partitions, 1);
    EXPECT_OK(sql::CheckChildAnswers(*n.node));
  }

  // Replacing children: (node, child count) -> error text or "" for success.
  struct Replace {
    sql::PlanPtr node;
    size_t children;
    std::string error;
    size_t children_after;
  };
  for (const Replace& r :
       std::vector<Replace>{{match_none, 0, "", 0},
                            {match_none, 1, "Unexpected prefilter source", 0},
                            {match_filtered, 0, "Unexpected prefilter source", 0},
                            {match_filtered, 1, "", 1},
                            {match_filtered, 2, "Unexpected number of children", 0},
                            {phrase_none, 0, "", 0},
                            {phrase_none, 1, "Unexpected prefilter source", 0},
                            {phrase_filtered, 0, "", 0},
                            {phrase_filtered, 1, "", 1},
                            {flat, 0, "Unexpected number of children", 0},
                            {flat, 1, "", 1},
                            {flat, 2, "Unexpected number of children", 0}}) {
    SCOPED_TRACE(StrCat(r.node->Name(), " with ", r.children, " children"));
    auto replaced = r.node->WithNewChildren(std::vector<sql::PlanPtr>(r.children, filter));
    if (r.error.empty()) {
      ASSERT_OK(replaced.status());
      EXPECT_EQ((*replaced)->Name(), r.node->Name());
      EXPECT_EQ((*replaced)->children().size(), r.children_after);
    } else {
      ASSERT_FALSE(replaced.ok());
      EXPECT_EQ(replaced.status().message(), r.error);
    }
  }
  // A copy keeps the source's kind over the new child.
  auto copy = phrase_filtered->WithNewChildren({filter}).value();
  EXPECT_EQ(static_cast<const PhraseQueryExec&>(*copy).prefilter_source().kind,
            PrefilterInput::Kind::kScalarIndexQuery);
}

INSTANTIATE_TEST_SUITE_P(RowIds, FtsNodesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StableRowIds" : "RowAddresses";
                         });

}  // namespace fts_exec_nodes_testing
}  // namespace vantri::quarn
