#include "engine/index/scalar/query_parsers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/scalar/scalar_index_info.h"
#include "engine/index/scalar/substring.h"
#include "lib/arrow/builder.h"
#include "lib/sql/functions.h"
#include "lib/sql/planner.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::query_parsers_test {

using StringContainsQuery = ::vantri::quarn::TextQuery;
using TokensContainsQuery = ::vantri::quarn::TokenQuery;

// Columns of the filters below, each served by the parsers given.
class Lookup final : public IndexedColumnLookup {
 public:
  void Add(std::string column, arrow::DataTypePtr type,
           std::vector<std::shared_ptr<const IndexQueryParser>> parsers) {
    columns_[std::move(column)] = {std::move(type),
                                   std::make_shared<MultiQueryParser>(std::move(parsers))};
  }
  std::optional<Entry> FindIndex(std::string_view column) const override {
    auto it = columns_.find(column);
    if (it == columns_.end()) return std::nullopt;
    return Entry{it->second.type, it->second.parser.get()};
  }

 private:
  struct Column {
    arrow::DataTypePtr type;
    std::shared_ptr<MultiQueryParser> parser;
  };
  std::map<std::string, Column, std::less<>> columns_;
};

// A function of the given name that the planner can type; never evaluated.
std::shared_ptr<const sql::ScalarFunction> BooleanFunction(std::string name) {
  return std::make_shared<const sql::ScalarFunction>(
      std::move(name), sql::Volatility::kImmutable, nullptr,
      [](const sql::ExprVector&, const std::vector<arrow::FieldPtr>&) -> Result<arrow::FieldPtr> {
        return arrow::MakeField("f", arrow::Boolean());
      },
      [](const std::vector<sql::ColumnarValue>&, int64_t,
         const sql::EvalContext&) -> Result<sql::ColumnarValue> {
        return sql::ColumnarValue(sql::ScalarValue::MakeBool(true));
      });
}

class QueryParsersTest : public ::testing::Test {
 protected:
  QueryParsersTest() {
    schema_ = arrow::MakeSchema({
        arrow::MakeField("x", arrow::Int32()),
        arrow::MakeField("name", arrow::Utf8()),
        arrow::MakeField("body", arrow::Utf8()),
        arrow::MakeField("big", arrow::LargeUtf8()),
        arrow::MakeField("tags", arrow::List(arrow::Utf8())),
        arrow::MakeField("geom", arrow::Binary()),
        arrow::MakeField("s", arrow::Struct({arrow::MakeField("a", arrow::Int32())})),
    });
    auto registry = sql::FunctionRegistry::WithBuiltins();
    registry->RegisterScalar(ContainsTokensFunction());
    for (const char* name : {"array_has", "st_within", "st_intersects", "st_area"}) {
      registry->RegisterScalar(BooleanFunction(name));
    }
    registry_ = registry;
  }

  // The index part of `filter` as text, or "refine" when nothing was indexed.
  std::string IndexPart(const Lookup& lookup, std::string_view filter) {
    sql::ExprPlanner planner(schema_, registry_);
    Result<sql::ExprPtr> expr = planner.ParseFilter(filter);
    EXPECT_TRUE(expr.ok()) << filter << ": " << expr.status().ToString();
    if (!expr.ok()) return "";
    Result<FilterSplit> split = SplitFilter(*expr, lookup);
    EXPECT_OK(split.status());
    if (!split.ok() || split->index_expr == nullptr) return "refine";
    return split->index_expr->DebugString();
  }

  arrow::SchemaPtr schema_;
  std::shared_ptr<const sql::FunctionRegistry> registry_;
};

std::string Leaf(std::string_view column, std::string_view index, std::string_view query,
                 bool recheck) {
  return StrFormat(
      "Query(ScalarIndexSearch {{ column: \"{}\", index_name: \"{}\", query: {}, needs_recheck: "
      "{} }})",
      column, index, query, recheck);
}

