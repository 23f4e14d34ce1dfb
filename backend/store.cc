#include "backend/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "backend/embedding_rows.h"
#include "backend/error.h"
#include "backend/payload.h"
#include "backend/ranking.h"
#include "backend/tables.h"
#include "engine/api/connection.h"
#include "engine/api/error.h"
#include "engine/api/table.h"
#include "engine/core/error.h"
#include "engine/core/schema.h"
#include "engine/core/schema_compare.h"
#include "engine/io/object_store.h"
#include "lib/base/crash_point.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::backend {

namespace store_detail {

using quarn::DatasetWriteMode;
using quarn::FullTextSearchQuery;
using quarn::UtcTimestamp;
using quarn::WriteParams;
using quarn::api::Connection;
using quarn::api::Table;

constexpr uint64_t kLexicalCandidateFactor = 4;
constexpr size_t kMaxCheckpointNameChars = 128;
constexpr uint64_t kVectorSchemaVersion = 3;
constexpr const char* kFtsColumn = "fts_text";

// Every write of the backend: append, no cleanup settings, no cleanup run.
WriteParams BackendWriteParams(DatasetWriteMode mode) {
  WriteParams params;
  params.mode = mode;
  params.auto_cleanup = std::nullopt;
  params.skip_auto_cleanup = true;
  return params;
}

Result<std::vector<arrow::RecordBatchPtr>> RunQuery(const quarn::api::Query& query) {
  TRY(CheckNotOnEngineThread());
  ASSIGN_OR_RETURN_WITH(quarn::api::BatchStreamPtr stream, query.Execute(), WrapDatabase);
  ASSIGN_OR_RETURN_WITH(std::vector<arrow::RecordBatchPtr> batches, arrow::CollectStream(*stream),
                        WrapDatabase);
  return batches;
}

// Reads `columns` of the rows `predicate` selects, at most `limit` of them.
// With `text`, only rows matching it in the full-text-indexed columns, best
// match first (a `_score` column follows the selected ones).
Result<std::vector<arrow::RecordBatchPtr>> Select(const Table& table,
                                                  std::vector<std::string> columns,
                                                  const std::optional<std::string>& predicate,
                                                  std::optional<uint64_t> limit,
                                                  const std::optional<std::string>& text = {}) {
  quarn::api::Query query = table.Query();
  query.Select(std::move(columns));
  if (predicate) query.WithSqlFilter(*predicate);
  if (text) query.FullTextSearch(FullTextSearchQuery::FromText(*text));
  if (limit) query.Limit(*limit);
  return RunQuery(query);
}

Result<std::vector<std::string>> LoadPayloads(const Table& table,
                                              const std::optional<std::string>& predicate,
                                              std::optional<uint64_t> limit,
                                              const std::optional<std::string>& text = {}) {
  ASSIGN_OR_RETURN(auto batches, Select(table, {"payload_json"}, predicate, limit, text));
  return PayloadTexts(batches);
}

// A typed column of a read's batch; a column that is missing, of another type
// or holding a null is persisted data the backend cannot use.
Result<const arrow::Array*> RequiredColumn(const arrow::RecordBatch& batch, std::string_view name,
                                           arrow::Type type, std::string_view type_name) {
  arrow::ArrayPtr column = batch.GetColumnByName(name);
  if (column == nullptr || column->type_id() != type) {
    return InvalidPersistedData(name, StrCat("expected ", type_name, " column"));
  }
  if (column->null_count() > 0) return InvalidPersistedData(name, "column contained null");
  return column.get();
}

// One row kept by `LoadNewestPayloads`: its ordering key and its payload.
struct NewestCandidate {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  std::string id;
  std::string payload;
};

// Newest `updated_at` first, ties by id ascending in byte order.
bool NewerThan(uint64_t secs, uint32_t nanos, std::string_view id, const NewestCandidate& b) {
  if (secs != b.secs) return secs > b.secs;
  if (nanos != b.nanos) return nanos > b.nanos;
  return id < b.id;
}

bool NewerThan(const NewestCandidate& a, const NewestCandidate& b) {
  return NewerThan(a.secs, a.nanos, a.id, b);
}

// The payloads of the `limit` newest rows among all rows `predicate` selects,
// newest first. The read streams every matching row's ordering columns but
// copies only the payloads that are among the newest so far, so memory stays
// bounded by `limit` payloads and one batch whatever the table holds.
Result<std::vector<std::string>> LoadNewestPayloads(const Table& table,
                                                    const std::optional<std::string>& predicate,
                                                    uint16_t limit) {
  if (limit == 0) return std::vector<std::string>{};
  // A heap under `newer` keeps the oldest of the kept rows on top.
  const auto newer = [](const NewestCandidate& a, const NewestCandidate& b) {
    return NewerThan(a, b);
  };
  std::vector<NewestCandidate> heap;
  heap.reserve(limit);
  quarn::api::Query query = table.Query();
  query.Select({"id", "updated_at_secs", "updated_at_nanos", "payload_json"});
  if (predicate) query.WithSqlFilter(*predicate);
  TRY(CheckNotOnEngineThread());
  ASSIGN_OR_RETURN_WITH(quarn::api::BatchStreamPtr stream, query.Execute(), WrapDatabase);
  while (true) {
    std::optional<Result<arrow::RecordBatchPtr>> next = stream->Next();
    if (!next) break;
    ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch, std::move(*next), WrapDatabase);
    const arrow::RecordBatch& b = *batch;
    ASSIGN_OR_RETURN(const arrow::Array* ids, RequiredColumn(b, "id", arrow::Type::kUtf8, "Utf8"));
    ASSIGN_OR_RETURN(const arrow::Array* secs,
                     RequiredColumn(b, "updated_at_secs", arrow::Type::kUInt64, "UInt64"));
    ASSIGN_OR_RETURN(const arrow::Array* nanos,
                     RequiredColumn(b, "updated_at_nanos", arrow::Type::kUInt32, "UInt32"));
    arrow::ArrayPtr payloads = b.GetColumnByName("payload_json");
    if (payloads == nullptr || payloads->type_id() != arrow::Type::kUtf8) {
      return InvalidPersistedData("payload_json", "expected Utf8 payload column");
    }
    if (payloads->null_count() > 0) {
      return InvalidPersistedData("payload_json", "payload column contained null");
    }
    arrow::VarBinaryView<int32_t> id_view(*ids);
    arrow::PrimitiveView<uint64_t> secs_view(*secs);
    arrow::PrimitiveView<uint32_t> nanos_view(*nanos);
    arrow::VarBinaryView<int32_t> payload_view(*payloads);
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      const uint64_t row_secs = secs_view.Value(i);
      const uint32_t row_nanos = nanos_view.Value(i);
      const std::string_view row_id = id_view.Value(i);
      if (heap.size() == limit) {
        if (!NewerThan(row_secs, row_nanos, row_id, heap.front())) continue;
        std::pop_heap(heap.begin(), heap.end(), newer);
        heap.pop_back();
      }
      heap.push_back(
          {row_secs, row_nanos, std::string(row_id), std::string(payload_view.Value(i))});
      std::push_heap(heap.begin(), heap.end(), newer);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), newer);
  std::vector<std::string> texts;
  texts.reserve(heap.size());
  for (NewestCandidate& row : heap) texts.push_back(std::move(row.payload));
  return texts;
}

