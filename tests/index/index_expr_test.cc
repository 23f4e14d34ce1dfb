#include "engine/index/scalar/index_expr.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "lib/base/strings.h"
#include "lib/sql/planner.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;

// A query that remembers the text of the condition it stands for.
class TextQuery final : public IndexQuery {
 public:
  explicit TextQuery(std::string text) : text_(std::move(text)) {}
  std::string DebugString() const override { return text_; }
  std::string Format(std::string_view) const override { return text_; }
  bool Equals(const IndexQuery& other) const override {
    auto* o = dynamic_cast<const TextQuery*>(&other);
    return o != nullptr && o->text_ == text_;
  }
  sql::ExprPtr ToExpr(std::string_view column) const override {
    return sql::Col(std::string(column));
  }

 private:
  std::string text_;
};

std::string BoundText(const ScalarBound& b, bool low) {
  switch (b.kind) {
    case ScalarBound::Kind::kIncluded:
      return StrCat(low ? "[" : "", sql::ScalarDisplay(b.value), low ? "" : "]");
    case ScalarBound::Kind::kExcluded:
      return StrCat(low ? "(" : "", sql::ScalarDisplay(b.value), low ? "" : ")");
    case ScalarBound::Kind::kUnbounded:
      break;
  }
  return low ? "(" : ")";
}

// A parser that serves every shape, recording it as text.
class FakeParser final : public IndexQueryParser {
 public:
  FakeParser(std::string index, bool recheck) : index_(std::move(index)), recheck_(recheck) {}
  std::string DebugString() const override { return "FakeParser"; }
  std::optional<FilterSplit> ParseBetween(std::string_view c, const ScalarBound& lo,
                                          const ScalarBound& hi) const override {
    return Leaf(c, StrCat(c, " in ", BoundText(lo, true), ",", BoundText(hi, false)));
  }
  std::optional<FilterSplit> ParseInList(
      std::string_view c, const std::vector<sql::ScalarValue>& values) const override {
    std::vector<std::string> parts;
    for (const auto& v : values) parts.push_back(sql::ScalarDisplay(v));
    return Leaf(c, StrCat(c, " in {", StrJoin(parts, ","), "}"));
  }
  std::optional<FilterSplit> ParseIsBool(std::string_view c, bool value) const override {
    return Leaf(c, StrCat(c, " is ", value ? "true" : "false"));
  }
  std::optional<FilterSplit> ParseIsNull(std::string_view c) const override {
    return Leaf(c, StrCat(c, " is null"));
  }
  std::optional<FilterSplit> ParseComparison(std::string_view c, const sql::ScalarValue& v,
                                             sql::Operator op) const override {
    return Leaf(c, StrCat(c, " ", sql::OperatorText(op), " ", sql::ScalarDisplay(v)));
  }

 private:
  std::optional<FilterSplit> Leaf(std::string_view column, std::string text) const {
    return FilterSplit::IndexOnly(ScalarIndexExpr::Query(ScalarIndexSearch{
        std::string(column), index_, std::make_shared<TextQuery>(std::move(text)), recheck_}));
  }
  std::string index_;
  bool recheck_;
};

