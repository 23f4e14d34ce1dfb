#include "engine/core/session.h"

#include "lib/base/strings.h"

namespace vantri::quarn {

std::string Session::IndexCacheText() const {
  return StrFormat("IndexCache(items={})", index_cache_.entry_count());
}

std::string Session::FileMetadataCacheText() const {
  return StrFormat("QuarnCache(items={}, size_bytes={})", file_metadata_cache_.entry_count(),
                   file_metadata_cache_.weighted_size());
}

}  // namespace vantri::quarn