// The full-text index on `fts_text` that text search and recall rely on:
// created (and committed as a version of its own) unless a full-text index
// over exactly that one column exists. An index over `fts_text` together
// with other columns does not count, since a match on it could not be
// limited to the memory text.
Status EnsureFtsIndex(Table& memories) {
  TRY(CheckNotOnEngineThread());
  ASSIGN_OR_RETURN_WITH(auto indexes, memories.ListIndices(), WrapDatabase);
  for (const quarn::api::IndexDescription& index : indexes) {
    if (index.index_type == quarn::api::TableIndexType::kFts &&
        index.columns == std::vector<std::string>{kFtsColumn}) {
      return Status::OK();
    }
  }
  quarn::api::IndexRequest request;
  request.columns = {kFtsColumn};
  request.kind = quarn::api::IndexKind::kFts;
  request.replace = true;
  request.train = true;
  TRY(CheckNotOnEngineThread());
  TRY_WITH(memories.CreateIndex(request), WrapDatabase);
  return Status::OK();
}

Result<uint64_t> CountRows(const Table& table, const std::optional<std::string>& predicate) {
  TRY(CheckNotOnEngineThread());
  ASSIGN_OR_RETURN_WITH(uint64_t count, table.CountRows(predicate), WrapDatabase);
  return count;
}

Status AddRow(Table& table, const arrow::RecordBatchPtr& batch) {
  TRY(CheckNotOnEngineThread());
  quarn::api::AddOptions options;
  options.write_params = BackendWriteParams(DatasetWriteMode::kAppend);
  TRY_WITH(table.Add(batch->schema(), {batch}, options).status(), WrapDatabase);
  return Status::OK();
}

Result<uint64_t> TableVersion(const Table& table) {
  TRY(CheckNotOnEngineThread());
  ASSIGN_OR_RETURN_WITH(uint64_t version, table.Version(), WrapDatabase);
  return version;
}

Timestamp FromUtc(const UtcTimestamp& t) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (t.seconds > kMaxSeconds || t.seconds < -kMaxSeconds) return Timestamp();
  return Timestamp(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

// The table `name`: opened when listed; otherwise created with `schema` when
// `create`, else RequiredTableMissing.
Result<Table> OpenOrCreate(const Connection& connection, const std::vector<std::string>& names,
                           std::string_view name, const arrow::SchemaPtr& schema, bool create) {
  bool listed = std::find(names.begin(), names.end(), name) != names.end();
  if (listed) {
    ASSIGN_OR_RETURN_WITH(Table table, connection.OpenTable(name), WrapDatabase);
    return table;
  }
  if (!create) return RequiredTableMissing(name);
  ASSIGN_OR_RETURN_WITH(
      Table table,
      connection.CreateEmptyTable(name, schema, BackendWriteParams(DatasetWriteMode::kCreate)),
      WrapDatabase);
  return table;
}

// Refuses, before anything is written, an embedding that `embeddings` would
// not take: a vector whose length is not its dimension count, or a dimension
// count other than the table's fixed list length. The second is checked by
// the engine's own schema comparison of an append, so the error is the one
// the append itself would give.
Status CheckEmbeddingFits(const Table& embeddings, const EmbeddingRecord& embedding) {
  if (embedding.vector.size() != embedding.dimensions) {
    return InvalidVectorSettings(StrFormat("provider returned {} dimensions but store expects {}",
                                           embedding.vector.size(), embedding.dimensions));
  }
  ASSIGN_OR_RETURN(arrow::SchemaPtr row_schema, MemoryEmbeddingsSchema(embedding.dimensions));
  TRY(CheckNotOnEngineThread());
  ASSIGN_OR_RETURN_WITH(arrow::SchemaPtr table_schema, embeddings.Schema(), WrapDatabase);
  arrow::FieldPtr field = table_schema->GetFieldByName("embedding");
  if (field != nullptr && field->type()->id() == arrow::Type::kFixedSizeList &&
      static_cast<uint32_t>(field->type()->fixed_size()) == embedding.dimensions) {
    return Status::OK();
  }
  auto engine_check = [&]() -> Status {
    ASSIGN_OR_RETURN(quarn::Schema row, quarn::Schema::TryFromArrow(*row_schema));
    ASSIGN_OR_RETURN(quarn::Schema table, quarn::Schema::TryFromArrow(*table_schema));
    quarn::SchemaMatchOptions options;
    options.allow_missing_nullable = true;
    options.any_field_order = true;
    options.nullability = quarn::NullabilityRule::kSkip;
    return quarn::CheckCompatible(row, table, options);
  };
  Status refused = engine_check();
  if (refused.ok()) return Status::OK();
  return WrapDatabase(quarn::api::WrapEngineStatus(std::move(refused)));
}

}  // namespace store_detail

Status WriteMemoryEmbedding(quarn::api::Table& embeddings, std::string_view memory_id,
                            const EmbeddingRecord& embedding) {
  using namespace store_detail;  // NOLINT(google-build-using-namespace)
  TRY(CheckEmbeddingFits(embeddings, embedding));
  TRY(CheckNotOnEngineThread());
  TRY_WITH(embeddings.Delete(EqualsPredicate("memory_id", memory_id)).status(), WrapDatabase);
  ASSIGN_OR_RETURN(auto row, BuildEmbeddingBatch(memory_id, embedding));
  return AddRow(embeddings, row);
}

