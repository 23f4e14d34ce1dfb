// The scalar-index nodes (the index query node and the materialising node) on
// a table built by the write path with full-text indexes answering
// contains_tokens, checked against a word-level model of the live rows; and
// the mask-to-rows walk against hand-made fragments.
#include "engine/query/scalar_index_exec.h"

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
#include "engine/index/scalar/substring.h"
#include "engine/query/delete.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace scalar_index_exec_testing {

constexpr int32_t kIndexedRows = 40;
constexpr int32_t kAppendedRows = 10;
constexpr uint64_t kRowsPerFile = 10;
const std::set<int32_t> kDeleted = {3, 17, 42};
const std::vector<std::string> kWords = {"river", "stone", "lamp", "quiet", "orbit", "cloud"};

std::string DocText(int32_t id) {
  std::string text;
  const int32_t length = 2 + id % 4;
  for (int32_t i = 0; i < length; ++i) {
    if (i > 0) text += " ";
    text += kWords[static_cast<size_t>((id * 7 + i * (id % 5 + 1)) % 6)];
  }
  return text;
}

bool HasAll(int32_t id, const std::vector<std::string>& wanted) {
  const std::string text = DocText(id);
  std::vector<std::string> words;
  for (std::string_view w : StrSplit(text, ' ')) words.emplace_back(w);
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  });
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
              bool stable_row_ids) {
  WriteParams params;
  params.mode = mode;
  params.max_rows_per_file = kRowsPerFile;
  params.enable_stable_row_ids = stable_row_ids;
  arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
  Result<Dataset> written = InsertBatches(uri, data, batch->schema(), params);
  EXPECT_OK(written.status());
  return std::move(written).value();
}

Status BuildTextIndex(Dataset& dataset, const std::string& name) {
  CreateIndexRequest request;
  request.columns = {"text"};
  request.index_type = IndexType::kInverted;
  request.params = InvertedIndexParams{};
  request.name = name;
  return CreateIndex(dataset, std::move(request)).status();
}

ScalarIndexExprPtr Contains(const std::string& text, const std::string& index = "text_idx") {
  return ScalarIndexExpr::Query(
      ScalarIndexSearch{"text", index, TokenQuery::TokensContains(text), /*needs_recheck=*/true});
}

std::vector<uint64_t> RowIdValues(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<uint64_t> values;
  for (const auto& batch : batches) {
    EXPECT_TRUE(batch->schema()->Equals(*MaterializeIndexSchema()));
    arrow::PrimitiveView<uint64_t> ids(*batch->column(0));
    for (int64_t i = 0; i < batch->num_rows(); ++i) values.push_back(ids.Value(i));
  }
  return values;
}

Result<std::vector<arrow::RecordBatchPtr>> RunNode(const sql::PlanPtr& plan,
                                                   size_t batch_size = 8192) {
  auto context = std::make_shared<sql::TaskContext>();
  context->batch_size = batch_size;
  return sql::CollectPlan(plan, context);
}