TEST_F(QueryParsersTest, EachParserAnswersItsShapesAndRefusesTheRest) {
  Lookup lookup;
  lookup.Add("x", arrow::Int32(),
             {std::make_shared<SargableQueryParser>("bt", false),
              std::make_shared<BloomFilterQueryParser>("bf", true)});
  lookup.Add("name", arrow::Utf8(), {std::make_shared<TextQueryParser>("ng", true)});
  lookup.Add("body", arrow::Utf8(), {std::make_shared<FtsQueryParser>("fts")});
  lookup.Add("big", arrow::LargeUtf8(),
             {std::make_shared<FtsQueryParser>("fts_big"),
              std::make_shared<TextQueryParser>("ng_big", true)});
  lookup.Add("tags", arrow::List(arrow::Utf8()), {std::make_shared<LabelListQueryParser>("ll")});
  lookup.Add("geom", arrow::Binary(), {std::make_shared<GeoQueryParser>("rt")});

  struct Case {
    const char* filter;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"x = 5", Leaf("x", "bt", "Equals(Int32(5))", false)},
      {"x < 5", Leaf("x", "bt", "Range(Unbounded, Excluded(Int32(5)))", false)},
      {"x >= 5", Leaf("x", "bt", "Range(Included(Int32(5)), Unbounded)", false)},
      {"x BETWEEN 1 AND 3",
       Leaf("x", "bt", "Range(Included(Int32(1)), Included(Int32(3)))", false)},
      {"x IN (3, 1)", Leaf("x", "bt", "IsIn([Int32(3), Int32(1)])", false)},
      {"x IS NULL", Leaf("x", "bt", "IsNull", false)},
      {"x != 5", StrCat("Not(", Leaf("x", "bt", "Equals(Int32(5))", false), ")")},
      // Null literals: the b-tree parser refuses, the bloom filter keeps them.
      {"x = NULL", Leaf("x", "bf", "Equals(NULL)", true)},
      {"x IN (1, NULL)", Leaf("x", "bf", "IsIn([Int32(1), NULL])", true)},
      {"contains(name, 'abc')", Leaf("name", "ng", "StringContains(\"abc\")", true)},
      {"contains(body, 'abc')", "refine"},
      {"contains_tokens(body, 'a b')", Leaf("body", "fts", "TokensContains(\"a b\")", false)},
      {"contains_tokens(name, 'a b')", "refine"},
      {"contains_tokens(body, NULL)", "refine"},
      {"contains_tokens(body, name)", "refine"},
      // LargeUtf8 texts reach the n-gram parser but not the full-text one.
      {"contains_tokens(big, 'a')", "refine"},
      {"contains(big, 'a')", Leaf("big", "ng_big", "StringContains(\"a\")", true)},
      {"array_has(tags, 'x')", Leaf("tags", "ll", "HasAnyLabel([Utf8(\"x\")])", false)},
      {"array_has(tags, NULL)", "refine"},
      {"geom IS NULL", Leaf("geom", "rt", "IsNull", true)},
      {"st_area(geom, X'01')", "refine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IndexPart(lookup, c.filter), c.expected) << c.filter;
  }
}

TEST_F(QueryParsersTest, ZoneMapRangesNeedRecheckAndInequalityStaysUnindexed) {
  Lookup lookup;
  lookup.Add("x", arrow::Int32(), {std::make_shared<SargableQueryParser>("zm", true)});
  EXPECT_EQ(IndexPart(lookup, "x < 5"),
            Leaf("x", "zm", "Range(Unbounded, Excluded(Int32(5)))", true));
  EXPECT_EQ(IndexPart(lookup, "x != 5"), "refine");
}