class FakeLookup final : public IndexedColumnLookup {
 public:
  FakeLookup() {
    entries_["x"] = {arrow::Int32(), &exact_};
    entries_["y"] = {arrow::Int32(), &exact_};
    entries_["z"] = {arrow::Int32(), &recheck_};
    entries_["flag"] = {arrow::Boolean(), &exact_};
  }
  std::optional<Entry> FindIndex(std::string_view column) const override {
    auto it = entries_.find(std::string(column));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  FakeParser exact_{"exact_idx", false};
  FakeParser recheck_{"zone_idx", true};
  std::map<std::string, Entry> entries_;
};

// The index part with leaves as their recorded text.
std::string IndexText(const ScalarIndexExprPtr& e) {
  if (e == nullptr) return "-";
  switch (e->kind()) {
    case ScalarIndexExpr::Kind::kNot:
      return StrCat("Not(", IndexText(e->children()[0]), ")");
    case ScalarIndexExpr::Kind::kAnd:
      return StrCat("And(", IndexText(e->children()[0]), ", ", IndexText(e->children()[1]), ")");
    case ScalarIndexExpr::Kind::kOr:
      return StrCat("Or(", IndexText(e->children()[0]), ", ", IndexText(e->children()[1]), ")");
    case ScalarIndexExpr::Kind::kQuery:
      break;
  }
  return e->search().query->DebugString();
}

arrow::SchemaPtr TestSchema() {
  return arrow::MakeSchema(
      {arrow::MakeField("x", arrow::Int32()), arrow::MakeField("y", arrow::Int32()),
       arrow::MakeField("z", arrow::Int32()), arrow::MakeField("flag", arrow::Boolean()),
       arrow::MakeField("s", arrow::Utf8())});
}

TEST(SplitFilterTest, TableOfPredicates) {
  sql::ExprPlanner planner(TestSchema());
  FakeLookup lookup;
  struct Case {
    std::string filter;
    std::string index;  // "-" when absent
    bool has_refine;
  };
  const std::vector<Case> cases = {
      {"x = 5", "x = 5", false},
      {"x != 5", "Not(x != 5)", false},
      {"z != 5", "-", true},  // a recheck parser cannot be negated
      {"z = 5", "z = 5", false},
      {"x = 1 AND s LIKE 'a%'", "x = 1", true},
      {"x = 1 OR s LIKE 'a%'", "-", true},
      {"NOT (x = 1 AND s LIKE 'a%')", "-", true},
      {"x > 3 AND x <= 5", "x in (3,5]", false},
      {"x <= 5 AND x > 3", "x in (3,5]", false},
      {"x >= 3 AND x < 5", "x in [3,5)", false},
      {"x > 3 AND y < 5", "And(x > 3, y < 5)", false},
      {"x = 1 OR y = 2", "Or(x = 1, y = 2)", false},
      {"x = 1 OR z = 2", "Or(x = 1, z = 2)", false},
      {"5 = x", "-", true},
      {"x = y", "-", true},
      {"x IS TRUE", "-", true},
      {"flag", "flag is true", false},
      {"flag IS FALSE", "flag is false", false},
      {"x IS NULL", "x is null", false},
      {"x IS NOT NULL", "Not(x is null)", false},
      {"x NOT IN (1, 2)", "Not(x in {1,2})", false},
      {"x IN (1, 2)", "x in {1,2}", false},
      {"x NOT BETWEEN 1 AND 2", "Not(x in [1,2])", false},
      {"s = 'a'", "-", true},
      {"NOT s = 'a'", "-", true},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(sql::ExprPtr filter, planner.ParseFilter(c.filter));
    ASSERT_OK_AND_ASSIGN(FilterSplit split, SplitFilter(filter, lookup));
    EXPECT_EQ(IndexText(split.index_expr), c.index) << c.filter;
    EXPECT_EQ(split.refine_filter != nullptr, c.has_refine) << c.filter;
  }

  // A fully unindexable filter is refined whole; a partly indexable one keeps
  // the rest.
  ASSERT_OK_AND_ASSIGN(sql::ExprPtr like, planner.ParseFilter("s LIKE 'a%'"));
  ASSERT_OK_AND_ASSIGN(FilterSplit whole, SplitFilter(like, lookup));
  EXPECT_TRUE(sql::ExprEquals(whole.refine_filter, like));
  ASSERT_OK_AND_ASSIGN(sql::ExprPtr mixed, planner.ParseFilter("x = 1 AND s LIKE 'a%'"));
  ASSERT_OK_AND_ASSIGN(FilterSplit part, SplitFilter(mixed, lookup));
  EXPECT_TRUE(sql::ExprEquals(part.refine_filter, like));
}

TEST(SplitFilterTest, RecheckAndBackToFilter) {
  sql::ExprPlanner planner(TestSchema());
  FakeLookup lookup;
  ASSERT_OK_AND_ASSIGN(sql::ExprPtr filter, planner.ParseFilter("x = 1 AND (z = 2 OR y = 3)"));
  ASSERT_OK_AND_ASSIGN(FilterSplit split, SplitFilter(filter, lookup));
  ASSERT_NE(split.index_expr, nullptr);
  EXPECT_TRUE(split.index_expr->NeedsRecheck());
  EXPECT_EQ(split.index_expr->ToExpr()->ToString(),
            sql::And(sql::Col("x"), sql::Or(sql::Col("z"), sql::Col("y")))->ToString());
  EXPECT_NE(split.index_expr->DebugString().find("index_name: \"zone_idx\""), std::string::npos);

  ASSERT_OK_AND_ASSIGN(sql::ExprPtr exact, planner.ParseFilter("x = 1 AND NOT y = 3"));
  ASSERT_OK_AND_ASSIGN(FilterSplit exact_split, SplitFilter(exact, lookup));
  EXPECT_FALSE(exact_split.index_expr->NeedsRecheck());
}

TEST(SplitFilterTest, DepthLimit) {
  FakeLookup lookup;
  // n nested ANDs put the innermost comparison at depth n.
  auto chain = [](int n) {
    sql::ExprPtr e = sql::Binary(sql::Col("x"), sql::Operator::kEq,
                                 sql::Lit(arrow::Scalar::MakeInt(arrow::Int32(), 0)));
    for (int i = 0; i < n; ++i) {
      e = sql::And(e, sql::Binary(sql::Col("s"), sql::Operator::kEq,
                                  sql::Lit(arrow::Scalar::MakeUtf8("a"))));
    }
    return e;
  };
  ASSERT_OK_AND_ASSIGN(FilterSplit ok, SplitFilter(chain(kMaxIndexExprDepth - 1), lookup));
  EXPECT_NE(ok.index_expr, nullptr);
  Result<FilterSplit> too_deep = SplitFilter(chain(kMaxIndexExprDepth), lookup);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(ErrorText(too_deep.status())
                .find("the filter expression is too long, quarn limit the max number of "
                      "conditions to 500"),
            std::string::npos);
  // Aliases add no depth.
  ASSERT_OK(SplitFilter(sql::Alias(chain(kMaxIndexExprDepth - 1), "a"), lookup).status());
}

// Answers every search from a table keyed by the query's text.
class RowsIndex final : public ScalarIndex {
 public:
  std::map<std::string, IndexSearchResult> answers;
  std::string DebugString() const override { return "RowsIndex"; }
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const override { return 0; }
  Result<std::string> Statistics() const override { return std::string("{}"); }
  Status Prewarm() const override { return Status::OK(); }
  IndexType index_type() const override { return IndexType::kBTree; }
  Result<Bitmap> CalculateIncludedFrags() const override { return Bitmap(); }
  Result<IndexSearchResult> Search(const IndexQuery& query, IndexMetricsRecorder&) const override {
    auto it = answers.find(query.DebugString());
    if (it == answers.end()) return Error::Index("search failed");
    return it->second;
  }
  bool CanRemap() const override { return false; }
  Result<BuiltIndex> Remap(const std::unordered_map<uint64_t, std::optional<uint64_t>>&,
                           const IndexStore&) const override {
    return Error::InvalidInputMessage("no remap");
  }
  Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream>,
                            const IndexStore&) const override {
    return Error::InvalidInputMessage("no update");
  }
  UpdateDataSpec UpdateCriteria() const override { return {}; }
  Result<ScalarIndexParams> DeriveIndexParams() const override { return ScalarIndexParams{}; }
};

