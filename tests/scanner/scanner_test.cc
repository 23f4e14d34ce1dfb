#include "engine/query/scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/json_binary.h"
#include "engine/core/system_fields.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/insert.h"
#include "engine/query/scan_plan.h"
#include "engine/table/manifest.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/sql/exec/execute.h"
#include "lib/sql/planner.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using vantri::testing::TempDir;

// One row of the reference model; written in id order, so the fragments hold
// ids in ascending order.
struct Row {
  int32_t id;
  std::optional<int32_t> score;
  std::optional<std::string> name;
};

constexpr int32_t kRows = 20;
constexpr uint64_t kRowsPerFile = 6;

std::vector<Row> ModelRows() {
  std::vector<Row> rows;
  for (int32_t id = 0; id < kRows; ++id) {
    Row row{id, std::nullopt, std::nullopt};
    if (id % 4 != 3) row.score = (id * 7) % 5;
    if (id % 5 != 0) row.name = StrCat("n", id % 3);
    rows.push_back(std::move(row));
  }
  return rows;
}

arrow::RecordBatchPtr ModelBatch(const std::vector<Row>& rows) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::NumericBuilder<int32_t> scores(arrow::Int32());
  arrow::StringBuilder names(arrow::Utf8());
  for (const Row& row : rows) {
    ids.Append(row.id);
    if (row.score.has_value()) {
      scores.Append(*row.score);
    } else {
      scores.AppendNull();
    }
    if (row.name.has_value()) {
      names.Append(*row.name);
    } else {
      names.AppendNull();
    }
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("id", arrow::Int32(), false),
                                   arrow::MakeField("score", arrow::Int32()),
                                   arrow::MakeField("name", arrow::Utf8())});
  return arrow::RecordBatch::MakeUnchecked(
      schema, {ids.Finish().value(), scores.Finish().value(), names.Finish().value()},
      static_cast<int64_t>(rows.size()));
}

Result<std::shared_ptr<const Dataset>> WriteTable(const std::string& uri,
                                                  arrow::RecordBatchPtr batch,
                                                  bool stable_row_ids = false) {
  WriteParams params;
  params.enable_stable_row_ids = stable_row_ids;
  params.mode = DatasetWriteMode::kCreate;
  params.max_rows_per_file = kRowsPerFile;
  arrow::SchemaPtr schema = batch->schema();
  arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
  ASSIGN_OR_RETURN(Dataset dataset, InsertBatches(uri, data, schema, params));
  return std::make_shared<const Dataset>(std::move(dataset));
}

std::vector<int32_t> Int32Column(const arrow::RecordBatch& batch, const std::string& name) {
  int index = batch.schema()->GetFieldIndex(name);
  EXPECT_GE(index, 0) << name;
  std::vector<int32_t> out;
  if (index < 0) return out;
  arrow::PrimitiveView<int32_t> view(*batch.column(index));
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

std::vector<uint64_t> UInt64Column(const arrow::RecordBatch& batch, const std::string& name) {
  int index = batch.schema()->GetFieldIndex(name);
  EXPECT_GE(index, 0) << name;
  std::vector<uint64_t> out;
  if (index < 0) return out;
  arrow::PrimitiveView<uint64_t> view(*batch.column(index));
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

std::vector<std::string> FieldNames(const arrow::Schema& schema) {
  std::vector<std::string> names;
  for (const arrow::FieldPtr& field : schema.fields()) names.push_back(field->name());
  return names;
}

// Nulls sort as the term says; values ascending or descending.
template <typename T>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b,
                    const ColumnOrdering& term) {
  if (!a.has_value() || !b.has_value()) {
    if (a.has_value() == b.has_value()) return 0;
    bool a_first = !a.has_value() ? term.nulls_first : !term.nulls_first;
    return a_first ? -1 : 1;
  }
  if (*a == *b) return 0;
  bool less = *a < *b;
  return (less == term.ascending) ? -1 : 1;
}

int CompareRows(const Row& a, const Row& b, const std::vector<ColumnOrdering>& ordering) {
  for (const ColumnOrdering& term : ordering) {
    int c = 0;
    if (term.column_name == "id") {
      c = CompareOptional<int32_t>(a.id, b.id, term);
    } else if (term.column_name == "score") {
      c = CompareOptional(a.score, b.score, term);
    } else {
      c = CompareOptional(a.name, b.name, term);
    }
    if (c != 0) return c;
  }
  return 0;
}

// The ids a scan returns according to the model: filter, stable sort, then
// offset and limit.
std::vector<int32_t> ModelScan(const std::vector<Row>& rows,
                               const std::function<bool(const Row&)>& pred,
                               const std::vector<ColumnOrdering>& ordering,
                               std::optional<int64_t> limit, std::optional<int64_t> offset) {
  std::vector<Row> kept;
  for (const Row& row : rows) {
    if (!pred || pred(row)) kept.push_back(row);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const Row& a, const Row& b) { return CompareRows(a, b, ordering) < 0; });
  std::vector<int32_t> ids;
  size_t start = static_cast<size_t>(offset.value_or(0));
  for (size_t i = start; i < kept.size(); ++i) {
    if (limit.has_value() && static_cast<int64_t>(ids.size()) >= *limit) break;
    ids.push_back(kept[i].id);
  }
  return ids;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = ModelRows();
    ASSERT_OK_AND_ASSIGN(dataset_, WriteTable(dir_.Join("t"), ModelBatch(rows_)));
    ASSERT_EQ(dataset_->fragments().size(), 4u);
  }

  TempDir dir_;
  std::vector<Row> rows_;
  std::shared_ptr<const Dataset> dataset_;
};

