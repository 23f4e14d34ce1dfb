// BM25 scoring of rows the full-text index does not cover yet: a stream
// that tokenises one text column row by row, appends `_score` and passes on
// only the rows scoring above 0. Its statistics start from the index (so
// that flat and indexed scores are comparable) and grow with every row.
//
// Thread safety: a stream and its statistics belong to one consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/index/inverted/search.h"
#include "engine/index/inverted/tokenizer.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The `_score` field of search results: the shared `SearchScoreField`.
const arrow::FieldPtr& ScoreField();

// A tokenizer cutting text into maximal runs of Unicode letters and digits,
// nothing else changed; for flat search without an index.
std::unique_ptr<QuarnTokenizer> MakePlainTextTokenizer();

// Corpus statistics of a flat search.
struct FlatSearchStats {
  // Documents holding the token: every document counts once per token, so a
  // count never exceeds `num_docs`.
  std::unordered_map<std::string, uint64_t> token_docs;
  uint64_t total_tokens = 0;
  uint64_t num_docs = 0;

  // Adds one document's tokens (in order, repeats included).
  void Update(const std::vector<std::string>& tokens);
};

// Statistics seeded from indexed partitions: their document count, their
// length at a whole-number average per document, and for every query token
// the documents holding it (at least 1). Empty when the partitions hold no
// documents.
Result<FlatSearchStats> FlatSearchStatsFromPartitions(
    const std::vector<const SearchPartition*>& partitions, const QueryTokens& query);

// Scores one batch: `column` (Utf8 or LargeUtf8) tokenised per row, each
// non-null row added to `stats` before it is scored; the batch with `_score`
// appended, projected onto `output_schema` by name. `InvalidInput` for a
// missing or non-text column; `Schema` when an output column is missing.
Result<arrow::RecordBatchPtr> FlatBm25Search(const arrow::RecordBatch& batch,
                                             std::string_view column, const QueryTokens& query,
                                             QuarnTokenizer& tokenizer, FlatSearchStats& stats,
                                             const arrow::SchemaPtr& output_schema);

class FlatBm25SearchStream final : public arrow::RecordBatchStream {
 public:
  // `partitions`: the indexed partitions the statistics start from (none
  // without an index); `tokenizer`: the index's (cloned) or the plain one.
  static Result<std::unique_ptr<FlatBm25SearchStream>> Make(
      std::unique_ptr<arrow::RecordBatchStream> input, std::string column, std::string_view query,
      std::unique_ptr<QuarnTokenizer> tokenizer,
      const std::vector<const SearchPartition*>& partitions, arrow::SchemaPtr output_schema);

  arrow::SchemaPtr schema() const override { return schema_; }
  // The next scored batch (rows scoring above 0 only, possibly none), an
  // error of the input or of scoring (the stream stays usable), or the end.
  std::optional<Result<arrow::RecordBatchPtr>> Next() override;

  const FlatSearchStats& stats() const { return stats_; }

 private:
  FlatBm25SearchStream() = default;
  std::unique_ptr<arrow::RecordBatchStream> input_;
  std::string column_;
  QueryTokens query_;
  std::unique_ptr<QuarnTokenizer> tokenizer_;
  FlatSearchStats stats_;
  arrow::SchemaPtr schema_;
};

}  // namespace vantri::quarn
