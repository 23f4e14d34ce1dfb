#include "engine/index/inverted/scoring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace scoring_detail {

constexpr float kK1Plus1 = kBm25K1 + 1.0f;
constexpr float kOneMinusB = 1.0f - kBm25B;

// A key whose integer order is the IEEE 754 total order of the floats.
int32_t TotalOrderKey(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Heap order: the lowest score (total order) on top.
bool HeapAbove(const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
  return TotalOrderKey(a.second) > TotalOrderKey(b.second);
}

}  // namespace scoring_detail

CorpusStats ComputeCorpusStats(const std::vector<const DocSet*>& partitions) {
  CorpusStats stats;
  uint64_t total_tokens = 0;
  for (const DocSet* docs : partitions) {
    stats.num_docs += docs->len();
    total_tokens += docs->total_tokens;
  }
  stats.avgdl = static_cast<float>(total_tokens) / static_cast<float>(stats.num_docs);
  return stats;
}

float Bm25Idf(uint64_t num_docs, uint64_t nq) {
  if (nq == 0) return 0.0f;
  const float n = static_cast<float>(num_docs);
  const float q = static_cast<float>(nq);
  return std::log((n - q + 0.5f) / (q + 0.5f) + 1.0f);
}

Result<float> Bm25Score(const MatchedDocument& doc, const std::vector<float>& idf, float avgdl) {
  using namespace scoring_detail;  // NOLINT(google-build-using-namespace)
  float score = 0.0f;
  const float length = static_cast<float>(doc.length);
  for (const MatchedTerm& term : doc.terms) {
    if (term.position >= idf.size()) {
      return Error::Internal(StrFormat("matched term position {} outside the {} query tokens",
                                       term.position, idf.size()));
    }
    const float f = static_cast<float>(term.frequency);
    score += idf[term.position] * (f * kK1Plus1) /
             (((length * kBm25B) / avgdl + kOneMinusB) * kBm25K1 + f);
  }
  return score;
}

void Bm25TopK::Offer(uint64_t row_id, float score) {
  if (limit_ == 0) return;
  if (heap_.size() < limit_) {
    heap_.emplace_back(row_id, score);
    std::push_heap(heap_.begin(), heap_.end(), scoring_detail::HeapAbove);
    return;
  }
  if (!(score > heap_.front().second)) return;
  std::pop_heap(heap_.begin(), heap_.end(), scoring_detail::HeapAbove);
  heap_.back() = {row_id, score};
  std::push_heap(heap_.begin(), heap_.end(), scoring_detail::HeapAbove);
}

std::pair<std::vector<uint64_t>, std::vector<float>> Bm25TopK::Finish() && {
  std::stable_sort(heap_.begin(), heap_.end(), [](const auto& a, const auto& b) {
    return scoring_detail::TotalOrderKey(a.second) > scoring_detail::TotalOrderKey(b.second);
  });
  std::pair<std::vector<uint64_t>, std::vector<float>> out;
  for (const auto& [row, score] : heap_) {
    out.first.push_back(row);
    out.second.push_back(score);
  }
  return out;
}

Status Bm25Ranker::AddPartitionResult(const std::vector<std::string>& tokens,
                                      const std::vector<MatchedDocument>& candidates) {
  if (candidates.empty()) return Status::OK();
  std::vector<float> idf;
  idf.reserve(tokens.size());
  for (const std::string& token : tokens) {
    auto it = idf_.find(token);
    if (it == idf_.end()) {
      it = idf_.emplace(token, Bm25Idf(stats_.num_docs, doc_count_of_(token))).first;
    }
    idf.push_back(it->second);
  }
  for (const MatchedDocument& doc : candidates) {
    ASSIGN_OR_RETURN(float score, Bm25Score(doc, idf, stats_.avgdl));
    top_.Offer(doc.row_id, score);
  }
  return Status::OK();
}

std::pair<std::vector<uint64_t>, std::vector<float>> Bm25Ranker::Finish() && {
  return std::move(top_).Finish();
}

