#include <gtest/gtest.h>

#include "engine/index/inverted/flat_search.h"
#include "engine/index/inverted/fuzzy.h"
#include "engine/index/inverted/search.h"
#include "lib/arrow/builder.h"
#include "tests/fts/search_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::MakePartition;

TEST(FtsFuzzyTest, LevenshteinAcceptance) {
  struct Case {
    const char* query;
    uint32_t distance;
    std::vector<const char*> accepted;
    std::vector<const char*> rejected;
  };
  const Case cases[] = {
      {"cat", 1, {"cat", "cap", "cut", "at", "cats", "acat"}, {"dog", "act", "ca\xff"}},
      {"cat", 0, {"cat"}, {"cap", "cats"}},
      {"caf\xc3\xa9", 1, {"cafe", "caf\xc3\xa8", "caf", "caf\xc3\xa9s"}, {"cofe"}},
      {"", 1, {"", "x"}, {"xy"}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(LevenshteinAutomaton a, LevenshteinAutomaton::Build(c.query, c.distance));
    for (const char* t : c.accepted) EXPECT_TRUE(a.Accepts(t)) << c.query << " / " << t;
    for (const char* t : c.rejected) EXPECT_FALSE(a.Accepts(t)) << c.query << " / " << t;
  }
  Result<LevenshteinAutomaton> huge =
      LevenshteinAutomaton::Build("abcdefghijklmnopqrstuvwxyz0123456789", 8);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(testing::ErrorText(huge.status()),
            "Levenshtein automaton exceeds size limit of 10000 states");
}

TEST(FtsFuzzyTest, ExpansionOverTheTokenMap) {
  InMemoryPartition part = MakePartition({"cap cat cut dog bat", "cot cog"}, 0, true);
  struct Case {
    std::vector<std::string> tokens;
    uint32_t fuzziness;
    uint64_t max_expansions;
    uint32_t prefix_length;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"cat"}, 1, 50, 0, {"bat", "cap", "cat", "cot", "cut"}},
      {{"cat"}, 1, 2, 0, {"bat", "cap"}},
      {{"cat"}, 1, 50, 1, {"cap", "cat", "cot", "cut"}},
      {{"cat"}, 1, 50, 2, {"cap", "cat"}},
      {{"cat", "dog"}, 1, 0, 0, {"bat", "cog"}},
      {{"cat", "cog", "dog"}, 1, 2, 0, {"bat", "cap", "cog", "cog"}},
      {{"zzz"}, 1, 50, 0, {}},
  };
  auto view = MakeInMemorySearchPartition(part, true);
  for (const Case& c : cases) {
    FtsSearchParams params;
    params.fuzziness = c.fuzziness;
    params.max_expansions = c.max_expansions;
    params.prefix_length = c.prefix_length;
    ASSERT_OK_AND_ASSIGN(QueryTokens out,
                         ExpandFuzzy(*view, QueryTokens(c.tokens, DocumentKind::kText), params));
    EXPECT_EQ(out.tokens, c.expected) << StrJoin(c.tokens, ",") << " max " << c.max_expansions;
  }
}

TEST(FtsFuzzyTest, JsonTokensVaryOnlyTheirValue) {
  InMemoryPartition part = MakePartition({"a.b,str,hello a.c,str,hello a.b,str,hallo"}, 0, true);
  auto view = MakeInMemorySearchPartition(part, true);
  FtsSearchParams params;
  params.fuzziness = 1;
  ASSERT_OK_AND_ASSIGN(
      QueryTokens out,
      ExpandFuzzy(*view, QueryTokens({"a.b,str,hello"}, DocumentKind::kJson), params));
  EXPECT_EQ(out.tokens, (std::vector<std::string>{"a.b,str,hallo", "a.b,str,hello"}));
}