// --- Scans against the model -----------------------------------------------------

struct ScanCase {
  const char* label;
  std::optional<std::string> filter;
  std::function<bool(const Row&)> pred;
  std::vector<ColumnOrdering> ordering;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

TEST_F(ScannerTest, ScansMatchTheModel) {
  auto ge10 = [](const Row& r) { return r.id >= 10; };
  auto score_null = [](const Row& r) { return !r.score.has_value(); };
  auto name_n1 = [](const Row& r) { return r.name == std::optional<std::string>("n1"); };
  auto score_ge2 = [](const Row& r) { return r.score.has_value() && *r.score >= 2; };
  const std::vector<ColumnOrdering> score_asc = {ColumnOrdering::Asc("score")};
  const std::vector<ColumnOrdering> score_desc_nulls_first = {
      ColumnOrdering::Desc("score", /*nulls_first=*/true)};
  const std::vector<ColumnOrdering> two_columns = {ColumnOrdering::Asc("score", true),
                                                   ColumnOrdering::Desc("name")};
  const std::vector<ScanCase> cases = {
      {"everything", {}, {}, {}, {}, {}},
      {"limit", {}, {}, {}, 5, {}},
      {"limit and offset", {}, {}, {}, 5, 3},
      {"limit across fragments", {}, {}, {}, 8, 4},
      {"offset near the end", {}, {}, {}, 5, 18},
      {"offset past the end", {}, {}, {}, {}, 25},
      {"limit past the end", {}, {}, {}, 100, 15},
      {"limit zero", {}, {}, {}, 0, {}},
      {"offset zero", {}, {}, {}, {}, 0},
      {"filter", "id >= 10", ge10, {}, {}, {}},
      {"filter with limit and offset", "id >= 10", ge10, {}, 3, 2},
      {"filter with offset only", "id >= 10", ge10, {}, {}, 7},
      {"filter with limit zero", "id >= 10", ge10, {}, 0, {}},
      {"filter offset past matches", "id >= 10", ge10, {}, 2, 40},
      {"is null", "score IS NULL", score_null, {}, {}, {}},
      {"string filter", "name = 'n1'", name_n1, {}, {}, {}},
      {"order ascending nulls last", {}, {}, score_asc, {}, {}},
      {"order descending nulls first", {}, {}, score_desc_nulls_first, {}, {}},
      {"order by two columns", {}, {}, two_columns, {}, {}},
      {"order with limit and offset", {}, {}, score_asc, 4, 3},
      {"filter, order and limit", "score >= 2", score_ge2, score_desc_nulls_first, 5, 1},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    Scanner scanner(dataset_);
    if (c.filter.has_value()) scanner.Filter(*c.filter);
    if (!c.ordering.empty()) {
      ASSERT_OK(scanner.OrderBy(c.ordering));
    }
    ASSERT_OK(scanner.Limit(c.limit, c.offset));
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
    EXPECT_EQ(FieldNames(*batch->schema()), (std::vector<std::string>{"id", "score", "name"}));
    EXPECT_EQ(Int32Column(*batch, "id"), ModelScan(rows_, c.pred, c.ordering, c.limit, c.offset));

    // Counting plans the same rows.
    Scanner counter = Scanner::ForCount(dataset_);
    if (c.filter.has_value()) counter.Filter(*c.filter);
    ASSERT_OK(counter.Limit(c.limit, c.offset));
    ASSERT_OK_AND_ASSIGN(uint64_t count, counter.CountRows());
    EXPECT_EQ(count, ModelScan(rows_, c.pred, {}, c.limit, c.offset).size());
  }
}

TEST_F(ScannerTest, ProjectionsAndMetaColumns) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> columns;
    bool row_id_first;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"reordered", {{"name", "name"}, {"id", "id"}}, false, {"name", "id"}},
      {"star then computed",
       {{"*", "*"}, {"twice", "id * 2"}},
       false,
       {"id", "score", "name", "twice"}},
      {"row id asked before the projection", {{"id", "id"}}, true, {"id", "_rowid"}},
      {"row id among the outputs moves last",
       {{"_rowid", "_rowid"}, {"id", "id"}},
       true,
       {"id", "_rowid"}},
      {"row offset", {{"id", "id"}, {"_rowoffset", "_rowoffset"}}, false, {"id", "_rowoffset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scanner scanner(dataset_);
    if (c.row_id_first) scanner.WithRowId();
    ASSERT_OK(scanner.ProjectWithTransform(c.columns));
    ASSERT_OK(scanner.Limit(6, 7));
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
    EXPECT_EQ(FieldNames(*batch->schema()), c.expected);
    EXPECT_EQ(Int32Column(*batch, "id"), (std::vector<int32_t>{7, 8, 9, 10, 11, 12}));
  }
}

