// Building a full-text index: document readers over the input batches, index
// workers that tokenize documents into partitions, the build driver that
// places the partitions in the destination store (copied, or merged to a
// target size), and the index metadata file that lists them.
//
// Input: a stream of record batches whose first column holds the documents
// (Utf8, LargeUtf8, a List or LargeList of either, or LargeBinary JSON marked
// with the extension name "quarn.json") and whose `_rowid` column holds each
// row's id.
//
// Threads: the driver runs on the caller's thread and hands whole batches
// over a bounded channel to `QUARN_FTS_NUM_SHARDS` worker threads of its own;
// posting-list compression runs on the compute pool. The caller must not hold
// a compute pool thread only if it wants compression off its own thread.
//
// Thread safety: a builder is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/temp_dir.h"
#include "engine/index/inverted/params.h"
#include "engine/index/inverted/partition_files.h"
#include "engine/index/inverted/tokenizer.h"
#include "engine/index/scalar/index_store.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// ---------------------------------------------------------------------------
// Document readers

// True for a JSON column (LargeBinary with extension name "quarn.json"),
// false for text (Utf8, LargeUtf8, or a List/LargeList of them);
// `InvalidInput` "field {} is not json" otherwise.
Result<bool> IsJsonDocumentField(const arrow::Field& field);

// The documents of `column`: the stream itself for text, one document per
// list element for lists of text, JSON text for JSON columns. `InvalidInput`
// "column {} is not json" or "column {} has type {}, is not utf8, large utf8
// type/list, or large binary"; `Internal` "Expected option to have value"
// when the stream has no such column.
Result<std::unique_ptr<arrow::RecordBatchStream>> SelectFtsDocumentReader(
    std::unique_ptr<arrow::RecordBatchStream> stream, std::string_view column);

// One document per element of a list-of-text first column, each paired with
// its row's `_rowid`. The document column shares the list's values.
class StringListDocumentReader final : public arrow::RecordBatchStream {
 public:
  // REQUIRES: the stream's first field is a List or LargeList of Utf8 or
  // LargeUtf8.
  explicit StringListDocumentReader(std::unique_ptr<arrow::RecordBatchStream> input);
  arrow::SchemaPtr schema() const override { return schema_; }
  // One output batch per input batch; a batch that cannot be flattened is an
  // execution error "flatten string list error: {}", after which the next
  // input batch is processed.
  std::optional<Result<arrow::RecordBatchPtr>> Next() override;

  // The flattening of one batch.
  static Result<arrow::RecordBatchPtr> FlattenStringList(const arrow::RecordBatch& batch);

 private:
  std::unique_ptr<arrow::RecordBatchStream> input_;
  arrow::SchemaPtr schema_;
};

// ---------------------------------------------------------------------------
// Index worker

// Turns batches of documents into partitions written to `store`. A partition
// is written once its posting size estimate reaches `QUARN_FTS_PARTITION_SIZE`
// MiB (or it holds 2^32 - 1 documents). Ids come from the shared counter,
// OR-ed with the fragment mask.
class IndexWorker {
 public:
  IndexWorker(std::shared_ptr<const IndexStore> store, std::unique_ptr<QuarnTokenizer> tokenizer,
              bool with_position, std::shared_ptr<std::atomic<uint64_t>> id_counter,
              std::optional<uint64_t> fragment_mask, TokenSetFormat token_set_format);

  // Indexes every non-null document of the batch (first column Utf8 or
  // LargeUtf8, `_rowid` UInt64); may write partitions.
  Status ProcessBatch(const arrow::RecordBatch& batch);
  // Writes what is left and returns the ids of the partitions written.
  Result<std::vector<uint64_t>> Finish() &&;

 private:
  Status Flush();
  uint64_t TakeId();

