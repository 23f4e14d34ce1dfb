#include "engine/index/scalar/dataset_indices.h"

#include <limits>
#include <utility>

#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/transaction.h"
#include "engine/index/scalar/index_types.h"
#include "engine/index/scalar/scalar_index.h"
#include "engine/io/temp_paths.h"
#include "engine/table/manifest_io.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace dataset_indices_detail {

constexpr std::string_view kIndexTarget = "quarn::index";
constexpr std::string_view kUpgradeMessage = "Please upgrade quarn to 0.8+ to use this function";

// The fragment-reuse index as the index cache holds it.
struct CachedFragReuseIndex {
  std::shared_ptr<const FragReuseIndex> index;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const {
    if (index == nullptr || !context.FirstVisit(index.get())) return 0;
    return sizeof(FragReuseIndex) + index->DeepSizeOfChildren(context);
  }
};

const Field* FindFieldById(const Field& field, int32_t id) {
  if (field.id == id) return &field;
  for (const Field& child : field.children) {
    if (const Field* found = FindFieldById(child, id)) return found;
  }
  return nullptr;
}

}  // namespace dataset_indices_detail

int32_t HighestReadableIndexVersion(const IndexMetadata& record) {
  if (record.index_details == nullptr) return 0;
  const std::string& url = record.index_details->type_url;
  if (DetailsUrlEndsWith(url, "VectorIndexDetails")) return 1;
  Result<std::shared_ptr<const ScalarIndexPlugin>> plugin =
      ScalarIndexPluginRegistry::Global()->GetPluginByDetails(*record.index_details);
  if (plugin.ok()) return static_cast<int32_t>((*plugin)->Version());
  // A built-in type whose library is not linked still has a known format
  // version; only details of a type this build does not know are unlimited.
  size_t dot = url.rfind('.');
  std::string key = PluginKeyFromDetailsName(dot == std::string::npos ? url : url.substr(dot + 1));
  if (std::optional<uint32_t> builtin = BuiltinPluginVersion(key)) {
    return static_cast<int32_t>(*builtin);
  }
  return std::numeric_limits<int32_t>::max();
}

bool IndexVersionSupported(const IndexMetadata& record) {
  const int32_t highest = HighestReadableIndexVersion(record);
  if (highest >= record.index_version) return true;
  LOG_EVENT(LogLevel::kWarn, dataset_indices_detail::kIndexTarget,
            StrFormat("Index {} has version {}, which is not supported (<={}), ignoring it",
                      record.name, record.index_version, highest));
  return false;
}

void RetainSupportedIndices(IndexList& records) {
  std::erase_if(records, [](const IndexMetadata& r) { return !IndexVersionSupported(r); });
}

