// Top-k BM25 search inside one full-text partition: posting iterators over
// decoded posting lists and the WAND walk with block-max pruning, the row
// mask, the match operator and the positional phrase test.
//
// Thread safety: a decoded posting list is immutable and may be shared; an
// iterator and a search belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/index/inverted/partition_builder.h"
#include "engine/index/inverted/query_tree.h"
#include "engine/index/inverted/scoring.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Names no document.
inline constexpr uint64_t kNoDoc = ~uint64_t{0};

// (f x 2.2) / (length_factor + f) x idf, where length_factor = (dl x 0.75 /
// avgdl + 0.25) x 1.2: one term of a BM25 score, evaluated in this order.
float Bm25LengthFactor(float doc_length, float avgdl);
float Bm25TermScore(float frequency, float length_factor, float idf);

// One token's postings as a search reads them, in ascending document order.
struct DecodedPostingList {
  // Older layout: `docs` are row ids; current layout: document ids of the
  // partition's `DocSet`.
  bool plain = false;
  std::vector<uint64_t> docs;
  std::vector<uint32_t> frequencies;  // one per doc
  // The stored bound of a plain list's contribution, when it has one.
  std::optional<float> max_score;
  // One list per doc when positions were loaded, else empty.
  std::vector<std::vector<uint32_t>> positions;
};

// The statistics one partition scores with.
struct PartitionStats {
  const DocSet* docs = nullptr;
  uint64_t num_docs = 0;
  float avgdl = 0;
};
PartitionStats MakePartitionStats(const DocSet& docs);

// A cursor along one token's posting list. Moves forward only.
class PostingIterator {
 public:
  // `position`: the token's slot in the search's token table. The upper
  // bound of a plain list is its stored bound, or 2.2 x idf; a list of
  // document ids carries one bound per block of 128 postings, computed with
  // the arithmetic the search scores with (and nudged up by one ulp so that
  // summing in another order can never push a real score above it).
  PostingIterator(std::string token, uint32_t token_id, uint32_t position,
                  std::shared_ptr<const DecodedPostingList> list, const PartitionStats& stats);

  const std::string& token() const { return token_; }
  uint32_t token_id() const { return token_id_; }
  uint32_t position() const { return position_; }
  float upper_bound() const { return upper_bound_; }
  float idf() const { return idf_; }
  bool plain() const { return list_->plain; }
  size_t length() const { return list_->docs.size(); }

  // Exhausted past the end, or (plain) sitting on the no-document value.
  bool done() const { return index_ >= list_->docs.size() || list_->docs[index_] == kNoDoc; }
  // REQUIRES: !done() for the two below.
  uint64_t doc() const { return list_->docs[index_]; }
  uint32_t frequency() const { return list_->frequencies[index_]; }
  // The positions of the current entry, null when none were loaded.
  const std::vector<uint32_t>* positions() const;

  // To the first entry whose doc is >= `target` (possibly the end).
  void Seek(uint64_t target);

  // Block-max support (lists of document ids): moves the block index forward
  // while the next block starts at or before `doc`; returns the bound of the
  // block reached (the list's bound for plain lists).
  float BlockBoundAt(uint64_t doc);
  // The doc of the next entry (plain) or the first doc of the block after
  // the block index; nothing at the end.
  std::optional<uint64_t> NextBoundaryDoc() const;

  // The order of a search's iterator list: by doc (done last), then upper
  // bound (IEEE total order), token id, position.
  static bool Less(const PostingIterator& a, const PostingIterator& b);

 private:
  std::string token_;
  uint32_t token_id_;
  uint32_t position_;
  std::shared_ptr<const DecodedPostingList> list_;
  size_t index_ = 0;
  size_t block_index_ = 0;
  std::vector<float> block_bounds_;
  float upper_bound_ = 0;
  float idf_ = 0;
};

// Whether the current entries of `iterators` hold their tokens as a phrase:
// relative positions r (position minus the iterator's query position), one
// per iterator taken in query-position order, with r_k <= r_{k+1} <= r_k +
// slop for every neighbouring pair. Exact: every combination of positions is
// considered. An `Index` error "positions must exist" when an iterator has
// no positions loaded.
Result<bool> IsPhraseMatch(const std::vector<const PostingIterator*>& iterators, uint32_t slop);

// The share of a partition's documents (percent) up to which an allow-list
// prefilter is served by visiting its rows: `QUARN_FLAT_SEARCH_PERCENT_
// THRESHOLD`, read once per process, 10 when absent or not a number.
uint64_t FlatSearchPercentThreshold();

// The best `params.limit` documents of one partition by partition-local
// BM25, as (row id, document length, (position, frequency) pairs). Hits are
// in no particular order. `docs` maps document ids to rows and lengths.
// REQUIRES: every iterator was made with `stats`.
Result<std::vector<MatchedDocument>> WandSearch(std::vector<PostingIterator> iterators,
                                                const FtsSearchParams& params, MatchOperator op,
                                                const RowAddrMask& mask,
                                                const PartitionStats& stats,
                                                IndexMetricsRecorder& metrics);

}  // namespace vantri::quarn