  std::shared_ptr<const IndexStore> store_;
  std::unique_ptr<QuarnTokenizer> tokenizer_;
  bool with_position_;
  std::shared_ptr<std::atomic<uint64_t>> id_counter_;
  uint64_t fragment_mask_;
  TokenSetFormat token_set_format_;
  PartitionBuilder builder_;
  std::vector<uint64_t> partitions_;
  uint64_t estimated_size_ = 0;
  uint64_t partition_size_limit_ = 0;
  std::vector<uint32_t> token_ids_;
  std::vector<std::pair<uint32_t, PositionRecorder>> occurrences_;
  std::unordered_map<uint32_t, size_t> occurrence_index_;
};

// ---------------------------------------------------------------------------
// Metadata file

// What "metadata.quarn" says of an index.
struct InvertedIndexMetadata {
  std::vector<uint64_t> partitions;
  InvertedIndexParams params;
  TokenSetFormat token_set_format = TokenSetFormat::kArrow;
};

// The three schema-metadata entries: "partitions" (compact JSON array),
// "params" (the parameters' JSON) and "token_set_format" ("fst"/"arrow").
std::map<std::string, std::string> IndexMetadataEntries(const std::vector<uint64_t>& partitions,
                                                        const InvertedIndexParams& params,
                                                        TokenSetFormat token_set_format);
// Reads those entries back. `Index` "params not found in metadata",
// "partitions not found in metadata", "unsupported token set format {}";
// `Arrow` for malformed JSON.
Result<InvertedIndexMetadata> ParseIndexMetadata(const FieldMetadata& metadata);
// Opens "metadata.quarn" of `store` and parses it.
Result<InvertedIndexMetadata> ReadIndexMetadata(const IndexStore& store);
// Writes a file of no columns and no rows whose schema metadata is `entries`.
Status WriteMetadataFile(const IndexStore& store, const std::string& name,
                         std::map<std::string, std::string> entries);

// ---------------------------------------------------------------------------
// Build driver

class InvertedIndexBuilder {
 public:
  // A builder over a fresh temporary directory. Without `src_store` the
  // existing partitions are taken from that directory.
  static Result<std::unique_ptr<InvertedIndexBuilder>> New(
      InvertedIndexParams params, std::shared_ptr<const IndexStore> src_store,
      std::vector<uint64_t> partitions, TokenSetFormat token_set_format,
      std::optional<uint64_t> fragment_mask);

  // The whole build: settles the document kind (filling in `quarn_tokenizer`
  // when absent), indexes the stream, then writes the partitions and the
  // metadata into `destination`.
  Status Update(std::unique_ptr<arrow::RecordBatchStream> stream, const IndexStore& destination);
  // The parallel indexing step alone, over a document stream.
  Status UpdateIndex(std::unique_ptr<arrow::RecordBatchStream> documents);
  // Copies (`skip_merge`) or merges every partition into `destination` and
  // writes the metadata: "metadata.quarn", or one "part_{id}_metadata.quarn"
  // per partition for a build with a fragment mask.
  Status Write(const IndexStore& destination);

  Status WriteIndexMetadata(const IndexStore& destination, const std::vector<uint64_t>& ids) const;
  Status WritePartitionMetadata(const IndexStore& destination, uint64_t id) const;

  const InvertedIndexParams& params() const { return params_; }
  const std::vector<uint64_t>& partitions() const { return partitions_; }
  const std::vector<uint64_t>& new_partitions() const { return new_partitions_; }
  const std::shared_ptr<const IndexStore>& local_store() const { return local_store_; }

 private:
  InvertedIndexBuilder() = default;

  InvertedIndexParams params_;
  std::optional<uint64_t> fragment_mask_;
  std::vector<uint64_t> partitions_;
  std::vector<uint64_t> new_partitions_;
  std::shared_ptr<const TemporaryDirectory> tmpdir_;
  std::shared_ptr<const IndexStore> local_store_;
  std::shared_ptr<const IndexStore> src_store_;
  TokenSetFormat token_set_format_ = TokenSetFormat::kFst;
};

}  // namespace vantri::quarn
