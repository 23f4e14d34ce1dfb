// What the command handlers need of the storage backend: the record types they
// read and the store operations they call. The backend layer implements
// `StoreBackend`; until it does, `DefaultStoreBackend()` answers every store
// operation with the backend's not-implemented error, so that no command
// pretends success.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/types.h"
#include "lib/base/status.h"

namespace vantri::cli {

// A point in time with the system clock's sub-second precision.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp Now();

struct PinState {
  bool pinned = false;
  std::string reason;  // meaningful when pinned; may be empty
};

// A stored memory.
struct MemoryRecord {
  std::string id;
  std::string scope_id;
  MemoryKind kind = MemoryKind::kObservation;
  std::string title;
  std::string summary;
  std::string detail;
  std::string fts_text;
  uint8_t importance = 50;
  uint8_t confidence = 100;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_tool;
  std::optional<std::string> source_ref;
  std::set<std::string> tags;
  std::set<std::string> entities;
  PinState pin_state;
  std::map<std::string, std::string> metadata;
};

struct Checkpoint {
  std::string name;
  uint64_t version = 0;
  Timestamp created_at;
  std::optional<std::string> description;
};

struct VersionRecord {
  uint64_t version = 0;
  Timestamp recorded_at;
  std::optional<std::string> checkpoint_name;
  uint64_t checkpoint_version = 0;
  std::optional<std::string> summary;
};

// Reason indexes of a recall entry: 0 pinned ... 8 archival_expansion.
struct RecallEntryRecord {
  MemoryRecord record;
  std::vector<uint8_t> reasons;
  uint8_t layer = 0;  // 0 pinned context, 1 summary, 2 archival
};

struct RecallResult {
  std::vector<RecallEntryRecord> pinned_context;
  std::vector<RecallEntryRecord> summaries;
  std::vector<RecallEntryRecord> archival;
  DisclosureDepth depth = DisclosureDepth::kSummaryThenPinned;
};

struct SearchHit {
  MemoryRecord record;
  std::optional<float> semantic_score;
  bool lexical = false;
  bool semantic = false;
};

struct SearchQuery {
  std::string text;
  std::optional<std::string> scope;
  uint16_t limit = 10;
  RetrievalMode mode = RetrievalMode::kLexical;
};

struct RecallQuery {
  std::optional<std::string> scope;
  std::optional<std::string> text;
  uint16_t limit = 10;
  DisclosureDepth depth = DisclosureDepth::kSummaryThenPinned;
  RetrievalMode mode = RetrievalMode::kLexical;
};

// The settings of the backend's automatic checkpoints and pruning.
struct MaintenancePolicy {
  std::string cleanup_checkpoint_prefix = "pre-cleanup";
  std::string restore_checkpoint_prefix = "pre-restore";
  std::string import_checkpoint_prefix = "pre-import";
  std::string optimize_checkpoint_prefix = "pre-optimize";
  uint64_t retained_count = 50;
  uint16_t minimum_age_days = 30;
  bool first_flag = false;
  bool prune_old_versions = false;
  bool delete_unverified = false;
  bool error_if_tagged_old_versions = true;
};

struct RestoreRequest {
  std::optional<std::string> checkpoint;
  uint64_t version = 0;  // used when no checkpoint is named
  MaintenancePolicy policy;
};

struct RestoreReport {
  bool target_is_checkpoint = false;
  std::optional<std::string> target_name;
  uint64_t target_version = 0;
  uint64_t previous_version = 0;
  uint64_t restored_version = 0;
  uint64_t current_version = 0;
  std::optional<Checkpoint> pre_restore_checkpoint;
};

struct OptimizeReport {
  std::optional<Checkpoint> pre_optimize_checkpoint;
  uint64_t previous_version = 0;
  uint64_t current_version = 0;
  uint64_t pruned_versions = 0;
  uint64_t bytes_removed = 0;
  bool compacted = false;
};

struct VectorStatus {
  std::optional<std::string> embedding_model;
  std::optional<uint32_t> embedding_dimensions;
  bool vectors_enabled = false;
  bool auto_embed_on_write = false;
  std::optional<std::string> vector_index_reason;
  bool vector_index_available = false;
  uint64_t total_memories = 0;
  uint64_t embedded_memories = 0;
  bool has_provider = false;
  bool can_embed_on_write = false;
  bool semantic_retrieval_available = false;
  bool persisted_embedding_storage = false;
  bool indexable_embedding_storage = false;
};

struct VectorSettings {
  std::optional<std::string> embedding_model;
  std::optional<uint32_t> embedding_dimensions;
  bool auto_embed_on_write = false;
};

struct BackfillReport {
  uint64_t candidates = 0;
  uint64_t updated = 0;
  bool applied = false;
};

struct StatsSummary {
  std::optional<std::string> scope;
  uint64_t total_memories = 0;
  uint64_t pinned_memories = 0;
  uint64_t version_count = 0;
  std::optional<std::string> latest_checkpoint;
};

struct StagedImport {
  std::string branch;
  uint64_t records = 0;
};

// Turns one text into one embedding. Implementations hold no mutable state and
// may be shared between threads.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual const std::string& model() const = 0;
  virtual uint32_t dimensions() const = 0;
  virtual Result<std::vector<float>> Embed(std::string_view text) const = 0;
};