Result<std::pair<std::vector<uint64_t>, std::vector<float>>> Bm25SearchInMemory(
    const std::vector<const InMemoryPartition*>& partitions,
    const std::vector<std::string>& query_tokens, MatchOperator op, std::optional<uint64_t> limit) {
  const uint64_t k = limit.value_or(std::numeric_limits<uint64_t>::max());
  if (k == 0) return std::pair<std::vector<uint64_t>, std::vector<float>>();
  std::vector<const DocSet*> docs;
  for (const InMemoryPartition* p : partitions) docs.push_back(&p->docs);
  // Token texts and ids resolved once per partition.
  std::vector<std::vector<std::pair<uint32_t, std::string>>> found(partitions.size());
  for (size_t i = 0; i < partitions.size(); ++i) {
    for (const std::string& text : query_tokens) {
      ASSIGN_OR_RETURN(std::optional<uint32_t> id, partitions[i]->tokens.Get(text));
      if (id && *id < partitions[i]->postings.size()) found[i].emplace_back(*id, text);
    }
    std::sort(found[i].begin(), found[i].end());
    found[i].erase(std::unique(found[i].begin(), found[i].end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   found[i].end());
  }
  auto doc_count = [&](std::string_view text) -> uint64_t {
    uint64_t nq = 0;
    for (size_t i = 0; i < partitions.size(); ++i) {
      for (const auto& [id, t] : found[i]) {
        if (t == text) nq += partitions[i]->postings[id].len();
      }
    }
    return nq;
  };
  Bm25Ranker ranker(ComputeCorpusStats(docs), k, doc_count);
  size_t distinct_query_tokens = 0;
  {
    std::vector<std::string> sorted = query_tokens;
    std::sort(sorted.begin(), sorted.end());
    distinct_query_tokens = std::unique(sorted.begin(), sorted.end()) - sorted.begin();
  }
  for (size_t i = 0; i < partitions.size(); ++i) {
    const InMemoryPartition& part = *partitions[i];
    std::vector<std::string> token_list;
    std::map<uint32_t, MatchedDocument> by_doc;
    for (const auto& [id, text] : found[i]) {
      const uint32_t position = static_cast<uint32_t>(token_list.size());
      token_list.push_back(text);
      std::vector<uint32_t> doc_ids = part.postings[id].doc_ids().ToVector();
      std::vector<uint32_t> freqs = part.postings[id].frequencies().ToVector();
      for (size_t j = 0; j < doc_ids.size(); ++j) {
        if (doc_ids[j] >= part.docs.len()) {
          return Error::Index(StrFormat("posting names document {} of a partition of {}",
                                        doc_ids[j], part.docs.len()));
        }
        MatchedDocument& m = by_doc[doc_ids[j]];
        m.row_id = part.docs.row_ids[doc_ids[j]];
        m.length = part.docs.num_tokens[doc_ids[j]];
        m.terms.push_back(MatchedTerm{position, freqs[j]});
      }
    }
    std::vector<MatchedDocument> candidates;
    for (auto& [doc, m] : by_doc) {
      // With And, a partition lacking a query token matches nothing.
      if (op == MatchOperator::kAnd && m.terms.size() < distinct_query_tokens) continue;
      candidates.push_back(std::move(m));
    }
    TRY(ranker.AddPartitionResult(token_list, candidates));
  }
  return std::move(ranker).Finish();
}

std::vector<float> CalculateBlockMaxScores(const PostingListBuilder& list, const DocSet& docs) {
  using namespace scoring_detail;  // NOLINT(google-build-using-namespace)
  const float num_docs = static_cast<float>(docs.len());
  const float avgdl = static_cast<float>(docs.total_tokens) / num_docs;
  const float n = static_cast<float>(list.len());
  const float idf = std::log((num_docs - n + 0.5f) / (n + 0.5f) + 1.0f);
  const float factor = idf * kK1Plus1;
  std::vector<float> scores;
  std::vector<uint32_t> freqs = list.frequencies().ToVector();
  std::vector<uint32_t> doc_ids = list.doc_ids().ToVector();
  float block_max = std::numeric_limits<float>::lowest();
  for (size_t i = 0; i < doc_ids.size(); ++i) {
    const float tf = static_cast<float>(freqs[i]);
    const float dl = static_cast<float>(docs.num_tokens[doc_ids[i]]);
    const float s = tf / (tf + (dl * kBm25B / avgdl + kOneMinusB) * kBm25K1);
    block_max = std::max(block_max, s);
    if ((i + 1) % kPostingBlockSize == 0) {
      scores.push_back(factor * block_max);
      block_max = std::numeric_limits<float>::lowest();
    }
  }
  if (doc_ids.size() % kPostingBlockSize != 0) scores.push_back(factor * block_max);
  return scores;
}

void FlatScoringStats::Update(const std::vector<std::string>& tokens) {
  total_tokens += tokens.size();
  num_docs += 1;
  for (const std::string& token : tokens) ++token_counts[token];
}

}  // namespace vantri::quarn