namespace store_detail {

// True when the engine would read `path` as the URL of a store that is not
// the local file system ("s3://b/x"): such a store would be half a local
// directory and half a bucket, so it is refused before anything is made.
bool IsRemoteLocation(std::string_view path) {
  std::optional<quarn::Url> url = quarn::Url::Parse(path);
  if (!url.has_value() || url->scheme.size() <= 1) return false;
  return url->scheme != "file" && url->scheme != "file-object-store";
}

Status PrepareDirectory(std::string_view path, bool create) {
  if (IsRemoteLocation(path)) {
    return InvalidStorePath(path, "remote store locations are not supported");
  }
  std::string p(path);
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return WrapIo(IoError(ec.message()));
    return Status::OK();
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return InvalidStorePath(path, "store path does not exist");
    }
    return WrapIo(ErrnoError(LossyUtf8(p), errno));
  }
  if (!S_ISDIR(st.st_mode)) return InvalidStorePath(path, "store path is not a directory");
  return Status::OK();
}

class EngineStore final : public Store {
 public:
  struct Tables {
    Table memories;
    Table checkpoints;
    Table schema_metadata;
    Table vector_config;
    std::optional<Table> memory_embeddings;
  };

  EngineStore(std::string root, Tables tables, std::shared_ptr<const EmbeddingProvider> provider)
      : root_(std::move(root)), tables_(std::move(tables)), provider_(std::move(provider)) {}

  // The steps of opening that follow the tables: the full-text index, seed
  // rows, then reading them.
  Status Initialize() {
    TRY(EnsureFtsIndex(tables_.memories));
    ASSIGN_OR_RETURN(uint64_t versions, CountRows(tables_.schema_metadata, std::nullopt));
    if (versions == 0) {
      ASSIGN_OR_RETURN(auto row, BuildSchemaVersionBatch(kCurrentSchemaVersion));
      TRY(AddRow(tables_.schema_metadata, row));
    }
    ASSIGN_OR_RETURN(uint64_t configs, CountRows(tables_.vector_config, std::nullopt));
    if (configs == 0) {
      ASSIGN_OR_RETURN(auto row, BuildVectorConfigBatch(VectorConfig{}));
      TRY(AddRow(tables_.vector_config, row));
    }
    ASSIGN_OR_RETURN(auto version_rows,
                     Select(tables_.schema_metadata, {"schema_version"}, std::nullopt, 1));
    ASSIGN_OR_RETURN(schema_version_, SchemaVersionFromBatches(version_rows));
    ASSIGN_OR_RETURN(auto config_rows, Select(tables_.vector_config,
                                              {"vectors_enabled", "auto_embed_on_write",
                                               "embedding_model", "embedding_dimensions"},
                                              std::nullopt, 1));
    ASSIGN_OR_RETURN(vector_config_, VectorConfigFromBatches(config_rows));
    return ValidateVectorConfig(vector_config_, ProviderId());
  }

  uint64_t schema_version() const override { return schema_version_; }

  Result<std::optional<MemoryRecord>> GetMemory(std::string_view id) override {
    ASSIGN_OR_RETURN(auto texts, LoadPayloads(tables_.memories, EqualsPredicate("id", id), 1));
    if (texts.empty()) return std::optional<MemoryRecord>();
    ASSIGN_OR_RETURN_WITH(MemoryRecord record, DecodeMemoryPayload(texts[0]), WrapJson);
    return std::optional<MemoryRecord>(std::move(record));
  }

  Result<MemoryRecord> RememberMemory(MemoryRecord record) override {
    ASSIGN_OR_RETURN(uint64_t existing,
                     CountRows(tables_.memories, EqualsPredicate("id", record.id)));
    if (existing > 0) return MemoryAlreadyExists(record.id);
    std::optional<EmbeddingRecord> embedding;
    if (schema_version_ >= kVectorSchemaVersion && vector_config_.vectors_enabled &&
        vector_config_.auto_embed_on_write && provider_ != nullptr) {
      ASSIGN_OR_RETURN(embedding, ComputeEmbedding(record.fts_text));
    }
    ASSIGN_OR_RETURN(auto row,
                     BuildMemoryBatch(record, schema_version_, embedding ? &*embedding : nullptr));
    TRY(AddRow(tables_.memories, row));
    if (embedding) TRY(WriteEmbedding(record.id, *embedding));
    return record;
  }

  Result<RecallResult> LayeredRecall(const RecallQuery& query) override {
    const bool has_text = query.text.has_value();
    if (query.mode == RetrievalMode::kSemantic && has_text && !SemanticAvailable()) {
      return CapabilityUnavailable("semantic_search");
    }
    // The layers share one query embedding and one load of the embedded
    // memories, made when the first layer needs them.
    std::optional<SemanticSource> semantic;
    return PlanLayeredRecall(query, [&](const RecallLayerRequest& request) {
      return FetchRecallLayer(query, request, &semantic);
    });
  }

  Result<std::vector<SearchHit>> SearchMemories(const SearchQuery& query) override {
    if (query.mode == RetrievalMode::kSemantic && !SemanticAvailable()) {
      return CapabilityUnavailable("semantic_search");
    }
    std::optional<std::string> predicate;
    if (query.scope) predicate = EqualsPredicate("scope_id", *query.scope);
    const bool has_text = !query.text.empty();
    std::vector<RankingCandidate> candidates;
    if (query.mode == RetrievalMode::kLexical ||
        (query.mode == RetrievalMode::kHybrid && !SemanticAvailable())) {
      ASSIGN_OR_RETURN(auto records, LoadRecords(predicate, query.limit, query.text));
      candidates = LexicalCandidates(std::move(records), true);
    } else if (query.mode == RetrievalMode::kSemantic) {
      ASSIGN_OR_RETURN(auto matches, SemanticCandidatesFor(predicate, query.text));
      candidates = SemanticCandidates(std::move(matches));
    } else {
      ASSIGN_OR_RETURN(
          auto records,
          LoadRecords(predicate, uint64_t{query.limit} * kLexicalCandidateFactor, query.text));
      ASSIGN_OR_RETURN(auto matches, SemanticCandidatesFor(predicate, query.text));
      candidates = FuseCandidates(std::move(records), std::move(matches));
    }
    return SearchHits(std::move(candidates), query.limit, has_text);
  }

