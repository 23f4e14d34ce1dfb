#include "backend/ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "engine/linalg/kernels.h"
#include "lib/base/strings.h"

namespace vantri::backend {

namespace ranking_detail {

constexpr float kRankConstant = 10.0F;
constexpr uint64_t kMaxRank = std::numeric_limits<uint16_t>::max();
constexpr uint8_t kImportanceBoostAbove = 50;

float RankContribution(const std::optional<uint64_t>& rank) {
  if (!rank) return 0.0F;
  uint16_t r = static_cast<uint16_t>(std::min(*rank, kMaxRank));
  return 1.0F / (static_cast<float>(r) + kRankConstant);
}

// Descending by total order: negative when a comes first.
int DescendingFloat(float a, float b) { return TotalOrderCompare(b, a); }

int CompareIdAscending(const MemoryRecord& a, const MemoryRecord& b) {
  int c = a.id.compare(b.id);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareUpdatedDescending(const MemoryRecord& a, const MemoryRecord& b) {
  if (a.updated_at == b.updated_at) return 0;
  return a.updated_at > b.updated_at ? -1 : 1;
}

int ComparePinnedFirst(const MemoryRecord& a, const MemoryRecord& b) {
  if (a.pin_state.pinned == b.pin_state.pinned) return 0;
  return a.pin_state.pinned ? -1 : 1;
}

int CompareSummaryFirst(const MemoryRecord& a, const MemoryRecord& b) {
  bool sa = a.kind == MemoryKind::kSummary;
  bool sb = b.kind == MemoryKind::kSummary;
  if (sa == sb) return 0;
  return sa ? -1 : 1;
}

int CompareImportanceDescending(const MemoryRecord& a, const MemoryRecord& b) {
  if (a.importance == b.importance) return 0;
  return a.importance > b.importance ? -1 : 1;
}

int CompareScores(const RankingCandidate& a, const RankingCandidate& b) {
  if (int c = DescendingFloat(FusedScore(a), FusedScore(b)); c != 0) return c;
  return DescendingFloat(a.semantic_score.value_or(0.0F), b.semantic_score.value_or(0.0F));
}

}  // namespace ranking_detail

std::string EscapeSqlLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string EqualsPredicate(std::string_view column, std::string_view value) {
  return StrCat(column, " = '", EscapeSqlLiteral(value), "'");
}

std::string InPredicate(std::string_view column, const std::vector<std::string>& values) {
  std::string out = StrCat(column, " IN (");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    StrAppend(&out, "'", EscapeSqlLiteral(values[i]), "'");
  }
  out += ")";
  return out;
}

std::optional<std::string> JoinPredicates(std::vector<std::optional<std::string>> parts) {
  std::optional<std::string> out;
  for (std::optional<std::string>& part : parts) {
    if (!part) continue;
    if (out) {
      StrAppend(&*out, " AND ", *part);
    } else {
      out = std::move(part);
    }
  }
  return out;
}

namespace {
std::optional<std::string> ScopePart(const std::optional<std::string>& scope) {
  if (!scope) return std::nullopt;
  return EqualsPredicate("scope_id", *scope);
}
}  // namespace

std::string PinnedLayerPredicate(const std::optional<std::string>& scope) {
  return *JoinPredicates({ScopePart(scope), std::string("pinned = true")});
}

std::string SummaryLayerPredicate(const std::optional<std::string>& scope, DisclosureDepth depth) {
  std::optional<std::string> unpinned;
  if (depth != DisclosureDepth::kSummaryOnly) unpinned = "pinned = false";
  return *JoinPredicates({ScopePart(scope), EqualsPredicate("kind", "summary"), unpinned});
}

std::string ArchivalLayerPredicate(const std::optional<std::string>& scope) {
  return *JoinPredicates({ScopePart(scope), std::string("pinned = false"),
                          StrCat("kind != '", EscapeSqlLiteral("summary"), "'")});
}

float FusedScore(const RankingCandidate& candidate) {
  float lexical = ranking_detail::RankContribution(candidate.lexical_rank);
  float semantic = ranking_detail::RankContribution(candidate.semantic_rank);
  return lexical + semantic;
}

int TotalOrderCompare(float a, float b) {
  // Flipping the magnitude bits of negatives makes the signed integer order
  // the IEEE 754 totalOrder.
  auto key = [](float f) {
    int32_t bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? bits ^ std::numeric_limits<int32_t>::max() : bits;
  };
  int32_t ka = key(a);
  int32_t kb = key(b);
  if (ka == kb) return 0;
  return ka < kb ? -1 : 1;
}

bool SearchOrderBefore(const RankingCandidate& a, const RankingCandidate& b) {
  using namespace ranking_detail;  // NOLINT(google-build-using-namespace)
  if (int c = CompareScores(a, b); c != 0) return c < 0;
  if (int c = CompareUpdatedDescending(a.memory, b.memory); c != 0) return c < 0;
  return CompareIdAscending(a.memory, b.memory) < 0;
}

bool RecallOrderBefore(const RankingCandidate& a, const RankingCandidate& b) {
  using namespace ranking_detail;  // NOLINT(google-build-using-namespace)
  if (int c = CompareScores(a, b); c != 0) return c < 0;
  if (int c = ComparePinnedFirst(a.memory, b.memory); c != 0) return c < 0;
  if (int c = CompareSummaryFirst(a.memory, b.memory); c != 0) return c < 0;
  if (int c = CompareImportanceDescending(a.memory, b.memory); c != 0) return c < 0;
  if (int c = CompareUpdatedDescending(a.memory, b.memory); c != 0) return c < 0;
  return CompareIdAscending(a.memory, b.memory) < 0;
}

bool SemanticOrderBefore(const MemoryRecord& a, float a_similarity, const MemoryRecord& b,
                         float b_similarity) {
  using namespace ranking_detail;  // NOLINT(google-build-using-namespace)
  if (int c = DescendingFloat(a_similarity, b_similarity); c != 0) return c < 0;
  if (int c = ComparePinnedFirst(a, b); c != 0) return c < 0;
  if (int c = CompareSummaryFirst(a, b); c != 0) return c < 0;
  if (int c = CompareImportanceDescending(a, b); c != 0) return c < 0;
  if (int c = CompareUpdatedDescending(a, b); c != 0) return c < 0;
  return CompareIdAscending(a, b) < 0;
}

bool SemanticOrderBefore(const SemanticMatch& a, const SemanticMatch& b) {
  return SemanticOrderBefore(a.memory, a.similarity, b.memory, b.similarity);
}

bool NewestFirstBefore(const MemoryRecord& a, const MemoryRecord& b) {
  using namespace ranking_detail;  // NOLINT(google-build-using-namespace)
  if (int c = CompareUpdatedDescending(a, b); c != 0) return c < 0;
  return CompareIdAscending(a, b) < 0;
}

void SortNewestFirst(std::vector<MemoryRecord>* memories) {
  std::stable_sort(memories->begin(), memories->end(), NewestFirstBefore);
}

void SortVersionsNewestFirst(std::vector<VersionRecord>* versions) {
  std::stable_sort(
      versions->begin(), versions->end(),
      [](const VersionRecord& a, const VersionRecord& b) { return a.version > b.version; });
}

std::vector<RankingCandidate> FuseCandidates(std::vector<MemoryRecord> lexical,
                                             std::vector<SemanticMatch> semantic) {
  std::unordered_map<std::string, RankingCandidate> by_id;
  uint64_t position = 0;
  for (MemoryRecord& record : lexical) {
    ++position;
    std::string id = record.id;
    by_id[id] = RankingCandidate{position, std::nullopt, std::move(record), std::nullopt};
  }
  position = 0;
  for (SemanticMatch& match : semantic) {
    ++position;
    auto it = by_id.find(match.memory.id);
    if (it != by_id.end()) {
      it->second.semantic_rank = position;
      it->second.semantic_score = match.similarity;
      continue;
    }
    std::string id = match.memory.id;
    by_id.emplace(std::move(id), RankingCandidate{std::nullopt, position, std::move(match.memory),
                                                  match.similarity});
  }
  std::vector<RankingCandidate> out;
  out.reserve(by_id.size());
  for (auto& entry : by_id) out.push_back(std::move(entry.second));
  std::stable_sort(out.begin(), out.end(), SearchOrderBefore);
  return out;
}

std::vector<SemanticMatch> ScoreEmbeddings(const std::vector<float>& query,
                                           const EmbeddedMemories& stored,
                                           const std::function<bool(const MemoryRecord&)>& keep) {
  std::vector<SemanticMatch> out;
  if (query.empty()) return out;
  const size_t n = query.size();
  const float query_norm = quarn::linalg::norm_l2_f32(query.data(), n);
  if (!(query_norm > 0.0F)) return out;
  // Scored and sorted as (row, similarity); records are copied only for the
  // result.
  std::vector<std::pair<size_t, float>> scored;
  const EmbeddingRows& rows = stored.vectors;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows.length(i) != n) continue;
    if (keep && !keep(stored.records[i])) continue;
    const float distance =
        quarn::linalg::cosine_with_norm_f32(query.data(), query_norm, rows.row(i), n);
    // A zero stored vector divides 0 by 0.
    if (std::isnan(distance)) continue;
    scored.emplace_back(i, 1.0F - distance);
  }
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    return SemanticOrderBefore(stored.records[a.first], a.second, stored.records[b.first],
                               b.second);
  });
  out.reserve(scored.size());
  for (const auto& [row, similarity] : scored) {
    out.push_back(SemanticMatch{stored.records[row], similarity});
  }
  return out;
}

