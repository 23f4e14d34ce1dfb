#include "lib/sql/planner.h"

#include <string>
#include <vector>

#include "lib/arrow/scalar.h"
#include "lib/sql/error.h"
#include "tests/testing/testing.h"

namespace vantri::sql {
namespace {

arrow::SchemaPtr TestSchema() {
  auto inner = arrow::Struct({arrow::MakeField("x", arrow::Int64())});
  auto s =
      arrow::Struct({arrow::MakeField("inner", inner), arrow::MakeField("f", arrow::Float32())});
  return arrow::MakeSchema({
      arrow::MakeField("UserName", arrow::Utf8()),
      arrow::MakeField("n", arrow::Int32()),
      arrow::MakeField("x", arrow::UInt8()),
      arrow::MakeField("f", arrow::Float32()),
      arrow::MakeField("s", s),
      arrow::MakeField("d", arrow::Date32()),
      arrow::MakeField("ts", arrow::Timestamp(arrow::TimeUnit::kMicrosecond)),
      arrow::MakeField("name", arrow::Utf8()),
      arrow::MakeField("my col", arrow::Int64()),
      arrow::MakeField("big", arrow::Int64()),
      arrow::MakeField("b", arrow::Boolean()),
      arrow::MakeField("bin", arrow::Binary()),
  });
}

std::string Filter(const ExprPlanner& p, std::string_view text) {
  auto r = p.ParseFilter(text);
  if (!r.ok()) return "ERROR: " + r.status().message();
  return (*r)->ToString();
}

struct PlanCase {
  const char* text;
  const char* want;
};

TEST(PlannerTest, FilterForms) {
  ExprPlanner p(TestSchema());
  const PlanCase cases[] = {
      {"username = 'x'", "UserName = Utf8(\"x\")"},
      {"USERNAME = \"x\"", "UserName = Utf8(\"x\")"},
      {"`username` = 'x'", "username = Utf8(\"x\")"},
      {"`my col` > 3", "my col > Int64(3)"},
      {"s.inner.x = 1", "get_field(get_field(s, Utf8(\"inner\")), Utf8(\"x\")) = Int64(1)"},
      {"`s.inner.x` = 1", "s.inner.x = Int64(1)"},
      {"s['inner'][\"x\"] = 1", "get_field(get_field(s, Utf8(\"inner\")), Utf8(\"x\")) = Int64(1)"},
      {"s.f > 1", "get_field(s, Utf8(\"f\")) > Float32(1)"},
      {"s.g > 1", "get_field(s, Utf8(\"g\")) > Int64(1)"},
      {"n = 5", "n = Int32(5)"},
      {"5 < n", "Int32(5) < n"},
      {"f = n + 1", "f = n + Float32(1)"},
      {"n IN (1, 2)", "n IN ([Int32(1), Int32(2)])"},
      {"n + 0 IN (1, 2)", "n + Int64(0) IN ([Int64(1), Int64(2)])"},
      {"x BETWEEN 1 AND 10", "x BETWEEN UInt8(1) AND UInt8(10)"},
      {"n = 5 AND (name = 'a' OR f < 2.5)",
       "n = Int32(5) AND (name = Utf8(\"a\") OR f < Float32(2.5))"},
      {"NOT (n = 5)", "NOT n = Int64(5)"},
      {"1 = 2", "Int64(1) = Int64(2)"},
      {"d = DATE '2024-01-31'", "d = CAST(Utf8(\"2024-01-31\") AS Date32)"},
      {"big = -5", "big = Int64(-5)"},
      {"name LIKE 'a!%' ESCAPE '!'", "name LIKE Utf8(\"a!%\") ESCAPE '!'"},
      {"name NOT ILIKE 'a%' ESCAPE 'xy'", "name NOT ILIKE Utf8(\"a%\") ESCAPE 'x'"},
      {"name LIKE 'a%' ESCAPE ''", "name LIKE Utf8(\"a%\")"},
      {"CAST(n AS STRING) = '1'", "CAST(n AS Utf8) = Utf8(\"1\")"},
      {"TRY_CAST(n AS BIGINT UNSIGNED) > 1", "TRY_CAST(n AS UInt64) > Int64(1)"},
      {"CAST(ts AS TIMESTAMP(3)) IS NULL", "CAST(ts AS Timestamp(ms)) IS NULL"},
      {"n::DECIMAL(10, 2) IS NULL", "CAST(n AS Decimal128(10, 2)) IS NULL"},
      {"bin = X'ABC'", "bin = Binary(0x0abc)"},
      {"is_valid(n)", "n IS NOT NULL"},
      {"is_valid(n, b)", "n IS NOT NULL"},
      {"lower(UserName) = 'x'", "lower(username) = Utf8(\"x\")"},
      {"LOWER(`UserName`) = 'x'", "lower(UserName) = Utf8(\"x\")"},
      {"b IS NOT TRUE OR b IS FALSE", "b IS NOT TRUE OR b IS FALSE"},
      {"regexp_match(name, 'a.*')", "regexp_match(name, Utf8(\"a.*\")) IS NOT NULL"},
      {"regexp_match(name, 'a') AND NOT regexp_match(UserName, 'b')",
       "regexp_match(name, Utf8(\"a\")) IS NOT NULL AND NOT regexp_match(username, "
       "Utf8(\"b\")) IS NOT NULL"},
      {"regexp_match(name, 'a') IS NULL", "regexp_match(name, Utf8(\"a\")) IS NULL"},
      {"contains(name, 'bob')", "contains(name, Utf8(\"bob\"))"},
      {"n - 1 - 2 = 0", "n - Int64(1) - Int64(2) = Int64(0)"},
      {"n = 1 + 2 * 3", "n = Int32(1) + Int32(2) * Int32(3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter(p, c.text), c.want) << c.text;
}

TEST(PlannerTest, RefusedForms) {
  ExprPlanner p(TestSchema());
  const std::string types =
      "[\"int [unsigned]\", \"tinyint [unsigned]\", \"smallint [unsigned]\", \"bigint "
      "[unsigned]\", \"float\", \"double\", \"string\", \"binary\", \"date\", "
      "\"timestamp(precision)\", \"datetime(precision)\", \"decimal(precision,scale)\", "
      "\"boolean\"]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"n = '5'",
       "Error resolving filter expression n = '5': Received literal Utf8(\"5\") and could not "
       "convert to literal of type 'Int32'"},
      {"d = '2024-01-31'",
       "Error resolving filter expression d = '2024-01-31': Received literal "
       "Utf8(\"2024-01-31\") and could not convert to literal of type 'Date32'"},
      {"x = 300",
       "Error resolving filter expression x = 300: Received literal Int64(300) and could not "
       "convert to literal of type 'UInt8'"},
      {"x = -1 OR n = 1",
       "Error resolving filter expression x = -1 OR n = 1: Received literal Int64(-1) and could "
       "not convert to literal of type 'UInt8'"},
      {"x = +5", "Unary operator 'Plus' is not supported"},
      {"name LIKE 'a' ESCAPE \"!\"",
       "Invalid escape character in LIKE expression. Expected a single character wrapped with "
       "single quotes, got \"!\""},
      {"CAST(n AS VARCHAR) = 'a'", "Unsupported data type: VARCHAR. Supported types: " + types},
      {"CAST(n AS DOUBLE PRECISION) = 1",
       "Unsupported data type: DOUBLE PRECISION. Supported types: " + types},
      {"CAST(ts AS TIMESTAMP(5)) IS NULL", "Unsupported datetime resolution: Some(5)"},
      {"CAST(ts AS TIMESTAMP WITH TIME ZONE) IS NULL", "Timezone not supported in timestamp"},
      {"CAST(n AS DECIMAL) IS NULL", "Must provide precision and scale for decimal: None"},
      {"CAST(n AS DECIMAL(5)) IS NULL",
       "Must provide precision and scale for decimal: Precision(5)"},
      {"a <=> b", "Operator <=> is not supported"},
      {"a XOR b", "Operator XOR is not supported"},
      {"CEIL(x) = 1", "Expression 'CEIL(x)' is not supported SQL in quarn"},
      {"CASE WHEN b THEN 1 END = 1",
       "Expression 'CASE WHEN b THEN 1 END' is not supported SQL in quarn"},
      {"SUBSTRING(name FROM 1) = 'a'",
       "Expression 'SUBSTRING(name FROM 1)' is not supported SQL in quarn"},
      {"n IN (SELECT 1)", "Expression 'n IN (SELECT 1)' is not supported SQL in quarn"},
      {"n IS DISTINCT FROM 1", "Expression 'n IS DISTINCT FROM 1' is not supported SQL in quarn"},
      {"name SIMILAR TO 'a'", "Expression 'name SIMILAR TO 'a'' is not supported SQL in quarn"},
      {"name RLIKE 'a'", "Expression 'name RLIKE 'a'' is not supported SQL in quarn"},
      {"(n, x) = (1, 2)", "Expression '(n, x)' is not supported SQL in quarn"},
      {"IS_VALID(n)", "Error parsing function: Invalid function 'is_valid'"},
      {"foo(1)", "Error parsing function: Invalid function 'foo'"},
      {"is_valid()", "is_valid requires one argument"},
      {"s[1] = 1", "Field access could not be planned"},
      {"s[1:2] = 1", "Slice subscript is not supported"},
      {"(s).1 = 1", "Only dot notation or index access is supported for field access"},
      {"name = N'x'", "Unsupported Value N'x'"},
      {"name = $1", "Unsupported Value $1"},
      {"[x] IS NULL", "Expected a literal value in array, instead got x at position 0"},
      {"[1, [1]] IS NULL", "Expected a literal value in array, instead got [1] at position 1"},
      {"[1, 2.5] IS NULL",
       "Array expressions must have a consistent datatype. Expected: Int64, got: Float64"},
      {"1 UNION SELECT 2", "Filter is not valid: 1 UNION SELECT 2"},
  };
  for (const auto& [text, want] : cases) {
    auto r = p.ParseFilter(text);
    ASSERT_FALSE(r.ok()) << text << " -> " << (*r)->ToString();
    EXPECT_TRUE(r.status().Is(SqlCode::kInvalidInput)) << text;
    EXPECT_EQ(r.status().message(), want) << text;
  }
}

TEST(PlannerTest, ExactNameBeforeCaseInsensitive) {
  ExprPlanner p(arrow::MakeSchema(
      {arrow::MakeField("a", arrow::Int64()), arrow::MakeField("A", arrow::Int64())}));
  EXPECT_EQ(Filter(p, "A = 1"), "A = Int64(1)");
  EXPECT_EQ(Filter(p, "a = 1"), "a = Int64(1)");
  EXPECT_EQ(ResolveFieldName(*p.schema(), "missing"), "missing");
}

TEST(PlannerTest, Literals) {
  ExprPlanner p(TestSchema());
  const PlanCase cases[] = {
      {"-9223372036854775808", "Float64(-9223372036854775808)"},
      {"9223372036854775807", "Int64(9223372036854775807)"},
      {"1e3", "Float64(1000)"},
      {"[1, 2, 3]", "List(item: Int64)([1, 2, 3])"},
      {"[1.5, 2]", "List(item: Float64)([1.5, 2])"},
      {"[-9223372036854775808]", "List(item: Int64)([-9223372036854775808])"},
      {"[]", "List(item: Null)([])"},
      {"X'ZZ'", "Binary(NULL)"},
      {"NULL", "NULL"},
      {"TRUE", "Boolean(true)"},
      {"'it''s \\n'", "Utf8(\"it's \\\\n\")"},
      {"my col", "my col"},
      {"USERNAME", "UserName"},
  };
  for (const auto& c : cases) {
    auto r = p.ParseExpr(c.text);
    ASSERT_OK(r.status());
    EXPECT_EQ((*r)->ToString(), c.want) << c.text;
  }
  auto bad = p.ParseExpr("n AS m");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Expression is not valid: n AS m");
  // Expressions are not boolean-rewritten.
  ASSERT_OK_AND_ASSIGN(auto e, p.ParseExpr("regexp_match(name, 'a')"));
  EXPECT_EQ(e->ToString(), "regexp_match(name, Utf8(\"a\"))");
}

TEST(PlannerTest, FieldPaths) {
  ASSERT_OK_AND_ASSIGN(auto e, FieldPathToExpr("a.b"));
  EXPECT_EQ(e->ToString(), "get_field(a, Utf8(\"b\"))");
  ASSERT_OK_AND_ASSIGN(e, FieldPathToExpr("`a.b`"));
  EXPECT_EQ(e->ToString(), "a.b");
  ASSERT_OK_AND_ASSIGN(auto segs, ParseFieldPath("`x``y`.z"));
  EXPECT_EQ(segs, (std::vector<std::string>{"x`y", "z"}));
  auto empty = FieldPathToExpr("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "Invalid empty field path: ");
  EXPECT_FALSE(FieldPathToExpr("a.").ok());
  EXPECT_FALSE(FieldPathToExpr("`a").ok());
}

TEST(PlannerTest, ColumnNamesAndPaths) {
  ExprPlanner p(TestSchema());
  ASSERT_OK_AND_ASSIGN(auto e, p.ParseFilter("n > 1 AND lower(name) = 'x' AND n < 5"));
  EXPECT_EQ(p.ColumnNamesInExpr(*e), (std::vector<std::string>{"n", "name"}));
  ASSERT_OK_AND_ASSIGN(e, p.ParseFilter("1 = 1"));
  EXPECT_TRUE(p.ColumnNamesInExpr(*e).empty());

  auto c = Col("c");
  auto lit = [](const char* s) { return Lit(ScalarValue::MakeUtf8(s)); };
  struct PathCase {
    ExprPtr expr;
    std::vector<std::string> want;
  };
  auto large = Lit(ScalarValue::MakeBytes(arrow::LargeUtf8(), "a").value());
  const PathCase cases[] = {
      {c, {"c"}},
      {GetField(GetField(c, "a"), "b"), {"c.a.b"}},
      {GetField(c, "x.y"), {"c.`x.y`"}},
      {GetField(c, "p`q"), {"c.`p``q`"}},
      {Call(GetFieldFunction(), {Call(BuiltinFunctions()->FindScalar("lower"), {c}), lit("a")}),
       {"c"}},
      {Call(GetFieldFunction(), {c, Lit(ScalarValue::MakeInt(arrow::Int64(), 1))}), {"c"}},
      {Call(GetFieldFunction(), {c, large}), {"c"}},
      {And(Binary(c, Operator::kEq, c), IsTest(ExprKind::kIsNull, GetField(c, "a"))), {"c", "c.a"}},
  };
  for (const auto& pc : cases) {
    EXPECT_EQ(ColumnPaths(*pc.expr), pc.want) << pc.expr->ToString();
  }
  EXPECT_EQ(TopLevelColumns(*GetField(Col("z"), "a")), std::vector<std::string>{"z"});
}

TEST(PlannerTest, OptimizeFoldsConstants) {
  ExprPlanner p(TestSchema());
  const PlanCase cases[] = {
      {"n > 1 + 1", "n > Int32(2)"},
      {"d = DATE '2024-01-31'", "d = Date32(19753)"},
      {"b AND 1 = 1", "b"},
      {"b OR 2 < 1", "b"},
      {"b AND 1 = 2", "Boolean(false)"},
      {"n IN (1)", "n = Int32(1)"},
      {"n NOT IN (1)", "n != Int32(1)"},
      {"n = NULL", "Boolean(NULL)"},
      {"NOT NOT b", "b"},
      {"b = true AND NOT b != false", "b AND NOT b"},
      {"false = b", "NOT b"},
      {"f > 1", "f > Float32(1)"},
      {"big > n", "big > CAST(n AS Int64)"},
      {"name = 'a' || 'b'", "name = Utf8(\"ab\")"},
      {"lower('ABC') = name", "Utf8(\"abc\") = name"},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto e, p.ParseFilter(c.text));
    ASSERT_OK_AND_ASSIGN(auto o, p.OptimizeExpr(e));
    EXPECT_EQ(o->ToString(), c.want) << c.text;
  }
}

TEST(PlannerTest, OptimizeFoldsNowOncePerCall) {
  ExprPlanner p(TestSchema());
  ASSERT_OK_AND_ASSIGN(auto e, p.ParseFilter("ts < now()"));
  ASSERT_OK_AND_ASSIGN(auto o1, p.OptimizeExpr(e, 1'000'000'000));
  ASSERT_OK_AND_ASSIGN(auto o2, p.OptimizeExpr(e, 2'000'000'000));
  ASSERT_EQ(o1->kind, ExprKind::kBinary);
  ASSERT_EQ(o1->args[1]->kind, ExprKind::kLiteral);
  EXPECT_EQ(o1->args[1]->value.int_value(), 1'000'000'000);
  EXPECT_EQ(o2->args[1]->value.int_value(), 2'000'000'000);
  ASSERT_OK_AND_ASSIGN(auto now, p.OptimizeExpr(e));
  EXPECT_EQ(now->args[1]->kind, ExprKind::kLiteral);
}

TEST(PlannerTest, TypingErrors) {
  ExprPlanner p(TestSchema());
  for (const char* text : {"missing = 1", "lower(UserName) = 'x'", "s.g > 1"}) {
    ASSERT_OK_AND_ASSIGN(auto e, p.ParseFilter(text));
    auto o = p.OptimizeExpr(e);
    ASSERT_FALSE(o.ok()) << text;
    EXPECT_TRUE(o.status().Is(SqlCode::kSchema)) << o.status().ToString();
    EXPECT_FALSE(p.CreatePhysicalExpr(e).ok());
  }
  ASSERT_OK_AND_ASSIGN(auto e, p.ParseFilter("name > b"));
  auto o = p.OptimizeExpr(e);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.status().Is(SqlCode::kPlan));
}

TEST(PlannerTest, CoerceLiteralsLeavesUnknownColumns) {
  auto schema = TestSchema();
  ASSERT_OK_AND_ASSIGN(
      auto lit, LiteralForColumnType(Lit(ScalarValue::MakeInt(arrow::Int64(), 7)), arrow::Int16()));
  EXPECT_EQ(lit->ToString(), "Int16(7)");
  auto not_lit = LiteralForColumnType(Col("a"), arrow::Int16());
  ASSERT_FALSE(not_lit.ok());
  EXPECT_EQ(not_lit.status().message(), "Expected a literal of type 'Int16' but received: a");
  ASSERT_OK_AND_ASSIGN(
      auto e,
      CoerceLiteralsToColumns(
          Binary(Col("zz"), Operator::kEq, Lit(ScalarValue::MakeInt(arrow::Int64(), 1))), *schema));
  EXPECT_EQ(e->ToString(), "zz = Int64(1)");
}

}  // namespace
}  // namespace vantri::sql
