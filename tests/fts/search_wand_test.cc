#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "engine/index/inverted/search.h"
#include "engine/index/inverted/wand.h"
#include "tests/fts/search_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::MakePartition;
using Results = std::pair<std::vector<uint64_t>, std::vector<float>>;

Result<Results> Search(const std::vector<const InMemoryPartition*>& parts,
                       std::vector<std::string> tokens, FtsSearchParams params, MatchOperator op,
                       Prefilter& prefilter) {
  std::vector<std::unique_ptr<SearchPartition>> views;
  std::vector<const SearchPartition*> ptrs;
  for (const InMemoryPartition* p : parts) {
    views.push_back(MakeInMemorySearchPartition(*p, true));
    ptrs.push_back(views.back().get());
  }
  NoOpMetricsRecorder metrics;
  return Bm25Search(ptrs, QueryTokens(std::move(tokens), DocumentKind::kText), params, op,
                    prefilter, metrics);
}

Result<Results> Search(const std::vector<const InMemoryPartition*>& parts,
                       std::vector<std::string> tokens, FtsSearchParams params,
                       MatchOperator op = MatchOperator::kOr) {
  PassThroughPrefilter all;
  return Search(parts, std::move(tokens), params, op, all);
}

// A prefilter with a fixed mask.
class MaskPrefilter final : public Prefilter {
 public:
  explicit MaskPrefilter(RowAddrMask mask)
      : mask_(std::make_shared<RowAddrMask>(std::move(mask))) {}
  Status WaitForReady() override { return Status::OK(); }
  bool IsEmpty() const override { return false; }
  std::shared_ptr<const RowAddrMask> Mask() const override { return mask_; }
  std::vector<uint64_t> FilterRowIds(const std::vector<uint64_t>&) const override { return {}; }

 private:
  std::shared_ptr<const RowAddrMask> mask_;
};

// BM25 written out term by term, as the scoring rule states it.
float HandScore(const std::vector<std::pair<float, float>>& freq_and_idf, float dl, float avgdl) {
  const float k = (dl * 0.75f / avgdl + 0.25f) * 1.2f;
  float score = 0.0f;
  for (auto [f, idf] : freq_and_idf) score += (f * 2.2f) / (k + f) * idf;
  return score;
}
float HandIdf(float n_docs, float n) { return std::log((n_docs - n + 0.5f) / (n + 0.5f) + 1.0f); }

TEST(FtsBm25SearchTest, ScoresUseWholeIndexStatistics) {
  // Two partitions: rows 0-2 and rows 10-11. N = 5, total tokens = 3+2+4+1+2 = 12.
  InMemoryPartition a = MakePartition({"cat dog cat", "dog bird", "cat cat cat fish"}, 0);
  InMemoryPartition b = MakePartition({"bird", "cat bird"}, 10);
  FtsSearchParams params;
  ASSERT_OK_AND_ASSIGN(Results r, Search({&a, &b}, {"cat", "bird"}, params));
  const float avgdl = 12.0f / 5.0f;
  const float idf_cat = HandIdf(5, 3);   // rows 0, 2, 11
  const float idf_bird = HandIdf(5, 3);  // rows 1, 10, 11
  std::map<uint64_t, float> expected = {
      {0, HandScore({{2, idf_cat}}, 3, avgdl)},
      {1, HandScore({{1, idf_bird}}, 2, avgdl)},
      {2, HandScore({{3, idf_cat}}, 4, avgdl)},
      {10, HandScore({{1, idf_bird}}, 1, avgdl)},
      {11, HandScore({{1, idf_cat}, {1, idf_bird}}, 2, avgdl)},
  };
  ASSERT_EQ(r.first.size(), expected.size());
  for (size_t i = 0; i < r.first.size(); ++i) {
    ASSERT_TRUE(expected.count(r.first[i])) << r.first[i];
    EXPECT_FLOAT_EQ(r.second[i], expected[r.first[i]]) << "row " << r.first[i];
    if (i > 0) {
      EXPECT_GE(r.second[i - 1], r.second[i]);
    }
  }
}

