#include "lib/sql/expr.h"

#include <string>

#include "lib/sql/error.h"
#include "lib/sql/planner.h"
#include "tests/testing/testing.h"

namespace vantri::sql {
namespace {

ExprPtr I64(int64_t v) { return Lit(ScalarValue::MakeInt(arrow::Int64(), v)); }
ExprPtr Str(const char* s) { return Lit(ScalarValue::MakeUtf8(s)); }

arrow::SchemaPtr ExprTestSchema() {
  return arrow::MakeSchema({arrow::MakeField("a", arrow::Int64(), false),
                            arrow::MakeField("s", arrow::Utf8()),
                            arrow::MakeField("k", arrow::Int32(), true, {{"m", "1"}})});
}

TEST(ExprTest, DisplayForms) {
  struct Case {
    ExprPtr expr;
    const char* want;
  };
  const Case cases[] = {
      {Binary(Binary(Col("a"), Operator::kPlus, I64(1)), Operator::kMultiply, I64(2)),
       "(a + Int64(1)) * Int64(2)"},
      {Binary(Col("a"), Operator::kMinus, Binary(Col("a"), Operator::kMinus, I64(1))),
       "a - (a - Int64(1))"},
      {Or(And(Col("x"), Col("y")), Col("z")), "x AND y OR z"},
      {And(Or(Col("x"), Col("y")), Col("z")), "(x OR y) AND z"},
      {Like(true, Col("s"), Str("a%"), std::string("!"), true),
       "s NOT ILIKE Utf8(\"a%\") ESCAPE '!'"},
      {Between(Col("a"), true, I64(1), I64(2)), "a NOT BETWEEN Int64(1) AND Int64(2)"},
      {InList(Col("a"), {I64(1), Lit(ScalarValue())}, false), "a IN ([Int64(1), NULL])"},
      {Cast(Col("a"), arrow::Utf8()), "CAST(a AS Utf8)"},
      {TryCast(Col("s"), arrow::Int32()), "TRY_CAST(s AS Int32)"},
      {Negative(Col("a")), "(- a)"},
      {Not(IsTest(ExprKind::kIsNotFalse, Col("b"))), "NOT b IS NOT FALSE"},
      {Alias(Col("a"), "b"), "a AS b"},
      {sql::Case(nullptr, {{Col("x"), I64(1)}}, I64(2)),
       "CASE WHEN x THEN Int64(1) ELSE Int64(2) END"},
      {sql::Case(Col("a"), {{I64(1), Str("one")}, {I64(2), Str("two")}}, nullptr),
       "CASE a WHEN Int64(1) THEN Utf8(\"one\") WHEN Int64(2) THEN Utf8(\"two\") END"},
      {GetField(Col("s"), "f"), "get_field(s, Utf8(\"f\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expr->ToString(), c.want);
}

TEST(ExprTest, EqualityAndTransform) {
  EXPECT_TRUE(
      ExprEquals(Binary(Col("a"), Operator::kEq, I64(1)), Binary(Col("a"), Operator::kEq, I64(1))));
  EXPECT_FALSE(
      ExprEquals(Binary(Col("a"), Operator::kEq, I64(1)),
                 Binary(Col("a"), Operator::kEq, Lit(ScalarValue::MakeInt(arrow::Int32(), 1)))));
  EXPECT_FALSE(ExprEquals(Col("a"), Col("A")));
  EXPECT_FALSE(ExprEquals(InList(Col("a"), {I64(1)}, false), InList(Col("a"), {I64(1)}, true)));

  auto e = And(Binary(Col("a"), Operator::kEq, I64(1)), Binary(Col("b"), Operator::kEq, I64(2)));
  ASSERT_OK_AND_ASSIGN(auto renamed, TransformUp(e, [](const ExprPtr& n) -> Result<ExprPtr> {
                         if (n->kind == ExprKind::kColumn && n->name == "a") return Col("z");
                         return ExprPtr();
                       }));
  EXPECT_EQ(renamed->ToString(), "z = Int64(1) AND b = Int64(2)");
  EXPECT_EQ(e->ToString(), "a = Int64(1) AND b = Int64(2)");
  // Untouched subtrees are shared, not copied.
  EXPECT_EQ(renamed->args[1], e->args[1]);
}

TEST(ExprTest, TypesAndNullability) {
  auto schema = ExprTestSchema();
  struct Case {
    ExprPtr expr;
    const char* type;
    bool nullable;
  };
  const Case cases[] = {
      {Col("a"), "Int64", false},
      {Col("s"), "Utf8", true},
      {I64(1), "Int64", false},
      {Lit(ScalarValue()), "Null", true},
      {Binary(Col("a"), Operator::kPlus, I64(1)), "Int64", false},
      {Binary(Col("a"), Operator::kLt, Col("k")), "Boolean", true},
      {IsTest(ExprKind::kIsNull, Col("s")), "Boolean", false},
      {TryCast(Col("a"), arrow::Int8()), "Int8", true},
      {Cast(Col("a"), arrow::Int8()), "Int8", false},
      {Alias(Col("k"), "kk"), "Int32", true},
      {sql::Case(nullptr, {{IsTest(ExprKind::kIsNull, Col("s")), I64(1)}}, I64(2)), "Int64", false},
      {sql::Case(nullptr, {{IsTest(ExprKind::kIsNull, Col("s")), I64(1)}}, nullptr), "Int64", true},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto t, ExprType(*c.expr, *schema));
    ASSERT_OK_AND_ASSIGN(bool n, ExprNullable(*c.expr, *schema));
    EXPECT_EQ(t->ToString(), c.type) << c.expr->ToString();
    EXPECT_EQ(n, c.nullable) << c.expr->ToString();
  }
  ASSERT_OK_AND_ASSIGN(auto f, ExprField(*Alias(Col("k"), "kk"), *schema));
  EXPECT_EQ(f->name(), "kk");
  EXPECT_EQ(f->metadata().at("m"), "1");
  auto missing = ExprType(*Col("nope"), *schema);
  EXPECT_TRUE(missing.status().Is(SqlCode::kSchema));
}

TEST(ExprTest, Aggregates) {
  ExprPlanner p(ExprTestSchema());
  ASSERT_OK_AND_ASSIGN(auto e, p.ParseExpr("COUNT(*)"));
  EXPECT_EQ(e->ToString(), "count(Int64(1))");
  ASSERT_OK_AND_ASSIGN(e, p.ParseExpr("max(k)"));
  ASSERT_OK_AND_ASSIGN(auto t, ExprType(*e, *p.schema()));
  EXPECT_EQ(t->ToString(), "Int32");
  ASSERT_OK_AND_ASSIGN(e, p.ParseExpr("count(DISTINCT a)"));
  EXPECT_EQ(e->ToString(), "count(DISTINCT a)");
  EXPECT_FALSE(p.CreatePhysicalExpr(e).ok());
}

}  // namespace
}  // namespace vantri::sql