// Parameter: whether the table keeps stable row ids (the node then yields
// stable row ids and the deletion mask is an allow list of live ids).
class ScalarIndexNodesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string uri = dir_.path() + "/docs";
    Dataset dataset = Write(uri, Docs(0, kIndexedRows), DatasetWriteMode::kCreate, GetParam());
    ASSERT_OK(BuildTextIndex(dataset, "text_idx"));
    dataset = Write(uri, Docs(kIndexedRows, kAppendedRows), DatasetWriteMode::kAppend, GetParam());
    // A second index that also covers the appended fragment.
    ASSERT_OK(BuildTextIndex(dataset, "wide_idx"));
    ASSERT_OK(DeleteRows(dataset, "id IN (3, 17, 42)"));
    dataset_ = std::make_shared<const Dataset>(std::move(dataset));
    ASSERT_OK_AND_ASSIGN(std::vector<Fragment> unindexed,
                         UnindexedFragments(*dataset_, "text_idx"));
    ASSERT_EQ(unindexed.size(), 1u);
    for (const Fragment& f : dataset_->fragments()) {
      (f.id == unindexed[0].id ? unindexed_ : indexed_).push_back(f);
    }
    // The model: the row id of every live row, read by a plain scan.
    QuarnScanConfig config;
    config.with_row_id = true;
    auto projection = std::make_shared<const Schema>(dataset_->schema().Project({"id"}).value());
    auto all = std::make_shared<const std::vector<Fragment>>(dataset_->fragments());
    auto batches = scan_test::RunPlan(
        QuarnScanExec::Make(dataset_, all, std::nullopt, projection, config).value());
    std::vector<int64_t> ids = scan_test::IntColumn(batches, "id");
    std::vector<int64_t> row_ids = scan_test::IntColumn(batches, "_rowid");
    for (size_t i = 0; i < ids.size(); ++i) {
      row_id_of_[static_cast<int32_t>(ids[i])] = static_cast<uint64_t>(row_ids[i]);
    }
    ASSERT_EQ(row_id_of_.size(), kIndexedRows + kAppendedRows - kDeleted.size());
  }

  // Live rows with ids in [first, end) holding every word, as row ids.
  std::set<uint64_t> Expected(const std::vector<std::string>& words, int32_t first,
                              int32_t end) const {
    std::set<uint64_t> out;
    for (const auto& [id, row_id] : row_id_of_) {
      if (id >= first && id < end && HasAll(id, words)) out.insert(row_id);
    }
    return out;
  }

  sql::PlanPtr Materialize(ScalarIndexExprPtr expr, std::vector<Fragment> fragments) const {
    return std::make_shared<const MaterializeIndexExec>(
        dataset_, std::move(expr),
        std::make_shared<const std::vector<Fragment>>(std::move(fragments)));
  }

  ::vantri::testing::TempDir dir_;
  std::shared_ptr<const Dataset> dataset_;
  std::vector<Fragment> indexed_;
  std::vector<Fragment> unindexed_;
  std::map<int32_t, uint64_t> row_id_of_;
};

TEST_P(ScalarIndexNodesTest, MaterializeMatchesModel) {
  struct Case {
    std::vector<std::string> words;
    int32_t first_fragment;  // position in the indexed fragments
    int32_t fragment_count;
  };
  const std::vector<Case> cases = {
      {{"lamp"}, 0, 4},           {{"river", "stone"}, 0, 4}, {{"quiet"}, 1, 1},
      {{"orbit", "cloud"}, 0, 2}, {{"river"}, 2, 2},
  };
  for (const Case& c : cases) {
    const std::string text = StrJoin(c.words, " ");
    SCOPED_TRACE(text);
    std::vector<Fragment> fragments(indexed_.begin() + c.first_fragment,
                                    indexed_.begin() + c.first_fragment + c.fragment_count);
    sql::PlanPtr node = Materialize(Contains(text), fragments);
    ASSERT_OK_AND_ASSIGN(auto batches, RunNode(node, /*batch_size=*/3));
    std::vector<uint64_t> values = RowIdValues(batches);
    const int32_t first = c.first_fragment * static_cast<int32_t>(kRowsPerFile);
    const std::set<uint64_t> expected =
        Expected(c.words, first, first + c.fragment_count * static_cast<int32_t>(kRowsPerFile));
    ASSERT_FALSE(expected.empty());
    // Deleted rows and rows of unlisted fragments never come out.
    EXPECT_EQ(std::set<uint64_t>(values.begin(), values.end()), expected);
    EXPECT_EQ(values.size(), expected.size());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // Batches of exactly the batch size, the last one holding the rest.
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i]->num_rows(),
                i + 1 < batches.size() ? 3 : static_cast<int64_t>((values.size() - 1) % 3 + 1));
    }
    EXPECT_EQ(scan_test::MetricSum(*node, "output_rows"), static_cast<int64_t>(values.size()));
    EXPECT_EQ(scan_test::MetricSum(*node, "output_batches"), static_cast<int64_t>(batches.size()));
  }
}