class RowsLoader final : public IndexLoader {
 public:
  explicit RowsLoader(std::shared_ptr<const RowsIndex> index) : index_(std::move(index)) {}
  Result<std::shared_ptr<const ScalarIndex>> Load(std::string_view, std::string_view,
                                                  IndexMetricsRecorder& metrics) const override {
    metrics.AddIndexLoaded();
    return std::shared_ptr<const ScalarIndex>(index_);
  }

 private:
  std::shared_ptr<const RowsIndex> index_;
};

RowAddrTreeMap RowSet(std::initializer_list<uint64_t> rows) {
  RowAddrTreeMap map;
  for (uint64_t r : rows) map.Insert(r);
  return map;
}

ScalarIndexExprPtr Leaf(std::string text) {
  return ScalarIndexExpr::Query(
      ScalarIndexSearch{"x", "idx", std::make_shared<TextQuery>(std::move(text)), false});
}

TEST(EvaluateIndexExprTest, KindsAndNulls) {
  auto index = std::make_shared<RowsIndex>();
  // Rows 0..3: "a" true on 0, 1 and null on 2; "b" at least 1; "c" at most 0, 3.
  index->answers["a"] = {SearchResultKind::kExact,
                         NullableRowAddrSet(RowSet({0, 1, 2}), RowSet({2}))};
  index->answers["b"] = {SearchResultKind::kAtLeast, NullableRowAddrSet(RowSet({1}), {})};
  index->answers["c"] = {SearchResultKind::kAtMost, NullableRowAddrSet(RowSet({0, 3}), {})};
  RowsLoader loader(index);
  CountingMetricsRecorder metrics;

  struct Case {
    ScalarIndexExprPtr expr;
    SearchResultKind kind;
    std::vector<uint64_t> selected;  // of rows 0..3
  };
  const std::vector<Case> cases = {
      {Leaf("a"), SearchResultKind::kExact, {0, 1}},
      {ScalarIndexExpr::Not(Leaf("a")), SearchResultKind::kExact, {3}},
      {ScalarIndexExpr::Not(Leaf("b")), SearchResultKind::kAtMost, {0, 2, 3}},
      {ScalarIndexExpr::And(Leaf("a"), Leaf("b")), SearchResultKind::kAtMost, {0, 1}},
      {ScalarIndexExpr::And(Leaf("a"), Leaf("c")), SearchResultKind::kAtMost, {0}},
      {ScalarIndexExpr::Or(Leaf("a"), Leaf("c")), SearchResultKind::kAtMost, {0, 1, 3}},
      {ScalarIndexExpr::Or(Leaf("c"), Leaf("b")), SearchResultKind::kAtLeast, {1}},
      {ScalarIndexExpr::Or(Leaf("a"), Leaf("b")), SearchResultKind::kAtLeast, {0, 1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_OK_AND_ASSIGN(IndexExprResult result,
                         EvaluateIndexExpr(*cases[i].expr, loader, metrics));
    EXPECT_EQ(result.kind, cases[i].kind) << cases[i].expr->DebugString();
    RowAddrMask mask = result.DropNulls();
    std::vector<uint64_t> selected;
    for (uint64_t r = 0; r < 4; ++r) {
      if (mask.Selected(r)) selected.push_back(r);
    }
    EXPECT_EQ(selected, cases[i].selected) << cases[i].expr->DebugString();
  }
  Result<IndexExprResult> failed =
      EvaluateIndexExpr(*ScalarIndexExpr::And(Leaf("missing"), Leaf("a")), loader, metrics);
  EXPECT_NE(ErrorText(failed.status()).find("search failed"), std::string::npos);
  EXPECT_GT(metrics.indices_loaded.load(), 0u);
}

}  // namespace
}  // namespace vantri::quarn