bool InRecallLayer(const MemoryRecord& memory, RecallLayer layer,
                   const std::optional<std::string>& scope, DisclosureDepth depth) {
  if (scope && memory.scope_id != *scope) return false;
  const bool summary = memory.kind == MemoryKind::kSummary;
  switch (layer) {
    case RecallLayer::kPinnedContext:
      return memory.pin_state.pinned;
    case RecallLayer::kSummary:
      return summary && (depth == DisclosureDepth::kSummaryOnly || !memory.pin_state.pinned);
    case RecallLayer::kArchival:
      return !memory.pin_state.pinned && !summary;
  }
  return false;
}

std::vector<RankingCandidate> LexicalCandidates(std::vector<MemoryRecord> lexical, bool ranked) {
  std::vector<RankingCandidate> out;
  out.reserve(lexical.size());
  uint64_t position = 0;
  for (MemoryRecord& record : lexical) {
    ++position;
    std::optional<uint64_t> rank;
    if (ranked) rank = position;
    out.push_back(RankingCandidate{rank, std::nullopt, std::move(record), std::nullopt});
  }
  return out;
}

std::vector<RankingCandidate> SemanticCandidates(std::vector<SemanticMatch> semantic) {
  std::vector<RankingCandidate> out;
  out.reserve(semantic.size());
  uint64_t position = 0;
  for (SemanticMatch& match : semantic) {
    ++position;
    out.push_back(
        RankingCandidate{std::nullopt, position, std::move(match.memory), match.similarity});
  }
  return out;
}