TEST_F(ScannerTest, MetaColumnValues) {
  Scanner scanner(dataset_);
  ASSERT_OK(scanner.ProjectWithTransform(
      {{"id", "id"}, {"_rowoffset", "_rowoffset"}, {"twice", "id * 2"}}));
  scanner.WithRowAddress();
  scanner.Filter("id >= 5 AND id < 8");
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  EXPECT_EQ(FieldNames(*batch->schema()),
            (std::vector<std::string>{"id", "_rowoffset", "twice", "_rowaddr"}));
  EXPECT_EQ(UInt64Column(*batch, "_rowoffset"), (std::vector<uint64_t>{5, 6, 7}));
  // Fragment 0 holds ids 0-5, fragment 1 ids 6-11.
  EXPECT_EQ(UInt64Column(*batch, "_rowaddr"),
            (std::vector<uint64_t>{5, (uint64_t{1} << 32) | 0, (uint64_t{1} << 32) | 1}));
  EXPECT_EQ(Int32Column(*batch, "twice"), (std::vector<int32_t>{10, 12, 14}));
}

TEST_F(ScannerTest, FiltersNamingRows) {
  struct Case {
    const char* filter;
    std::vector<int32_t> ids;
  };
  const uint64_t frag1 = uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {"_rowoffset IN (7, 0)", {0, 7}},
      {"_rowoffset IN (3, 1000)", {3}},
      {"_rowoffset = 1000", {}},
      {"_rowoffset IN (2, 2)", {2}},
      {"_rowaddr = 4294967297", {7}},
      {"_rowid IN (1, 2) AND score IS NOT NULL", {1, 2}},
      {"_rowid IN (1, 3) AND score IS NOT NULL", {1}},
      {"_rowid = 1 OR _rowaddr = 2", {1, 2}},
  };
  static_cast<void>(frag1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Scanner scanner(dataset_);
    scanner.Filter(c.filter);
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
    EXPECT_EQ(Int32Column(*batch, "id"), c.ids);
  }
}