namespace dataset_indices_detail {

// The fragment-reuse index of `record`, built once per uuid through the
// index cache.
Result<std::shared_ptr<const FragReuseIndex>> FragReuseIndexOf(const Dataset& dataset,
                                                               const IndexMetadata& record) {
  ASSIGN_OR_RETURN(
      std::shared_ptr<const CachedFragReuseIndex> cached,
      dataset.index_cache().GetOrInsert<CachedFragReuseIndex>(
          FragReuseKeyText(UuidToString(record.uuid)), [&]() -> Result<CachedFragReuseIndex> {
            ASSIGN_OR_RETURN(std::shared_ptr<const FragReuseIndexDetails> details,
                             LoadFragReuseIndexDetails(dataset, record));
            ASSIGN_OR_RETURN(FragReuseIndex index,
                             FragReuseIndex::FromDetails(record.uuid, *details));
            return CachedFragReuseIndex{std::make_shared<const FragReuseIndex>(std::move(index))};
          }));
  return cached->index;
}

// The list as read (cached per version), filtered to readable versions.
Result<std::shared_ptr<const IndexList>> LoadStoredIndices(const Dataset& dataset) {
  const std::string key = IndexListKeyText(dataset.version_number());
  std::shared_ptr<const DatasetIndexList> cached = dataset.index_cache().Get<DatasetIndexList>(key);
  if (cached == nullptr) {
    ASSIGN_OR_RETURN(IndexList entries,
                     ReadManifestIndexes(*dataset.object_store(), dataset.manifest_location(),
                                         *dataset.manifest()));
    RetainSupportedIndices(entries);
    cached = std::make_shared<const DatasetIndexList>(DatasetIndexList{std::move(entries)});
    dataset.index_cache().Insert<DatasetIndexList>(key, cached);
  }
  std::shared_ptr<const IndexList> list(cached, &cached->entries);
  // The manifest reader seeds the cache with the list as stored; the version
  // filter applies to it as well.
  for (const IndexMetadata& record : *list) {
    if (HighestReadableIndexVersion(record) < record.index_version) {
      IndexList filtered = *list;
      RetainSupportedIndices(filtered);
      return std::shared_ptr<const IndexList>(
          std::make_shared<const IndexList>(std::move(filtered)));
    }
  }
  return list;
}

const IndexMetadata* FirstFragReuseRecord(const IndexList& list) {
  for (const IndexMetadata& record : list) {
    if (record.name == kFragReuseIndexRecordName) return &record;
  }
  return nullptr;
}

}  // namespace dataset_indices_detail

Result<std::shared_ptr<const FragReuseIndex>> OpenFragReuseIndex(const Dataset& dataset) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> list,
                   dataset_indices_detail::LoadStoredIndices(dataset));
  const IndexMetadata* record = dataset_indices_detail::FirstFragReuseRecord(*list);
  if (record == nullptr) return std::shared_ptr<const FragReuseIndex>();
  return dataset_indices_detail::FragReuseIndexOf(dataset, *record);
}

Result<std::shared_ptr<const IndexList>> LoadIndices(const Dataset& dataset) {
  // Whoever reads indexes may commit next: the commit must be able to open them.
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> list,
                   dataset_indices_detail::LoadStoredIndices(dataset));
  const IndexMetadata* record = dataset_indices_detail::FirstFragReuseRecord(*list);
  if (record == nullptr) return list;
  ASSIGN_OR_RETURN(std::shared_ptr<const FragReuseIndex> frag_reuse,
                   dataset_indices_detail::FragReuseIndexOf(dataset, *record));
  IndexList remapped = *list;
  for (IndexMetadata& entry : remapped) {
    if (!entry.fragment_bitmap.has_value()) continue;
    TRY(frag_reuse->UpdateFragmentBitmap(*entry.fragment_bitmap));
  }
  return std::shared_ptr<const IndexList>(std::make_shared<const IndexList>(std::move(remapped)));
}

Result<IndexList> LoadIndicesByName(const Dataset& dataset, std::string_view name) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> list, LoadIndices(dataset));
  return IndexesByName(*list, name);
}

Result<std::vector<Fragment>> UnindexedFragments(const Dataset& dataset, std::string_view name) {
  ASSIGN_OR_RETURN(IndexList records, LoadIndicesByName(dataset, name));
  Bitmap covered;
  for (const IndexMetadata& record : records) {
    if (!record.fragment_bitmap.has_value()) {
      return Error::Index(std::string(dataset_indices_detail::kUpgradeMessage));
    }
    covered.UnionWith(*record.fragment_bitmap);
  }
  std::vector<Fragment> out;
  for (const Fragment& fragment : dataset.fragments()) {
    if (fragment.id > std::numeric_limits<uint32_t>::max() ||
        !covered.Contains(static_cast<uint32_t>(fragment.id))) {
      out.push_back(fragment);
    }
  }
  return out;
}

