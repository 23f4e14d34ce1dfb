// Predicates of the backend's reads, candidate fusion, the orders in which the
// store hands memories back, and the recall layer logic over candidate lists.
//
// Every text value placed in a predicate is a single-quoted SQL string literal
// with each single quote doubled, so outside input (ids, scopes) can never
// change what a predicate selects. All functions here are pure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "lib/base/status.h"

namespace vantri::backend {

// ---------------------------------------------------------------------------
// Predicates.

// `text` with every single quote doubled; nothing else changed.
std::string EscapeSqlLiteral(std::string_view text);
// "{column} = '{escaped value}'".
std::string EqualsPredicate(std::string_view column, std::string_view value);
// "{column} IN ('a', 'b''c')". REQUIRES: `values` is not empty.
std::string InPredicate(std::string_view column, const std::vector<std::string>& values);
// The present parts joined with " AND ", no parentheses; none when none.
std::optional<std::string> JoinPredicates(std::vector<std::optional<std::string>> parts);

// The predicates of the three recall layers for a scope and depth.
std::string PinnedLayerPredicate(const std::optional<std::string>& scope);
std::string SummaryLayerPredicate(const std::optional<std::string>& scope, DisclosureDepth depth);
std::string ArchivalLayerPredicate(const std::optional<std::string>& scope);

// ---------------------------------------------------------------------------
// Candidates and orders.

// A memory under ranking in recall and search.
struct RankingCandidate {
  std::optional<uint64_t> lexical_rank;
  std::optional<uint64_t> semantic_rank;
  MemoryRecord memory;
  std::optional<float> semantic_score;
};

// A memory with its cosine similarity to the query.
struct SemanticMatch {
  MemoryRecord memory;
  float similarity = 0.0F;
};

// The sum over the present ranks of 1 / (rank + 10) in single precision, the
// lexical part first. Ranks above 65,535 count as 65,535 (they saturate rather
// than wrap, so a far-down rank never scores like a top one).
float FusedScore(const RankingCandidate& candidate);

// IEEE 754 totalOrder: negative when a < b.
int TotalOrderCompare(float a, float b);

// "a before b" predicates for a stable sort.
bool SearchOrderBefore(const RankingCandidate& a, const RankingCandidate& b);
bool RecallOrderBefore(const RankingCandidate& a, const RankingCandidate& b);
bool SemanticOrderBefore(const SemanticMatch& a, const SemanticMatch& b);
bool SemanticOrderBefore(const MemoryRecord& a, float a_similarity, const MemoryRecord& b,
                         float b_similarity);
bool NewestFirstBefore(const MemoryRecord& a, const MemoryRecord& b);

// Stable sorts by the orders above.
void SortNewestFirst(std::vector<MemoryRecord>* memories);
void SortVersionsNewestFirst(std::vector<VersionRecord>* versions);

// One candidate per memory id: lexical records at 1-based rank p (a repeated id
// keeps the later rank), then semantic matches completing the candidate of the
// same id or adding one; sorted by the search order.
std::vector<RankingCandidate> FuseCandidates(std::vector<MemoryRecord> lexical,
                                             std::vector<SemanticMatch> semantic);

// The cosine similarity of `query` with every stored vector that `keep`
// admits (every one when `keep` is empty), in one pass over the contiguous
// buffer through the engine's cosine kernel: 1 minus its cosine distance.
// Left out: every vector when the query is empty or has no length, a vector of
// another length, and one whose similarity is undefined (a zero vector, NaN).
// Sorted by the semantic order.
std::vector<SemanticMatch> ScoreEmbeddings(const std::vector<float>& query,
                                           const EmbeddedMemories& stored,
                                           const std::function<bool(const MemoryRecord&)>& keep);

// Whether a memory satisfies the predicate of a recall layer for a scope and
// depth (the predicates above, evaluated on the record).
bool InRecallLayer(const MemoryRecord& memory, RecallLayer layer,
                   const std::optional<std::string>& scope, DisclosureDepth depth);

// ---------------------------------------------------------------------------
// Search and recall over candidate lists.

// Candidates from a lexical list alone: ranks 1.. when `ranked`, else none.
std::vector<RankingCandidate> LexicalCandidates(std::vector<MemoryRecord> lexical, bool ranked);
// Candidates from a semantic list alone.
std::vector<RankingCandidate> SemanticCandidates(std::vector<SemanticMatch> semantic);

// Search hits: the candidates sorted by the search order, cut to `limit`.
std::vector<SearchHit> SearchHits(std::vector<RankingCandidate> candidates, size_t limit,
                                  bool has_text);

// One recall layer: the candidates sorted by the recall order, the newest
// `updated_at` among all of them noted, the first `wanted` kept with their
// reasons.
std::vector<RecallEntryRecord> RecallEntries(std::vector<RankingCandidate> candidates,
                                             size_t wanted, RecallLayer layer, bool has_scope,
                                             bool has_text);

// The sharing of a recall's limit among its layers. `fetch` returns one layer's
// entries for (predicate, wanted, layer).
struct RecallLayerRequest {
  std::string predicate;
  size_t wanted = 0;
  RecallLayer layer = RecallLayer::kPinnedContext;
};
template <typename Fetch>
Result<RecallResult> PlanLayeredRecall(const RecallQuery& query, Fetch&& fetch);

// The most pinned entries a recall returns.
inline constexpr size_t kMaxPinnedContext = 3;

template <typename Fetch>
Result<RecallResult> PlanLayeredRecall(const RecallQuery& query, Fetch&& fetch) {
  RecallResult result;
  result.depth = query.depth;
  size_t limit = query.limit;
  if (query.depth != DisclosureDepth::kSummaryOnly && limit > 0) {
    size_t wanted = limit < kMaxPinnedContext ? limit : kMaxPinnedContext;
    ASSIGN_OR_RETURN(result.pinned_context,
                     fetch(RecallLayerRequest{PinnedLayerPredicate(query.scope), wanted,
                                              RecallLayer::kPinnedContext}));
  }
  size_t remaining = limit - std::min(limit, result.pinned_context.size());
  if (remaining == 0) return result;
  ASSIGN_OR_RETURN(result.summaries,
                   fetch(RecallLayerRequest{SummaryLayerPredicate(query.scope, query.depth),
                                            remaining, RecallLayer::kSummary}));
  if (query.depth == DisclosureDepth::kFull && result.summaries.size() < remaining) {
    ASSIGN_OR_RETURN(result.archival, fetch(RecallLayerRequest{ArchivalLayerPredicate(query.scope),
                                                               remaining - result.summaries.size(),
                                                               RecallLayer::kArchival}));
  }
  return result;
}

}  // namespace vantri::backend