TEST_F(ScannerTest, StableRowIdsAreNotTakenAsAddresses) {
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Dataset> stable,
                       WriteTable(dir_.Join("stable"), ModelBatch(rows_), true));
  Scanner scanner(stable);
  ASSERT_OK(scanner.Project({"id"}));
  // Row id 7 is the second row of the second fragment, whose address is not 7.
  scanner.Filter("_rowid IN (7, 2)");
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  EXPECT_EQ(Int32Column(*batch, "id"), (std::vector<int32_t>{2, 7}));
}

TEST_F(ScannerTest, OrderingByAColumnOutsideTheOutput) {
  struct Case {
    const char* filter;  // null: none
    std::vector<int32_t> ids;
  };
  // Ordered by id descending; only "v" = id * 2 comes out.
  const std::vector<Case> cases = {
      {nullptr, {19, 18, 17}},
      {"score IS NULL", {19, 15, 11}},
      {"_rowoffset IN (3, 4, 5, 6) AND score IS NOT NULL", {6, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter == nullptr ? "no filter" : c.filter);
    Scanner scanner(dataset_);
    ASSERT_OK(scanner.ProjectWithTransform({{"v", "id * 2"}}));
    ASSERT_OK(scanner.OrderBy({{ColumnOrdering::Desc("id")}}));
    ASSERT_OK(scanner.Limit(3));
    if (c.filter != nullptr) scanner.Filter(c.filter);
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
    EXPECT_EQ(FieldNames(*batch->schema()), std::vector<std::string>{"v"});
    std::vector<int32_t> doubled;
    for (int32_t id : c.ids) doubled.push_back(id * 2);
    EXPECT_EQ(Int32Column(*batch, "v"), doubled);
  }
}

TEST_F(ScannerTest, FragmentListWithLimit) {
  Scanner scanner(dataset_);
  scanner.WithFragments({dataset_->fragments()[1], dataset_->fragments()[3]});
  ASSERT_OK(scanner.Limit(4, 5));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, scanner.TryIntoBatch());
  // Fragment 1 holds ids 6-11, fragment 3 ids 18-19.
  EXPECT_EQ(Int32Column(*batch, "id"), (std::vector<int32_t>{11, 18, 19}));
}

TEST(ScannerNestedTest, OrdersByANestedField) {
  TempDir dir;
  auto lang_type = arrow::Int32();
  auto meta_type = arrow::Struct({arrow::MakeField("lang", lang_type)});
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> members;
  members.push_back(std::make_unique<arrow::NumericBuilder<int32_t>>(lang_type));
  arrow::StructBuilder meta(meta_type, std::move(members));
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  const std::vector<std::optional<int32_t>> langs = {3, std::nullopt, 1, 2};
  for (size_t i = 0; i < langs.size(); ++i) {
    ids.Append(static_cast<int32_t>(i));
    meta.Append();
    auto* lang = static_cast<arrow::NumericBuilder<int32_t>*>(meta.member(0));
    if (langs[i].has_value()) {
      lang->Append(*langs[i]);
    } else {
      lang->AppendNull();
    }
  }
  auto schema = arrow::MakeSchema(
      {arrow::MakeField("id", arrow::Int32(), false), arrow::MakeField("meta", meta_type)});
  auto batch =
      arrow::RecordBatch::MakeUnchecked(schema, {ids.Finish().value(), meta.Finish().value()}, 4);
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Dataset> dataset,
                       WriteTable(dir.Join("nested"), batch));
  Scanner scanner(dataset);
  ASSERT_OK(scanner.Project({"id"}));
  // Nulls first, then descending by the nested value.
  ASSERT_OK(scanner.OrderBy({{ColumnOrdering::Desc("meta.lang", /*nulls_first=*/true)}}));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr out, scanner.TryIntoBatch());
  EXPECT_EQ(FieldNames(*out->schema()), std::vector<std::string>{"id"});
  EXPECT_EQ(Int32Column(*out, "id"), (std::vector<int32_t>{1, 0, 3, 2}));
}