TEST_F(QueryParsersTest, OnlyTheSargableParserAcceptsNestedFields) {
  Lookup sargable;
  sargable.Add("s.a", arrow::Int32(), {std::make_shared<SargableQueryParser>("bt", false)});
  EXPECT_EQ(IndexPart(sargable, "s.a = 1"), Leaf("s.a", "bt", "Equals(Int32(1))", false));
  Lookup bloom;
  bloom.Add("s.a", arrow::Int32(), {std::make_shared<BloomFilterQueryParser>("bf", true)});
  EXPECT_EQ(IndexPart(bloom, "s.a = 1"), "refine");
}

TEST_F(QueryParsersTest, GeoRelationsTakeTheLiteralUnconverted) {
  GeoQueryParser parser("rt");
  auto within = BooleanFunction("st_within");
  auto literal = sql::Lit(*sql::ScalarValue::MakeBytes(arrow::Binary(), "\x01\x02"),
                          arrow::Metadata{{"k", "v"}});
  std::optional<FilterSplit> split =
      parser.ParseFunction("geom", arrow::Binary(), *within, {sql::Col("geom"), literal});
  ASSERT_TRUE(split.has_value());
  const ScalarIndexSearch& search = split->index_expr->search();
  EXPECT_TRUE(search.needs_recheck);
  const auto* geo = dynamic_cast<const GeoQuery*>(search.query.get());
  ASSERT_NE(geo, nullptr);
  EXPECT_EQ(geo->relation().field->name(), "_geo");
  EXPECT_EQ(geo->relation().field->metadata().at("k"), "v");
  EXPECT_FALSE(parser
                   .ParseFunction("geom", arrow::Binary(), *BooleanFunction("st_area"),
                                  {sql::Col("geom"), literal})
                   .has_value());
}

TEST_F(QueryParsersTest, LabelListSetFunctionsTakeListLiterals) {
  arrow::ListBuilder builder(arrow::List(arrow::Utf8()),
                             std::make_unique<arrow::StringBuilder>(arrow::Utf8()));
  builder.Append();
  static_cast<arrow::StringBuilder*>(builder.value_builder())->Append("a");
  static_cast<arrow::StringBuilder*>(builder.value_builder())->Append("b");
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr lists, builder.Finish());
  ASSERT_OK_AND_ASSIGN(sql::ScalarValue list, sql::ScalarValue::FromArray(*lists, 0));

  LabelListQueryParser parser("ll");
  const arrow::DataTypePtr type = arrow::List(arrow::Utf8());
  for (const char* name : {"array_has_all", "array_has_any", "array_has_none"}) {
    std::optional<FilterSplit> split = parser.ParseFunction("tags", type, *BooleanFunction(name),
                                                            {sql::Col("tags"), sql::Lit(list)});
    if (std::string_view(name) == "array_has_none") {
      EXPECT_FALSE(split.has_value());
      continue;
    }
    ASSERT_TRUE(split.has_value()) << name;
    const std::string expected = std::string_view(name) == "array_has_all"
                                     ? "HasAllLabels([Utf8(\"a\"), Utf8(\"b\")])"
                                     : "HasAnyLabel([Utf8(\"a\"), Utf8(\"b\")])";
    EXPECT_EQ(split->index_expr->search().query->DebugString(), expected);
  }
}