TEST(FtsBm25SearchTest, EmptyAndDegenerateCases) {
  InMemoryPartition a = MakePartition({"cat dog", "dog"});
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::optional<uint64_t> limit;
    MatchOperator op;
    size_t expected;
  };
  const Case cases[] = {
      {"limit 0", {"dog"}, 0, MatchOperator::kOr, 0},
      {"unknown token", {"zebra"}, std::nullopt, MatchOperator::kOr, 0},
      {"unknown token ignored under or", {"zebra", "dog"}, std::nullopt, MatchOperator::kOr, 2},
      {"and over two tokens", {"cat", "dog"}, std::nullopt, MatchOperator::kAnd, 1},
      {"repeated token counted once", {"dog", "dog"}, std::nullopt, MatchOperator::kAnd, 2},
      {"limit 1", {"dog"}, 1, MatchOperator::kOr, 1},
  };
  for (const Case& c : cases) {
    FtsSearchParams params;
    params.limit = c.limit;
    ASSERT_OK_AND_ASSIGN(Results r, Search({&a}, c.tokens, params, c.op));
    EXPECT_EQ(r.first.size(), c.expected) << c.name;
  }
  ASSERT_OK_AND_ASSIGN(Results none, Search({}, {"dog"}, FtsSearchParams()));
  EXPECT_TRUE(none.first.empty());
}

// A corpus whose word frequencies fall off steeply, so that posting lists
// span several blocks and WAND has something to prune.
std::vector<std::string> GenerateCorpus(size_t docs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t d = 0; d < docs; ++d) {
    const size_t len = 1 + rng() % 12;
    std::string text;
    for (size_t i = 0; i < len; ++i) {
      const uint32_t r = rng() % 1000;
      const uint32_t word = r < 400 ? r % 3 : r < 800 ? 3 + r % 10 : 13 + r % 40;
      StrAppend(&text, " w", word);
    }
    out.push_back(text);
  }
  return out;
}

// Exhaustive BM25 over one partition: every document holding any (Or) or
// every (And) query token, scored with the partition's statistics.
Results Exhaustive(const std::vector<std::string>& docs, const std::vector<std::string>& query,
                   MatchOperator op, uint64_t k, const std::set<uint64_t>* allowed) {
  std::set<std::string> q(query.begin(), query.end());
  std::vector<std::map<std::string, uint32_t>> freqs(docs.size());
  std::map<std::string, uint64_t> df;
  uint64_t total = 0;
  std::vector<uint32_t> lengths;
  for (size_t d = 0; d < docs.size(); ++d) {
    uint32_t len = 0;
    for (std::string_view w : StrSplit(docs[d], ' ')) {
      if (w.empty()) continue;
      ++len;
      ++freqs[d][std::string(w)];
    }
    for (const auto& [w, f] : freqs[d]) ++df[w];
    lengths.push_back(len);
    total += len;
  }
  const float avgdl = static_cast<float>(total) / static_cast<float>(docs.size());
  std::vector<std::pair<float, uint64_t>> scored;
  for (size_t d = 0; d < docs.size(); ++d) {
    if (allowed != nullptr && allowed->count(d) == 0) continue;
    std::vector<std::pair<float, float>> terms;
    for (const std::string& t : q) {
      auto it = freqs[d].find(t);
      if (it == freqs[d].end()) continue;
      terms.push_back({static_cast<float>(it->second), Bm25Idf(docs.size(), df[t])});
    }
    if (terms.empty() || (op == MatchOperator::kAnd && terms.size() < q.size())) continue;
    scored.push_back({HandScore(terms, static_cast<float>(lengths[d]), avgdl), d});
  }
  std::sort(scored.begin(), scored.end(), [](auto a, auto b) { return a.first > b.first; });
  if (scored.size() > k) scored.resize(k);
  Results out;
  for (auto [s, d] : scored) {
    out.first.push_back(d);
    out.second.push_back(s);
  }
  return out;
}

