#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/index/inverted/query_tree.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

MatchQuery Match(std::optional<std::string> column, std::string terms) {
  MatchQuery q = MatchQuery::FromText(std::move(terms));
  q.column = std::move(column);
  return q;
}

PhraseQuery Phrase(std::optional<std::string> column, std::string terms, uint32_t slop = 0) {
  return PhraseQuery{std::move(column), std::move(terms), slop};
}

using Cols = std::vector<std::string>;

TEST(FtsQueryTreeTest, FillMissingColumnsErrors) {
  const char* kNoIndex =
      "Cannot perform full text search unless an INVERTED index has been created on at least one "
      "column";
  struct Case {
    const char* name;
    FtsQuery query;
    Cols columns;
    const char* message;
  };
  const Case cases[] = {
      {"match without index", Match(std::nullopt, "x"), {}, kNoIndex},
      {"phrase without index", Phrase(std::nullopt, "x y"), {}, kNoIndex},
      {"phrase with two indexed columns",
       Phrase(std::nullopt, "x y"),
       {"a", "b"},
       "the column must be specified in the query"},
      {"boost with a bad negative",
       BoostQuery(Match("a", "x"), Phrase(std::nullopt, "y"), 0.5f),
       {"a", "b"},
       "the column must be specified in the query"},
      {"boolean must_not filled once must is",
       BooleanQuery{{}, {Match(std::nullopt, "x")}, {Phrase(std::nullopt, "y")}},
       {"a", "b"},
       "the column must be specified in the query"},
      {"multi-match member over two columns",
       MultiMatchQuery{{Match(std::nullopt, "x")}},
       {"a", "b"},
       "a multi-match member cannot be expanded over several columns"},
  };
  for (const Case& c : cases) {
    const FtsQuery before = c.query;
    Result<FtsQuery> r = c.query.FillMissingColumns(c.columns, false);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(testing::KindOf(r.status()), ErrorKind::kInvalidInput) << c.name;
    EXPECT_EQ(testing::ErrorText(r.status()), c.message) << c.name;
    EXPECT_EQ(c.query, before) << c.name;
  }
  Result<MultiMatchQuery> none = MultiMatchQuery::TryNew("x", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(testing::ErrorText(none.status()), "Cannot create MultiMatchQuery with no columns");
}

TEST(FtsQueryTreeTest, FillMissingColumnsResults) {
  MatchQuery boosted = Match(std::nullopt, "hello");
  boosted.boost = 2.0f;
  boosted.op = MatchOperator::kAnd;
  boosted.fuzziness = 2;

  MatchQuery body = boosted;
  body.column = "body";
  ASSERT_OK_AND_ASSIGN(FtsQuery one, FtsQuery(boosted).FillMissingColumns({"body"}, false));
  EXPECT_EQ(one, FtsQuery(body));

  // Over two columns the match becomes a multi-match with default members.
  ASSERT_OK_AND_ASSIGN(FtsQuery two, FtsQuery(boosted).FillMissingColumns({"a", "b"}, false));
  ASSERT_OK_AND_ASSIGN(MultiMatchQuery mm, MultiMatchQuery::TryNew("hello", {"a", "b"}));
  EXPECT_EQ(two, FtsQuery(mm));
  EXPECT_EQ(mm.match_queries[1], Match("b", "hello"));

  ASSERT_OK_AND_ASSIGN(FtsQuery phrase,
                       FtsQuery(Phrase(std::nullopt, "x y", 3)).FillMissingColumns({"c"}, false));
  EXPECT_EQ(phrase, FtsQuery(Phrase("c", "x y", 3)));

  // Complete trees come back equal, whatever the column list.
  const FtsQuery complete = BooleanQuery{{Match("a", "x")}, {}, {Match(std::nullopt, "y")}};
  ASSERT_OK_AND_ASSIGN(FtsQuery same, complete.FillMissingColumns({}, false));
  EXPECT_EQ(same, complete);

  // A column-less must fills all three lists, must_not included.
  const FtsQuery open = BooleanQuery{{}, {Match(std::nullopt, "x")}, {Match(std::nullopt, "y")}};
  ASSERT_OK_AND_ASSIGN(FtsQuery filled, open.FillMissingColumns({"t"}, false));
  EXPECT_EQ(filled, FtsQuery(BooleanQuery{{}, {Match("t", "x")}, {Match("t", "y")}}));

  // With replace, named columns are replaced too.
  ASSERT_OK_AND_ASSIGN(FtsQuery replaced,
                       FtsQuery(Match("old", "x")).FillMissingColumns({"new"}, true));
  EXPECT_EQ(replaced, FtsQuery(Match("new", "x")));
}

TEST(FtsQueryTreeTest, ColumnsAndMissingColumn) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    FtsQuery query;
    Set columns;
    bool missing;
  };
  const Case cases[] = {
      {Match(std::nullopt, "x"), {}, true},
      {Match("a", "x"), {"a"}, false},
      {BooleanQuery{{Match("b", "y")}, {Match("a", "x")}, {Match("c", "z")}}, {"a", "b"}, false},
      {BooleanQuery{{}, {}, {Match(std::nullopt, "z")}}, {}, false},
      {BoostQuery(Match("a", "x"), Match("b", "y"), 0.5f), {"a", "b"}, false},
      {BoostQuery(Match("a", "x"), Phrase(std::nullopt, "y"), 0.5f), {"a"}, true},
      {MultiMatchQuery{{Match("a", "x"), Match("a", "x"), Match(std::nullopt, "x")}}, {"a"}, true},
      {MultiMatchQuery{}, {}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].query.Columns(), cases[i].columns) << i;
    EXPECT_EQ(cases[i].query.IsMissingColumn(), cases[i].missing) << i;
  }
}