TEST_P(ScalarIndexNodesTest, MaterializeEdges) {
  // A token no row holds: no batch at all.
  ASSERT_OK_AND_ASSIGN(auto none, RunNode(Materialize(Contains("nowhere"), indexed_)));
  EXPECT_TRUE(none.empty());
  // An answer that may miss matching rows is refused, not materialised.
  Result<std::vector<arrow::RecordBatchPtr>> at_least =
      RunNode(Materialize(ScalarIndexExpr::Not(Contains("lamp")), indexed_));
  ASSERT_FALSE(at_least.ok());
  EXPECT_EQ(testing::KindOf(at_least.status()), ErrorKind::kNotSupported);
  EXPECT_NE(at_least.status().ToString().find(
                "not yet implemented: Support AtLeast in MaterializeIndexExec"),
            std::string::npos);
  // An index the version does not hold.
  Result<std::vector<arrow::RecordBatchPtr>> missing =
      RunNode(Materialize(Contains("lamp", "gone_idx"), indexed_));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(testing::KindOf(missing.status()), ErrorKind::kInternal);
  EXPECT_NE(missing.status().ToString().find(
                "Scanner created plan for index query on index gone_idx for column text but no "
                "usable index exists with that name"),
            std::string::npos);
}

// Decodes the two-row result batch.
struct DecodedResult {
  RowAddrMask mask = RowAddrMask::AllRows();
  uint32_t kind = 0;
  std::vector<uint32_t> covered;
};

DecodedResult Decode(const arrow::RecordBatch& batch) {
  EXPECT_EQ(batch.num_rows(), 2);
  arrow::VarBinaryView<int32_t> result(*batch.column(0));
  arrow::PrimitiveView<uint32_t> kind(*batch.column(1));
  arrow::VarBinaryView<int32_t> covered(*batch.column(2));
  EXPECT_EQ(kind.Value(0), kind.Value(1));
  EXPECT_TRUE(covered.IsNull(1));
  auto cell = [&](int64_t row) -> std::optional<std::string_view> {
    if (result.IsNull(row)) return std::nullopt;
    return result.Value(row);
  };
  DecodedResult out;
  out.mask = RowAddrMask::FromByteForms(cell(0), cell(1)).value();
  out.kind = kind.Value(0);
  size_t consumed = 0;
  out.covered = Bitmap::DeserializePortable(covered.Value(0), &consumed).value().ToVector();
  return out;
}