  Result<std::vector<MemoryRecord>> ListPinnedMemories(const std::optional<std::string>& scope,
                                                       uint16_t limit) override {
    std::optional<std::string> scope_part;
    if (scope) scope_part = EqualsPredicate("scope_id", *scope);
    return ListNewestMemories(JoinPredicates({scope_part, std::string("pinned = true")}), limit);
  }

  Result<std::vector<MemoryRecord>> ListRecentMemories(const std::optional<std::string>& scope,
                                                       uint16_t limit) override {
    std::optional<std::string> predicate;
    if (scope) predicate = EqualsPredicate("scope_id", *scope);
    return ListNewestMemories(predicate, limit);
  }

  Result<std::vector<VersionRecord>> ListVersions(const std::optional<std::string>& scope,
                                                  uint16_t limit) override {
    if (scope) return NotImplemented("scoped history");
    TRY(CheckNotOnEngineThread());
    ASSIGN_OR_RETURN_WITH(auto versions, tables_.memories.ListVersions(), WrapDatabase);
    ASSIGN_OR_RETURN(auto checkpoints, ListCheckpoints());
    std::unordered_map<uint64_t, const Checkpoint*> first_by_version;
    for (const Checkpoint& c : checkpoints) first_by_version.emplace(c.version, &c);
    std::vector<VersionRecord> entries;
    entries.reserve(versions.size());
    for (const auto& v : versions) {
      VersionRecord entry;
      entry.version = v.version;
      entry.recorded_at = FromUtc(v.timestamp);
      auto it = first_by_version.find(v.version);
      if (it != first_by_version.end()) {
        entry.checkpoint_name = it->second->name;
        entry.checkpoint_version = it->second->version;
        entry.summary = it->second->description;
      }
      entries.push_back(std::move(entry));
    }
    SortVersionsNewestFirst(&entries);
    if (entries.size() > limit) entries.resize(limit);
    return entries;
  }

  Result<Checkpoint> CreateCheckpoint(std::string_view name,
                                      const std::optional<std::string>& description) override {
    ASSIGN_OR_RETURN(uint64_t version, TableVersion(tables_.memories));
    return WriteCheckpoint(std::string(name), version, description);
  }

  // Nothing changes before the automatic checkpoint: the target is resolved
  // on a second handle of `memories`, which is then dropped.
  Result<RestoreReport> RestoreStore(const RestoreRequest& request) override {
    RestoreReport report;
    ASSIGN_OR_RETURN(report.previous_version, TableVersion(tables_.memories));
    std::string label;
    if (request.checkpoint.has_value()) {
      ASSIGN_OR_RETURN(auto checkpoints, ListCheckpoints());
      auto found = std::find_if(checkpoints.begin(), checkpoints.end(),
                                [&](const Checkpoint& c) { return c.name == *request.checkpoint; });
      if (found == checkpoints.end()) return CheckpointNotFound(*request.checkpoint);
      report.target_is_checkpoint = true;
      report.target_name = *request.checkpoint;
      report.restored_version = found->version;
      label = StrFormat("checkpoint {}", *request.checkpoint);
    } else {
      ASSIGN_OR_RETURN(Table probe, ReopenMemories());
      TRY(CheckNotOnEngineThread());
      Status checked_out = probe.Checkout(request.version);
      if (!checked_out.ok()) {
        if (IsMissingVersionError(checked_out)) return VersionNotFound(request.version);
        return WrapDatabase(std::move(checked_out));
      }
      report.restored_version = request.version;
      label = StrFormat("version {}", request.version);
    }
    report.target_version = report.restored_version;
    ASSIGN_OR_RETURN(
        report.pre_restore_checkpoint,
        EnsureOperationCheckpoint(request.policy.restore_checkpoint,
                                  request.policy.restore_checkpoint_prefix, "restore",
                                  StrCat("automatic checkpoint before restore to ", label)));
    TRY(CheckNotOnEngineThread());
    if (report.target_is_checkpoint) {
      TRY_WITH(tables_.memories.CheckoutTag(*report.target_name), WrapDatabase);
    } else {
      TRY_WITH(tables_.memories.Checkout(report.restored_version), WrapDatabase);
    }
    TRY(CheckNotOnEngineThread());
    TRY_WITH(tables_.memories.Restore(), WrapDatabase);
    ASSIGN_OR_RETURN(Table reopened, ReopenMemories());
    ASSIGN_OR_RETURN(report.current_version, TableVersion(reopened));
    tables_.memories = std::move(reopened);
    return report;
  }