TEST(FtsFuzzyTest, FuzzySearchAndItsErrors) {
  InMemoryPartition loaded = MakePartition({"kitten", "sitting", "mitten dog"}, 0, true);
  FtsSearchParams params;
  params.fuzziness = 1;
  PassThroughPrefilter all;
  NoOpMetricsRecorder metrics;
  auto view = MakeInMemorySearchPartition(loaded, true);
  ASSERT_OK_AND_ASSIGN(auto r, Bm25Search({view.get()}, QueryTokens({"kiten"}, DocumentKind::kText),
                                          params, MatchOperator::kOr, all, metrics));
  EXPECT_EQ(r.first, std::vector<uint64_t>{0});

  InMemoryPartition hashed = MakePartition({"kitten"});
  auto hashed_view = MakeInMemorySearchPartition(hashed, true);
  Result<QueryTokens> refused =
      ExpandFuzzy(*hashed_view, QueryTokens({"kiten"}, DocumentKind::kText), params);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(testing::ErrorText(refused.status()), "tokens is not fst, which is not expected");

  params.fuzziness = 9;
  Result<QueryTokens> too_big = ExpandFuzzy(
      *view, QueryTokens({"abcdefghijklmnopqrstuvwxyz0123456789"}, DocumentKind::kText), params);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(testing::KindOf(too_big.status()), ErrorKind::kIndex);
  EXPECT_EQ(testing::ErrorText(too_big.status()),
            "failed to construct the fuzzy query: Levenshtein automaton exceeds size limit of "
            "10000 states");
}

// --- flat search of unindexed rows

arrow::RecordBatchPtr FlatTextBatch(const std::vector<std::optional<std::string>>& texts) {
  arrow::StringBuilder b(arrow::Utf8());
  for (const auto& t : texts) {
    if (t.has_value()) {
      b.Append(*t);
    } else {
      b.AppendNull();
    }
  }
  arrow::SchemaPtr schema = arrow::MakeSchema({arrow::MakeField("text", arrow::Utf8())});
  return arrow::RecordBatch::Make(schema, {b.Finish().value()}).value();
}

arrow::SchemaPtr ScoredSchema() {
  return arrow::MakeSchema({arrow::MakeField("text", arrow::Utf8()), ScoreField()});
}

// The rows of the flat search: their texts and scores, in stream order.
std::vector<std::pair<std::string, float>> RunFlat(
    const std::vector<std::optional<std::string>>& texts, const std::string& query,
    const std::vector<const SearchPartition*>& partitions = {}) {
  auto input = std::make_unique<arrow::MemoryRecordBatchStream>(
      FlatTextBatch(texts)->schema(), std::vector<arrow::RecordBatchPtr>{FlatTextBatch(texts)});
  auto stream = FlatBm25SearchStream::Make(std::move(input), "text", query,
                                           MakePlainTextTokenizer(), partitions, ScoredSchema())
                    .value();
  std::vector<std::pair<std::string, float>> out;
  while (auto item = stream->Next()) {
    EXPECT_TRUE(item->ok()) << item->status().ToString();
    if (!item->ok()) break;
    const arrow::RecordBatch& batch = ***item;
    arrow::VarBinaryView<int32_t> text(*batch.GetColumnByName("text"));
    arrow::PrimitiveView<float> score(*batch.GetColumnByName("_score"));
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      out.emplace_back(std::string(text.Value(i)), score.Value(i));
    }
  }
  return out;
}

