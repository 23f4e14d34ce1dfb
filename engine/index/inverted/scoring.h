// BM25 scoring of full-text matches: corpus statistics, the per-token idf,
// the per-document score, the bounded best-first list, the block upper bounds
// stored with posting lists, and the statistics of unindexed scoring.
//
// The constants are k1 = 1.2 and b = 0.75 (k1 + 1 = 2.2), all arithmetic in
// single precision so that indexed and unindexed scores agree bit for bit.
//
// Thread safety: plain values and pure functions; each object is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/inverted/partition_builder.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;
// Postings per stored block.
inline constexpr uint32_t kPostingBlockSize = 128;

// Document count and average length over every partition of an index.
struct CorpusStats {
  uint64_t num_docs = 0;
  float avgdl = 0;  // not a number when there are no documents
};
CorpusStats ComputeCorpusStats(const std::vector<const DocSet*>& partitions);

// ln((N - nq + 0.5) / (nq + 0.5) + 1), or 0 when the token is in no document.
float Bm25Idf(uint64_t num_docs, uint64_t nq);

// One query token found in a document: its position in the partition's token
// list and its number of occurrences in the document.
struct MatchedTerm {
  uint32_t position = 0;
  uint32_t frequency = 0;
  bool operator==(const MatchedTerm&) const = default;
};

// A candidate document of one partition.
struct MatchedDocument {
  std::vector<MatchedTerm> terms;
  uint64_t row_id = 0;
  uint32_t length = 0;  // the document's token count
};

// Sum over the terms of idf[position] x (f x 2.2) / ((length x 0.75 / avgdl +
// 0.25) x 1.2 + f). An `Internal` error when a position has no idf.
Result<float> Bm25Score(const MatchedDocument& doc, const std::vector<float>& idf, float avgdl);

// At most `limit` (row id, score) pairs with the best scores. A score enters a
// full list only when strictly above the lowest kept, so of equal scores at
// the cut the one offered first stays.
class Bm25TopK {
 public:
  explicit Bm25TopK(uint64_t limit) : limit_(limit) {}
  void Offer(uint64_t row_id, float score);
  // Row ids and scores, best first (IEEE 754 total order).
  std::pair<std::vector<uint64_t>, std::vector<float>> Finish() &&;

 private:
  uint64_t limit_;
  std::vector<std::pair<uint64_t, float>> heap_;  // min-heap by score
};

// Scores partition results as they arrive, computing each token's idf once
// per search from the token's document count over the whole index.
class Bm25Ranker {
 public:
  // `doc_count_of(text)`: the number of documents of the whole index whose
  // posting lists hold the token (0 when none).
  using DocCountFn = std::function<uint64_t(std::string_view token)>;
  Bm25Ranker(CorpusStats stats, uint64_t limit, DocCountFn doc_count_of)
      : stats_(stats), top_(limit), doc_count_of_(std::move(doc_count_of)) {}

  // Offers the candidates of one partition, `tokens` being its token list.
  Status AddPartitionResult(const std::vector<std::string>& tokens,
                            const std::vector<MatchedDocument>& candidates);
  std::pair<std::vector<uint64_t>, std::vector<float>> Finish() &&;

 private:
  CorpusStats stats_;
  Bm25TopK top_;
  DocCountFn doc_count_of_;
  std::unordered_map<std::string, float> idf_;
};

// One partition held in memory: what a partition search reads.
struct InMemoryPartition {
  TokenSet tokens;
  std::vector<PostingListBuilder> postings;  // entry i: token id i
  DocSet docs;
};

enum class MatchOperator { kAnd, kOr };

// The whole BM25 search over in-memory partitions with exhaustive candidate
// search: every document holding any (Or) or every (And) distinct query token
// is a candidate. Row ids and scores, best first.
Result<std::pair<std::vector<uint64_t>, std::vector<float>>> Bm25SearchInMemory(
    const std::vector<const InMemoryPartition*>& partitions,
    const std::vector<std::string>& query_tokens, MatchOperator op, std::optional<uint64_t> limit);

// The BM25 upper bound of each block of 128 postings (and of the tail block),
// from the partition's own statistics. REQUIRES: every doc id of `list` is a
// document of `docs`.
std::vector<float> CalculateBlockMaxScores(const PostingListBuilder& list, const DocSet& docs);

// Corpus statistics of rows scored without an index.
struct FlatScoringStats {
  std::unordered_map<std::string, uint64_t> token_counts;  // occurrences
  uint64_t total_tokens = 0;
  uint64_t num_docs = 0;

  // Adds one document's tokens, in document order, repeats included.
  void Update(const std::vector<std::string>& tokens);
};

}  // namespace vantri::quarn