  // Each step commits on its own; a failure leaves the earlier ones done.
  Result<OptimizeReport> OptimizeStore(const MaintenancePolicy& policy, bool prune) override {
    OptimizeReport report;
    ASSIGN_OR_RETURN(report.previous_version, TableVersion(tables_.memories));
    ASSIGN_OR_RETURN(
        report.pre_optimize_checkpoint,
        EnsureOperationCheckpoint(policy.optimize_checkpoint, policy.optimize_checkpoint_prefix,
                                  "optimize", "automatic checkpoint before optimize"));
    TRY(CheckNotOnEngineThread());
    ASSIGN_OR_RETURN_WITH(quarn::api::OptimizeStats compacted,
                          tables_.memories.Optimize(quarn::api::OptimizeCompact{}), WrapDatabase);
    // Compacted means that fragments were replaced, not merely that the step ran.
    report.compacted =
        compacted.compaction.has_value() && compacted.compaction->fragments_removed > 0;
    TRY(CheckNotOnEngineThread());
    Result<quarn::api::OptimizeStats> indexed =
        tables_.memories.Optimize(quarn::api::OptimizeIndex{});
    if (!indexed.ok() && !indexed.status().Is(quarn::api::ApiErrorCode::kIndexNotFound) &&
        !indexed.status().Is(quarn::api::ApiErrorCode::kNotSupported)) {
      return WrapDatabase(indexed.status());
    }
    if (prune) {
      if (!policy.prune_old_versions) return PruneNotAllowed();
      quarn::api::OptimizePrune request;
      request.older_than = std::chrono::hours(24) * policy.minimum_age_days;
      request.delete_unverified = policy.delete_unverified;
      request.error_if_tagged_old_versions = policy.error_if_tagged_old_versions;
      TRY(CheckNotOnEngineThread());
      ASSIGN_OR_RETURN_WITH(quarn::api::OptimizeStats pruned, tables_.memories.Optimize(request),
                            WrapDatabase);
      if (pruned.prune.has_value()) {
        report.pruned_versions = pruned.prune->old_versions;
        report.bytes_removed = pruned.prune->bytes_removed;
      }
    }
    ASSIGN_OR_RETURN(report.current_version, TableVersion(tables_.memories));
    return report;
  }
  Result<VectorStatus> GetVectorStatus() override {
    VectorStatus status;
    ASSIGN_OR_RETURN(status.total_memories, CountRows(tables_.memories, std::nullopt));
    ASSIGN_OR_RETURN(status.embedded_memories, EmbeddedMemoryCount());
    status.embedding_model = vector_config_.embedding_model;
    status.embedding_dimensions = vector_config_.embedding_dimensions;
    status.vectors_enabled = vector_config_.vectors_enabled;
    status.auto_embed_on_write = vector_config_.auto_embed_on_write;
    status.has_provider = provider_ != nullptr;
    status.vector_index_available = false;
    if (schema_version_ < kVectorSchemaVersion) {
      status.vector_index_reason =
          StrFormat("schema version {} embedding storage is required first", kVectorSchemaVersion);
      return status;
    }
    status.can_embed_on_write =
        vector_config_.vectors_enabled && vector_config_.auto_embed_on_write && status.has_provider;
    status.semantic_retrieval_available = vector_config_.vectors_enabled && status.has_provider;
    status.persisted_embedding_storage = true;
    if (schema_version_ == kVectorSchemaVersion) {
      status.vector_index_reason =
          "store uses schema-v3 List<Float32> embeddings; schema-v4 fixed-size embedding storage "
          "is required for ZidezUR-native vector indexing";
    } else if (tables_.memory_embeddings) {
      // The count above stands for the table's contents: counting again on
      // the same handle could only repeat it, at the cost of a second read of
      // every embedded memory.
      status.vector_index_reason =
          status.embedded_memories == 0
              ? "fixed-size embedding storage exists but contains no persisted embeddings yet"
              : "fixed-size embedding storage is populated; ZidezUR-native vector index creation "
                "is not implemented yet";
      status.indexable_embedding_storage = true;
    } else {
      status.vector_index_reason =
          "enable vectors on this schema-v4 store to create the fixed-size embedding table";
    }
    return status;
  }

  // Not atomic: each table write commits on its own (see the header).
  Result<VectorSettings> EnableVectors(std::string_view model, uint32_t dimensions,
                                       bool auto_embed_on_write) override {
    if (schema_version_ < kVectorSchemaVersion) {
      return InvalidVectorSettings(
          StrFormat("vector enablement requires schema version {} stores", kVectorSchemaVersion));
    }
    VectorConfig config{std::string(model), dimensions, true, auto_embed_on_write};
    TRY(ValidateVectorConfig(config, ProviderId()));
    if (schema_version_ > kVectorSchemaVersion) TRY(EnsureEmbeddingsTable(dimensions));
    TRY(CheckNotOnEngineThread());
    TRY_WITH(tables_.vector_config.Delete("true").status(), WrapDatabase);
    ASSIGN_OR_RETURN(auto row, BuildVectorConfigBatch(config));
    TRY(AddRow(tables_.vector_config, row));
    vector_config_ = std::move(config);
    return VectorSettings{vector_config_.embedding_model, vector_config_.embedding_dimensions,
                          vector_config_.auto_embed_on_write};
  }

  // Each memory's update and its embedding row commit on their own; a failure
  // keeps the memories embedded before it.
  Result<BackfillReport> BackfillEmbeddings(bool apply) override {
    if (schema_version_ < kVectorSchemaVersion) {
      return InvalidVectorSettings(
          StrFormat("embedding backfill requires schema version {} stores", kVectorSchemaVersion));
    }
    if (!vector_config_.vectors_enabled) {
      return InvalidVectorSettings("vectors must be enabled before planning or applying backfill");
    }
    std::vector<MemoryRecord> candidates;
    if (schema_version_ > kVectorSchemaVersion && tables_.memory_embeddings) {
      ASSIGN_OR_RETURN(std::vector<std::string> ids, ListEmbeddedMemoryIds());
      std::unordered_set<std::string> embedded(ids.begin(), ids.end());
      ASSIGN_OR_RETURN(auto all, LoadRecords(std::nullopt, std::nullopt));
      for (MemoryRecord& record : all) {
        if (embedded.count(record.id) == 0) candidates.push_back(std::move(record));
      }
    } else {
      ASSIGN_OR_RETURN(candidates,
                       LoadRecords(std::string("embedding_model IS NULL"), std::nullopt));
    }
    BackfillReport report;
    report.candidates = candidates.size();
    if (!apply) return report;
    if (provider_ == nullptr) return CapabilityUnavailable("embedding_provider");
    for (const MemoryRecord& memory : candidates) {
      ASSIGN_OR_RETURN(std::optional<EmbeddingRecord> embedding, ComputeEmbedding(memory.fts_text));
      if (!embedding) continue;
      auto at = SplitTimestamp(embedding->updated_at);
      if (!at) return TimestampOutOfRange("embedding_updated_at");
      quarn::api::TableUpdate update;
      update.filter = EqualsPredicate("id", memory.id);
      update.columns = {
          {"embedding_model", StrCat("'", EscapeSqlLiteral(embedding->model), "'")},
          {"embedding_dimensions", StrCat(embedding->dimensions)},
          {"embedding_updated_at_secs", StrCat(at->first)},
          {"embedding_updated_at_nanos", StrCat(at->second)},
          {"embedding", EmbeddingListLiteral(embedding->vector)},
      };
      TRY(CheckNotOnEngineThread());
      TRY_WITH(tables_.memories.Update(update).status(), WrapDatabase);
      TRY(WriteEmbedding(memory.id, *embedding));
      ++report.updated;
    }
    report.applied = true;
    return report;
  }