TEST(ScannerJsonTest, BinaryJsonColumnsComeOutAsText) {
  TempDir dir;
  arrow::LargeStringBuilder docs(arrow::LargeBinary());
  ASSERT_OK_AND_ASSIGN(std::string doc, EncodeJson(R"({"a": [1, "x"]})"));
  docs.Append(doc);
  docs.AppendNull();
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  ids.Append(1);
  ids.Append(2);
  auto schema = arrow::MakeSchema(
      {arrow::MakeField("id", arrow::Int32(), false),
       arrow::MakeField("doc", arrow::LargeBinary(), true,
                        {{"ARROW:extension:name", std::string(kQuarnJsonExtensionName)}})});
  auto batch =
      arrow::RecordBatch::MakeUnchecked(schema, {ids.Finish().value(), docs.Finish().value()}, 2);
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Dataset> dataset, WriteTable(dir.Join("json"), batch));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr out, Scanner(dataset).TryIntoBatch());
  const arrow::Field& field = *out->schema()->field(1);
  EXPECT_EQ(field.type()->id(), arrow::Type::kUtf8);
  EXPECT_EQ(field.metadata().at("ARROW:extension:name"), kArrowJsonExtensionName);
  arrow::VarBinaryView<int32_t> text(*out->column(1));
  EXPECT_EQ(text.Value(0), R"({"a":[1,"x"]})");
  EXPECT_TRUE(text.IsNull(1));
}

// An index query standing for the conjunct on x that a fake splitter lifts.
class FakeIndexQuery final : public PlannedIndexQuery {
 public:
  explicit FakeIndexQuery(bool recheck) : recheck_(recheck) {}
  bool NeedsRecheck() const override { return recheck_; }
  std::string ToString() const override { return "fake"; }

 private:
  bool recheck_;
};

