#include "lib/sql/parser.h"

#include <string>
#include <vector>

#include "lib/sql/error.h"
#include "tests/testing/testing.h"

namespace vantri::sql {
namespace {

std::string FilterTree(std::string_view filter) {
  auto parsed = ParseFilterClause(filter);
  if (!parsed.ok()) return "ERROR: " + parsed.status().message();
  return ast::DebugString(*parsed->expr);
}

struct TreeCase {
  const char* filter;
  const char* tree;
};

TEST(ParseFilterTest, AcceptedForms) {
  const TreeCase cases[] = {
      {"a = 1", "(= a 1)"},
      {"a == 1", "(= a 1)"},
      {"name = \"bob\"", "(= name \"bob\")"},
      {"`name` = 'bob'", "(= `name` 'bob')"},
      {"`my col` > 3", "(> `my col` 3)"},
      {"s = 'it''s'", "(= s 'it's')"},
      {"s = 'a\\nb'", "(= s 'a\\nb')"},
      {"a = 1 ORDER BY b LIMIT 3", "(= a 1)"},
      {"a = 1; drop everything", "(= a 1)"},
      {"a is not null", "(is_not_null a)"},
      {"a IS NOT NULL", "(is_not_null a)"},
      {"_x = 1 AND #tmp = 2 AND @v = 3 AND a$b = 4",
       "(AND (AND (AND (= _x 1) (= #tmp 2)) (= @v 3)) (= a$b 4))"},
      {"ünï = 1", "(= ünï 1)"},
      // Precedence, tightest first.
      {"a OR b AND c", "(OR a (AND b c))"},
      {"NOT a = b", "(NOT (= a b))"},
      {"NOT a AND b", "(AND (NOT a) b)"},
      {"a + b * c = d - e", "(= (+ a (* b c)) (- d e))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a || b = c", "(= (|| a b) c)"},
      {"a = b IS NULL", "(is_null (= a b))"},
      {"a LIKE b = c", "(like a (= b c))"},
      {"$1 = ? AND $a = 1", "(AND (= <$1> <?>) (= <$a> 1))"},
      {"x BETWEEN 1 AND 2 AND y", "(AND (between x 1 2) y)"},
      {"x NOT BETWEEN 1 + 1 AND 5", "(between! x (+ 1 1) 5)"},
      {"x NOT IN (1, 'a', NULL)", "(in! x [1 'a' null])"},
      {"-a * b", "(* (- a) b)"},
      {"-5", "(- 5)"},
      {"+5", "(+ 5)"},
      {"a::int + 1", "(+ (cast INT a) 1)"},
      {"s.inner.x = 1", "(= s.inner.x 1)"},
      {"`s.inner.x` = 1", "(= `s.inner.x` 1)"},
      {"a['b'][1].c", "(access a ['b'] [1] .c)"},
      {"(x).b", "(access (nested x) .b)"},
      {"a[1:2]", "(access a [:])"},
      {"name NOT ILIKE 'a!%' ESCAPE '!'", "(ilike! name 'a!%' esc='!')"},
      {"CAST(x AS DECIMAL(10, 2))", "(cast DECIMAL(10,2) x)"},
      {"TRY_CAST(x AS INT UNSIGNED)", "(try_cast INT UNSIGNED x)"},
      {"d = DATE '2024-01-31'", "(= d (typed DATE '2024-01-31'))"},
      {"date = 1", "(= date 1)"},
      {"X'ABC' = b", "(= X'ABC' b)"},
      {"[1, -2, 3.5]", "[1 (- 2) 3.5]"},
      {"lower(Name) = 'x'", "(= (call lower Name) 'x')"},
      {"count(*)", "(call count *)"},
      {"f(a => 1, 2)", "(call f a=>1 2)"},
      {"substring(s, 1, 2)", "(call substring s 1 2)"},
      {"a IS TRUE OR b IS NOT FALSE", "(OR (is_true a) (is_not_false b))"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "(unsupported CASE)"},
      {"CEIL(x)", "(unsupported CEIL)"},
      {"SUBSTRING(x FROM 1)", "(unsupported SUBSTRING)"},
      {"EXISTS (SELECT 1)", "(unsupported EXISTS)"},
      {"a IN (SELECT b FROM c)", "(unsupported IN (subquery))"},
      {"a IS DISTINCT FROM b", "(unsupported IS DISTINCT FROM)"},
      {"a SIMILAR TO 'x'", "(unsupported SIMILAR TO)"},
      {"(1, 2)", "(unsupported tuple)"},
      {"INTERVAL '1' DAY", "(unsupported INTERVAL)"},
      {"a <=> b", "(<=> a b)"},
      {"a -- comment\n = /* c */ 1", "(= a 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterTree(c.filter), c.tree) << c.filter;
  }
}

struct ErrorCase {
  const char* filter;
  const char* prefix;  // the message starts with this
};

TEST(ParseFilterTest, FuzzSeeds) {
  const char* seeds[] = {"s = 'a' AND n > 1 OR b IS NOT NULL",
                         "n IN (1, 2, NULL)",
                         "s NOT ILIKE 'a!%' ESCAPE '!'",
                         "CAST(n AS BIGINT) BETWEEN -1 AND 2",
                         "lower(s) = \"x\" AND contains(s, 'b')",
                         "[1, 2.5]",
                         "(((n)))"};
  int i = 0;
  for (const char* seed : seeds) {
    vantri::testing::WriteFuzzSeed("parser_fuzz", "seed" + std::to_string(i++), seed);
    EXPECT_OK(ParseFilterClause(seed).status());
  }
}

TEST(ParseFilterTest, RefusedForms) {
  const ErrorCase cases[] = {
      {"a > ", "Error parsing statement: SELECT 1 FROM t WHERE a >  ("},
      {"", "Error parsing statement: SELECT 1 FROM t WHERE  ("},
      {"a = = 1", "Error parsing statement: SELECT 1 FROM t WHERE a = = 1 ("},
      {"name = 'abc", "Error tokenizing statement: SELECT 1 FROM t WHERE name = 'abc ("},
      {"`abc = 1", "Error tokenizing statement: SELECT 1 FROM t WHERE `abc = 1 ("},
      {"a = 1 /* open", "Error tokenizing statement: "},
      {"1 UNION SELECT 2", "Filter is not valid: 1 UNION SELECT 2"},
      {"select = 1", "Error parsing statement: "},
      {"a IN ()", "Error parsing statement: "},
      {"a IN (1,)", "Error parsing statement: "},
      {"f(1,)", "Error parsing statement: "},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFilterClause(c.filter);
    ASSERT_FALSE(parsed.ok()) << c.filter;
    EXPECT_TRUE(parsed.status().Is(SqlCode::kInvalidInput));
    EXPECT_TRUE(parsed.status().message().starts_with(c.prefix))
        << c.filter << " -> " << parsed.status().message();
    if (std::string_view(c.prefix).starts_with("Error")) {
      EXPECT_EQ(parsed.status().message().back(), ')') << parsed.status().message();
    }
  }
}

TEST(ParseFilterTest, InvalidUtf8IsATokenizerError) {
  auto parsed = ParseFilterClause("s = '\xff'");
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.status().message().starts_with("Error tokenizing statement:"));
}

TEST(ParseFilterTest, NestingLimit) {
  // Statement, query and the WHERE expression use three levels, each
  // parenthesis one more.
  auto nested = [](int n) {
    return std::string(static_cast<size_t>(n), '(') + "a" +
           std::string(static_cast<size_t>(n), ')');
  };
  EXPECT_OK(ParseFilterClause(nested(47)));
  auto deep = ParseFilterClause(nested(48));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.status().message().starts_with("Error parsing statement:"));
  auto very_deep = ParseFilterClause(nested(100000));
  EXPECT_FALSE(very_deep.ok());
}

TEST(ParseFilterTest, LongInListAndChains) {
  std::string in = "id IN (";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) in += ", ";
    in += "'m" + std::to_string(i) + "'";
  }
  in += ")";
  ASSERT_OK_AND_ASSIGN(auto parsed, ParseFilterClause(in));
  ASSERT_EQ(parsed.expr->kind, ast::ExprKind::kInList);
  EXPECT_EQ(parsed.expr->args.size(), 100001u);
  EXPECT_EQ(parsed.Text(*parsed.expr->args[100000]), "'m99999'");

  // A left-leaning chain is bounded by height, not by the recursion limit.
  std::string chain = "a = 0";
  for (int i = 1; i < 500; ++i) chain += " OR a = " + std::to_string(i);
  EXPECT_OK(ParseFilterClause(chain));
  for (int i = 500; i < 1100; ++i) chain += " OR a = " + std::to_string(i);
  EXPECT_FALSE(ParseFilterClause(chain).ok());
}

TEST(ParseExpressionTest, Wrapper) {
  ASSERT_OK_AND_ASSIGN(auto e, ParseExpressionText("x, y"));
  EXPECT_EQ(ast::DebugString(*e.expr), "x");
  EXPECT_EQ(e.Text(*e.expr), "x");
  for (const char* bad : {"x AS y", "x y", "*", "t.*"}) {
    auto r = ParseExpressionText(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), std::string("Expression is not valid: ") + bad);
  }
  auto r = ParseExpressionText("a +");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().message().starts_with("Error parsing statement: SELECT a + FROM t ("));
}

TEST(ParseExpressionTest, SpansCoverTheWrittenText) {
  ASSERT_OK_AND_ASSIGN(auto e, ParseFilterClause("ceil( x )  = 1"));
  EXPECT_EQ(e.Text(*e.expr->args[0]), "ceil( x )");
  EXPECT_EQ(e.Text(*e.expr), "ceil( x )  = 1");
}

}  // namespace
}  // namespace vantri::sql
