#include "engine/index/scalar/scalar_index_info.h"

#include <unordered_set>
#include <utility>

#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_types.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/arrow/type.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_info_detail {

template <typename F>
std::optional<FilterSplit> FirstAnswer(
    const std::vector<std::shared_ptr<const IndexQueryParser>>& parsers, F ask) {
  for (const auto& parser : parsers) {
    if (std::optional<FilterSplit> answer = ask(*parser)) return answer;
  }
  return std::nullopt;
}

bool IsVectorType(const arrow::DataTypePtr& type) {
  if (type == nullptr) return false;
  if (type->id() == arrow::Type::kFixedSizeList) return true;
  return type->id() == arrow::Type::kList && type->value_type() != nullptr &&
         type->value_type()->id() == arrow::Type::kFixedSizeList;
}

const Field* FindById(const Field& field, int32_t id) {
  if (field.id == id) return &field;
  for (const Field& child : field.children) {
    if (const Field* found = FindById(child, id)) return found;
  }
  return nullptr;
}

}  // namespace index_info_detail

std::string MultiQueryParser::DebugString() const {
  std::vector<std::string> parts;
  for (const auto& parser : parsers_) parts.push_back(parser->DebugString());
  return StrCat("MultiQueryParser { parsers: [", StrJoin(parts, ", "), "] }");
}

std::optional<FilterSplit> MultiQueryParser::ParseBetween(std::string_view column,
                                                          const ScalarBound& low,
                                                          const ScalarBound& high) const {
  return index_info_detail::FirstAnswer(
      parsers_, [&](const IndexQueryParser& p) { return p.ParseBetween(column, low, high); });
}

std::optional<FilterSplit> MultiQueryParser::ParseInList(
    std::string_view column, const std::vector<sql::ScalarValue>& values) const {
  return index_info_detail::FirstAnswer(
      parsers_, [&](const IndexQueryParser& p) { return p.ParseInList(column, values); });
}

std::optional<FilterSplit> MultiQueryParser::ParseIsBool(std::string_view column,
                                                         bool value) const {
  return index_info_detail::FirstAnswer(
      parsers_, [&](const IndexQueryParser& p) { return p.ParseIsBool(column, value); });
}

std::optional<FilterSplit> MultiQueryParser::ParseIsNull(std::string_view column) const {
  return index_info_detail::FirstAnswer(
      parsers_, [&](const IndexQueryParser& p) { return p.ParseIsNull(column); });
}

std::optional<FilterSplit> MultiQueryParser::ParseComparison(std::string_view column,
                                                             const sql::ScalarValue& value,
                                                             sql::Operator op) const {
  return index_info_detail::FirstAnswer(
      parsers_, [&](const IndexQueryParser& p) { return p.ParseComparison(column, value, op); });
}

std::optional<FilterSplit> MultiQueryParser::ParseFunction(std::string_view column,
                                                           const arrow::DataTypePtr& type,
                                                           const sql::ScalarFunction& function,
                                                           const sql::ExprVector& args) const {
  return index_info_detail::FirstAnswer(parsers_, [&](const IndexQueryParser& p) {
    return p.ParseFunction(column, type, function, args);
  });
}

std::optional<arrow::DataTypePtr> MultiQueryParser::CheckReference(
    const sql::Expr& expr, const arrow::DataTypePtr& type) const {
  for (const auto& parser : parsers_) {
    if (std::optional<arrow::DataTypePtr> checked = parser->CheckReference(expr, type)) {
      return checked;
    }
  }
  return std::nullopt;
}

std::optional<IndexedColumnLookup::Entry> DatasetIndexInfo::FindIndex(
    std::string_view column) const {
  auto it = columns_.find(column);
  if (it == columns_.end()) return std::nullopt;
  return Entry{it->second.type, it->second.parser.get()};
}

Result<DatasetIndexInfo> DatasetIndexInfo::Of(const Dataset& dataset) {
  namespace d = index_info_detail;
  LOG_EVENT(LogLevel::kTrace, "quarn::index", "scalar_index_info");
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> records, LoadIndices(dataset));
  const Schema& schema = dataset.schema();
  std::unordered_set<uint32_t> current;
  for (const Fragment& fragment : dataset.fragments()) {
    current.insert(static_cast<uint32_t>(fragment.id));
  }
  DatasetIndexInfo info;
  for (const IndexMetadata& record : *records) {
    if (record.fields.size() != 1) continue;
    const int32_t id = record.fields.front();
    bool vector_column = false;
    for (const Field& top : schema.ProjectByIds(record.fields, true).fields) {
      Result<arrow::DataTypePtr> type = top.DataType();
      if (type.ok() && d::IsVectorType(*type)) vector_column = true;
    }
    if (vector_column) continue;
    const bool full_text =
        record.index_details != nullptr &&
        DetailsUrlEndsWith(record.index_details->type_url, "InvertedIndexDetails");
    bool covers_current = false;
    if (record.fragment_bitmap.has_value()) {
      for (uint32_t fragment : record.fragment_bitmap->ToVector()) {
        if (current.count(fragment) > 0) {
          covers_current = true;
          break;
        }
      }
    }
    if (!full_text && !covers_current) continue;

    const Field* field = nullptr;
    for (const Field& top : schema.fields) {
      if ((field = d::FindById(top, id)) != nullptr) break;
    }
    if (field == nullptr) {
      return Error::Internal(
          StrFormat("Index referenced a field with id {} which did not exist in the schema", id));
    }
    std::string path = field->name;
    if (std::optional<std::vector<const Field*>> ancestry = schema.FieldAncestry(id)) {
      std::vector<std::string> names;
      for (const Field* f : *ancestry) names.push_back(f->name);
      path = FormatFieldPath(names);
    }
    // Records written without details cannot be served by any plugin.
    if (record.index_details == nullptr) continue;
    if (DetailsUrlEndsWith(record.index_details->type_url, "VectorIndexDetails")) continue;
    ASSIGN_OR_RETURN(
        std::shared_ptr<const ScalarIndexPlugin> plugin,
        ScalarIndexPluginRegistry::Global()->GetPluginByDetails(*record.index_details));
    std::shared_ptr<const IndexQueryParser> parser =
        plugin->NewQueryParser(record.name, *record.index_details);
    if (parser == nullptr) continue;
    ASSIGN_OR_RETURN(arrow::DataTypePtr type, field->DataType());
    auto it = info.columns_.find(path);
    if (it == info.columns_.end()) {
      info.columns_.emplace(
          path,
          Column{std::move(type),
                 std::make_shared<MultiQueryParser>(
                     std::vector<std::shared_ptr<const IndexQueryParser>>{std::move(parser)})});
    } else {
      it->second.parser->Add(std::move(parser));
    }
  }
  return info;
}

}  // namespace vantri::quarn