// An opened store, owned by one command and used from its thread only. Errors
// are the backend's own; the command layer wraps them.
class Store {
 public:
  virtual ~Store() = default;
  virtual uint64_t schema_version() const = 0;
  virtual Result<std::optional<MemoryRecord>> GetMemory(std::string_view id) = 0;
  virtual Result<MemoryRecord> RememberMemory(MemoryRecord record) = 0;
  virtual Result<RecallResult> LayeredRecall(const RecallQuery& query) = 0;
  virtual Result<std::vector<SearchHit>> SearchMemories(const SearchQuery& query) = 0;
  virtual Result<std::vector<MemoryRecord>> ListPinnedMemories(
      const std::optional<std::string>& scope, uint16_t limit) = 0;
  virtual Result<std::vector<VersionRecord>> ListVersions(const std::optional<std::string>& scope,
                                                          uint16_t limit) = 0;
  virtual Result<Checkpoint> CreateCheckpoint(std::string_view name,
                                              const std::optional<std::string>& description) = 0;
  virtual Result<RestoreReport> RestoreStore(const RestoreRequest& request) = 0;
  virtual Result<OptimizeReport> OptimizeStore(const MaintenancePolicy& policy, bool prune) = 0;
  virtual Result<VectorStatus> GetVectorStatus() = 0;
  virtual Result<VectorSettings> EnableVectors(std::string_view model, uint32_t dimensions,
                                               bool auto_embed_on_write) = 0;
  virtual Result<BackfillReport> BackfillEmbeddings(bool apply) = 0;
  virtual Result<StatsSummary> GetStoreStats(const std::optional<std::string>& scope) = 0;
  virtual Status ExportStore(std::string_view destination, bool copy) = 0;
  virtual Result<StagedImport> StageImport(std::string_view source,
                                           const std::optional<std::string>& branch) = 0;
};

// Opens stores. Implementations report a store path that does not exist or is
// not a directory with `StoreErrorCode::kInvalidStorePath`.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual Result<std::unique_ptr<Store>> OpenStore(
      std::string_view path, bool create, std::shared_ptr<const EmbeddingProvider> provider) = 0;
};

// The storage backend's error kinds that the command layer tells apart.
enum class StoreErrorCode : int {
  kInvalidStorePath = 0,
  kNotImplemented = 1,
  kOther = 2,
};
const ErrorDomain& ErrorDomainOf(StoreErrorCode);

// "invalid store path `{}`: {}".
Status InvalidStorePath(std::string_view path, std::string_view reason,
                        SourceLocation location = SourceLocation::Current());
// "{} is not implemented yet".
Status NotImplemented(std::string_view feature,
                      SourceLocation location = SourceLocation::Current());

// The backend used until the storage layer provides its own: it checks the store
// path as opening would, then fails every opening with the not-implemented
// error. It never creates anything.
StoreBackend& DefaultStoreBackend();

}  // namespace vantri::cli
