// The engine session: the two weight-bounded caches that datasets opened with
// it share.
//
// Thread safety: a session is shared between threads; its caches synchronise
// themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/cache.h"

namespace vantri::quarn {

class Session {
 public:
  static constexpr uint64_t kDefaultIndexCacheSize = uint64_t{6} << 30;
  static constexpr uint64_t kDefaultMetadataCacheSize = uint64_t{1} << 30;

  // Two new stores; they share nothing with each other or another session.
  Session(uint64_t index_cache_size, uint64_t file_metadata_cache_size)
      : index_cache_(QuarnCache::WithCapacity(index_cache_size)),
        file_metadata_cache_(QuarnCache::WithCapacity(file_metadata_cache_size)) {}
  // A session with the default sizes.
  static std::shared_ptr<Session> Default() {
    return std::make_shared<Session>(kDefaultIndexCacheSize, kDefaultMetadataCacheSize);
  }

  // Index lists, details, opened indexes and their parts.
  const QuarnCache& index_cache() const { return index_cache_; }
  // Manifests, transactions, deletion vectors, row ids, data-file metadata.
  const QuarnCache& file_metadata_cache() const { return file_metadata_cache_; }

  // "IndexCache(items={})" and "QuarnCache(items={}, size_bytes={})".
  std::string IndexCacheText() const;
  std::string FileMetadataCacheText() const;

 private:
  QuarnCache index_cache_;
  QuarnCache file_metadata_cache_;
};

}  // namespace vantri::quarn