std::vector<SearchHit> SearchHits(std::vector<RankingCandidate> candidates, size_t limit,
                                  bool has_text) {
  std::stable_sort(candidates.begin(), candidates.end(), SearchOrderBefore);
  if (candidates.size() > limit) candidates.resize(limit);
  std::vector<SearchHit> hits;
  hits.reserve(candidates.size());
  for (RankingCandidate& c : candidates) {
    SearchHit hit;
    hit.lexical = c.lexical_rank.has_value() && has_text;
    hit.semantic = c.semantic_rank.has_value() && has_text;
    hit.semantic_score = c.semantic_score;
    hit.record = std::move(c.memory);
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<RecallEntryRecord> RecallEntries(std::vector<RankingCandidate> candidates,
                                             size_t wanted, RecallLayer layer, bool has_scope,
                                             bool has_text) {
  std::stable_sort(candidates.begin(), candidates.end(), RecallOrderBefore);
  std::optional<Timestamp> newest;
  for (const RankingCandidate& c : candidates) {
    if (!newest || c.memory.updated_at > *newest) newest = c.memory.updated_at;
  }
  if (candidates.size() > wanted) candidates.resize(wanted);
  std::vector<RecallEntryRecord> entries;
  entries.reserve(candidates.size());
  auto add = [](std::vector<uint8_t>* reasons, RecallReason r) {
    reasons->push_back(static_cast<uint8_t>(r));
  };
  for (RankingCandidate& c : candidates) {
    RecallEntryRecord e;
    e.layer = static_cast<uint8_t>(layer);
    if (c.memory.pin_state.pinned) add(&e.reasons, RecallReason::kPinned);
    if (has_scope) add(&e.reasons, RecallReason::kScopeFilter);
    if (has_text) {
      if (c.lexical_rank && c.semantic_rank) {
        add(&e.reasons, RecallReason::kHybridMatch);
      } else if (c.lexical_rank) {
        add(&e.reasons, RecallReason::kTextMatch);
      } else if (c.semantic_rank) {
        add(&e.reasons, RecallReason::kSemanticMatch);
      }
    }
    if (c.memory.kind == MemoryKind::kSummary) add(&e.reasons, RecallReason::kSummaryKind);
    if (c.memory.importance > ranking_detail::kImportanceBoostAbove) {
      add(&e.reasons, RecallReason::kImportanceBoost);
    }
    if (newest && c.memory.updated_at == *newest) add(&e.reasons, RecallReason::kRecencyBoost);
    if (layer == RecallLayer::kArchival) add(&e.reasons, RecallReason::kArchivalExpansion);
    e.record = std::move(c.memory);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace vantri::backend
