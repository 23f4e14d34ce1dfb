#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/inverted/fts_settings.h"
#include "engine/index/inverted/partition_builder.h"
#include "engine/index/inverted/scoring.h"
#include "engine/index/inverted/shared_schemas.h"
#include "engine/index/inverted/tokenizer.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

TEST(ChunkListTest, ChunkCapacities) {
  struct Case {
    uint16_t limit;
    int values;
    std::vector<uint32_t> capacities;
  };
  const std::vector<Case> cases = {
      {128, 300, {1, 2, 4, 8, 16, 32, 64, 128, 128}},
      {0, 300, {1, 2, 4, 8, 16, 32, 64, 128, 256}},
      {100, 400, {1, 2, 4, 8, 16, 32, 64, 100, 100, 100}},
      {128, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ChunkList list(c.limit);
    std::vector<uint32_t> want;
    for (int i = 0; i < c.values; ++i) {
      list.Push(static_cast<uint32_t>(i * 3));
      want.push_back(static_cast<uint32_t>(i * 3));
    }
    EXPECT_EQ(list.ChunkCapacities(), c.capacities);
    EXPECT_EQ(list.chunk_count(), c.capacities.size());
    EXPECT_EQ(list.len(), static_cast<uint64_t>(c.values));
    EXPECT_EQ(list.ToVector(), want);
  }
}

TEST(PostingListBuilderTest, PositionsFrequenciesAndSize) {
  PostingListBuilder with(true);
  PositionRecorder r0 = PositionRecorder::Positions();
  r0.Push(3);
  r0.Push(7);
  with.Add(0, std::move(r0));
  PositionRecorder r1 = PositionRecorder::Positions();
  r1.Push(2);
  with.Add(1, std::move(r1));
  EXPECT_EQ(with.doc_ids().ToVector(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(with.frequencies().ToVector(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(with.positions(), (std::vector<uint32_t>{3, 7, 2}));
  EXPECT_EQ(with.position_offsets(), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(with.Size(), 40u);
  // A count recorder gives its count as frequency and the single position 0.
  with.Add(2, PositionRecorder::Count(5));
  EXPECT_EQ(with.frequencies().ToVector(), (std::vector<uint32_t>{2, 1, 5}));
  EXPECT_EQ(with.positions(), (std::vector<uint32_t>{3, 7, 2, 0}));
  EXPECT_EQ(with.position_offsets(), (std::vector<uint32_t>{0, 2, 3, 4}));

  PostingListBuilder without(false);
  PositionRecorder many = PositionRecorder::Positions();
  for (uint32_t p = 0; p < 9; ++p) many.Push(p * 2);
  without.Add(4, std::move(many));
  EXPECT_EQ(without.frequencies().ToVector(), (std::vector<uint32_t>{9}));
  EXPECT_TRUE(without.positions().empty());
  EXPECT_EQ(without.Size(), 8u);
}

TEST(PositionRecorderTest, SpillsPastFourPositions) {
  for (uint32_t n : {0u, 4u, 5u, 40u}) {
    PositionRecorder r = PositionRecorder::Positions();
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < n; ++i) {
      r.Push(i + 10);
      want.push_back(i + 10);
    }
    EXPECT_EQ(r.len(), n);
    EXPECT_EQ(std::move(r).IntoPositions(), want);
  }
  PositionRecorder c = PositionRecorder::Count(0);
  c.Push(99);
  EXPECT_EQ(c.len(), 1u);
  EXPECT_EQ(std::move(c).IntoPositions(), (std::vector<uint32_t>{0}));
}

TEST(TokenSetTest, DenseIdsInFirstSeenOrder) {
  TokenSet set;
  std::vector<uint32_t> ids;
  for (const char* t : {"a", "b", "a"}) {
    ASSERT_OK_AND_ASSIGN(uint32_t id, set.Add(t));
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(set.next_id(), 2u);
  EXPECT_EQ(set.total_length(), 2u);
  ASSERT_OK_AND_ASSIGN(uint32_t empty, set.Add(""));
  EXPECT_EQ(empty, 2u);
  EXPECT_EQ(set.total_length(), 2u);
  EXPECT_EQ(set.len(), 3u);

  // Ids follow first occurrence, not text order; the map form keeps them.
  TokenSet words;
  for (const char* t : {"zebra", "apple", "mango", "apple", "banana"})
    ASSERT_OK(words.Add(t).status());
  ASSERT_OK_AND_ASSIGN(std::string bytes, words.ToTokenMapBytes());
  ASSERT_OK_AND_ASSIGN(TokenMap map, TokenMap::Open(bytes));
  TokenSet loaded = TokenSet::FromTokenMap(std::move(map), words.next_id(), words.total_length());
  for (const auto& [text, id] : std::vector<std::pair<std::string, uint32_t>>{
           {"zebra", 0}, {"apple", 1}, {"mango", 2}, {"banana", 3}}) {
    ASSERT_OK_AND_ASSIGN(auto got, loaded.Get(text));
    EXPECT_EQ(got, std::optional<uint32_t>(id)) << text;
  }
  ASSERT_OK_AND_ASSIGN(auto none, loaded.Get("kiwi"));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(loaded.len(), 4u);
  Result<uint32_t> refused = loaded.Add("kiwi");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().ToString(),
              ::testing::HasSubstr("tokens must be HashMap while indexing"));
}

Result<arrow::RecordBatchPtr> TokenBatch(const std::vector<std::optional<std::string>>& texts,
                                         const std::vector<uint32_t>& ids) {
  arrow::StringBuilder tb(arrow::Utf8());
  for (const auto& t : texts) {
    if (t) {
      tb.Append(*t);
    } else {
      tb.AppendNull();
    }
  }
  arrow::NumericBuilder<uint32_t> ib(arrow::UInt32());
  for (uint32_t id : ids) ib.Append(id);
  ASSIGN_OR_RETURN(arrow::ArrayPtr ta, tb.Finish());
  ASSIGN_OR_RETURN(arrow::ArrayPtr ia, ib.Finish());
  return arrow::RecordBatch::Make(
      arrow::MakeSchema({arrow::MakeField("_token", arrow::Utf8()),
                         arrow::MakeField("_token_id", arrow::UInt32())}),
      {ta, ia});
}

TEST(BuildFstTokenSetTest, FromTextForm) {
  ASSERT_OK_AND_ASSIGN(auto batch, TokenBatch({"", "ab", "c"}, {5, 2, 9}));
  ASSERT_OK_AND_ASSIGN(TokenSet set, BuildFstTokenSet(*batch));
  EXPECT_TRUE(set.is_map_form());
  EXPECT_EQ(set.next_id(), 10u);
  EXPECT_EQ(set.total_length(), 3u);
  ASSERT_OK_AND_ASSIGN(auto ab, set.Get("ab"));
  EXPECT_EQ(ab, std::optional<uint32_t>(2));
  ASSERT_OK_AND_ASSIGN(auto empty, set.Get(""));
  EXPECT_EQ(empty, std::optional<uint32_t>(5));

  ASSERT_OK_AND_ASSIGN(auto none, TokenBatch({}, {}));
  ASSERT_OK_AND_ASSIGN(TokenSet empty_set, BuildFstTokenSet(*none));
  EXPECT_EQ(empty_set.next_id(), 0u);
  EXPECT_EQ(empty_set.len(), 0u);

  struct Case {
    std::vector<std::optional<std::string>> texts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"b", "a"}, "failed to insert token a: out of order"},
      {{"a", "a"}, "failed to insert token a: duplicate"},
      {{"a", std::nullopt}, "found null token in token set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_OK_AND_ASSIGN(auto bad, TokenBatch(c.texts, {0, 1}));
    Result<TokenSet> r = BuildFstTokenSet(*bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(AsQuarnError(r.status())->kind(), ErrorKind::kIndex);
    EXPECT_THAT(AsQuarnError(r.status())->text(), ::testing::HasSubstr(c.message));
  }
}

TEST(TokenSetTest, TokenFileBatches) {
  TokenSet set;
  ASSERT_OK(set.Add("b").status());
  ASSERT_OK(set.Add("a").status());
  ASSERT_OK_AND_ASSIGN(auto arrow_form, set.ToBatch(TokenSetFormat::kArrow));
  EXPECT_EQ(arrow_form->num_rows(), 2);
  arrow::VarBinaryView<int32_t> texts(*arrow_form->column(0));
  arrow::PrimitiveView<uint32_t> ids(*arrow_form->column(1));
  EXPECT_EQ(texts.Value(0), "a");
  EXPECT_EQ(ids.Value(0), 1u);
  EXPECT_EQ(texts.Value(1), "b");
  EXPECT_EQ(ids.Value(1), 0u);
  // The text form becomes the map form with the same ids.
  ASSERT_OK_AND_ASSIGN(TokenSet loaded, BuildFstTokenSet(*arrow_form));
  ASSERT_OK_AND_ASSIGN(auto b, loaded.Get("b"));
  EXPECT_EQ(b, std::optional<uint32_t>(0));
  EXPECT_EQ(loaded.next_id(), 2u);
  EXPECT_EQ(loaded.total_length(), 2u);
  // A loaded set streams its text form in key order too.
  ASSERT_OK_AND_ASSIGN(auto again, loaded.ToBatch(TokenSetFormat::kArrow));
  EXPECT_TRUE(again->Equals(*arrow_form));

  ASSERT_OK_AND_ASSIGN(auto fst_form, set.ToBatch(TokenSetFormat::kFst));
  ASSERT_EQ(fst_form->num_rows(), 1);
  arrow::VarBinaryView<int64_t> bytes(*fst_form->column(0));
  ASSERT_OK_AND_ASSIGN(TokenMap map, TokenMap::Open(std::string(bytes.Value(0))));
  ASSERT_OK_AND_ASSIGN(auto a, map.Get("a"));
  EXPECT_EQ(a, std::optional<uint64_t>(1));
  EXPECT_EQ(arrow::PrimitiveView<uint32_t>(*fst_form->column(1)).Value(0), 2u);
  EXPECT_EQ(arrow::PrimitiveView<uint64_t>(*fst_form->column(2)).Value(0), 2u);

  TokenSet empty;
  ASSERT_OK_AND_ASSIGN(auto no_rows, empty.ToBatch(TokenSetFormat::kArrow));
  EXPECT_EQ(no_rows->num_rows(), 0);
  ASSERT_OK_AND_ASSIGN(auto empty_map, empty.ToBatch(TokenSetFormat::kFst));
  ASSERT_EQ(empty_map->num_rows(), 1);
  EXPECT_EQ(arrow::VarBinaryView<int64_t>(*empty_map->column(0)).Value(0).size(), 39u);
  EXPECT_STREQ(TokenSetFormatName(TokenSetFormat::kFst), "fst");

  DocSet docs;
  docs.Append(7, 3);
  docs.Append(9, 0);
  ASSERT_OK_AND_ASSIGN(auto doc_batch, docs.ToBatch());
  EXPECT_EQ(doc_batch->schema()->field(0)->name(), "_rowid");
  EXPECT_EQ(arrow::PrimitiveView<uint64_t>(*doc_batch->column(0)).Value(1), 9u);
  EXPECT_EQ(arrow::PrimitiveView<uint32_t>(*doc_batch->column(1)).Value(0), 3u);
  EXPECT_EQ(docs.total_tokens, 3u);
}

TEST(SchemasTest, Shapes) {
  EXPECT_EQ(InvertedListSchema(false)->num_fields(), 3);
  ASSERT_EQ(InvertedListSchema(true)->num_fields(), 4);
  EXPECT_EQ(InvertedListSchema(true)->field(3)->name(), "_position");
  EXPECT_FALSE(InvertedListSchema(true)->field(0)->nullable());
  EXPECT_EQ(InvertedListSchema(true).get(), InvertedListSchema(true).get());
  EXPECT_FALSE(SubindexSearchSchema()->field(0)->nullable());
  EXPECT_TRUE(FlatSearchSchema()->field(0)->nullable());
  EXPECT_EQ(FlatSearchSchema()->field(1)->name(), "_rowid");
  EXPECT_EQ(ScalarIndexSearchSchema()->num_fields(), 3);
  EXPECT_FALSE(NgramPostingSchema()->field(1)->nullable());
  EXPECT_EQ(ScaleFactorsField()->name(), "__scale_factors");
}

// A small corpus in two partitions; every expected score worked out by hand:
//   A: row 10 "cat dog" (2 tokens), row 11 "cat cat fish" (3 tokens)
//   B: row 20 "dog" (1 token)
// N = 3, avgdl = 6 / 3 = 2; idf(cat) = idf(dog) = ln(1.5 / 2.5 + 1) = ln 1.6,
// idf(fish) = ln(2.5 / 1.5 + 1) = ln(8 / 3). A term scores
// idf x 2.2 f / ((len x 0.75 / 2 + 0.25) x 1.2 + f).
class Bm25CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InvertedIndexParams params;
    params.stem = false;
    ASSERT_OK_AND_ASSIGN(tokenizer_, BuildTokenizer(params));
    Index(&a_, {{10, "cat dog"}, {11, "cat cat fish"}});
    Index(&b_, {{20, "dog"}});
  }

  void Index(InMemoryPartition* part, const std::vector<std::pair<uint64_t, std::string>>& docs) {
    for (const auto& [row, text] : docs) {
      ASSERT_OK_AND_ASSIGN(auto stream, tokenizer_->DocumentTokenStream(text));
      std::map<uint32_t, PositionRecorder> per_token;
      uint32_t count = 0;
      while (stream->Advance()) {
        ASSERT_OK_AND_ASSIGN(uint32_t id, part->tokens.Add(stream->token().text));
        per_token.try_emplace(id, PositionRecorder::Positions())
            .first->second.Push(stream->token().position);
        ++count;
      }
      const uint32_t doc_id = static_cast<uint32_t>(part->docs.len());
      part->docs.Append(row, count);
      for (auto& [id, rec] : per_token) {
        while (part->postings.size() <= id) part->postings.emplace_back(true);
        part->postings[id].Add(doc_id, std::move(rec));
      }
    }
  }

  std::unique_ptr<QuarnTokenizer> tokenizer_;
  InMemoryPartition a_;
  InMemoryPartition b_;
};

TEST_F(Bm25CorpusTest, ScoresByHand) {
  const float ln16 = std::log(1.6f);
  const float ln83 = std::log(8.0f / 3.0f);
  auto term = [](float idf, float f, float len) {
    return idf * 2.2f * f / ((len * 0.75f / 2.0f + 0.25f) * 1.2f + f);
  };
  struct Case {
    std::vector<std::string> query;
    MatchOperator op;
    std::optional<uint64_t> limit;
    std::vector<uint64_t> rows;
    std::vector<float> scores;
  };
  const std::vector<Case> cases = {
      {{"cat"}, MatchOperator::kOr, std::nullopt, {11, 10}, {term(ln16, 2, 3), ln16}},
      {{"fish"}, MatchOperator::kOr, std::nullopt, {11}, {term(ln83, 1, 3)}},
      {{"cat", "dog"},
       MatchOperator::kOr,
       std::nullopt,
       {10, 20, 11},
       {2 * ln16, term(ln16, 1, 1), term(ln16, 2, 3)}},
      {{"dog", "cat", "dog"}, MatchOperator::kAnd, std::nullopt, {10}, {2 * ln16}},
      {{"cat", "dog"}, MatchOperator::kOr, 1, {10}, {2 * ln16}},
      {{"cat"}, MatchOperator::kOr, 0, {}, {}},
      {{"bird"}, MatchOperator::kOr, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrJoin(c.query, " "));
    ASSERT_OK_AND_ASSIGN(auto result, Bm25SearchInMemory({&a_, &b_}, c.query, c.op, c.limit));
    EXPECT_EQ(result.first, c.rows);
    ASSERT_EQ(result.second.size(), c.scores.size());
    for (size_t i = 0; i < c.scores.size(); ++i) EXPECT_NEAR(result.second[i], c.scores[i], 1e-6);
  }
  // Hand values of the idf and of the first term, as numbers.
  EXPECT_NEAR(ln16, 0.4700036f, 1e-6);
  EXPECT_NEAR(term(ln16, 2, 3), 0.4700036f * 4.4f / 3.65f, 1e-6);
}

TEST_F(Bm25CorpusTest, CorpusStatsAndBlockScores) {
  CorpusStats stats = ComputeCorpusStats({&a_.docs, &b_.docs});
  EXPECT_EQ(stats.num_docs, 3u);
  EXPECT_FLOAT_EQ(stats.avgdl, 2.0f);
  EXPECT_TRUE(std::isnan(ComputeCorpusStats({}).avgdl));
  EXPECT_EQ(Bm25Idf(3, 0), 0.0f);

  // One document, one posting: idf = ln(4/3); equal lengths score 1 / 2.2.
  DocSet one;
  one.Append(0, 4);
  PostingListBuilder list(false);
  list.Add(0, PositionRecorder::Count(1));
  std::vector<float> scores = CalculateBlockMaxScores(list, one);
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_NEAR(scores[0], std::log(4.0f / 3.0f) * 2.2f * (1.0f / 2.2f), 1e-6);

  // 300 postings: two full blocks and a tail, each bounded by its best posting.
  DocSet docs;
  PostingListBuilder many(false);
  for (uint32_t d = 0; d < 400; ++d) docs.Append(d, 10);
  for (uint32_t d = 0; d < 300; ++d) many.Add(d, PositionRecorder::Count(d == 200 ? 5 : 1));
  scores = CalculateBlockMaxScores(many, docs);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0], scores[2]);
  EXPECT_GT(scores[1], scores[0]);
}

TEST(Bm25TopKTest, KeepsFirstOfEqualScoresAtTheCut) {
  Bm25TopK top(2);
  top.Offer(1, 3.0f);
  top.Offer(2, 1.0f);
  top.Offer(3, 2.0f);
  top.Offer(4, 2.0f);
  auto [rows, scores] = std::move(top).Finish();
  EXPECT_EQ(rows, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(scores, (std::vector<float>{3.0f, 2.0f}));

  Bm25TopK nan(3);
  nan.Offer(1, 1.0f);
  nan.Offer(2, std::numeric_limits<float>::quiet_NaN());
  nan.Offer(3, -0.0f);
  auto [nrows, nscores] = std::move(nan).Finish();
  EXPECT_EQ(nrows, (std::vector<uint64_t>{2, 1, 3}));
}

TEST(Bm25RankerTest, RefusesPositionOutsideTokenList) {
  Bm25Ranker ranker(CorpusStats{2, 1.0f}, 10, [](std::string_view) { return uint64_t{1}; });
  MatchedDocument doc;
  doc.terms = {MatchedTerm{1, 1}};
  Status st = ranker.AddPartitionResult({"only"}, {doc});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(AsQuarnError(st)->kind(), ErrorKind::kInternal);
}

TEST(FlatScoringStatsTest, CountsOccurrences) {
  FlatScoringStats stats;
  stats.Update({"a", "a", "b"});
  stats.Update({"b"});
  stats.Update({});
  stats.Update({"A"});
  EXPECT_EQ(stats.token_counts.at("a"), 2u);
  EXPECT_EQ(stats.token_counts.at("b"), 2u);
  EXPECT_EQ(stats.token_counts.at("A"), 1u);
  EXPECT_EQ(stats.total_tokens, 5u);
  EXPECT_EQ(stats.num_docs, 4u);
}

TEST(FtsSettingsTest, Parsing) {
  using S = EnvLookup::State;
  struct Case {
    EnvLookup value;
    std::optional<uint64_t> want;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{S::kUnset, ""}, 256, ""},
      {{S::kInvalidUtf8, "\xff"}, 256, ""},
      {{S::kValue, "+64"}, 64, ""},
      {{S::kValue, "064"}, 64, ""},
      {{S::kValue, "0"}, 0, ""},
      {{S::kValue, "18446744073709551615"}, UINT64_MAX, ""},
      {{S::kValue, "18446744073709551616"}, std::nullopt, "number too large"},
      {{S::kEmpty, ""}, std::nullopt, "empty string"},
      {{S::kValue, " 64"}, std::nullopt, "invalid digit"},
      {{S::kValue, "-1"}, std::nullopt, "invalid digit"},
      {{S::kValue, "6_4"}, std::nullopt, "invalid digit"},
      {{S::kValue, "0x40"}, std::nullopt, "invalid digit"},
      {{S::kValue, "+"}, std::nullopt, "invalid digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value);
    Result<uint64_t> got = ParseFtsSetting("QUARN_FTS_PARTITION_SIZE", c.value, "256");
    if (c.want) {
      ASSERT_OK(got.status());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.status().ToString(),
                  ::testing::HasSubstr("failed to parse QUARN_FTS_PARTITION_SIZE: "));
      EXPECT_THAT(got.status().ToString(), ::testing::HasSubstr(c.reason));
    }
  }
  EXPECT_FALSE(ParseFtsSetting("QUARN_FTS_NUM_SHARDS", {S::kValue, "0"}, "4", true).ok());
  EXPECT_EQ(MibToBytes(16), 16u << 20);
  EXPECT_EQ(MibToBytes(UINT64_MAX), UINT64_MAX);
  // The process-wide values are stable once read.
  ASSERT_OK_AND_ASSIGN(uint64_t flush, FtsFlushSizeMib());
  setenv("QUARN_FTS_FLUSH_SIZE", "1", 1);
  ASSERT_OK_AND_ASSIGN(uint64_t again, FtsFlushSizeMib());
  unsetenv("QUARN_FTS_FLUSH_SIZE");
  EXPECT_EQ(flush, again);
}

}  // namespace
}  // namespace vantri::quarn
