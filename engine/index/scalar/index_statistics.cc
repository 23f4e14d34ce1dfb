#include "engine/index/scalar/index_statistics.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/index_types.h"
#include "engine/index/scalar/mem_wal.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn {

namespace index_statistics_detail {

constexpr std::string_view kRowCountsMessage =
    "Fragment should have row counts, please upgrade quarn and trigger a single write to fix this";
constexpr std::string_view kOverlapMessage =
    "Overlap in indexed fragments. Please upgrade to quarn >= 0.23.0 and trigger a single write to "
    "fix this";

// Objects are written with their keys in ascending byte order.
void SortKeys(json::Value& value) {
  if (value.type() == json::Type::kArray) {
    for (json::Value& item : value.array()) SortKeys(item);
    return;
  }
  if (value.type() != json::Type::kObject) return;
  for (json::Member& member : value.members()) SortKeys(member.value);
  std::stable_sort(value.members().begin(), value.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

Result<json::Value> ParseStatistics(const std::string& text) {
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed.ok()) {
    return Error::Index(
        StrCat("Failed to serialize index statistics: ", parsed.status().ToString()));
  }
  return parsed;
}

}  // namespace index_statistics_detail

std::string StatisticsIndexTypeText(std::string_view type_url) {
  const std::string name = DetailsTypeName(type_url);
  for (std::string_view builtin :
       {"BTree", "Bitmap", "LabelList", "NGram", "ZoneMap", "BloomFilter", "Inverted"}) {
    if (name == builtin) return name;
  }
  if (name == "Json") return std::string(IndexTypeName(IndexType::kScalar));
  if (name == "Flat" || name.find("Vector") != std::string::npos) {
    return std::string(IndexTypeName(IndexType::kVector));
  }
  return "N/A";
}

Result<std::string> IndexStatistics(const Dataset& dataset, std::string_view name) {
  namespace d = index_statistics_detail;
  ASSIGN_OR_RETURN(IndexList records, LoadIndicesByName(dataset, name));
  if (records.empty()) return Error::IndexNotFound(StrCat("name=", name));
  if (name == kFragReuseIndexRecordName) {
    ASSIGN_OR_RETURN(std::shared_ptr<const FragReuseIndex> reuse, OpenFragReuseIndex(dataset));
    if (reuse == nullptr) return Error::Index("FragmentReuse index does not exist");
    return reuse->Statistics();
  }
  if (name == kMemWalIndexRecordName) {
    ASSIGN_OR_RETURN(MemWalIndexDetails details, LoadMemWalIndexDetails(records.front()));
    return MemWalIndexStatistics(details);
  }
  if (records.front().fields.empty()) {
    return Error::Index(StrFormat("Index {} has no fields", name));
  }
  ASSIGN_OR_RETURN(std::string column, dataset.schema().FieldPath(records.front().fields.front()));

  json::Value deltas = json::Value::Array();
  std::optional<std::string> first_url;
  // Statistics read from the files alone cannot see rows that a fragment
  // reuse index moves or drops; the loaded index does.
  const bool rows_remapped = FragReuseIndexUuid(dataset).has_value();
  for (const IndexMetadata& record : records) {
    if (record.index_details != nullptr && !first_url.has_value()) {
      first_url = record.index_details->type_url;
    }
    std::optional<std::string> text;
    if (record.index_details != nullptr && !rows_remapped) {
      Result<std::shared_ptr<const ScalarIndexPlugin>> plugin =
          ScalarIndexPluginRegistry::Global()->GetPluginByDetails(*record.index_details);
      if (plugin.ok()) {
        ASSIGN_OR_RETURN(std::shared_ptr<QuarnIndexStore> store, OpenIndexStore(dataset, record));
        ASSIGN_OR_RETURN(text, (*plugin)->LoadStatistics(store, *record.index_details));
      }
    }
    if (!text.has_value()) {
      ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndex> index,
                       OpenScalarIndex(dataset, column, UuidToString(record.uuid),
                                       NoOpMetricsRecorder::Instance()));
      ASSIGN_OR_RETURN(std::string statistics, index->Statistics());
      text = std::move(statistics);
    }
    ASSIGN_OR_RETURN(json::Value value, d::ParseStatistics(*text));
    deltas.Push(std::move(value));
  }

  std::string index_type;
  const json::Value& first = deltas.array().front();
  if (first.type() == json::Type::kObject) {
    for (const json::Member& member : first.members()) {
      if (member.key == "index_type" && member.value.type() == json::Type::kString) {
        index_type = member.value.string_value();
        break;
      }
    }
  }
  if (index_type.empty()) index_type = StatisticsIndexTypeText(first_url.value_or("unknown"));

  ASSIGN_OR_RETURN(std::vector<std::vector<Fragment>> covered, IndexedFragments(dataset, name));
  json::Value per_delta = json::Value::Array();
  uint64_t indexed_rows = 0;
  std::unordered_set<uint64_t> seen;
  for (const std::vector<Fragment>& fragments : covered) {
    uint64_t rows = 0;
    for (const Fragment& fragment : fragments) {
      if (!fragment.physical_rows.has_value() ||
          (fragment.deletion_file.has_value() &&
           !fragment.deletion_file->num_deleted_rows.has_value())) {
        return Error::Internal(std::string(d::kRowCountsMessage));
      }
      const uint64_t deleted =
          fragment.deletion_file.has_value() ? *fragment.deletion_file->num_deleted_rows : 0;
      rows += *fragment.physical_rows - std::min(deleted, *fragment.physical_rows);
    }
    per_delta.Push(json::Value::UInt(rows));
    indexed_rows += rows;
  }
  for (const std::vector<Fragment>& fragments : covered) {
    for (const Fragment& fragment : fragments) {
      if (!seen.insert(fragment.id).second) return Error::Internal(std::string(d::kOverlapMessage));
    }
  }
  ASSIGN_OR_RETURN(uint64_t total_rows, dataset.CountAllRows());
  std::optional<int64_t> updated_at;
  for (const IndexMetadata& record : records) {
    if (record.created_at_ms.has_value()) {
      updated_at = std::max(updated_at.value_or(*record.created_at_ms), *record.created_at_ms);
    }
  }

  json::Value out = json::Value::Object();
  out.Add("indices", std::move(deltas));
  out.Add("index_type", json::Value::String(index_type));
  out.Add("name", json::Value::String(std::string(name)));
  out.Add("num_indexed_fragments", json::Value::UInt(seen.size()));
  out.Add("num_indexed_rows", json::Value::UInt(indexed_rows));
  out.Add("num_indexed_rows_per_delta", std::move(per_delta));
  out.Add("num_indices", json::Value::UInt(records.size()));
  out.Add("num_unindexed_fragments",
          json::Value::UInt(dataset.fragments().size() -
                            std::min(seen.size(), dataset.fragments().size())));
  out.Add("num_unindexed_rows", json::Value::UInt(total_rows - std::min(indexed_rows, total_rows)));
  out.Add("updated_at_timestamp_ms",
          updated_at.has_value() ? json::Value::Int(*updated_at) : json::Value::Null());
  d::SortKeys(out);
  return json::WriteCompact(out);
}

}  // namespace vantri::quarn