  Result<StatsSummary> GetStoreStats(const std::optional<std::string>& scope) override {
    StatsSummary stats;
    stats.scope = scope;
    std::optional<std::string> scope_part;
    if (scope) scope_part = EqualsPredicate("scope_id", *scope);
    ASSIGN_OR_RETURN(stats.total_memories, CountRows(tables_.memories, scope_part));
    ASSIGN_OR_RETURN(
        stats.pinned_memories,
        CountRows(tables_.memories, JoinPredicates({scope_part, std::string("pinned = true")})));
    TRY(CheckNotOnEngineThread());
    ASSIGN_OR_RETURN_WITH(auto versions, tables_.memories.ListVersions(), WrapDatabase);
    stats.version_count = versions.size();
    ASSIGN_OR_RETURN(auto checkpoints, ListCheckpoints());
    const Checkpoint* latest = nullptr;
    for (const Checkpoint& c : checkpoints) {
      if (latest == nullptr || c.version >= latest->version) latest = &c;
    }
    if (latest != nullptr) stats.latest_checkpoint = latest->name;
    return stats;
  }

  Status ExportStore(std::string_view, bool) override { return NotImplemented("export"); }
  Result<StagedImport> StageImport(std::string_view, const std::optional<std::string>&) override {
    return NotImplemented("staged import");
  }

 private:
  std::optional<ProviderIdentity> ProviderId() const {
    if (provider_ == nullptr) return std::nullopt;
    return ProviderIdentity{provider_->model(), provider_->dimensions()};
  }

  bool SemanticAvailable() const {
    return schema_version_ >= kVectorSchemaVersion && vector_config_.vectors_enabled &&
           provider_ != nullptr;
  }

  // The query's embedding and the embedded memories in scope, each made once
  // per search or recall.
  struct SemanticSource {
    std::vector<float> query;
    EmbeddedMemories stored;
  };

  // The semantic side before scoring: the text embedded and checked against
  // the store's dimension, then every embedded memory that `predicate` admits.
  Result<SemanticSource> PrepareSemantic(const std::optional<std::string>& predicate,
                                         std::string_view text) {
    SemanticSource source;
    auto vector = provider_->Embed(text);
    if (!vector.ok()) return InvalidVectorSettings(vector.status().ToString());
    if (!vector_config_.embedding_dimensions) {
      return InvalidVectorSettings("vectors_enabled stores must define embedding_dimensions");
    }
    if (vector->size() != *vector_config_.embedding_dimensions) {
      return InvalidVectorSettings(StrFormat("provider returned {} dimensions but store expects {}",
                                             vector->size(), *vector_config_.embedding_dimensions));
    }
    source.query = std::move(*vector);
    ASSIGN_OR_RETURN(source.stored, LoadEmbeddedMemories(predicate));
    return source;
  }

  // Memories by cosine similarity to `text`, best first; none without text or
  // without a provider.
  Result<std::vector<SemanticMatch>> SemanticCandidatesFor(
      const std::optional<std::string>& predicate, std::optional<std::string_view> text) {
    if (!text || provider_ == nullptr) return std::vector<SemanticMatch>();
    ASSIGN_OR_RETURN(SemanticSource source, PrepareSemantic(predicate, *text));
    return ScoreEmbeddings(source.query, source.stored, {});
  }

  // One layer's semantic candidates out of the recall's one source: the
  // source holds every embedded memory of the recall's scope, and the layer's
  // own predicate is applied to the loaded records.
  Result<std::vector<SemanticMatch>> LayerSemanticCandidates(const RecallQuery& query,
                                                             const RecallLayerRequest& request,
                                                             std::optional<SemanticSource>* cache) {
    if (!query.text || provider_ == nullptr) return std::vector<SemanticMatch>();
    if (!cache->has_value()) {
      // The load covers every layer the recall may fetch: a summary-only
      // recall has one layer, whose predicate it takes; other depths take the
      // scope, which holds the memories of all their layers.
      std::optional<std::string> covered;
      if (query.depth == DisclosureDepth::kSummaryOnly) {
        covered = SummaryLayerPredicate(query.scope, query.depth);
      } else if (query.scope) {
        covered = EqualsPredicate("scope_id", *query.scope);
      }
      ASSIGN_OR_RETURN(SemanticSource source, PrepareSemantic(covered, *query.text));
      *cache = std::move(source);
    }
    auto keep = [&](const MemoryRecord& memory) {
      return InRecallLayer(memory, request.layer, query.scope, query.depth);
    };
    return ScoreEmbeddings((*cache)->query, (*cache)->stored, keep);
  }

  Result<std::vector<RecallEntryRecord>> FetchRecallLayer(const RecallQuery& query,
                                                          const RecallLayerRequest& request,
                                                          std::optional<SemanticSource>* semantic) {
    if (request.wanted == 0) return std::vector<RecallEntryRecord>();
    const bool has_text = query.text.has_value();
    const uint64_t lexical_limit = request.wanted * kLexicalCandidateFactor;
    std::vector<RankingCandidate> candidates;
    const bool hybrid = query.mode == RetrievalMode::kHybrid && has_text && SemanticAvailable();
    if (query.mode == RetrievalMode::kSemantic) {
      if (has_text && !SemanticAvailable()) return CapabilityUnavailable("semantic_search");
      ASSIGN_OR_RETURN(auto matches, LayerSemanticCandidates(query, request, semantic));
      candidates = SemanticCandidates(std::move(matches));
    } else if (hybrid) {
      ASSIGN_OR_RETURN(auto records, LoadRecords(request.predicate, lexical_limit, query.text));
      ASSIGN_OR_RETURN(auto matches, LayerSemanticCandidates(query, request, semantic));
      candidates = FuseCandidates(std::move(records), std::move(matches));
    } else {
      ASSIGN_OR_RETURN(auto records, LoadRecords(request.predicate, lexical_limit, query.text));
      candidates = LexicalCandidates(std::move(records), has_text);
    }
    return RecallEntries(std::move(candidates), request.wanted, request.layer,
                         query.scope.has_value(), has_text);
  }

  // The `limit` newest memories among all rows `predicate` selects, newest
  // `updated_at` first, equal times by id ascending.
  Result<std::vector<MemoryRecord>> ListNewestMemories(const std::optional<std::string>& predicate,
                                                       uint16_t limit) {
    ASSIGN_OR_RETURN(auto texts, LoadNewestPayloads(tables_.memories, predicate, limit));
    ASSIGN_OR_RETURN(auto records, MemoriesFromPayloads(texts));
    SortNewestFirst(&records);
    return records;
  }