Result<std::vector<std::vector<Fragment>>> IndexedFragments(const Dataset& dataset,
                                                            std::string_view name) {
  ASSIGN_OR_RETURN(IndexList records, LoadIndicesByName(dataset, name));
  std::vector<std::vector<Fragment>> out;
  out.reserve(records.size());
  for (const IndexMetadata& record : records) {
    if (!record.fragment_bitmap.has_value()) {
      return Error::Index(std::string(dataset_indices_detail::kUpgradeMessage));
    }
    std::vector<Fragment> covered;
    covered.reserve(record.fragment_bitmap->Cardinality());
    for (const Fragment& fragment : dataset.fragments()) {
      if (fragment.id <= std::numeric_limits<uint32_t>::max() &&
          record.fragment_bitmap->Contains(static_cast<uint32_t>(fragment.id))) {
        covered.push_back(fragment);
      }
    }
    out.push_back(std::move(covered));
  }
  return out;
}

Status CommitIndexChange(Dataset& dataset, IndexList new_indices, IndexList removed_indices) {
  Transaction transaction = Transaction::New(
      dataset.version_number(),
      Operation{op::CreateIndex{std::move(new_indices), std::move(removed_indices)}});
  return ApplyCommit(dataset, std::move(transaction), ManifestBuildOptions{}, CommitConfig{});
}

Status DropIndex(Dataset& dataset, std::string_view name) {
  ASSIGN_OR_RETURN(IndexList records, LoadIndicesByName(dataset, name));
  if (records.empty()) return Error::IndexNotFound(StrCat("name=", name));
  return CommitIndexChange(dataset, {}, std::move(records));
}

Result<std::shared_ptr<QuarnIndexStore>> NewIndexStore(const Dataset& dataset,
                                                       std::string_view index_uuid) {
  const ObjectPath dir = dataset.base().Child("_indices").ChildEscaped(index_uuid);
  return QuarnIndexStore::New(dataset.object_store(), dir,
                              dataset.metadata_cache().WithKeyPrefix(dir.str()));
}

Result<std::shared_ptr<QuarnIndexStore>> OpenIndexStore(const Dataset& dataset,
                                                        const IndexMetadata& record) {
  ASSIGN_OR_RETURN(ObjectPath indices_dir, dataset.IndicesDir(record));
  const ObjectPath dir = indices_dir.Child(UuidToString(record.uuid));
  return QuarnIndexStore::New(dataset.object_store(), dir,
                              dataset.metadata_cache().WithKeyPrefix(dir.str()));
}

Result<std::pair<std::shared_ptr<const TemporaryDirectory>, std::shared_ptr<QuarnIndexStore>>>
NewTempIndexStore() {
  ASSIGN_OR_RETURN(std::shared_ptr<const TemporaryDirectory> dir, TemporaryDirectory::Create());
  ASSIGN_OR_RETURN(ObjectPath path, TempDirObjectPath(*dir));
  ASSIGN_OR_RETURN(
      std::shared_ptr<QuarnIndexStore> store,
      QuarnIndexStore::New(ObjectStore::Local(), std::move(path), QuarnCache::NoCache()));
  return std::make_pair(std::move(dir), std::move(store));
}

Result<std::pair<std::string, const Field*>> ResolveIndexColumn(const Schema& schema,
                                                                const IndexMetadata& record,
                                                                std::string_view column) {
  if (const Field* field = schema.ResolveFieldPath(column)) {
    return std::make_pair(std::string(column), field);
  }
  if (column != record.name) {
    return Error::Index(StrFormat("Column '{}' does not exist in the schema", column));
  }
  if (record.fields.empty()) {
    return Error::Index(StrFormat("Index '{}' has no fields", record.name));
  }
  const int32_t id = record.fields.front();
  for (const Field& top : schema.fields) {
    if (const Field* found = dataset_indices_detail::FindFieldById(top, id)) {
      ASSIGN_OR_RETURN(std::string path, schema.FieldPath(id));
      return std::make_pair(std::move(path), found);
    }
  }
  return Error::Index(StrFormat(
      "Index '{}' references field with id {} which does not exist in schema", record.name, id));
}

}  // namespace vantri::quarn