TEST(FilterPlanTest, SplitsThroughTheIndexSeam) {
  auto schema = arrow::MakeSchema(
      {arrow::MakeField("x", arrow::Int64()), arrow::MakeField("y", arrow::Int64())});
  sql::ExprPlanner planner(schema);
  ScalarIndexInfo info;
  info.columns["x"] = IndexedColumn{"x_idx", "BTREE"};
  // Lifts a top-level "x = ..." conjunct; the rest is the refine expression.
  auto splitter = [](bool recheck) -> IndexSplitter {
    return [recheck](const sql::ExprPtr& filter,
                     const ScalarIndexInfo&) -> Result<std::optional<IndexSplit>> {
      auto lifts = [](const sql::ExprPtr& e) {
        return e->kind == sql::ExprKind::kBinary && e->op == sql::Operator::kEq &&
               sql::ColumnNames(*e) == std::vector<std::string>{"x"};
      };
      auto query = std::make_shared<FakeIndexQuery>(recheck);
      if (lifts(filter)) return std::optional<IndexSplit>(IndexSplit{query, nullptr});
      if (filter->kind == sql::ExprKind::kBinary && filter->op == sql::Operator::kAnd &&
          lifts(filter->args[0])) {
        return std::optional<IndexSplit>(IndexSplit{query, filter->args[1]});
      }
      return std::optional<IndexSplit>();
    };
  };
  struct Case {
    const char* label;
    const char* filter;
    bool allow_index;
    bool with_info;
    std::optional<bool> recheck;  // none: no splitter
    bool index_query;
    const char* refine;  // null: none
    bool skip_recheck;
  };
  const std::vector<Case> cases = {
      {"indexes disallowed", "x = 5", false, true, false, false, "x = 5", true},
      {"no index information", "x = 5", true, false, false, false, "x = 5", false},
      {"no splitter", "x = 5", true, true, std::nullopt, false, "x = 5", false},
      {"nothing indexable", "y > 3", true, true, false, false, "y > 3", false},
      {"exact index", "x = 5", true, true, false, true, nullptr, true},
      {"index and refine", "x = 5 AND y > 3", true, true, false, true, "y > 3", true},
      {"index needing a recheck", "x = 5", true, true, true, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_OK_AND_ASSIGN(sql::ExprPtr filter, planner.ParseFilter(c.filter));
    ASSERT_OK_AND_ASSIGN(
        FilterPlan plan,
        CreateFilterPlan(planner, filter, c.with_info ? info : ScalarIndexInfo{}, c.allow_index,
                         c.recheck.has_value() ? splitter(*c.recheck) : IndexSplitter{}));
    ASSERT_OK_AND_ASSIGN(sql::ExprPtr full, planner.OptimizeExpr(filter));
    ASSERT_NE(plan.full_expr, nullptr);
    EXPECT_TRUE(plan.full_expr->Equals(*full));
    EXPECT_EQ(plan.has_index_query(), c.index_query);
    if (c.refine == nullptr) {
      EXPECT_EQ(plan.refine_expr, nullptr);
    } else {
      ASSERT_NE(plan.refine_expr, nullptr);
      ASSERT_OK_AND_ASSIGN(sql::ExprPtr want, planner.ParseFilter(c.refine));
      ASSERT_OK_AND_ASSIGN(want, planner.OptimizeExpr(want));
      EXPECT_TRUE(plan.refine_expr->Equals(*want)) << plan.DebugString();
    }
    EXPECT_EQ(plan.skip_recheck, c.skip_recheck);
  }

  // A filter the planner cannot simplify gives its error and no plan.
  Result<FilterPlan> bad =
      CreateFilterPlan(planner,
                       sql::Binary(sql::Col("nope"), sql::Operator::kEq,
                                   sql::Lit(arrow::Scalar::MakeInt(arrow::Int64(), 1))),
                       info, true, splitter(false));
  EXPECT_FALSE(bad.ok());
}

TEST(TakeRequestTest, RecognisesRowNamingFilters) {
  using Kind = TakeRequest::Kind;
  struct Case {
    const char* filter;
    std::optional<Kind> kind;
    std::vector<uint64_t> values;
    const char* remainder;  // null: none
  };
  const std::vector<Case> cases = {
      {"_rowid = 7", Kind::kRowIds, {7}, nullptr},
      {"7 = _rowid", {}, {}, nullptr},
      {"_rowid != 7", {}, {}, nullptr},
      {"_rowid IN (3, 1, 3)", Kind::kRowIds, {3, 1, 3}, nullptr},
      {"_rowid NOT IN (3)", {}, {}, nullptr},
      {"_rowid IN (1, 2) AND x > 0", Kind::kRowIds, {1, 2}, "x > 0"},
      {"x > 0 AND _rowoffset = 4", Kind::kRowOffsets, {4}, "x > 0"},
      {"_rowid = 1 AND _rowid = 2", {}, {}, nullptr},
      {"_rowid = 1 OR _rowid IN (2, 1)", Kind::kRowIds, {1, 2, 1}, nullptr},
      {"_rowid = 1 OR _rowaddr = 2", {}, {}, nullptr},
      {"(_rowid = 1 AND x > 0) OR _rowid = 2", {}, {}, nullptr},
      {"_rowaddr IN (5)", Kind::kRowAddrs, {5}, nullptr},
      {"x = 5", {}, {}, nullptr},
  };
  auto schema = arrow::MakeSchema({arrow::MakeField("x", arrow::Int64()),
                                   arrow::MakeField("_rowid", arrow::UInt64()),
                                   arrow::MakeField("_rowaddr", arrow::UInt64()),
                                   arrow::MakeField("_rowoffset", arrow::UInt64())});
  sql::ExprPlanner planner(schema);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_OK_AND_ASSIGN(sql::ExprPtr expr, planner.ParseFilter(c.filter));
    std::optional<TakeRequest> request = TakeRequestFromFilter(expr);
    ASSERT_EQ(request.has_value(), c.kind.has_value());
    if (!request.has_value()) continue;
    EXPECT_EQ(request->kind, *c.kind);
    EXPECT_EQ(request->values, c.values);
    if (c.remainder == nullptr) {
      EXPECT_EQ(request->remainder, nullptr);
    } else {
      ASSERT_NE(request->remainder, nullptr);
      ASSERT_OK_AND_ASSIGN(sql::ExprPtr want, planner.ParseFilter(c.remainder));
      EXPECT_TRUE(request->remainder->Equals(*want)) << request->remainder->ToString();
    }
  }
}

// --- Errors --------------------------------------------------------------------------

