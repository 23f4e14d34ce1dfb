#include "engine/index/scalar/index_open.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_open_details.h"
#include "engine/index/scalar/index_types.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_open_detail {

constexpr std::string_view kIndexTarget = "quarn::index";
constexpr std::string_view kIoEventsTarget = "quarn::io_events";

std::string IndexCacheKey(std::string_view uuid, const std::optional<UuidBytes>& frag_reuse) {
  if (!frag_reuse.has_value()) return IndexKeyText(uuid, std::nullopt);
  const std::string reuse_text = UuidToString(*frag_reuse);
  return IndexKeyText(uuid, std::string_view(reuse_text));
}

const Field* FindById(const Field& field, int32_t id) {
  if (field.id == id) return &field;
  for (const Field& child : field.children) {
    if (const Field* found = FindById(child, id)) return found;
  }
  return nullptr;
}

const Field* FieldById(const Schema& schema, int32_t id) {
  for (const Field& top : schema.fields) {
    if (const Field* found = FindById(top, id)) return found;
  }
  return nullptr;
}

}  // namespace index_open_detail

std::optional<UuidBytes> FragReuseIndexUuid(const Dataset& dataset) {
  Result<std::shared_ptr<const IndexList>> list = LoadIndices(dataset);
  if (!list.ok()) return std::nullopt;
  for (const IndexMetadata& record : **list) {
    if (record.name == kFragReuseIndexRecordName) return record.uuid;
  }
  return std::nullopt;
}

Result<std::optional<IndexMetadata>> LoadIndexByUuid(const Dataset& dataset,
                                                     std::string_view uuid) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> list, LoadIndices(dataset));
  for (const IndexMetadata& record : *list) {
    if (UuidToString(record.uuid) == uuid) return std::optional<IndexMetadata>(record);
  }
  return std::optional<IndexMetadata>();
}

Result<std::shared_ptr<const ScalarIndex>> OpenScalarIndex(const Dataset& dataset,
                                                           std::string_view column,
                                                           std::string_view uuid,
                                                           IndexMetricsRecorder& metrics) {
  const std::optional<UuidBytes> frag_reuse_uuid = FragReuseIndexUuid(dataset);
  const std::string key = index_open_detail::IndexCacheKey(uuid, frag_reuse_uuid);
  if (std::shared_ptr<const ScalarIndex> hit =
          dataset.index_cache().GetUnsized<const ScalarIndex>(key)) {
    return hit;
  }
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> record, LoadIndexByUuid(dataset, uuid));
  if (!record.has_value()) return Error::Index(StrFormat("Index with id {} does not exist", uuid));
  const std::string uuid_text = UuidToString(record->uuid);
  ASSIGN_OR_RETURN(std::shared_ptr<QuarnIndexStore> store, OpenIndexStore(dataset, *record));
  // Records of older builds carry no details: their kind is inferred.
  ASSIGN_OR_RETURN(std::shared_ptr<const pb::Any> details,
                   FetchIndexDetails(dataset, column, *record));
  ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndexPlugin> plugin,
                   ScalarIndexPluginRegistry::Global()->GetPluginByDetails(*details));
  ASSIGN_OR_RETURN(std::shared_ptr<const FragReuseIndex> frag_reuse, OpenFragReuseIndex(dataset));
  std::optional<std::string> reuse_text;
  if (frag_reuse != nullptr) reuse_text = UuidToString(frag_reuse->uuid());
  const QuarnCache cache = dataset.index_cache().WithIndexPrefix(
      uuid_text,
      reuse_text.has_value() ? std::optional<std::string_view>(*reuse_text) : std::nullopt);
  ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndex> index,
                   plugin->LoadIndex(store, *details, frag_reuse, cache));
  LOG_EVENT(LogLevel::kInfo, index_open_detail::kIoEventsTarget, "index loaded",
            {"index_uuid", uuid_text}, {"type", "open_scalar_index"},
            {"index_type", std::string(IndexTypeName(index->index_type()))});
  metrics.AddIndexLoaded();
  dataset.index_cache().InsertUnsized<const ScalarIndex>(key, index);
  return index;
}