// Scores must agree; rows must agree wherever the score is clear of the
// cut (rows tied at the cut may differ).
void ExpectSameTopK(const Results& got, const Results& want, const std::string& label) {
  ASSERT_EQ(got.first.size(), want.first.size()) << label;
  for (size_t i = 0; i < want.second.size(); ++i) {
    EXPECT_NEAR(got.second[i], want.second[i], 1e-5f * std::abs(want.second[i])) << label;
  }
  if (want.second.empty()) return;
  const float cut = want.second.back() * (1 + 1e-5f);
  std::set<uint64_t> got_above;
  std::set<uint64_t> want_above;
  for (size_t i = 0; i < want.first.size(); ++i) {
    if (want.second[i] > cut) want_above.insert(want.first[i]);
    if (got.second[i] > cut) got_above.insert(got.first[i]);
  }
  EXPECT_EQ(got_above, want_above) << label;
}

TEST(FtsWandTest, TopKEqualsExhaustiveBm25) {
  const std::vector<std::string> docs = GenerateCorpus(1500, 7);
  InMemoryPartition part = MakePartition(docs);
  struct Case {
    std::vector<std::string> query;
    MatchOperator op;
    uint64_t k;
  };
  const Case cases[] = {
      {{"w0"}, MatchOperator::kOr, 10},
      {{"w0", "w1", "w2"}, MatchOperator::kOr, 1},
      {{"w0", "w1", "w2"}, MatchOperator::kOr, 10},
      {{"w0", "w5", "w20"}, MatchOperator::kOr, 5},
      {{"w3", "w20", "w40", "w50"}, MatchOperator::kOr, 100},
      {{"w0", "w1", "w2", "w3", "w4", "w5"}, MatchOperator::kOr, 2000},
      {{"w0", "w3"}, MatchOperator::kAnd, 10},
      {{"w1", "w7", "w30"}, MatchOperator::kAnd, 3},
      {{"w2", "w9"}, MatchOperator::kAnd, 2000},
      {{"w52", "nothing"}, MatchOperator::kOr, 10},
  };
  for (const Case& c : cases) {
    FtsSearchParams params;
    params.limit = c.k;
    const std::string label =
        StrCat(StrJoin(c.query, ","), " k=", c.k, c.op == MatchOperator::kAnd ? " and" : " or");
    ASSERT_OK_AND_ASSIGN(Results got, Search({&part}, c.query, params, c.op));
    ExpectSameTopK(got, Exhaustive(docs, c.query, c.op, c.k, nullptr), label);
  }
}

TEST(FtsWandTest, MasksMatchFilteredExhaustiveSearch) {
  const std::vector<std::string> docs = GenerateCorpus(1000, 11);
  InMemoryPartition part = MakePartition(docs);
  std::set<uint64_t> small;  // 3 % of the rows: visited row by row
  std::set<uint64_t> large;  // half of the rows: the WAND walk
  for (uint64_t r = 0; r < docs.size(); ++r) {
    if (r % 33 == 0) small.insert(r);
    if (r % 2 == 0) large.insert(r);
  }
  struct Case {
    const std::set<uint64_t>* rows;
    bool block;
    MatchOperator op;
  };
  const Case cases[] = {
      {&small, false, MatchOperator::kOr}, {&small, false, MatchOperator::kAnd},
      {&large, false, MatchOperator::kOr}, {&large, false, MatchOperator::kAnd},
      {&large, true, MatchOperator::kOr},
  };
  const std::vector<std::string> query = {"w0", "w4", "w14"};
  for (const Case& c : cases) {
    RowAddrTreeMap map;
    for (uint64_t r : *c.rows) map.Insert(r);
    std::set<uint64_t> allowed;
    for (uint64_t r = 0; r < docs.size(); ++r) {
      if ((c.rows->count(r) != 0) != c.block) allowed.insert(r);
    }
    MaskPrefilter prefilter(c.block ? RowAddrMask::BlockList(map) : RowAddrMask::AllowList(map));
    FtsSearchParams params;
    params.limit = 8;
    ASSERT_OK_AND_ASSIGN(Results got, Search({&part}, query, params, c.op, prefilter));
    const std::string label =
        StrCat(c.rows == &small ? "small" : "large", c.block ? " block" : " allow",
               c.op == MatchOperator::kAnd ? " and" : " or");
    ExpectSameTopK(got, Exhaustive(docs, query, c.op, 8, &allowed), label);
  }
}