TEST_F(ScannerTest, PlanningErrors) {
  struct Case {
    const char* label;
    std::function<void(Scanner&)> setup;
    ErrorKind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"missing column", [](Scanner& s) { s.Filter("nope > 1"); }, ErrorKind::kInvalidInput,
       "Error optimizing sql filter: nope > 1 (No field named \"nope\""},
      {"not boolean", [](Scanner& s) { s.Filter("id + 1"); }, ErrorKind::kInvalidInput,
       "does not return a boolean"},
      {"bad syntax", [](Scanner& s) { s.Filter("id >"); }, ErrorKind::kInvalidInput, ""},
      {"substrait",
       [](Scanner& s) {
         s.FilterSubstrait({1, 2});
       },
       ErrorKind::kNotSupported, "Substrait filter is not supported in this build"},
      {"deleted rows without row id", [](Scanner& s) { s.IncludeDeletedRows(); },
       ErrorKind::kInvalidInput, "include_deleted_rows is set but with_row_id is false"},
      {"only computed outputs",
       [](Scanner& s) {
         ASSERT_OK(s.ProjectWithTransform({{"one", "1"}}));
       },
       ErrorKind::kNotSupported, "Scans must request at least one column.  Received only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scanner scanner(dataset_);
    c.setup(scanner);
    Result<sql::PlanPtr> plan = scanner.CreatePlan();
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(testing::KindOf(plan.status()), c.kind) << plan.status().ToString();
    EXPECT_NE(testing::ErrorText(plan.status()).find(c.text), std::string::npos)
        << testing::ErrorText(plan.status());
  }
}

TEST_F(ScannerTest, SetterErrorsLeaveTheScannerUnchanged) {
  Scanner scanner(dataset_);
  ASSERT_OK(scanner.Limit(3, 1));
  Status negative = scanner.Limit(-1, std::nullopt);
  EXPECT_EQ(testing::ErrorText(negative), "Limit must be non-negative");
  Status negative_offset = scanner.Limit(5, -1);
  EXPECT_EQ(testing::ErrorText(negative_offset), "Offset must be non-negative");
  EXPECT_EQ(scanner.limit(), 3);
  EXPECT_EQ(scanner.offset(), 1);

  ASSERT_OK(scanner.OrderBy(std::vector<ColumnOrdering>{ColumnOrdering::Asc("id")}));
  Status missing = scanner.OrderBy(
      std::vector<ColumnOrdering>{ColumnOrdering::Asc("score"), ColumnOrdering::Asc("nope")});
  EXPECT_EQ(testing::ErrorText(missing), "Column nope not found");
  ASSERT_TRUE(scanner.ordering().has_value());
  EXPECT_EQ(scanner.ordering()->front().column_name, "id");

  ASSERT_OK(scanner.Project({"name"}));
  Status duplicate = scanner.ProjectWithTransform({{"id", "id"}, {"x", "*"}});
  EXPECT_EQ(testing::ErrorText(duplicate), "Duplicate column name: id");
  ASSERT_OK_AND_ASSIGN(arrow::SchemaPtr schema, scanner.OutputSchema());
  EXPECT_EQ(FieldNames(*schema), std::vector<std::string>{"name"});
}

TEST_F(ScannerTest, CountRowsChecksTheProjection) {
  Scanner with_columns(dataset_);
  ASSERT_OK(with_columns.Project({"name"}));
  with_columns.WithRowId();
  Result<uint64_t> selected = with_columns.CountRows();
  EXPECT_EQ(testing::ErrorText(selected.status()),
            "count_rows should not be called on a plan selecting columns. selected columns: "
            "[name, _rowid]");

  Scanner nothing(dataset_);
  ASSERT_OK(nothing.Project({}));
  EXPECT_EQ(testing::ErrorText(nothing.CountRows().status()),
            "count_rows called but with_row_id is false");

  Scanner by_address(dataset_);
  ASSERT_OK(by_address.Project({}));
  by_address.WithRowAddress();
  ASSERT_OK_AND_ASSIGN(uint64_t all, by_address.CountRows());
  EXPECT_EQ(all, static_cast<uint64_t>(kRows));

  Scanner one_fragment = Scanner::ForCount(dataset_);
  one_fragment.WithFragments({dataset_->fragments()[1]});
  one_fragment.Filter("id > 8");
  ASSERT_OK_AND_ASSIGN(uint64_t in_fragment, one_fragment.CountRows());
  EXPECT_EQ(in_fragment, 3u);  // ids 9, 10, 11
}

