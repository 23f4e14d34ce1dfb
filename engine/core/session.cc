#include "engine/core/session.h"

#include "lib/base/strings.h"

namespace vantri::quarn {

void Session::RegisterIndexExtension(std::string name, std::shared_ptr<IndexExtension> extension) {
  std::lock_guard<std::mutex> lock(extensions_mu_);
  index_extensions_[std::move(name)] = std::move(extension);
}

std::shared_ptr<IndexExtension> Session::FindIndexExtension(std::string_view name) const {
  std::lock_guard<std::mutex> lock(extensions_mu_);
  auto it = index_extensions_.find(name);
  return it == index_extensions_.end() ? nullptr : it->second;
}

std::vector<std::string> Session::IndexExtensionNames() const {
  std::lock_guard<std::mutex> lock(extensions_mu_);
  std::vector<std::string> names;
  names.reserve(index_extensions_.size());
  for (const auto& entry : index_extensions_) names.push_back(entry.first);
  return names;
}

std::string Session::IndexCacheText() const {
  return StrFormat("IndexCache(items={})", index_cache_.entry_count());
}

std::string Session::FileMetadataCacheText() const {
  return StrFormat("QuarnCache(items={}, size_bytes={})", file_metadata_cache_.entry_count(),
                   file_metadata_cache_.weighted_size());
}

}  // namespace vantri::quarn
