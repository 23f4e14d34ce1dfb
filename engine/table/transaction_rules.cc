#include "engine/table/transaction_rules.h"

#include "engine/core/error.h"

namespace vantri::quarn {

namespace transaction_rules_detail {

constexpr uint64_t kDefaultBloomItems = 8192;
constexpr double kDefaultBloomProbability = 0.00057;

pb::UpdateMap ReplaceWith(const std::map<std::string, std::string>& entries) {
  pb::UpdateMap map;
  map.replace = true;
  for (const auto& [k, v] : entries) map.update_entries.push_back(pb::UpdateMapEntry{k, v});
  return map;
}

}  // namespace transaction_rules_detail

Result<pb::UpdateConfig> NormalizeUpdateConfig(pb::UpdateConfig config) {
  using transaction_rules_detail::ReplaceWith;
  const bool new_style = config.config_updates || config.table_metadata_updates ||
                         config.schema_metadata_updates || !config.field_metadata_updates.empty();
  const bool legacy = !config.upsert_values.empty() || !config.delete_keys.empty() ||
                      !config.schema_metadata.empty() || !config.field_metadata.empty();
  if (new_style && legacy) {
    return Error::InvalidInputMessage("Cannot mix old and new style UpdateConfig fields");
  }
  if (!legacy) return config;
  pb::UpdateConfig out;
  if (!config.upsert_values.empty() || !config.delete_keys.empty()) {
    pb::UpdateMap updates;
    for (const auto& [k, v] : config.upsert_values) {
      updates.update_entries.push_back(pb::UpdateMapEntry{k, v});
    }
    for (const std::string& k : config.delete_keys) {
      updates.update_entries.push_back(pb::UpdateMapEntry{k, std::nullopt});
    }
    out.config_updates = std::move(updates);
  }
  if (!config.schema_metadata.empty())
    out.schema_metadata_updates = ReplaceWith(config.schema_metadata);
  for (const auto& [id, update] : config.field_metadata) {
    out.field_metadata_updates[static_cast<int32_t>(id)] = ReplaceWith(update.metadata);
  }
  return out;
}

void ApplyUpdateMap(const pb::UpdateMap& update, std::map<std::string, std::string>* target) {
  if (update.replace) target->clear();
  for (const pb::UpdateMapEntry& entry : update.update_entries) {
    if (entry.value) {
      target->insert_or_assign(entry.key, *entry.value);
    } else if (!update.replace) {
      target->erase(entry.key);
    }
  }
}

UpdateMode UpdateModeFromStored(int32_t stored) {
  return stored == 1 ? UpdateMode::kRewriteColumns : UpdateMode::kRewriteRows;
}

pb::BloomFilter BloomFilterWithDefaults(pb::BloomFilter filter) {
  if (filter.number_of_items == 0) {
    filter.number_of_items = transaction_rules_detail::kDefaultBloomItems;
  }
  if (filter.probability == 0.0) {
    filter.probability = transaction_rules_detail::kDefaultBloomProbability;
  }
  return filter;
}

std::unordered_set<uint64_t> ExactKeyHashes(const pb::KeyExistenceFilter& filter) {
  std::unordered_set<uint64_t> hashes;
  if (const auto* exact = std::get_if<pb::ExactKeySetFilter>(&filter.data)) {
    hashes.insert(exact->key_hashes.begin(), exact->key_hashes.end());
  }
  return hashes;
}

Result<UuidBytes> MergedGenerationRegion(const pb::MergedGeneration& generation) {
  if (!generation.region_id) {
    return Error::InvalidInputMessage("Missing region_id in MergedGeneration");
  }
  return UuidFromProtobuf(*generation.region_id);
}

}  // namespace vantri::quarn
