// The read side of a partition's posting file: one token's posting list as
// read back, and the reader that serves posting lists and positions through
// the session's index cache.
//
// Two layouts of the posting file are read: one row per token (columns
// `_posting`, `_max_score`, `_length`, optional `_position`), and an older one
// row per posting (`_rowid`, `_frequency`, optional `_position`) whose
// per-token start rows are kept in the schema metadata under "offsets".
//
// Thread safety: a `PostingList` is a value; an `InvertedListReader` is
// immutable after construction and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/cache.h"
#include "engine/index/scalar/index_store.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// One entry of a posting list: for the compressed form the document id within
// its partition and the stored frequency; for the plain form the 64-bit row id
// and the float frequency.
struct PostingEntry {
  uint64_t doc = 0;
  uint32_t frequency = 0;     // compressed form
  float plain_frequency = 0;  // plain form
  bool has_positions = false;
  std::vector<uint32_t> positions;
};

// A float frequency as an unsigned count: truncated toward zero, negative
// and not-a-number give 0, values past the 32-bit range saturate.
uint32_t PlainFrequencyToCount(float frequency);

class PostingList {
 public:
  // `blocks`: the LargeBinary blocks of the list; `positions`: null or a list
  // array whose row 0 holds one entry per posting (the token's `_position`
  // cell).
  static PostingList Compressed(arrow::ArrayPtr blocks, float max_score, uint32_t length,
                                arrow::ArrayPtr positions);
  // `positions`: null or a list array with one row of positions per posting.
  static PostingList Plain(std::vector<uint64_t> row_ids, std::vector<float> frequencies,
                           std::optional<float> max_score, arrow::ArrayPtr positions);

  bool is_compressed() const { return compressed_; }
  uint32_t length() const;
  std::optional<float> max_score() const { return max_score_; }
  bool has_positions() const { return positions_ != nullptr; }
  // Attaches the positions read for a phrase query.
  void SetPositions(arrow::ArrayPtr positions) { positions_ = std::move(positions); }

  // Every entry in stored order, decoded; an `Index` error for a damaged cell.
  Result<std::vector<PostingEntry>> Entries() const;

  // The memory the list holds, by which the index cache weighs it.
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;

 private:
  bool compressed_ = true;
  arrow::ArrayPtr blocks_;
  uint32_t length_ = 0;
  std::optional<float> max_score_;
  std::vector<uint64_t> row_ids_;
  std::vector<float> frequencies_;
  arrow::ArrayPtr positions_;
};

// The positions of one token as cached: the `_position` column of its rows.
struct CachedPositions {
  arrow::ArrayPtr array;
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const {
    return array == nullptr ? 0 : static_cast<uint64_t>(array->MemorySize());
  }
};

// The reader of one partition's posting file.
class InvertedListReader {
 public:
  // Reads the per-token scores and lengths (one-row-per-token layout) or the
  // start rows and optional scores from the schema metadata (older layout).
  // `Index` "offsets not found in metadata"; `Arrow` for malformed JSON; an
  // `Index` error when the score or length columns are missing or mistyped.
  static Result<std::shared_ptr<const InvertedListReader>> TryNew(
      std::shared_ptr<const IndexFileReader> reader, const QuarnCache& cache);

  bool has_position() const { return has_position_; }
  const std::optional<std::vector<uint64_t>>& offsets() const { return offsets_; }
  const std::optional<std::vector<float>>& max_scores() const { return max_scores_; }
  const std::optional<std::vector<uint32_t>>& lengths() const { return lengths_; }
  const IndexFileReader& file() const { return *reader_; }
  const WeakQuarnCache& cache() const { return cache_; }
  // Number of tokens the file describes: one per row, or one per start row.
  uint64_t num_tokens() const;

  // Postings of `token_id`; an `Index` error for an id the file lacks.
  Result<uint64_t> PostingLen(uint32_t token_id) const;

  // Every row of the file: `_posting` (one row per token) or `_rowid`,
  // `_frequency` (older layout), plus `_position` when asked.
  Result<arrow::RecordBatchPtr> ReadBatch(bool with_position) const;
  // The posting list of `token_id` from a batch holding its rows (row 0 of
  // the batch is the token's first row).
  Result<PostingList> PostingListFromBatch(const arrow::RecordBatch& batch,
                                           uint32_t token_id) const;
  // The rows of one token, with `_position` when asked.
  Result<arrow::RecordBatchPtr> ReadTokenBatch(uint32_t token_id, bool with_position) const;

  // The token's posting list through the index cache ("postings-{id}"), with
  // its positions ("positions-{id}") attached for a phrase query. A read of
  // the file (a cache miss) counts one part loaded in `metrics` when given.
  Result<PostingList> GetPostingList(uint32_t token_id, bool is_phrase_query,
                                     IndexMetricsRecorder* metrics = nullptr) const;
  // The token's positions through the index cache.
  Result<arrow::ArrayPtr> TokenPositions(uint32_t token_id) const;
  // Reads the token's `_position` rows; `InvalidInput` "position is not found
  // but required for phrase queries, try recreating the index with position"
  // when the file has none.
  Result<arrow::ArrayPtr> LoadTokenPositions(uint32_t token_id) const;

 private:
  std::shared_ptr<const IndexFileReader> reader_;
  std::optional<std::vector<uint64_t>> offsets_;
  std::optional<std::vector<float>> max_scores_;
  std::optional<std::vector<uint32_t>> lengths_;
  bool has_position_ = false;
  WeakQuarnCache cache_;

  InvertedListReader(std::shared_ptr<const IndexFileReader> reader, WeakQuarnCache cache)
      : reader_(std::move(reader)), cache_(std::move(cache)) {}
};

// The start rows and optional maximum scores of an older-layout posting file,
// from its schema metadata keys "offsets" and "max_scores".
Status ParsePostingOffsets(const FieldMetadata& metadata, std::vector<uint64_t>* offsets,
                           std::optional<std::vector<float>>* max_scores);

}  // namespace vantri::quarn