TEST(FtsFlatSearchTest, RepeatedWordsKeepTheRow) {
  // Counted per occurrence, "apple apple" alone would give the word a
  // document count above the number of documents and a negative score.
  struct Case {
    std::vector<std::optional<std::string>> rows;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"apple apple"}, {"apple apple"}},
      {{"apple apple apple", "pear"}, {"apple apple apple"}},
      {{"apple", "apple apple apple apple", std::nullopt, "kiwi"},
       {"apple", "apple apple apple apple"}},
  };
  for (const Case& c : cases) {
    auto rows = RunFlat(c.rows, "apple");
    std::vector<std::string> kept;
    for (const auto& [text, score] : rows) {
      EXPECT_GT(score, 0.0f) << text;
      kept.push_back(text);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(FtsFlatSearchTest, AverageLengthBelowOneStillScores) {
  // Ten indexed documents holding five tokens: a whole-number average of 0.
  InMemoryPartition index = MakePartition({"apple", "x", "y", "z", "w", "", "", "", "", ""}, 100);
  auto view = MakeInMemorySearchPartition(index, true);
  QueryTokens query({"apple"}, DocumentKind::kText);
  ASSERT_OK_AND_ASSIGN(FlatSearchStats stats, FlatSearchStatsFromPartitions({view.get()}, query));
  EXPECT_EQ(stats.num_docs, 10u);
  EXPECT_EQ(stats.total_tokens, 0u);
  EXPECT_EQ(stats.token_docs["apple"], 1u);

  auto rows = RunFlat({"apple", "pear"}, "apple", {view.get()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "apple");
  EXPECT_GT(rows[0].second, 0.0f);
}

TEST(FtsFlatSearchTest, PlainTokenizerAndStatistics) {
  auto tok = MakePlainTextTokenizer();
  ASSERT_OK_AND_ASSIGN(QueryTokens q, CollectQueryTokens("Hello, world-42", *tok));
  EXPECT_EQ(q.tokens, (std::vector<std::string>{"Hello", "world", "42"}));

  FlatSearchStats stats;
  stats.Update({"a", "b", "a"});
  stats.Update({"a"});
  EXPECT_EQ(stats.num_docs, 2u);
  EXPECT_EQ(stats.total_tokens, 4u);
  EXPECT_EQ(stats.token_docs["a"], 2u);
  EXPECT_EQ(stats.token_docs["b"], 1u);

  // Partitions of 3 and 4 documents with 10 and 15 tokens: 25 / 7 = 3.57,
  // counted as 3 per document; an absent query token counts 1.
  InMemoryPartition a = MakePartition({"t t t t", "t t t", "t t t"});
  InMemoryPartition b = MakePartition({"t t t t", "t t t t", "t t t t", "t t u"});
  auto va = MakeInMemorySearchPartition(a, true);
  auto vb = MakeInMemorySearchPartition(b, true);
  ASSERT_OK_AND_ASSIGN(FlatSearchStats seeded,
                       FlatSearchStatsFromPartitions(
                           {va.get(), vb.get()}, QueryTokens({"u", "none"}, DocumentKind::kText)));
  EXPECT_EQ(seeded.num_docs, 7u);
  EXPECT_EQ(seeded.total_tokens, 21u);
  EXPECT_EQ(seeded.token_docs["u"], 1u);
  EXPECT_EQ(seeded.token_docs["none"], 1u);

  // Rows without a query token, null rows and a query without tokens drop out.
  EXPECT_TRUE(RunFlat({"pear", std::nullopt}, "apple").empty());
  EXPECT_TRUE(RunFlat({"apple"}, ", ;").empty());
}

TEST(FtsFlatSearchTest, NonTextColumnIsAnError) {
  arrow::NumericBuilder<int32_t> b(arrow::Int32());
  b.Append(1);
  arrow::SchemaPtr schema = arrow::MakeSchema({arrow::MakeField("text", arrow::Int32())});
  auto batch = arrow::RecordBatch::Make(schema, {b.Finish().value()}).value();
  auto tok = MakePlainTextTokenizer();
  FlatSearchStats stats;
  Result<arrow::RecordBatchPtr> r = FlatBm25Search(
      *batch, "text", QueryTokens({"a"}, DocumentKind::kText), *tok, stats, ScoredSchema());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(testing::KindOf(r.status()), ErrorKind::kInvalidInput);
}

}  // namespace
}  // namespace vantri::quarn