TEST(IndexQueriesTest, FilterFormsRoundTripThroughTheirText) {
  const sql::ScalarValue five = sql::ScalarValue::MakeInt(arrow::Int32(), 5);
  const sql::ScalarValue nine = sql::ScalarValue::MakeInt(arrow::Int32(), 9);
  struct Case {
    std::shared_ptr<const IndexQuery> query;
    const char* format;
  };
  const std::vector<Case> cases = {
      {SargableQuery::Equals(five), "x = Int32(5)"},
      {SargableQuery::IsNull(), "x IS NULL"},
      {SargableQuery::Range(ScalarBound::Included(five), ScalarBound::Included(nine)),
       "x BETWEEN Int32(5) AND Int32(9)"},
      {SargableQuery::Range(ScalarBound::Excluded(five), ScalarBound::Included(nine)),
       "x > Int32(5) AND x <= Int32(9)"},
      {SargableQuery::Range(ScalarBound{}, ScalarBound{}), "Boolean(true)"},
      {StringContainsQuery::StringContains("abc"), "contains(x, Utf8(\"abc\"))"},
      {TokensContainsQuery::TokensContains("abc"), "contains_tokens(x, Utf8(\"abc\"))"},
      {GeoQuery::IsNull(), "x IS NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.query->Format("x"), c.format) << c.query->DebugString();
    EXPECT_EQ(c.query->Format("x"), c.query->ToExpr("x")->ToString());
  }
  EXPECT_EQ(GeoQuery::Intersects(
                {sql::ScalarValue::MakeUtf8("POINT(1 2)"), arrow::MakeField("_geo", arrow::Utf8())})
                ->Format("geom"),
            "Intersect(geom POINT(1 2))");
}

TEST(IndexQueriesTest, EqualityNeedsSameKindAndExactContents) {
  const auto field = arrow::MakeField("_geo", arrow::Utf8());
  const auto point = sql::ScalarValue::MakeUtf8("POINT(1 2)");
  struct Case {
    std::shared_ptr<const IndexQuery> a;
    std::shared_ptr<const IndexQuery> b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {StringContainsQuery::StringContains(""), StringContainsQuery::StringContains(""), true},
      {StringContainsQuery::StringContains("abc"), TokensContainsQuery::TokensContains("abc"),
       false},
      {TokensContainsQuery::TokensContains("Abc"), TokensContainsQuery::TokensContains("abc"),
       false},
      {GeoQuery::IsNull(), GeoQuery::IsNull(), true},
      {GeoQuery::IsNull(), GeoQuery::Intersects({point, field}), false},
      {GeoQuery::Intersects({point, field}), GeoQuery::Intersects({point, field}), true},
      {GeoQuery::Intersects({point, field}),
       GeoQuery::Intersects({point, field->WithNullable(false)}), false},
      {SargableQuery::Equals(sql::ScalarValue::MakeInt(arrow::Int32(), 1)),
       SargableQuery::Equals(sql::ScalarValue::MakeInt(arrow::Int64(), 1)), false},
      {SargableQuery::IsNull(), BloomFilterQuery::IsNull(), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].a->Equals(*cases[i].b), cases[i].equal) << i;
  }
}

TEST(ContainsTokensTest, MatchesWholeTokensByBytes) {
  struct Case {
    const char* text;
    const char* query;
    bool match;
  };
  const std::vector<Case> cases = {
      {"Hello, world-42", "world 42", true},
      {"abc", "ab", false},
      {"hello", "Hello", false},
      {"a_b", "b", true},
      {"", "", true},
      {"!!", "x", false},
      {"naïve café", "café", true},
      {"x y", "", true},
  };
  auto function = ContainsTokensFunction();
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(
        sql::ColumnarValue out,
        function->Invoke({sql::ScalarValue::MakeUtf8(c.text), sql::ScalarValue::MakeUtf8(c.query)},
                         1, sql::EvalContext{}));
    ASSERT_TRUE(out.is_scalar());
    EXPECT_EQ(out.scalar().bool_value(), c.match) << c.text << " / " << c.query;
  }
  ASSERT_OK_AND_ASSIGN(
      sql::ColumnarValue null_text,
      function->Invoke({sql::ScalarValue::MakeNull(arrow::Utf8()), sql::ScalarValue::MakeUtf8("a")},
                       1, sql::EvalContext{}));
  EXPECT_TRUE(null_text.scalar().is_null());
  EXPECT_EQ(ContainsTokensFunction().get(), function.get());
  EXPECT_FALSE(function->CoerceTypes({arrow::Int32(), arrow::Utf8()}).ok());
}

}  // namespace vantri::quarn::query_parsers_test
