#include "engine/index/scalar/scalar_index.h"

#include <utility>

#include "engine/core/builtins.h"
#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

NoOpMetricsRecorder& NoOpMetricsRecorder::Instance() {
  static NoOpMetricsRecorder recorder;
  return recorder;
}

SearchResultKind IndexSearchResult::NegatedKind(SearchResultKind kind) {
  switch (kind) {
    case SearchResultKind::kAtMost:
      return SearchResultKind::kAtLeast;
    case SearchResultKind::kAtLeast:
      return SearchResultKind::kAtMost;
    case SearchResultKind::kExact:
      break;
  }
  return SearchResultKind::kExact;
}

const std::shared_ptr<ScalarIndexPluginRegistry>& ScalarIndexPluginRegistry::Global() {
  static const std::shared_ptr<ScalarIndexPluginRegistry> registry = [] {
    auto built = std::make_shared<ScalarIndexPluginRegistry>();
    if (auto install = GetEngineBuiltins().install_index_plugins) install(*built);
    return built;
  }();
  return registry;
}

void ScalarIndexPluginRegistry::RegisterPlugin(std::string_view details_message_name,
                                               std::shared_ptr<const ScalarIndexPlugin> plugin) {
  std::string key = PluginKeyFromDetailsName(details_message_name);
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    plugins_[key] = plugin;
  }
  // A registry not held by a shared pointer (a local one) has nothing to hand out.
  if (std::shared_ptr<ScalarIndexPluginRegistry> self = weak_from_this().lock()) {
    plugin->AttachRegistry(std::move(self));
  }
}

void ScalarIndexPluginRegistry::UnregisterPlugin(std::string_view key) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = plugins_.find(key);
  if (it != plugins_.end()) plugins_.erase(it);
}

Result<std::shared_ptr<const ScalarIndexPlugin>> ScalarIndexPluginRegistry::GetPluginByName(
    std::string_view name, SourceLocation location) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = plugins_.find(name);
  if (it == plugins_.end()) {
    return Error::InvalidInputMessage(StrFormat("No scalar index plugin found for name {}", name),
                                      location);
  }
  return it->second;
}

Result<std::shared_ptr<const ScalarIndexPlugin>> ScalarIndexPluginRegistry::GetPluginByDetails(
    const pb::Any& details, SourceLocation location) const {
  std::string_view url = details.type_url;
  size_t dot = url.rfind('.');
  std::string_view name = dot == std::string_view::npos ? url : url.substr(dot + 1);
  return GetPluginByName(PluginKeyFromDetailsName(name), location);
}

std::optional<uint32_t> BuiltinPluginVersion(std::string_view key) {
  static constexpr std::string_view kVersionZero[] = {
      "btree", "bitmap", "labellist", "ngram", "zonemap", "bloomfilter", "rtree", "json"};
  if (key == "inverted") return 1;
  for (std::string_view name : kVersionZero) {
    if (key == name) return 0;
  }
  return std::nullopt;
}

}  // namespace vantri::quarn
