#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "engine/api/table_internal.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/index/build/index_migration.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn::api {

namespace index_info_detail {

constexpr std::string_view kTableTarget = "zidezur::table";
constexpr std::string_view kFragReuseIndexName = "__quarn_frag_reuse";

struct TypeSpelling {
  std::string_view text;
  TableIndexType type;
};
// The JSON spellings, in the order error messages list them.
constexpr std::array<TypeSpelling, 21> kJsonSpellings = {{
    {"IVF_FLAT", TableIndexType::kIvfFlat},
    {"IvfFlat", TableIndexType::kIvfFlat},
    {"IVF_SQ", TableIndexType::kIvfSq},
    {"IvfSq", TableIndexType::kIvfSq},
    {"IVF_PQ", TableIndexType::kIvfPq},
    {"IvfPq", TableIndexType::kIvfPq},
    {"IVF_RQ", TableIndexType::kIvfRq},
    {"IvfRq", TableIndexType::kIvfRq},
    {"IVF_HNSW_PQ", TableIndexType::kIvfHnswPq},
    {"IvfHnswPq", TableIndexType::kIvfHnswPq},
    {"IVF_HNSW_SQ", TableIndexType::kIvfHnswSq},
    {"IvfHnswSq", TableIndexType::kIvfHnswSq},
    {"BTREE", TableIndexType::kBTree},
    {"BTree", TableIndexType::kBTree},
    {"BITMAP", TableIndexType::kBitmap},
    {"Bitmap", TableIndexType::kBitmap},
    {"LABEL_LIST", TableIndexType::kLabelList},
    {"LabelList", TableIndexType::kLabelList},
    {"FTS", TableIndexType::kFts},
    {"INVERTED", TableIndexType::kFts},
    {"Inverted", TableIndexType::kFts},
}};

Status ParseFailure(std::string message) { return InvalidArgument(std::move(message)); }

Result<TableIndexType> JsonIndexType(const json::Value& value) {
  if (value.type() != json::Type::kString) {
    return ParseFailure("invalid type for `index_type`: expected a string");
  }
  for (const TypeSpelling& spelling : kJsonSpellings) {
    if (spelling.text == value.string_value()) return spelling.type;
  }
  std::vector<std::string> names;
  for (const TypeSpelling& spelling : kJsonSpellings) {
    names.push_back(StrCat("`", spelling.text, "`"));
  }
  return ParseFailure(StrFormat("unknown variant `{}`, expected one of {}", value.string_value(),
                                StrJoin(names, ", ")));
}

Result<DistanceType> JsonDistanceType(const json::Value& value) {
  if (value.type() != json::Type::kString) {
    return ParseFailure("invalid type for `metric_type`: expected a string");
  }
  const std::string lower = AsciiToLower(value.string_value());
  if (lower == "l2" || lower == "euclidean") return DistanceType::kL2;
  if (lower == "cosine") return DistanceType::kCosine;
  if (lower == "dot") return DistanceType::kDot;
  if (lower == "hamming") return DistanceType::kHamming;
  return ParseFailure(StrFormat("unknown distance type `{}`", value.string_value()));
}

// The members of an object by key; a key given twice is an error.
Result<std::map<std::string, const json::Value*>> MembersOf(const json::Value& object,
                                                            std::string_view what) {
  if (object.type() != json::Type::kObject) {
    return ParseFailure(StrFormat("invalid type: expected {}", what));
  }
  std::map<std::string, const json::Value*> out;
  for (const json::Member& member : object.members()) {
    if (!out.emplace(member.key, &member.value).second) {
      return ParseFailure(StrFormat("duplicate field `{}`", member.key));
    }
  }
  return out;
}

Result<uint64_t> RequiredUInt(const std::map<std::string, const json::Value*>& members,
                              const std::string& key) {
  auto it = members.find(key);
  if (it == members.end()) return ParseFailure(StrFormat("missing field `{}`", key));
  std::optional<uint64_t> value = json::AsUInt64(*it->second);
  if (!value.has_value()) {
    return ParseFailure(StrFormat("invalid value for `{}`: expected an unsigned integer", key));
  }
  return *value;
}

struct Entry {
  std::optional<DistanceType> metric_type;
  std::optional<TableIndexType> index_type;
  std::optional<double> loss;
};

Result<Entry> ParseEntry(const json::Value& value) {
  ASSIGN_OR_RETURN(auto members, MembersOf(value, "an index statistics entry"));
  Entry entry;
  if (auto it = members.find("metric_type"); it != members.end() && !it->second->is_null()) {
    ASSIGN_OR_RETURN(entry.metric_type, JsonDistanceType(*it->second));
  }
  if (auto it = members.find("index_type"); it != members.end() && !it->second->is_null()) {
    ASSIGN_OR_RETURN(entry.index_type, JsonIndexType(*it->second));
  }
  if (auto it = members.find("loss"); it != members.end() && !it->second->is_null()) {
    if (it->second->type() != json::Type::kNumber) {
      return ParseFailure("invalid type for `loss`: expected a number");
    }
    entry.loss = std::strtod(it->second->number_text().c_str(), nullptr);
  }
  return entry;
}

// The descendant (or the field itself) with `id`.
const Field* FindById(const Field& field, int32_t id) {
  if (field.id == id) return &field;
  for (const Field& child : field.children) {
    if (const Field* found = FindById(child, id)) return found;
  }
  return nullptr;
}

// The index layer's statistics; out-dated fragment metadata is migrated
// once when automatic migration is on.
Result<std::string> Statistics(const Dataset& dataset, std::string_view name) {
  return IndexStatisticsWithMigration(dataset, name);
}

}  // namespace index_info_detail