TEST(FtsQueryTreeTest, TextForms) {
  const char* kMatchA =
      "MatchQuery { column: Some(\"a\"), terms: \"x\", boost: 1.0, fuzziness: Some(0), "
      "max_expansions: 50, operator: Or, prefix_length: 0 }";
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {ToDebugString(Match("text", "hello")),
       "MatchQuery { column: Some(\"text\"), terms: \"hello\", boost: 1.0, fuzziness: Some(0), "
       "max_expansions: 50, operator: Or, prefix_length: 0 }"},
      {FtsQuery(Match("a", "x")).ToString(), StrCat("Match(", kMatchA, ")")},
      {FtsQuery(Phrase(std::nullopt, "q \"r\"", 2)).ToString(),
       "Phrase(PhraseQuery { column: None, terms: \"q \\\"r\\\"\", slop: 2 })"},
      {FtsQuery(BoostQuery(Match("a", "x"), Match("a", "x"), 0.5f)).ToString(),
       StrCat("Boosting(positive=Match(", kMatchA, "), negative=Match(", kMatchA,
              "), negative_boost=0.5)")},
      {FtsQuery(BooleanQuery{}).ToString(), "Boolean(must=[], should=[])"},
      {FtsQuery(BooleanQuery{{}, {Match("a", "x")}, {Match("b", "y")}}).ToString(),
       StrCat("Boolean(must=[Match(", kMatchA, ")], should=[])")},
      {FtsQuery(MultiMatchQuery{{Match("a", "x")}}).ToString(),
       StrCat("MultiMatch(MultiMatchQuery { match_queries: [", kMatchA, "] })")},
      {ToDebugString(FtsSearchParams()),
       "FtsSearchParams { limit: None, wand_factor: 1.0, fuzziness: Some(0), max_expansions: 50, "
       "phrase_slop: None, prefix_length: 0 }"},
      {ToDebugString(FullTextSearchQuery::FromText("hi")),
       "FullTextSearchQuery { query: Match(MatchQuery { column: None, terms: \"hi\", boost: 1.0, "
       "fuzziness: Some(0), max_expansions: 50, operator: Or, prefix_length: 0 }), limit: None, "
       "wand_factor: None }"},
      {DisplayFloatText(1.0f), "1"},
      {DisplayFloatText(2.5f), "2.5"},
      {DisplayFloatText(0.1f), "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FtsQueryTreeTest, EqualityAndDeepCopy) {
  MatchQuery nan = Match("a", "x");
  nan.boost = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(FtsQuery(nan) == FtsQuery(nan));
  EXPECT_FALSE(FtsQuery(nan) == FtsQuery(Match("a", "x")));

  FtsQuery original = BoostQuery(Match("a", "x"), Match("b", "y"), 0.5f);
  FtsQuery copy = original;
  EXPECT_EQ(copy, original);
  copy = BoostQuery(Match("a", "x"), Match("b", "y"), 0.25f);
  EXPECT_FALSE(copy == original);
  EXPECT_EQ(original.As<BoostQuery>()->negative_boost, 0.5f);

  ASSERT_OK_AND_ASSIGN(MultiMatchQuery empty_terms, MultiMatchQuery::TryNew("", {"a", "b"}));
  ASSERT_EQ(empty_terms.match_queries.size(), 2u);
  EXPECT_EQ(empty_terms.match_queries[0].terms, "");
}

}  // namespace
}  // namespace vantri::quarn