TEST(FtsWandTest, PhraseQueries) {
  InMemoryPartition part = MakePartition({
      "a b c d",        // 0
      "b a c",          // 1
      "a x b",          // 2
      "a b x c a b c",  // 3: a b c at 4, 5, 6 after a false start
      "b b a b",        // 4
      "c",              // 5
  });
  struct Case {
    std::vector<std::string> phrase;
    uint32_t slop;
    std::set<uint64_t> rows;
  };
  const Case cases[] = {
      {{"a", "b"}, 0, {0, 3, 4}},   {{"a", "b"}, 1, {0, 2, 3, 4}}, {{"b", "a"}, 0, {1, 4}},
      {{"a", "b", "c"}, 0, {0, 3}}, {{"b", "b"}, 0, {4}},          {{"a", "missing"}, 3, {}},
      {{"c"}, 0, {0, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    FtsSearchParams params;
    params.phrase_slop = c.slop;
    ASSERT_OK_AND_ASSIGN(Results r, Search({&part}, c.phrase, params, MatchOperator::kAnd));
    std::set<uint64_t> got(r.first.begin(), r.first.end());
    EXPECT_EQ(got, c.rows) << StrJoin(c.phrase, " ") << " slop " << c.slop;
  }
}

TEST(FtsWandTest, PhraseWithoutPositionsIsRefused) {
  InMemoryPartition part = MakePartition({"a b"});
  auto view = MakeInMemorySearchPartition(part, false);
  FtsSearchParams params;
  params.phrase_slop = 0;
  PassThroughPrefilter all;
  NoOpMetricsRecorder metrics;
  Result<Results> r = Bm25Search({view.get()}, QueryTokens({"a", "b"}, DocumentKind::kText), params,
                                 MatchOperator::kAnd, all, metrics);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(testing::ErrorText(r.status()),
            "position is not found but required for phrase queries, try recreating the index "
            "with position");
}

TEST(FtsWandTest, PostingIteratorSeeksAndOrders) {
  auto list = std::make_shared<DecodedPostingList>();
  for (uint64_t d = 0; d < 300; ++d) {
    list->docs.push_back(d * 2);
    list->frequencies.push_back(1);
  }
  DocSet docs;
  for (uint64_t d = 0; d < 600; ++d) docs.Append(d, 3);
  PartitionStats stats = MakePartitionStats(docs);
  PostingIterator it("t", 0, 0, list, stats);
  it.Seek(257);
  EXPECT_EQ(it.doc(), 258u);
  it.Seek(10);  // never backwards
  EXPECT_EQ(it.doc(), 258u);
  EXPECT_EQ(it.NextBoundaryDoc(), std::optional<uint64_t>(512));
  it.Seek(599);
  EXPECT_TRUE(it.done());

  auto plain = std::make_shared<DecodedPostingList>();
  plain->plain = true;
  for (uint64_t r = 0; r < 10; ++r) {
    plain->docs.push_back(r);
    plain->frequencies.push_back(1);
  }
  DocSet big;
  for (uint64_t d = 0; d < 1000; ++d) big.Append(d, 1);
  PostingIterator p("p", 1, 0, plain, MakePartitionStats(big));
  EXPECT_FLOAT_EQ(p.upper_bound(), 2.2f * std::log(990.5f / 10.5f + 1.0f));
  PostingIterator done("d", 2, 1, plain, MakePartitionStats(big));
  done.Seek(100);
  EXPECT_TRUE(PostingIterator::Less(p, done));
  EXPECT_FALSE(PostingIterator::Less(done, p));
}

TEST(FtsPrefilterTest, PassThroughLetsEverythingThrough) {
  PassThroughPrefilter p;
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_OK(p.WaitForReady());
  EXPECT_EQ(p.FilterRowIds({}), std::vector<uint64_t>{});
  EXPECT_EQ(p.FilterRowIds({17, 3, 99}), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(p.Mask()->Selected(RowAddress(12345, 6)));
}

}  // namespace
}  // namespace vantri::quarn
