// Full-text search over the partitions of an inverted index: query tokens,
// prefilters, the partition view a search reads (in memory or loaded from
// files), the turning of query tokens into posting iterators (with fuzzy
// expansion), and the index-wide BM25 top-k search that rescores every
// partition's WAND candidates with statistics of the whole index.
//
// Thread safety: partitions and decoded posting lists are read-only and may
// be shared; a search runs on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/index/inverted/partition_files.h"
#include "engine/index/inverted/query_tree.h"
#include "engine/index/inverted/scoring.h"
#include "engine/index/inverted/tokenizer.h"
#include "engine/index/inverted/wand.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class InvertedIndex;

// A tokenised text: the tokens in order (repeats kept) and their set.
struct QueryTokens {
  std::vector<std::string> tokens;
  std::unordered_set<std::string> token_set;
  DocumentKind doc_type = DocumentKind::kText;

  QueryTokens() = default;
  QueryTokens(std::vector<std::string> list, DocumentKind kind);
};

// The tokens of a query text (search stream) or a document text (document
// stream) under `tokenizer`.
Result<QueryTokens> CollectQueryTokens(std::string_view text, QuarnTokenizer& tokenizer);
Result<QueryTokens> CollectDocTokens(std::string_view text, QuarnTokenizer& tokenizer);

// Which rows a search may return.
class Prefilter {
 public:
  virtual ~Prefilter() = default;
  // Loads what the prefilter needs; success or the engine error.
  virtual Status WaitForReady() = 0;
  // Whether the prefilter restricts nothing.
  virtual bool IsEmpty() const = 0;
  virtual std::shared_ptr<const RowAddrMask> Mask() const = 0;
  // The positions (ascending) of the row ids it lets through.
  virtual std::vector<uint64_t> FilterRowIds(const std::vector<uint64_t>& row_ids) const = 0;
};

// Lets every row through.
class PassThroughPrefilter final : public Prefilter {
 public:
  Status WaitForReady() override { return Status::OK(); }
  bool IsEmpty() const override { return true; }
  std::shared_ptr<const RowAddrMask> Mask() const override;
  std::vector<uint64_t> FilterRowIds(const std::vector<uint64_t>& row_ids) const override;
};

// What a search reads of one partition.
class SearchPartition {
 public:
  virtual ~SearchPartition() = default;
  virtual const DocSet& docs() const = 0;
  virtual const TokenSet& tokens() const = 0;
  // Number of postings of `token_id`.
  virtual Result<uint64_t> PostingLen(uint32_t token_id) const = 0;
  // The postings of `token_id`, with positions when `with_positions`;
  // `InvalidInput` "position is not found but required for phrase queries,
  // try recreating the index with position" when the partition has none.
  virtual Result<std::shared_ptr<const DecodedPostingList>> Postings(
      uint32_t token_id, bool with_positions, IndexMetricsRecorder& metrics) const = 0;
};

// A view of a partition held in memory. REQUIRES: `partition` outlives it.
std::unique_ptr<SearchPartition> MakeInMemorySearchPartition(const InMemoryPartition& partition,
                                                             bool with_positions);
// A view of a partition loaded from its files.
std::unique_ptr<SearchPartition> MakeLoadedSearchPartition(
    std::shared_ptr<const InvertedPartition> partition);

// The fuzzy expansion of `tokens` over the partition's dictionary.
Result<QueryTokens> ExpandFuzzy(const SearchPartition& partition, const QueryTokens& tokens,
                                const FtsSearchParams& params);

// One posting iterator per query token the partition holds: ordinary
// queries by ascending token id without repeats (a missing token dropped),
// phrase queries (`phrase_slop` present) in query order with repeats, and
// none at all when a phrase word is missing. Fuzzy expansion first when
// `fuzziness` is present and not 0.
Result<std::vector<PostingIterator>> LoadPostingLists(const SearchPartition& partition,
                                                      const PartitionStats& stats,
                                                      const QueryTokens& tokens,
                                                      const FtsSearchParams& params,
                                                      IndexMetricsRecorder& metrics);

// The best `params.limit` rows over all partitions, scored with BM25 under
// statistics of the whole index: row ids and scores, best first. A limit of
// 0 returns at once without asking the prefilter.
Result<std::pair<std::vector<uint64_t>, std::vector<float>>> Bm25Search(
    const std::vector<const SearchPartition*>& partitions, const QueryTokens& tokens,
    const FtsSearchParams& params, MatchOperator op, Prefilter& prefilter,
    IndexMetricsRecorder& metrics);

// The same over every partition of a loaded index.
Result<std::pair<std::vector<uint64_t>, std::vector<float>>> Bm25SearchIndex(
    const InvertedIndex& index, const QueryTokens& tokens, const FtsSearchParams& params,
    MatchOperator op, Prefilter& prefilter, IndexMetricsRecorder& metrics);

}  // namespace vantri::quarn
