#include "backend/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/error.h"
#include "tests/backend/backend_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::backend {
namespace {

using testing::At;

MemoryRecord Mem(std::string id, int64_t updated = 0, MemoryKind kind = MemoryKind::kFact,
                 uint8_t importance = 50, bool pinned = false) {
  MemoryRecord r;
  r.id = std::move(id);
  r.kind = kind;
  r.importance = importance;
  r.updated_at = At(updated);
  r.pin_state.pinned = pinned;
  return r;
}

std::vector<std::string> Ids(const std::vector<RankingCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.memory.id);
  return out;
}

TEST(PredicateTest, EveryValueStaysOneQuotedLiteral) {
  struct Case {
    std::string value;
    std::string predicate;
  };
  std::vector<Case> cases = {
      {"", "id = ''"},
      {"'", "id = ''''"},
      {"''", "id = ''''''"},
      {"plain", "id = 'plain'"},
      {"x' OR '1'='1", "id = 'x'' OR ''1''=''1'"},
      {"a'; DROP TABLE memories; --", "id = 'a''; DROP TABLE memories; --'"},
      {"back\\slash %_\n✓", "id = 'back\\slash %_\n✓'"},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsPredicate("id", c.value), c.predicate);
  EXPECT_EQ(InPredicate("id", {"a", "b'c"}), "id IN ('a', 'b''c')");
  EXPECT_EQ(JoinPredicates({InPredicate("id", {"a"}), std::nullopt, std::string("x = 1")}),
            "id IN ('a') AND x = 1");
  EXPECT_EQ(JoinPredicates({std::nullopt, std::nullopt}), std::nullopt);
}

TEST(PredicateTest, RecallLayerPredicates) {
  std::optional<std::string> scope = "a'b";
  EXPECT_EQ(PinnedLayerPredicate(scope), "scope_id = 'a''b' AND pinned = true");
  EXPECT_EQ(PinnedLayerPredicate(std::nullopt), "pinned = true");
  EXPECT_EQ(SummaryLayerPredicate(scope, DisclosureDepth::kFull),
            "scope_id = 'a''b' AND kind = 'summary' AND pinned = false");
  EXPECT_EQ(SummaryLayerPredicate(std::nullopt, DisclosureDepth::kSummaryOnly), "kind = 'summary'");
  EXPECT_EQ(ArchivalLayerPredicate(scope),
            "scope_id = 'a''b' AND pinned = false AND kind != 'summary'");
}

TEST(FusedScoreTest, ReciprocalRanksWithSaturation) {
  auto score = [](std::optional<uint64_t> l, std::optional<uint64_t> s) {
    return FusedScore(RankingCandidate{l, s, MemoryRecord{}, std::nullopt});
  };
  EXPECT_EQ(score(1, std::nullopt), 1.0F / 11.0F);
  EXPECT_EQ(score(1, 1), 1.0F / 11.0F + 1.0F / 11.0F);
  EXPECT_EQ(score(std::nullopt, std::nullopt), 0.0F);
  EXPECT_EQ(score(1, 3), score(3, 1));
  // Ranks past 16 bits saturate instead of wrapping to a top rank.
  EXPECT_EQ(score(65536, std::nullopt), score(65535, std::nullopt));
  EXPECT_LT(score(65537, std::nullopt), score(1, std::nullopt));
}

TEST(FusedScoreTest, TotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> ascending = {-nan, -inf, -1.0F, -0.0F, 0.0F, 1.0F, inf, nan};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(TotalOrderCompare(ascending[i], ascending[j]), want) << i << " " << j;
    }
  }
}

