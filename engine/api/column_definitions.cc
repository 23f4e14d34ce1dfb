#include "engine/api/column_definitions.h"

#include <utility>

#include "engine/api/error.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn::api {

namespace column_definitions_detail {

// Errors of the stored text; the caller prefixes them.
Status Bad(std::string message) { return InvalidArgument(std::move(message)); }

// The member `key` of an object; at most once.
Result<const json::Value*> FindMember(const json::Value& object, std::string_view key,
                                      bool required) {
  const json::Value* found = nullptr;
  for (const json::Member& member : object.members()) {
    if (member.key != key) continue;
    if (found != nullptr) return Bad(StrFormat("duplicate field `{}`", key));
    found = &member.value;
  }
  if (found == nullptr && required) return Bad(StrFormat("missing field `{}`", key));
  return found;
}

Result<std::string> RequiredString(const json::Value& object, std::string_view key) {
  ASSIGN_OR_RETURN(const json::Value* value, FindMember(object, key, true));
  if (value->type() != json::Type::kString) {
    return Bad(StrFormat("invalid type for `{}`: expected a string", key));
  }
  return value->string_value();
}

Result<EmbeddingDefinition> ParseEmbedding(const json::Value& value) {
  EmbeddingDefinition def;
  if (value.type() == json::Type::kArray) {
    // Positional form: [source_column, dest_column, embedding_name].
    const auto& items = value.array();
    if (items.size() != 3 || items[0].type() != json::Type::kString ||
        items[2].type() != json::Type::kString ||
        !(items[1].is_null() || items[1].type() == json::Type::kString)) {
      return Bad("invalid embedding definition");
    }
    def.source_column = items[0].string_value();
    if (!items[1].is_null()) def.dest_column = items[1].string_value();
    def.embedding_name = items[2].string_value();
    return def;
  }
  if (value.type() != json::Type::kObject) return Bad("invalid embedding definition");
  ASSIGN_OR_RETURN(def.source_column, RequiredString(value, "source_column"));
  ASSIGN_OR_RETURN(def.embedding_name, RequiredString(value, "embedding_name"));
  ASSIGN_OR_RETURN(const json::Value* dest, FindMember(value, "dest_column", false));
  if (dest != nullptr && !dest->is_null()) {
    if (dest->type() != json::Type::kString) {
      return Bad("invalid type for `dest_column`: expected a string");
    }
    def.dest_column = dest->string_value();
  }
  return def;
}

Result<ColumnDefinition> ParseKind(const json::Value& kind) {
  if (kind.type() == json::Type::kString) {
    if (kind.string_value() == "Physical") return ColumnDefinition{};
    return Bad(
        StrFormat("unknown variant `{}`, expected `Physical` or `Embedding`", kind.string_value()));
  }
  if (kind.type() == json::Type::kObject && kind.members().size() == 1 &&
      kind.members()[0].key == "Embedding") {
    ASSIGN_OR_RETURN(EmbeddingDefinition def, ParseEmbedding(kind.members()[0].value));
    return ColumnDefinition{std::move(def)};
  }
  return Bad("invalid column definition kind");
}

Result<ColumnDefinition> ParseDefinition(const json::Value& value) {
  if (value.type() == json::Type::kArray) {
    if (value.array().size() != 1) return Bad("invalid length of column definition");
    return ParseKind(value.array()[0]);
  }
  if (value.type() != json::Type::kObject) return Bad("invalid column definition");
  ASSIGN_OR_RETURN(const json::Value* kind, FindMember(value, "kind", true));
  return ParseKind(*kind);
}

Result<std::vector<ColumnDefinition>> Parse(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
  if (root.type() != json::Type::kArray) return Bad("expected an array of column definitions");
  std::vector<ColumnDefinition> out;
  for (const json::Value& item : root.array()) {
    ASSIGN_OR_RETURN(ColumnDefinition def, ParseDefinition(item));
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace column_definitions_detail

std::string ColumnDefinitionsToJson(const std::vector<ColumnDefinition>& definitions) {
  json::Value array = json::Value::Array();
  for (const ColumnDefinition& def : definitions) {
    json::Value object = json::Value::Object();
    if (def.is_physical()) {
      object.Add("kind", json::Value::String("Physical"));
    } else {
      json::Value inner = json::Value::Object();
      inner.Add("source_column", json::Value::String(def.embedding->source_column));
      inner.Add("dest_column", json::Value::OptString(def.embedding->dest_column));
      inner.Add("embedding_name", json::Value::String(def.embedding->embedding_name));
      json::Value kind = json::Value::Object();
      kind.Add("Embedding", std::move(inner));
      object.Add("kind", std::move(kind));
    }
    array.Push(std::move(object));
  }
  return json::WriteCompact(array);
}

Result<std::vector<ColumnDefinition>> ColumnDefinitionsFromJson(std::string_view text) {
  Result<std::vector<ColumnDefinition>> parsed = column_definitions_detail::Parse(text);
  if (!parsed.ok()) {
    return ApiError::Runtime(
        StrCat("Failed to deserialize column definitions: ", parsed.status().ToString()));
  }
  return parsed;
}

TableLayout TableLayout::AllPhysical(arrow::SchemaPtr schema) {
  TableLayout layout;
  layout.definitions.resize(static_cast<size_t>(schema->num_fields()));
  layout.schema = std::move(schema);
  return layout;
}

Result<TableLayout> TableLayout::FromSchema(arrow::SchemaPtr schema) {
  auto it = schema->metadata().find(std::string(kColumnDefinitionsKey));
  if (it == schema->metadata().end()) return AllPhysical(std::move(schema));
  ASSIGN_OR_RETURN(std::vector<ColumnDefinition> definitions,
                   ColumnDefinitionsFromJson(it->second));
  TableLayout layout;
  layout.schema = std::move(schema);
  layout.definitions = std::move(definitions);
  return layout;
}

arrow::SchemaPtr TableLayout::IntoSchemaWithDefinitions() const {
  arrow::Metadata metadata = schema->metadata();
  metadata[std::string(kColumnDefinitionsKey)] = ColumnDefinitionsToJson(definitions);
  return schema->WithMetadata(std::move(metadata));
}

}  // namespace vantri::quarn::api