  Result<std::vector<MemoryRecord>> LoadRecords(const std::optional<std::string>& predicate,
                                                std::optional<uint64_t> limit,
                                                const std::optional<std::string>& text = {}) {
    ASSIGN_OR_RETURN(auto texts, LoadPayloads(tables_.memories, predicate, limit, text));
    return MemoriesFromPayloads(texts);
  }

  // Every stored embedding of the memories that `filter` admits, with its
  // memory: from `memory_embeddings` on stores that hold it (schema 4 and
  // later), else from the `embedding` column of `memories`.
  Result<EmbeddedMemories> LoadEmbeddedMemories(const std::optional<std::string>& filter) {
    if (schema_version_ <= kVectorSchemaVersion || !tables_.memory_embeddings) {
      ASSIGN_OR_RETURN(auto batches,
                       Select(tables_.memories, {"payload_json", "embedding"}, filter, {}));
      return InlineEmbeddingsFromBatches(batches);
    }
    ASSIGN_OR_RETURN(auto batches, Select(*tables_.memory_embeddings, {"memory_id", "embedding"},
                                          std::nullopt, {}));
    ASSIGN_OR_RETURN(StoredEmbeddings stored, StoredEmbeddingsFromBatches(batches));
    ASSIGN_OR_RETURN(MemoryMap memories, LoadMemoriesByIds(stored.ids, filter));
    return PairEmbeddingsWithRecords(stored, memories);
  }

  // The ids with a row in `memory_embeddings`, in scan order; none without
  // that table.
  Result<std::vector<std::string>> ListEmbeddedMemoryIds() {
    if (!tables_.memory_embeddings) return std::vector<std::string>();
    ASSIGN_OR_RETURN(auto batches,
                     Select(*tables_.memory_embeddings, {"memory_id"}, std::nullopt, {}));
    return EmbeddingIdsFromBatches(batches);
  }

  // The memories of `ids` that `filter` admits, by id; one query for all ids.
  Result<MemoryMap> LoadMemoriesByIds(const std::vector<std::string>& ids,
                                      const std::optional<std::string>& filter) {
    if (ids.empty()) return MemoryMap();
    auto predicate = JoinPredicates({InPredicate("id", ids), filter});
    ASSIGN_OR_RETURN(auto batches, Select(tables_.memories, {"id", "payload_json"}, predicate, {}));
    return MemoriesByIdFromBatches(batches);
  }

  // The number of memories with a stored embedding.
  Result<uint64_t> EmbeddedMemoryCount() {
    if (schema_version_ < 2) return uint64_t{0};
    if (schema_version_ <= kVectorSchemaVersion || !tables_.memory_embeddings) {
      return CountRows(tables_.memories, std::string("embedding_model IS NOT NULL"));
    }
    ASSIGN_OR_RETURN(std::vector<std::string> ids, ListEmbeddedMemoryIds());
    if (ids.empty()) return uint64_t{0};
    ASSIGN_OR_RETURN(MemoryMap memories, LoadMemoriesByIds(ids, std::nullopt));
    return uint64_t{memories.size()};
  }

  // Opens `memory_embeddings`, creating it with `dimensions` when the store
  // directory has none; nothing when the store holds it already.
  Status EnsureEmbeddingsTable(uint32_t dimensions) {
    if (tables_.memory_embeddings) return Status::OK();
    TRY(CheckNotOnEngineThread());
    quarn::api::ConnectRequest request;
    request.uri = root_;
    ASSIGN_OR_RETURN_WITH(Connection connection, quarn::api::Connect(request), WrapDatabase);
    ASSIGN_OR_RETURN_WITH(std::vector<std::string> names, connection.TableNames(), WrapDatabase);
    if (std::find(names.begin(), names.end(), kMemoryEmbeddingsTable) != names.end()) {
      ASSIGN_OR_RETURN_WITH(Table table, connection.OpenTable(kMemoryEmbeddingsTable),
                            WrapDatabase);
      tables_.memory_embeddings = std::move(table);
      return Status::OK();
    }
    ASSIGN_OR_RETURN(arrow::SchemaPtr schema, MemoryEmbeddingsSchema(dimensions));
    ASSIGN_OR_RETURN_WITH(
        Table table,
        connection.CreateEmptyTable(kMemoryEmbeddingsTable, schema,
                                    BackendWriteParams(DatasetWriteMode::kCreate)),
        WrapDatabase);
    tables_.memory_embeddings = std::move(table);
    return Status::OK();
  }

  // A second handle of `memories`, over a connection of its own.
  Result<Table> ReopenMemories() {
    TRY(CheckNotOnEngineThread());
    quarn::api::ConnectRequest request;
    request.uri = root_;
    ASSIGN_OR_RETURN_WITH(Connection connection, quarn::api::Connect(request), WrapDatabase);
    ASSIGN_OR_RETURN_WITH(Table table, connection.OpenTable(kMemoriesTable), WrapDatabase);
    return table;
  }

  // The checkpoint an operation that changes the store starts from: the first
  // one already at the current version, else a new "{prefix}-v{version}".
  Result<std::optional<Checkpoint>> EnsureOperationCheckpoint(CheckpointMode mode,
                                                              std::string_view prefix,
                                                              std::string_view operation,
                                                              std::string description) {
    if (mode == CheckpointMode::kRequired) return CheckpointRequired(operation);
    if (mode == CheckpointMode::kSkip) return std::optional<Checkpoint>();
    ASSIGN_OR_RETURN(uint64_t version, TableVersion(tables_.memories));
    ASSIGN_OR_RETURN(auto checkpoints, ListCheckpoints());
    for (const Checkpoint& c : checkpoints) {
      if (c.version == version) return std::optional<Checkpoint>(c);
    }
    ASSIGN_OR_RETURN(std::string name,
                     ValidateTextField("checkpoint_name", StrFormat("{}-v{}", prefix, version),
                                       kMaxCheckpointNameChars));
    ASSIGN_OR_RETURN(Checkpoint made,
                     WriteCheckpoint(std::move(name), version, std::move(description)));
    return std::optional<Checkpoint>(std::move(made));
  }

