// The layouts of the store's five tables and the one-row batches the backend
// writes into them, and the readers of the rows it reads back by column.
//
// Every column is found by name, never by position; a column that a reader
// needs must be present with its exact type, else the read fails with
// `InvalidPersistedData` for that column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/records.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::backend {

// The schema version of new stores.
inline constexpr uint64_t kCurrentSchemaVersion = 4;

inline constexpr std::string_view kMemoriesTable = "memories";
inline constexpr std::string_view kCheckpointsTable = "checkpoints";
inline constexpr std::string_view kSchemaMetadataTable = "schema_metadata";
inline constexpr std::string_view kVectorConfigTable = "vector_config";
inline constexpr std::string_view kMemoryEmbeddingsTable = "memory_embeddings";

// `memories` for a schema version: below 2 the 15-column layout, exactly 2 the
// 19-column layout, above 2 the 20-column layout.
arrow::SchemaPtr MemoriesSchema(uint64_t schema_version);
arrow::SchemaPtr CheckpointsSchema();
arrow::SchemaPtr SchemaMetadataSchema();
arrow::SchemaPtr VectorConfigSchema();
// Fails with `InvalidVectorSettings` for 0 and for more than 2147483647.
Result<arrow::SchemaPtr> MemoryEmbeddingsSchema(uint32_t dimensions);

// Splits a point in time into seconds and nanoseconds since the epoch; none
// before the epoch.
std::optional<std::pair<uint64_t, uint32_t>> SplitTimestamp(Timestamp t);

// The one-row `memories` batch of a record for a schema version: the payload
// document first (a time before the epoch fails as a `Json` error), then the
// embedding's time (before the epoch: `TimestampOutOfRange` for
// `embedding_updated_at`), then the columns of the layout.
Result<arrow::RecordBatchPtr> BuildMemoryBatch(const MemoryRecord& record, uint64_t schema_version,
                                               const EmbeddingRecord* embedding);
// The one-row `memory_embeddings` batch. REQUIRES nothing of the vector; a
// vector whose length is not `embedding.dimensions` is refused as invalid
// vector settings, never stored.
Result<arrow::RecordBatchPtr> BuildEmbeddingBatch(std::string_view memory_id,
                                                  const EmbeddingRecord& embedding);
// The one-row `checkpoints` batch, its payload the checkpoint's document.
Result<arrow::RecordBatchPtr> BuildCheckpointBatch(const Checkpoint& checkpoint);
// The one-row `schema_metadata` batch.
Result<arrow::RecordBatchPtr> BuildSchemaVersionBatch(uint64_t schema_version);
// The one-row `vector_config` batch.
Result<arrow::RecordBatchPtr> BuildVectorConfigBatch(const VectorConfig& config);

// The `payload_json` texts of a query that projected it first, batch by batch
// and row by row. The first column of each batch must be Utf8 without nulls.
Result<std::vector<std::string>> PayloadTexts(const std::vector<arrow::RecordBatchPtr>& batches);

// The schema version from the batches of a `schema_metadata` read.
Result<uint64_t> SchemaVersionFromBatches(const std::vector<arrow::RecordBatchPtr>& batches);
// The vector settings from the batches of a `vector_config` read.
Result<VectorConfig> VectorConfigFromBatches(const std::vector<arrow::RecordBatchPtr>& batches);

// The checks of a store's vector settings against an attached provider (none
// when the provider's model is absent): auto-embed requires vectors enabled;
// a configured model and dimension must equal the provider's.
struct ProviderIdentity {
  std::string model;
  uint32_t dimensions = 0;
};
Status ValidateVectorConfig(const VectorConfig& config,
                            const std::optional<ProviderIdentity>& provider);

// The list-column layout: the batches of a `memories` read projecting
// `payload_json` and `embedding`, in order. Rows without an embedding are
// skipped without decoding their payload.
Result<EmbeddedMemories> InlineEmbeddingsFromBatches(
    const std::vector<arrow::RecordBatchPtr>& batches);

// The rows of `memory_embeddings`: memory id i owns vector i.
struct StoredEmbeddings {
  std::vector<std::string> ids;
  EmbeddingRows vectors;
};
// The fixed-size layout: the batches of a `memory_embeddings` read projecting
// `memory_id` and `embedding`, in scan order; rows with a null embedding are
// skipped.
Result<StoredEmbeddings> StoredEmbeddingsFromBatches(
    const std::vector<arrow::RecordBatchPtr>& batches);
// The ids of a `memory_embeddings` read projecting `memory_id`, duplicates kept.
Result<std::vector<std::string>> EmbeddingIdsFromBatches(
    const std::vector<arrow::RecordBatchPtr>& batches);

// The memories of a read projecting `id` and `payload_json`, by the `id`
// column's value; a later row of the same id replaces an earlier one.
using MemoryMap = std::unordered_map<std::string, MemoryRecord>;
Result<MemoryMap> MemoriesByIdFromBatches(const std::vector<arrow::RecordBatchPtr>& batches);

// Each stored embedding whose id is a key of `memories` with a copy of that
// record, in the order of `stored`; the others are dropped.
EmbeddedMemories PairEmbeddingsWithRecords(const StoredEmbeddings& stored,
                                           const MemoryMap& memories);

// The `embedding` value of an SQL assignment: "[v1, v2, ...]". Each value in
// fixed notation with nine decimals when that reads back as the same 32-bit
// float, else in the shortest form that does (exponent allowed), so that the
// stored list equals the vector exactly.
std::string EmbeddingListLiteral(const std::vector<float>& vector);

}  // namespace vantri::backend
