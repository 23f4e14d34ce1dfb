// The engine session: the two weight-bounded caches that datasets opened with
// it share, the index extensions known to it, the shared registry of
// object-store providers, and the commit hooks of its tables.
//
// The registry's type belongs to the object-store layer above this one: the
// session only holds it, by a shared handle to the forward-declared type, and
// never looks inside. Likewise the index-extension interface belongs to the
// index layer. `DefaultSession()` (engine/io/default_session.h) makes a session
// of the default sizes with a new registry of the built-in providers.
//
// Thread safety: a session is shared between threads; its caches and the
// registry synchronise themselves, and the extension map is guarded here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/cache.h"

namespace vantri::quarn {

// Defined by the object-store layer (engine/io/object_store.h).
class ObjectStoreRegistry;
// Defined by the index layer: an index type that plugs into a session.
class IndexExtension;
// Defined by the commit loop (engine/dataset/commit.h).
struct CommitHooks;

class Session {
 public:
  static constexpr uint64_t kDefaultIndexCacheSize = uint64_t{6} << 30;
  static constexpr uint64_t kDefaultMetadataCacheSize = uint64_t{1} << 30;

  // Two new cache stores, which share nothing with each other or with another
  // session; no index extensions; `registry` is kept, shared.
  Session(uint64_t index_cache_size, uint64_t file_metadata_cache_size,
          std::shared_ptr<ObjectStoreRegistry> registry)
      : index_cache_(QuarnCache::WithCapacity(index_cache_size)),
        file_metadata_cache_(QuarnCache::WithCapacity(file_metadata_cache_size)),
        registry_(std::move(registry)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Index lists, details, opened indexes and their parts.
  const QuarnCache& index_cache() const { return index_cache_; }
  // Manifests, transactions, deletion vectors, row ids, data-file metadata.
  const QuarnCache& file_metadata_cache() const { return file_metadata_cache_; }
  // The providers of object stores by URL scheme and the stores already open.
  const std::shared_ptr<ObjectStoreRegistry>& registry() const { return registry_; }

  // Adds or replaces the extension registered under `name`.
  void RegisterIndexExtension(std::string name, std::shared_ptr<IndexExtension> extension);
  // The extension registered under exactly `name`, or null.
  std::shared_ptr<IndexExtension> FindIndexExtension(std::string_view name) const;
  // The registered names, in ascending order.
  std::vector<std::string> IndexExtensionNames() const;

  // The commit hooks of tables opened with this session; null (the default):
  // the engine's built-in hooks. Set before the session is shared; tests use it
  // to force races or to take hooks away.
  const std::shared_ptr<const CommitHooks>& commit_hooks() const { return commit_hooks_; }
  void set_commit_hooks(std::shared_ptr<const CommitHooks> hooks) {
    commit_hooks_ = std::move(hooks);
  }

  // "IndexCache(items={})" and "QuarnCache(items={}, size_bytes={})".
  std::string IndexCacheText() const;
  std::string FileMetadataCacheText() const;

 private:
  QuarnCache index_cache_;
  QuarnCache file_metadata_cache_;
  std::shared_ptr<ObjectStoreRegistry> registry_;
  std::shared_ptr<const CommitHooks> commit_hooks_;
  mutable std::mutex extensions_mu_;
  std::map<std::string, std::shared_ptr<IndexExtension>, std::less<>> index_extensions_;
};

}  // namespace vantri::quarn
