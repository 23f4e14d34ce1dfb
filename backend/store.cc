#include "backend/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "backend/error.h"
#include "backend/payload.h"
#include "backend/ranking.h"
#include "backend/tables.h"
#include "engine/api/connection.h"
#include "engine/api/error.h"
#include "engine/api/table.h"
#include "engine/core/error.h"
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
    return PlanLayeredRecall(
        query, [&](const RecallLayerRequest& request) { return FetchRecallLayer(query, request); });
  }

  Result<std::vector<SearchHit>> SearchMemories(const SearchQuery& query) override {
    if (query.mode == RetrievalMode::kSemantic && !SemanticAvailable()) {
      return CapabilityUnavailable("semantic_search");
    }
    // Semantic retrieval rests on embedding reads the engine does not offer
    // yet; hybrid search without it is the lexical search.
    if (query.mode != RetrievalMode::kLexical && SemanticAvailable()) {
      return NotImplemented("semantic search");
    }
    std::optional<std::string> predicate;
    if (query.scope) predicate = EqualsPredicate("scope_id", *query.scope);
    ASSIGN_OR_RETURN(auto texts,
                     LoadPayloads(tables_.memories, predicate, query.limit, query.text));
    ASSIGN_OR_RETURN(auto records, MemoriesFromPayloads(texts));
    return SearchHits(LexicalCandidates(std::move(records), true), query.limit,
                      !query.text.empty());
  }

  Result<std::vector<MemoryRecord>> ListPinnedMemories(const std::optional<std::string>& scope,
                                                       uint16_t limit) override {
    std::optional<std::string> scope_part;
    if (scope) scope_part = EqualsPredicate("scope_id", *scope);
    auto predicate = JoinPredicates({scope_part, std::string("pinned = true")});
    ASSIGN_OR_RETURN(auto texts, LoadPayloads(tables_.memories, predicate, limit));
    ASSIGN_OR_RETURN(auto records, MemoriesFromPayloads(texts));
    SortNewestFirst(&records);
    return records;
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
  Result<VectorStatus> GetVectorStatus() override { return NotImplemented("vector status"); }
  Result<VectorSettings> EnableVectors(std::string_view, uint32_t, bool) override {
    return NotImplemented("vector enablement");
  }
  Result<BackfillReport> BackfillEmbeddings(bool) override {
    return NotImplemented("embedding backfill");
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

  Result<std::vector<RecallEntryRecord>> FetchRecallLayer(const RecallQuery& query,
                                                          const RecallLayerRequest& request) {
    if (request.wanted == 0) return std::vector<RecallEntryRecord>();
    const bool has_text = query.text.has_value();
    if (query.mode == RetrievalMode::kSemantic && !has_text) {
      return std::vector<RecallEntryRecord>();
    }
    // Semantic candidates rest on embedding reads the engine does not offer
    // yet; hybrid recall without semantic retrieval is the lexical recall.
    if (has_text && query.mode != RetrievalMode::kLexical && SemanticAvailable()) {
      return NotImplemented("semantic recall");
    }
    ASSIGN_OR_RETURN(auto texts,
                     LoadPayloads(tables_.memories, request.predicate,
                                  request.wanted * kLexicalCandidateFactor, query.text));
    ASSIGN_OR_RETURN(auto records, MemoriesFromPayloads(texts));
    return RecallEntries(LexicalCandidates(std::move(records), has_text), request.wanted,
                         request.layer, query.scope.has_value(), has_text);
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
    TRY(CheckNotOnEngineThread());
    TRY_WITH(tables_.memory_embeddings->Delete(EqualsPredicate("memory_id", id)).status(),
             WrapDatabase);
    ASSIGN_OR_RETURN(auto row, BuildEmbeddingBatch(id, embedding));
    return AddRow(*tables_.memory_embeddings, row);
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