TEST_F(ScannerTest, StrictBatchSizes) {
  Scanner scanner(dataset_);
  scanner.BatchSize(7).StrictBatchSize();
  ASSERT_EQ(scanner.EffectiveBatchSize(), 7u);
  ASSERT_OK_AND_ASSIGN(sql::RecordBatchStreamPtr stream, scanner.TryIntoStream());
  std::vector<int64_t> sizes;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = stream->Next()) {
    ASSERT_OK(item->status());
    sizes.push_back((**item)->num_rows());
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{7, 7, 6}));
}

TEST_F(ScannerTest, BatchSizeEnvironmentOverride) {
  Scanner scanner(dataset_);
  scanner.BatchSize(100);
  struct Case {
    const char* value;  // null: unset
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {nullptr, 100}, {"1024", 1024}, {"+64", 64},  {"abc", 100},
      {"-5", 100},    {"", 100},      {"12 ", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv(kBatchSizeEnvVar);
    } else {
      setenv(kBatchSizeEnvVar, c.value, 1);
    }
    EXPECT_EQ(scanner.EffectiveBatchSize(), c.expected);
  }
  unsetenv(kBatchSizeEnvVar);
  EXPECT_EQ(Scanner(dataset_).EffectiveBatchSize(), kDefaultScanBatchSize);
}

TEST_F(ScannerTest, GetFilter) {
  Scanner scanner(dataset_);
  ASSERT_OK_AND_ASSIGN(sql::ExprPtr none, scanner.GetFilter());
  EXPECT_EQ(none, nullptr);
  scanner.Filter("id = 5");
  ASSERT_OK_AND_ASSIGN(sql::ExprPtr planned, scanner.GetFilter());
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(sql::ColumnNames(*planned), std::vector<std::string>{"id"});
  // A planned filter is used as given, even one that is not Boolean.
  sql::ExprPtr odd = sql::Col("id");
  scanner.FilterExpr(odd);
  ASSERT_OK_AND_ASSIGN(sql::ExprPtr same, scanner.GetFilter());
  EXPECT_EQ(same, odd);
}

// --- Plan shapes ----------------------------------------------------------------------

TEST_F(ScannerTest, PlanShapes) {
  struct Case {
    const char* label;
    std::function<void(Scanner&)> setup;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"plain scan", [](Scanner&) {}, "FilteredRead"},
      {"limit pushed into the read", [](Scanner& s) { ASSERT_OK(s.Limit(5, 2)); }, "FilteredRead"},
      // The late column "name" is taken for the rows that pass the limit.
      {"filter with limit",
       [](Scanner& s) {
         s.Filter("score > 1");
         ASSERT_OK(s.Limit(5, 2));
       },
       "Projection(Take(CoalesceBatches(GlobalLimit(FilteredRead))))"},
      {"filter reading every column early",
       [](Scanner& s) {
         s.Filter("score > 1");
         s.Materialization({MaterializationStyle::Kind::kAllEarly, {}});
       },
       "FilteredRead"},
      {"ordering", [](Scanner& s) { ASSERT_OK(s.OrderBy({{ColumnOrdering::Asc("score")}})); },
       "Sort(FilteredRead)"},
      {"ordering with limit",
       [](Scanner& s) {
         ASSERT_OK(s.OrderBy({{ColumnOrdering::Asc("score")}}));
         ASSERT_OK(s.Limit(3));
       },
       "Sort(FilteredRead)"},
      {"rows named by the filter", [](Scanner& s) { s.Filter("_rowid IN (1, 2)"); },
       "FilteredRead(OneShot)"},
      {"rows named with a remainder",
       [](Scanner& s) { s.Filter("_rowid IN (1, 2) AND score > 0"); },
       "QuarnFilter(FilteredRead(OneShot))"},
      {"row offsets",
       [](Scanner& s) {
         ASSERT_OK(s.Project({"id", "_rowoffset"}));
       },
       "Projection(AddRowOffset(FilteredRead))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scanner scanner(dataset_);
    c.setup(scanner);
    ASSERT_OK_AND_ASSIGN(sql::PlanPtr plan, scanner.CreatePlan());
    EXPECT_EQ(sql::SummarizePlan(*plan), c.summary) << sql::DisplayPlan(*plan);
  }
}

}  // namespace
}  // namespace vantri::quarn
