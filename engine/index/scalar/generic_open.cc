#include "engine/index/scalar/generic_open.h"

#include <string>

#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_open.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace generic_open_detail {

constexpr std::string_view kIndexTarget = "quarn::index";
constexpr std::string_view kIoEventsTarget = "quarn::io_events";

std::string CacheKeyOf(std::string_view uuid, const Dataset& dataset) {
  const std::optional<UuidBytes> frag_reuse = FragReuseIndexUuid(dataset);
  if (!frag_reuse.has_value()) return IndexKeyText(uuid, std::nullopt);
  const std::string reuse_text = UuidToString(*frag_reuse);
  return IndexKeyText(uuid, std::string_view(reuse_text));
}

uint64_t TextBytes(const std::string& s) { return s.capacity(); }

}  // namespace generic_open_detail

namespace god = generic_open_detail;

Result<std::shared_ptr<const ScalarIndex>> OpenGenericIndex(const Dataset& dataset,
                                                            std::string_view column,
                                                            std::string_view uuid,
                                                            IndexMetricsRecorder& metrics) {
  const std::string key = god::CacheKeyOf(uuid, dataset);
  if (std::shared_ptr<const ScalarIndex> hit =
          dataset.index_cache().GetUnsized<const ScalarIndex>(key)) {
    return hit;
  }
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> record, LoadIndexByUuid(dataset, uuid));
  if (!record.has_value()) return Error::Index(StrFormat("Index with id {} does not exist", uuid));
  ASSIGN_OR_RETURN(ObjectPath dir, dataset.IndicesDir(*record));
  ASSIGN_OR_RETURN(bool is_vector,
                   dataset.object_store()->exists(dir.Child(uuid).Child(kVectorIndexFileName)));
  if (is_vector) {
    return Error::NotSupported(TextError::Box(StrFormat(
        "index {} on column {} is a vector index, which this build cannot open", uuid, column)));
  }
  return OpenScalarIndex(dataset, column, uuid, metrics);
}

uint64_t MemWalIndex::DeepSizeOfChildren(DeepSizeContext&) const {
  uint64_t size = details.inline_snapshots.has_value() ? details.inline_snapshots->capacity() : 0;
  size += details.region_specs.capacity() * sizeof(RegionSpec);
  for (const std::string& name : details.maintained_indexes) size += god::TextBytes(name);
  size += details.merged_generations.capacity() * sizeof(MergedGeneration);
  size += details.index_catchup.capacity() * sizeof(IndexCatchupProgress);
  return size;
}

Result<std::shared_ptr<const MemWalIndex>> OpenMemWalIndex(const Dataset& dataset,
                                                           IndexMetricsRecorder& metrics) {
  ASSIGN_OR_RETURN(IndexList records, LoadIndicesByName(dataset, kMemWalIndexRecordName));
  if (records.empty()) return std::shared_ptr<const MemWalIndex>();
  if (records.size() > 1) {
    return Error::Index(
        StrFormat("Found multiple indices of the same name: {}", kMemWalIndexRecordName));
  }
  const std::string uuid_text = UuidToString(records.front().uuid);
  const std::string key = god::CacheKeyOf(uuid_text, dataset);
  if (std::shared_ptr<const MemWalIndex> hit = dataset.index_cache().Get<MemWalIndex>(key)) {
    Log(LogLevel::kDebug, god::kIndexTarget,
        StrFormat("Found MemWAL index in cache uuid: {}", uuid_text));
    return hit;
  }
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> record, LoadIndexByUuid(dataset, uuid_text));
  if (!record.has_value()) {
    return Error::Index(StrFormat("Index with id {} does not exist", uuid_text));
  }
  ASSIGN_OR_RETURN(MemWalIndexDetails details, LoadMemWalIndexDetails(*record));
  auto index = std::make_shared<const MemWalIndex>(MemWalIndex{std::move(details)});
  LOG_EVENT(LogLevel::kInfo, god::kIoEventsTarget, "index loaded", {"index_uuid", uuid_text},
            {"type", "open_mem_wal_index"});
  metrics.AddIndexLoaded();
  dataset.index_cache().Insert<MemWalIndex>(key, index);
  return index;
}

}  // namespace vantri::quarn