TEST_P(ScalarIndexNodesTest, IndexQueryResultAndCoverage) {
  std::vector<uint32_t> narrow;
  for (const Fragment& f : indexed_) narrow.push_back(static_cast<uint32_t>(f.id));
  std::vector<uint32_t> wide = narrow;
  wide.push_back(static_cast<uint32_t>(unindexed_[0].id));
  struct Case {
    std::string label;
    ScalarIndexExprPtr expr;
    uint32_t kind;
    std::vector<uint32_t> covered;
  };
  const std::vector<Case> cases = {
      {"leaf", Contains("lamp"), 1, narrow},
      {"wide leaf", Contains("lamp", "wide_idx"), 1, wide},
      {"not", ScalarIndexExpr::Not(Contains("lamp", "wide_idx")), 2, wide},
      {"and", ScalarIndexExpr::And(Contains("lamp"), Contains("river", "wide_idx")), 1, narrow},
      {"or", ScalarIndexExpr::Or(Contains("lamp", "wide_idx"), Contains("river")), 1, narrow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto node = std::make_shared<const ScalarIndexExec>(dataset_, c.expr);
    ASSERT_OK_AND_ASSIGN(auto stats, node->PartitionStatistics(std::nullopt));
    EXPECT_EQ(stats.num_rows, std::optional<uint64_t>(2));
    // Each execution evaluates anew and yields exactly one batch.
    for (int run = 0; run < 2; ++run) {
      ASSERT_OK_AND_ASSIGN(auto batches, RunNode(node));
      ASSERT_EQ(batches.size(), 1u);
      DecodedResult decoded = Decode(*batches[0]);
      EXPECT_EQ(decoded.kind, c.kind);
      EXPECT_EQ(decoded.covered, c.covered);
    }
    EXPECT_EQ(scan_test::MetricSum(*node, "output_batches"), 2);
  }
  // The leaf's allow list, checked row by row against the model (deleted
  // rows may remain: the consumer drops them).
  ASSERT_OK_AND_ASSIGN(
      auto batches, RunNode(std::make_shared<const ScalarIndexExec>(dataset_, Contains("lamp"))));
  DecodedResult decoded = Decode(*batches[0]);
  ASSERT_EQ(decoded.mask.kind(), RowAddrMask::Kind::kAllowList);
  for (const uint64_t row_id : Expected({"lamp"}, 0, kIndexedRows)) {
    EXPECT_TRUE(decoded.mask.Selected(row_id)) << row_id;
  }
  for (const uint64_t row_id : Expected({}, 0, kIndexedRows)) {
    if (!decoded.mask.Selected(row_id)) continue;
    EXPECT_EQ(Expected({"lamp"}, 0, kIndexedRows).count(row_id), 1u) << row_id;
  }
}

TEST_P(ScalarIndexNodesTest, NodeContract) {
  auto query = std::make_shared<const ScalarIndexExec>(dataset_, Contains("lamp"));
  auto materialize = Materialize(Contains("lamp"), indexed_);
  const std::string expr_text = Contains("lamp")->DebugString();
  struct Case {
    sql::PlanPtr node;
    std::string label;
    std::string name;
  };
  for (const Case& c :
       std::vector<Case>{{query, "ScalarIndexQuery", "ScalarIndexExec"},
                         {materialize, "MaterializeIndex", "MaterializeIndexExec"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->Name(), c.name);
    EXPECT_EQ(c.node->Display(sql::DisplayFormat::kDefault),
              StrCat(c.label, ": query=", expr_text));
    EXPECT_EQ(c.node->Display(sql::DisplayFormat::kTree), StrCat(c.label, "\nquery=", expr_text));
    EXPECT_TRUE(c.node->children().empty());
    ASSERT_OK_AND_ASSIGN(sql::PlanPtr same, c.node->WithNewChildren({}));
    EXPECT_EQ(same.get(), c.node.get());
    Result<sql::PlanPtr> refused = c.node->WithNewChildren({query});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.status().Is(sql::SqlCode::kInternal));
    EXPECT_NE(refused.status().ToString().find(c.name + " does not have children"),
              std::string::npos);
    EXPECT_EQ(c.node->properties().output_partitions, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(RowIds, ScalarIndexNodesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stable" : "Addresses"; });

// The mask walk on a table without stable row ids, over hand-made fragment
// records (only their ids and physical row counts are read).
TEST(RowIdsForMaskTest, AddressesOfListedFragments) {
  ::vantri::testing::TempDir dir;
  auto dataset = std::make_shared<const Dataset>(
      Write(dir.path() + "/t", Docs(0, 3), DatasetWriteMode::kCreate, /*stable_row_ids=*/false));
  auto fragment = [](uint64_t id, std::optional<uint64_t> rows) {
    Fragment f;
    f.id = id;
    f.physical_rows = rows;
    return f;
  };
  const std::vector<Fragment> fragments = {fragment(0, 3), fragment(1, 2)};
  RowAddrTreeMap two_offsets;
  two_offsets.Insert(RowAddress(2, 1));
  two_offsets.Insert(RowAddress(2, 3));
  RowAddrTreeMap mixed = two_offsets;
  mixed.Insert(RowAddress(1, 1));
  RowAddrTreeMap whole_first;
  whole_first.InsertFullFragment(0);
  whole_first.Insert(RowAddress(1, 0));
  whole_first.InsertFullFragment(7);
  struct Case {
    std::string label;
    RowAddrMask mask;
    std::vector<Fragment> fragments;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"allow offsets",
       RowAddrMask::AllowList(two_offsets),
       {fragment(2, 4)},
       {8589934593, 8589934595}},
      {"unlisted fragment dropped", RowAddrMask::AllowList(mixed), fragments, {4294967297}},
      {"whole fragment", RowAddrMask::AllowList(whole_first), fragments, {0, 1, 2, 4294967296}},
      {"empty block list", RowAddrMask::AllRows(), fragments, {0, 1, 2, 4294967296, 4294967297}},
      {"block list", RowAddrMask::BlockList(mixed), fragments, {0, 1, 2, 4294967296}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> ids, RowIdsForMask(c.mask, dataset, c.fragments));
    EXPECT_EQ(ids, c.expected);
  }
  // A fragment whose rows must be walked but whose row count is unknown.
  Result<std::vector<uint64_t>> unknown =
      RowIdsForMask(RowAddrMask::AllRows(), dataset, {fragment(0, std::nullopt)});
  EXPECT_EQ(testing::KindOf(unknown.status()), ErrorKind::kInternal);
}

}  // namespace scalar_index_exec_testing
}  // namespace vantri::quarn