  Result<std::vector<Checkpoint>> ListCheckpoints() {
    ASSIGN_OR_RETURN(auto texts, LoadPayloads(tables_.checkpoints, std::nullopt, std::nullopt));
    return CheckpointsFromPayloads(texts);
  }

  Result<Checkpoint> WriteCheckpoint(std::string name, uint64_t version,
                                     std::optional<std::string> description) {
    ASSIGN_OR_RETURN(auto existing, ListCheckpoints());
    for (const Checkpoint& c : existing) {
      if (c.name == name) return CheckpointAlreadyExists(name);
    }
    for (const Checkpoint& c : existing) {
      if (c.version == version) return VersionAlreadyCheckpointed(version);
    }
    Checkpoint checkpoint{std::move(name), version, Now(), std::move(description)};
    if (!SplitTimestamp(checkpoint.created_at)) return TimestampOutOfRange("checkpoint_created_at");
    ASSIGN_OR_RETURN(auto row, BuildCheckpointBatch(checkpoint));
    TRY(CheckNotOnEngineThread());
    // The row acknowledges a checkpoint; a tag of its name without a row was
    // left by a checkpoint that never finished, and this one replaces it.
    quarn::api::TableTags tags = tables_.memories.Tags();
    ASSIGN_OR_RETURN_WITH(auto existing_tags, tags.List(), WrapDatabase);
    if (existing_tags.count(checkpoint.name) != 0) {
      TRY_WITH(tags.Delete(checkpoint.name), WrapDatabase);
    }
    TRY_WITH(tags.Create(checkpoint.name, version), WrapDatabase);
    CrashPoint("checkpoint-after-tag");
    Status appended = AddRow(tables_.checkpoints, row);
    if (!appended.ok()) {
      // The tag alone would name a version no checkpoint row describes.
      tags.Delete(checkpoint.name).IgnoreError();
      return appended;
    }
    return checkpoint;
  }

  Result<std::optional<EmbeddingRecord>> ComputeEmbedding(std::string_view text) {
    if (!vector_config_.vectors_enabled || provider_ == nullptr) {
      return std::optional<EmbeddingRecord>();
    }
    auto vector = provider_->Embed(text);
    if (!vector.ok()) return InvalidVectorSettings(vector.status().ToString());
    if (!vector_config_.embedding_model) {
      return InvalidVectorSettings("vectors_enabled stores must define embedding_model");
    }
    if (!vector_config_.embedding_dimensions) {
      return InvalidVectorSettings("vectors_enabled stores must define embedding_dimensions");
    }
    if (vector->size() != *vector_config_.embedding_dimensions) {
      return InvalidVectorSettings(StrFormat("provider returned {} dimensions but store expects {}",
                                             vector->size(), *vector_config_.embedding_dimensions));
    }
    return std::optional<EmbeddingRecord>(EmbeddingRecord{*vector_config_.embedding_model,
                                                          std::move(*vector), Now(),
                                                          *vector_config_.embedding_dimensions});
  }

  Status WriteEmbedding(const std::string& id, const EmbeddingRecord& embedding) {
    if (!tables_.memory_embeddings) return Status::OK();
    return WriteMemoryEmbedding(*tables_.memory_embeddings, id, embedding);
  }

  std::string root_;
  Tables tables_;
  std::shared_ptr<const EmbeddingProvider> provider_;
  uint64_t schema_version_ = 0;
  VectorConfig vector_config_;
};

class Backend final : public StoreBackend {
 public:
  Result<std::unique_ptr<Store>> OpenStore(
      std::string_view path, bool create,
      std::shared_ptr<const EmbeddingProvider> provider) override {
    return backend::OpenStore(path, create, std::move(provider));
  }
};

}  // namespace store_detail

bool IsMissingVersionError(const Status& error) {
  if (!error.Is(quarn::api::ApiErrorCode::kQuarn)) return false;
  const quarn::api::ApiError* api = error.As<quarn::api::ApiError>();
  const quarn::Error* engine = quarn::AsQuarnError(api->source());
  if (engine == nullptr) return false;
  switch (engine->kind()) {
    case quarn::ErrorKind::kVersionNotFound:
    case quarn::ErrorKind::kNotFound:
    // The checkout of an open table found no manifest of that version.
    case quarn::ErrorKind::kDatasetNotFound:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<Store>> OpenStore(std::string_view path, bool create,
                                         std::shared_ptr<const EmbeddingProvider> provider) {
  using store_detail::OpenOrCreate;
  TRY(CheckNotOnEngineThread());
  TRY(store_detail::PrepareDirectory(path, create));
  std::string root = LossyUtf8(path);
  quarn::api::ConnectRequest request;
  request.uri = root;
  ASSIGN_OR_RETURN_WITH(quarn::api::Connection connection, quarn::api::Connect(request),
                        WrapDatabase);
  ASSIGN_OR_RETURN_WITH(std::vector<std::string> names, connection.TableNames(), WrapDatabase);
  ASSIGN_OR_RETURN(auto memories, OpenOrCreate(connection, names, kMemoriesTable,
                                               MemoriesSchema(kCurrentSchemaVersion), create));
  ASSIGN_OR_RETURN(auto checkpoints,
                   OpenOrCreate(connection, names, kCheckpointsTable, CheckpointsSchema(), create));
  ASSIGN_OR_RETURN(auto schema_metadata, OpenOrCreate(connection, names, kSchemaMetadataTable,
                                                      SchemaMetadataSchema(), create));
  ASSIGN_OR_RETURN(auto vector_config,
                   OpenOrCreate(connection, names, kVectorConfigTable, VectorConfigSchema(), true));
  std::optional<quarn::api::Table> embeddings;
  if (std::find(names.begin(), names.end(), kMemoryEmbeddingsTable) != names.end()) {
    ASSIGN_OR_RETURN_WITH(embeddings, connection.OpenTable(kMemoryEmbeddingsTable), WrapDatabase);
  }
  auto store = std::make_unique<store_detail::EngineStore>(
      std::move(root),
      store_detail::EngineStore::Tables{std::move(memories), std::move(checkpoints),
                                        std::move(schema_metadata), std::move(vector_config),
                                        std::move(embeddings)},
      std::move(provider));
  TRY(store->Initialize());
  return std::unique_ptr<Store>(std::move(store));
}

StoreBackend& EngineStoreBackend() {
  static store_detail::Backend backend;
  return backend;
}

}  // namespace vantri::backend