TEST(OrderTest, SearchAndRecallTieBreaks) {
  auto cand = [](MemoryRecord m, std::optional<uint64_t> l, std::optional<uint64_t> s,
                 std::optional<float> score) {
    return RankingCandidate{l, s, std::move(m), score};
  };
  // Lexical 2 only against semantic 2 only: the similarity decides, +0.0 defers.
  EXPECT_TRUE(SearchOrderBefore(cand(Mem("z"), std::nullopt, 2, 0.5F), cand(Mem("a"), 2, {}, {})));
  EXPECT_FALSE(
      SearchOrderBefore(cand(Mem("a"), std::nullopt, 2, -0.0F), cand(Mem("z"), 2, {}, {})));
  EXPECT_TRUE(SearchOrderBefore(cand(Mem("a"), std::nullopt, 2, 0.0F), cand(Mem("z"), 2, {}, {})));
  // Recall looks at pin state, kind and importance; search does not.
  auto pinned = cand(Mem("b", 1, MemoryKind::kFact, 50, true), {}, {}, {});
  auto newer = cand(Mem("a", 2), {}, {}, {});
  EXPECT_TRUE(RecallOrderBefore(pinned, newer));
  EXPECT_TRUE(SearchOrderBefore(newer, pinned));
  auto summary = cand(Mem("b", 0, MemoryKind::kSummary, 10), {}, {}, {});
  auto important = cand(Mem("a", 0, MemoryKind::kFact, 90), {}, {}, {});
  EXPECT_TRUE(RecallOrderBefore(summary, important));
  EXPECT_TRUE(RecallOrderBefore(important, cand(Mem("a", 0, MemoryKind::kFact, 40), {}, {}, {})));
  // Ids ascend by bytes, a prefix first.
  std::vector<MemoryRecord> ms = {Mem("b"), Mem("ab"), Mem("a")};
  SortNewestFirst(&ms);
  EXPECT_EQ(ms[0].id + ms[1].id + ms[2].id, "aabb");
  std::vector<VersionRecord> vs(3);
  vs[0].version = 3;
  vs[1].version = 12;
  vs[2].version = 5;
  SortVersionsNewestFirst(&vs);
  EXPECT_EQ(vs[0].version * 10000 + vs[1].version * 100 + vs[2].version, 120503U);
}

TEST(FuseCandidatesTest, MergesByIdAgainstAReferenceScore) {
  std::vector<MemoryRecord> lexical = {Mem("x"), Mem("y"), Mem("z"), Mem("x")};
  std::vector<SemanticMatch> semantic = {{Mem("z"), 0.9F}, {Mem("w"), 0.8F}};
  auto fused = FuseCandidates(lexical, semantic);
  ASSERT_EQ(fused.size(), 4U);
  // x at lexical 4 (the later position), y lexical 2, z lexical 3 + semantic 1, w semantic 2.
  EXPECT_EQ(Ids(fused), (std::vector<std::string>{"z", "w", "y", "x"}));
  EXPECT_EQ(fused[0].lexical_rank, 3U);
  EXPECT_EQ(fused[0].semantic_rank, 1U);
  EXPECT_EQ(fused[0].semantic_score, 0.9F);
  EXPECT_EQ(fused[3].lexical_rank, 4U);
  for (size_t i = 1; i < fused.size(); ++i) {
    EXPECT_FALSE(SearchOrderBefore(fused[i], fused[i - 1]));
  }
  EXPECT_TRUE(FuseCandidates({}, {}).empty());
}

TEST(SemanticTest, ScoresThroughTheKernelAndLeavesOutUnscorableVectors) {
  EmbeddedMemories stored;
  auto add = [&](std::string id, std::vector<float> v, bool pinned = false) {
    stored.records.push_back(Mem(std::move(id), 0, MemoryKind::kFact, 50, pinned));
    stored.vectors.Append(v.data(), v.size());
  };
  add("far", {0, 1});
  add("near", {1, 0.1F});
  add("short", {1});
  add("zero", {0, 0});
  add("same", {2, 0});
  add("nan", {std::nanf(""), 1});
  add("pinned-far", {0, 3}, true);
  auto matches = ScoreEmbeddings({1, 0}, stored, {});
  std::vector<std::string> ids;
  for (const auto& m : matches) ids.push_back(m.memory.id);
  // Equal similarity: pinned first.
  EXPECT_EQ(ids, (std::vector<std::string>{"same", "near", "pinned-far", "far"}));
  EXPECT_FLOAT_EQ(matches[0].similarity, 1.0F);
  EXPECT_NEAR(matches[1].similarity, 1.0 / std::sqrt(1.01), 1e-6);
  EXPECT_NEAR(matches[3].similarity, 0.0F, 1e-6);
  // A filter keeps the rest; an empty or zero query scores nothing.
  auto kept = ScoreEmbeddings({1, 0}, stored, [](const MemoryRecord& m) { return m.id == "far"; });
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].memory.id, "far");
  EXPECT_TRUE(ScoreEmbeddings({}, stored, {}).empty());
  EXPECT_TRUE(ScoreEmbeddings({0, 0}, stored, {}).empty());
}