Result<IndexStatistics> ParseIndexStatistics(std::string_view text) {
  using namespace index_info_detail;  // NOLINT
  auto parse = [&]() -> Result<IndexStatistics> {
    ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
    ASSIGN_OR_RETURN(auto members, MembersOf(root, "an index statistics object"));
    IndexStatistics stats;
    ASSIGN_OR_RETURN(stats.num_indexed_rows, RequiredUInt(members, "num_indexed_rows"));
    ASSIGN_OR_RETURN(stats.num_unindexed_rows, RequiredUInt(members, "num_unindexed_rows"));
    std::optional<TableIndexType> top_type;
    if (auto it = members.find("index_type"); it != members.end() && !it->second->is_null()) {
      ASSIGN_OR_RETURN(top_type, JsonIndexType(*it->second));
    }
    if (auto it = members.find("num_indices"); it != members.end() && !it->second->is_null()) {
      std::optional<uint64_t> count = json::AsUInt64(*it->second);
      if (!count.has_value() || *count > UINT32_MAX) {
        return ParseFailure("invalid value for `num_indices`: expected a 32-bit count");
      }
      stats.num_indices = static_cast<uint32_t>(*count);
    }
    auto indices = members.find("indices");
    if (indices == members.end()) return ParseFailure("missing field `indices`");
    if (indices->second->type() != json::Type::kArray) {
      return ParseFailure("invalid type for `indices`: expected a list");
    }
    std::vector<Entry> entries;
    for (const json::Value& item : indices->second->array()) {
      ASSIGN_OR_RETURN(Entry entry, ParseEntry(item));
      entries.push_back(entry);
    }
    if (entries.empty()) return ApiError::InvalidInput("index statistics is empty");
    const Entry last = entries.back();
    entries.pop_back();
    if (top_type.has_value()) {
      stats.index_type = *top_type;
    } else if (last.index_type.has_value()) {
      stats.index_type = *last.index_type;
    } else {
      return ApiError::InvalidInput("index statistics was missing index type");
    }
    if (last.loss.has_value()) {
      double loss = *last.loss;
      for (const Entry& entry : entries) loss += entry.loss.value_or(0.0);
      stats.loss = loss;
    }
    stats.distance_type = last.metric_type;
    return stats;
  };
  Result<IndexStatistics> parsed = parse();
  if (parsed.ok() || parsed.status().InDomain<ApiErrorCode>()) return parsed;
  return ApiError::InvalidInput(
      StrCat("error deserializing index statistics: ", parsed.status().ToString()));
}

Result<std::vector<IndexDescription>> ListIndexDescriptions(const Dataset& dataset) {
  using namespace index_info_detail;  // NOLINT
  Result<std::shared_ptr<const std::vector<IndexMetadata>>> records =
      CommitTableOf(dataset).LoadIndices();
  if (!records.ok()) return ApiError::Quarn(records.status());
  std::vector<IndexDescription> out;
  for (const IndexMetadata& record : **records) {
    if (record.name == kFragReuseIndexName) continue;
    const std::string uuid = UuidToString(record.uuid);
    Result<std::string> text = Statistics(dataset, record.name);
    if (!text.ok()) {
      LOG_EVENT(LogLevel::kWarn, kTableTarget,
                StrFormat("Failed to get statistics for index {} ({}): {}", record.name, uuid,
                          text.status().ToString()));
      continue;
    }
    Result<json::Value> value = json::Parse(*text);
    if (!value.ok()) {
      LOG_EVENT(LogLevel::kWarn, kTableTarget,
                StrFormat("Failed to deserialize index statistics for index {} ({}): {}",
                          record.name, uuid, value.status().ToString()));
      continue;
    }
    const json::Value* type_value = nullptr;
    if (value->type() == json::Type::kObject) {
      for (const json::Member& member : value->members()) {
        if (member.key == "index_type") type_value = &member.value;
      }
    }
    if (type_value == nullptr || type_value->type() != json::Type::kString) {
      LOG_EVENT(LogLevel::kWarn, kTableTarget,
                StrFormat("Index statistics was missing 'index_type' field for index {} ({})",
                          record.name, uuid));
      continue;
    }
    Result<TableIndexType> type = TableIndexTypeFromStr(type_value->string_value());
    if (!type.ok()) {
      LOG_EVENT(LogLevel::kWarn, kTableTarget,
                StrFormat("Failed to parse index type for index {} ({}): {}", record.name, uuid,
                          type.status().ToString()));
      continue;
    }
    IndexDescription description{record.name, *type, {}};
    bool complete = true;
    for (int32_t id : record.fields) {
      const Field* found = nullptr;
      for (const Field& top : dataset.schema().fields) {
        if ((found = FindById(top, id)) != nullptr) break;
      }
      if (found == nullptr) {
        LOG_EVENT(LogLevel::kWarn, kTableTarget,
                  StrFormat("The index {} ({}) referenced a field with id {} which does not "
                            "exist in the schema",
                            record.name, uuid, id));
        complete = false;
        break;
      }
      description.columns.push_back(found->name);
    }
    if (complete) out.push_back(std::move(description));
  }
  return out;
}

Result<std::optional<IndexStatistics>> ReadIndexStatistics(const Dataset& dataset,
                                                           std::string_view name) {
  Result<std::string> text = index_info_detail::Statistics(dataset, name);
  if (!text.ok()) {
    const quarn::Error* engine_error = AsQuarnError(text.status());
    if (engine_error != nullptr && engine_error->kind() == ErrorKind::kIndexNotFound) {
      return std::optional<IndexStatistics>();
    }
    return ApiError::Quarn(text.status());
  }
  ASSIGN_OR_RETURN(IndexStatistics stats, ParseIndexStatistics(*text));
  return std::optional<IndexStatistics>(stats);
}

}  // namespace vantri::quarn::api
