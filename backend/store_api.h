// The interfaces through which the command line reaches a store: `StoreBackend`
// opens stores, `Store` is one open store. The storage backend implements both
// (`OpenStoreBackend()` in backend/store.h); the command handlers see only these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/records.h"
#include "lib/base/status.h"

namespace vantri::backend {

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
// are the backend's own (`BackendErrorCode`); the command layer wraps them.
class Store {
 public:
  virtual ~Store() = default;
  virtual uint64_t schema_version() const = 0;
  virtual Result<std::optional<MemoryRecord>> GetMemory(std::string_view id) = 0;
  virtual Result<MemoryRecord> RememberMemory(MemoryRecord record) = 0;
  virtual Result<RecallResult> LayeredRecall(const RecallQuery& query) = 0;
  virtual Result<std::vector<SearchHit>> SearchMemories(const SearchQuery& query) = 0;
  // The `limit` most recently updated memories (of `scope` when given) among
  // all that match, newest `updated_at` first, equal times by id ascending.
  // Pinned: only pinned memories.
  virtual Result<std::vector<MemoryRecord>> ListPinnedMemories(
      const std::optional<std::string>& scope, uint16_t limit) = 0;
  virtual Result<std::vector<MemoryRecord>> ListRecentMemories(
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

// Opens stores. A store path that does not exist or is not a directory is
// reported with `BackendErrorCode::kInvalidStorePath`.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual Result<std::unique_ptr<Store>> OpenStore(
      std::string_view path, bool create, std::shared_ptr<const EmbeddingProvider> provider) = 0;
};

// The backend used while no real one is wired in: it checks the store path as
// opening would, then fails every opening with the not-implemented error. It
// never creates anything.
StoreBackend& NotImplementedStoreBackend();

}  // namespace vantri::backend