Status PrewarmNamedIndex(const Dataset& dataset, std::string_view name) {
  ASSIGN_OR_RETURN(IndexList records, LoadIndicesByName(dataset, name));
  if (records.empty()) return Error::IndexNotFound(StrCat("name=", name));
  const IndexMetadata& first = records.front();
  // The column only matters for records without details; the indexed
  // column's path is the better guess than the index name.
  std::string column(name);
  if (!first.fields.empty()) {
    if (Result<std::string> path = dataset.schema().FieldPath(first.fields.front()); path.ok()) {
      column = std::move(path).value();
    }
  }
  ASSIGN_OR_RETURN(
      std::shared_ptr<const ScalarIndex> index,
      OpenScalarIndex(dataset, column, UuidToString(first.uuid), NoOpMetricsRecorder::Instance()));
  return index->Prewarm();
}

Result<bool> IndexMatchesCriteria(const IndexMetadata& record, const ScalarIndexCriteria& criteria,
                                  const Schema& schema, const Field& field, bool shared_column) {
  if (criteria.has_name.has_value() && *criteria.has_name != record.name) return false;
  if (criteria.for_column.has_value()) {
    if (record.fields.size() != 1) return false;
    std::string path = field.name;
    if (std::optional<std::vector<const Field*>> ancestry = schema.FieldAncestry(field.id)) {
      std::vector<std::string> names;
      for (const Field* f : *ancestry) names.push_back(f->name);
      path = FormatFieldPath(names);
    }
    if (path != *criteria.for_column) return false;
  }
  if (record.index_details != nullptr) {
    const std::string& url = record.index_details->type_url;
    if (DetailsUrlEndsWith(url, "VectorIndexDetails")) return false;
    if (criteria.must_support_fts && !DetailsUrlEndsWith(url, "InvertedIndexDetails")) {
      return false;
    }
    if (criteria.must_support_exact_equality) {
      ASSIGN_OR_RETURN(
          std::shared_ptr<const ScalarIndexPlugin> plugin,
          ScalarIndexPluginRegistry::Global()->GetPluginByDetails(*record.index_details));
      return plugin->ProvidesExactAnswer();
    }
    return true;
  }
  if (shared_column) {
    return Error::InvalidInputMessage(StrFormat(
        "An index {} on the field with id {} co-exists with other indices on the same column but "
        "was written with an older Quarn version, and this is not supported.  Please retrain this "
        "index.",
        record.name, record.fields.empty() ? 0 : record.fields.front()));
  }
  return true;
}

Result<std::optional<IndexMetadata>> FindScalarIndex(const Dataset& dataset,
                                                     const ScalarIndexCriteria& criteria) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> list, LoadIndices(dataset));
  std::vector<const IndexMetadata*> kept;
  for (const IndexMetadata& record : *list) {
    if (!record.fields.empty()) {
      kept.push_back(&record);
    } else if (record.name != kFragReuseIndexRecordName) {
      LOG_EVENT(LogLevel::kError, index_open_detail::kIndexTarget,
                StrFormat("Index {} has no fields", record.name));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const IndexMetadata* a, const IndexMetadata* b) {
    return a->fields.front() < b->fields.front();
  });
  const Bitmap& current = *dataset.fragment_bitmap();
  for (size_t start = 0; start < kept.size();) {
    size_t end = start;
    while (end < kept.size() && kept[end]->fields.front() == kept[start]->fields.front()) ++end;
    const bool shared_column = end - start > 1;
    for (size_t i = start; i < end; ++i) {
      const IndexMetadata& record = *kept[i];
      const Field* field = index_open_detail::FieldById(dataset.schema(), record.fields.front());
      if (field == nullptr) continue;
      ASSIGN_OR_RETURN(bool matches, IndexMatchesCriteria(record, criteria, dataset.schema(),
                                                          *field, shared_column));
      if (!matches) continue;
      bool covers_current = false;
      if (record.fragment_bitmap.has_value()) {
        Bitmap overlap = *record.fragment_bitmap;
        overlap.IntersectWith(current);
        covers_current = !overlap.IsEmpty();
      }
      const bool full_text =
          record.index_details != nullptr &&
          DetailsUrlEndsWith(record.index_details->type_url, "InvertedIndexDetails");
      if (covers_current || full_text) return std::optional<IndexMetadata>(record);
    }
    start = end;
  }
  return std::optional<IndexMetadata>();
}

}  // namespace vantri::quarn