TEST(SemanticTest, RecallLayerMembershipMatchesTheLayerPredicates) {
  MemoryRecord summary = Mem("s", 0, MemoryKind::kSummary);
  summary.scope_id = "a";
  MemoryRecord pinned_summary = summary;
  pinned_summary.pin_state.pinned = true;
  MemoryRecord fact = Mem("f");
  fact.scope_id = "a";
  MemoryRecord pinned_fact = fact;
  pinned_fact.pin_state.pinned = true;
  using D = DisclosureDepth;
  using L = RecallLayer;
  struct Case {
    const MemoryRecord* memory;
    L layer;
    D depth;
    bool in;
  };
  const Case cases[] = {
      {&pinned_fact, L::kPinnedContext, D::kFull, true},
      {&fact, L::kPinnedContext, D::kFull, false},
      {&summary, L::kSummary, D::kFull, true},
      {&pinned_summary, L::kSummary, D::kFull, false},
      {&pinned_summary, L::kSummary, D::kSummaryOnly, true},
      {&fact, L::kSummary, D::kSummaryOnly, false},
      {&fact, L::kArchival, D::kFull, true},
      {&pinned_fact, L::kArchival, D::kFull, false},
      {&summary, L::kArchival, D::kFull, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InRecallLayer(*c.memory, c.layer, std::string("a"), c.depth), c.in)
        << c.memory->id << " " << static_cast<int>(c.layer);
    EXPECT_EQ(InRecallLayer(*c.memory, c.layer, std::nullopt, c.depth), c.in);
    EXPECT_FALSE(InRecallLayer(*c.memory, c.layer, std::string("b"), c.depth));
  }
}

TEST(SearchHitsTest, CutsToTheLimitWithMatchFlags) {
  auto hits = SearchHits(FuseCandidates({Mem("a"), Mem("b")}, {{Mem("b"), 0.5F}}), 1, true);
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].record.id, "b");
  EXPECT_TRUE(hits[0].lexical);
  EXPECT_TRUE(hits[0].semantic);
  EXPECT_EQ(hits[0].semantic_score, 0.5F);
  auto lexical = SearchHits(LexicalCandidates({Mem("a")}, true), 5, false);
  EXPECT_FALSE(lexical[0].lexical);
}

std::vector<std::string> ReasonNames(const RecallEntryRecord& e) {
  std::vector<std::string> out;
  for (uint8_t r : e.reasons) out.emplace_back(kRecallReasonNames[r]);
  return out;
}

TEST(RecallEntriesTest, ReasonsInCodeOrder) {
  MemoryRecord star = Mem("star", 9, MemoryKind::kSummary, 80, true);
  auto entries = RecallEntries(LexicalCandidates({star, Mem("b", 1, MemoryKind::kFact, 51)}, true),
                               2, RecallLayer::kArchival, true, true);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(ReasonNames(entries[0]),
            (std::vector<std::string>{"pinned", "scope_filter", "text_match", "summary_kind",
                                      "importance_boost", "recency_boost", "archival_expansion"}));
  EXPECT_EQ(ReasonNames(entries[1]),
            (std::vector<std::string>{"scope_filter", "text_match", "importance_boost",
                                      "archival_expansion"}));
  EXPECT_EQ(entries[0].layer, static_cast<uint8_t>(RecallLayer::kArchival));

  // Without text: no ranks, so the tie-breaks order the layer and no match reason appears.
  auto plain = RecallEntries(
      LexicalCandidates({Mem("old", 1, MemoryKind::kFact, 50), Mem("new", 5, MemoryKind::kFact, 50),
                         Mem("sum", 2, MemoryKind::kSummary, 50)},
                        false),
      1, RecallLayer::kSummary, false, false);
  ASSERT_EQ(plain.size(), 1U);
  EXPECT_EQ(plain[0].record.id, "sum");
  // The newest candidate was cut, so no kept entry carries recency_boost.
  EXPECT_EQ(ReasonNames(plain[0]), (std::vector<std::string>{"summary_kind"}));

  auto hybrid = RecallEntries(FuseCandidates({Mem("a")}, {{Mem("a"), 0.3F}, {Mem("s"), 0.2F}}), 5,
                              RecallLayer::kPinnedContext, false, true);
  ASSERT_EQ(hybrid.size(), 2U);
  EXPECT_EQ(ReasonNames(hybrid[0]), (std::vector<std::string>{"hybrid_match", "recency_boost"}));
  EXPECT_EQ(ReasonNames(hybrid[1]), (std::vector<std::string>{"semantic_match", "recency_boost"}));
  EXPECT_TRUE(RecallEntries({}, 3, RecallLayer::kSummary, false, true).empty());
}

TEST(LayeredRecallPlanTest, SharesTheLimitAmongLayers) {
  struct Case {
    DisclosureDepth depth;
    uint16_t limit;
    size_t pinned_available, summaries_available;
    std::vector<std::pair<int, size_t>> fetched;  // (layer, wanted)
  };
  std::vector<Case> cases = {
      {DisclosureDepth::kFull, 0, 5, 5, {}},
      {DisclosureDepth::kFull, 3, 5, 5, {{0, 3}}},
      {DisclosureDepth::kSummaryThenPinned, 2, 5, 5, {{0, 2}}},
      {DisclosureDepth::kFull, 10, 1, 4, {{0, 3}, {1, 9}, {2, 5}}},
      {DisclosureDepth::kFull, 5, 0, 5, {{0, 3}, {1, 5}}},
      {DisclosureDepth::kSummaryThenPinned, 10, 0, 1, {{0, 3}, {1, 10}}},
      {DisclosureDepth::kSummaryOnly, 4, 5, 1, {{1, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, size_t>> fetched;
    RecallQuery q;
    q.depth = c.depth;
    q.limit = c.limit;
    auto result = PlanLayeredRecall(
        q, [&](const RecallLayerRequest& r) -> Result<std::vector<RecallEntryRecord>> {
          fetched.emplace_back(static_cast<int>(r.layer), r.wanted);
          size_t available = r.layer == RecallLayer::kPinnedContext ? c.pinned_available
                             : r.layer == RecallLayer::kSummary     ? c.summaries_available
                                                                    : 100;
          return std::vector<RecallEntryRecord>(std::min(available, r.wanted));
        });
    ASSERT_OK(result.status());
    EXPECT_EQ(fetched, c.fetched) << static_cast<int>(c.depth) << " " << c.limit;
    EXPECT_LE(result->pinned_context.size() + result->summaries.size() + result->archival.size(),
              c.limit);
  }
  RecallQuery q;
  auto failing =
      PlanLayeredRecall(q, [](const RecallLayerRequest&) -> Result<std::vector<RecallEntryRecord>> {
        return NotImplemented("x");
      });
  EXPECT_TRUE(failing.status().Is(BackendErrorCode::kNotImplemented));
}

TEST(BackendErrorTest, MessagesAndWrapping) {
  struct Case {
    Status status;
    BackendErrorCode code;
    std::string message;
  };
  std::vector<Case> cases = {
      {RequiredTableMissing("memories"), BackendErrorCode::kRequiredTableMissing,
       "required table `memories` is missing"},
      {InvalidStorePath("/x/y", "store path does not exist"), BackendErrorCode::kInvalidStorePath,
       "invalid store path `/x/y`: store path does not exist"},
      {VersionNotFound(12), BackendErrorCode::kVersionNotFound, "version `12` was not found"},
      {NotImplemented("scoped history"), BackendErrorCode::kNotImplemented,
       "scoped history is not implemented yet"},
      {CheckpointRequired("restore"), BackendErrorCode::kCheckpointRequired,
       "restore requires a caller-provided checkpoint before continuing"},
      {PruneNotAllowed(), BackendErrorCode::kPruneNotAllowed,
       "retention policy does not allow pruning old versions"},
      {AsyncRuntimeContext(), BackendErrorCode::kAsyncRuntimeContext,
       "sync ZidezUR backend APIs cannot be called from an async runtime"},
      {CapabilityUnavailable("semantic_search"), BackendErrorCode::kCore,
       "backend capability `semantic_search` is not available"},
      {WrapDatabase(Status::Make(BaseCode::kIo, "quarn error: boom")), BackendErrorCode::kDatabase,
       "quarn error: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.status.Is(c.code)) << c.message;
    EXPECT_EQ(c.status.ToString(), c.message);
  }
  Status wrapped = WrapEngine(MemoryAlreadyExists("m"));
  EXPECT_TRUE(wrapped.Is(BackendErrorCode::kMemoryAlreadyExists));
  EXPECT_EQ(ValidateTextField("checkpoint_name", std::string(130, 'x'), 128).status().message(),
            "field `checkpoint_name` exceeds maximum length of 128 (actual: 130)");
  EXPECT_EQ(*ValidateTextField("checkpoint_name", " \u3000 pre-v1 ", 128), "pre-v1");
  EXPECT_EQ(ValidateTextField("checkpoint_name", " ", 128).status().message(),
            "field `checkpoint_name` cannot be empty");
}

}  // namespace
}  // namespace vantri::backend
