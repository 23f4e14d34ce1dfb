#include "engine/core/schema.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace schema_detail {

std::deque<std::string> ToDeque(std::vector<std::string> segments) {
  return std::deque<std::string>(std::make_move_iterator(segments.begin()),
                                 std::make_move_iterator(segments.end()));
}

const Field* ResolveImpl(const std::vector<Field>& fields, std::string_view path,
                         bool case_insensitive) {
  Result<std::vector<std::string>> parsed = ParseFieldPath(path);
  if (!parsed.ok()) return nullptr;
  std::deque<std::string> segments = ToDeque(std::move(parsed).value());
  std::string first = std::move(segments.front());
  segments.pop_front();
  const Field* top = nullptr;
  for (const Field& field : fields) {
    if (field.name == first) {
      top = &field;
      break;
    }
  }
  if (top == nullptr && case_insensitive) {
    for (const Field& field : fields) {
      if (AsciiToLower(field.name) == AsciiToLower(first)) {
        top = &field;
        break;
      }
    }
  }
  if (top == nullptr) return nullptr;
  std::vector<const Field*> chain;
  const bool found = case_insensitive ? top->ResolvePathCaseInsensitive(&segments, &chain)
                                      : top->ResolvePath(&segments, &chain);
  return found ? chain.back() : nullptr;
}

// The top-level field named exactly `name`, else the field `name` names as a
// path; so a top-level name holding a backtick is still found.
const Field* FindByName(const Schema& schema, const std::string& name) {
  for (const Field& field : schema.fields) {
    if (field.name == name) return &field;
  }
  return schema.ResolveFieldPath(name);
}

bool IsListLogicalType(const std::string& type) {
  return type == "list" || type == "large_list" || type == "list.struct" ||
         type == "large_list.struct";
}

}  // namespace schema_detail

Result<Schema> Schema::TryFromArrow(const arrow::Schema& arrow_schema) {
  Schema schema;
  schema.fields.reserve(static_cast<size_t>(arrow_schema.num_fields()));
  for (const arrow::FieldPtr& arrow_field : arrow_schema.fields()) {
    ASSIGN_OR_RETURN(Field field, Field::TryFromArrow(*arrow_field));
    schema.fields.push_back(std::move(field));
  }
  schema.metadata = FieldMetadata(arrow_schema.metadata().begin(), arrow_schema.metadata().end());
  schema.AssignMissingFieldIds();
  TRY(schema.Validate());
  TRY(schema.CheckPrimaryKey());
  return schema;
}

Status Schema::Validate() const {
  std::unordered_set<std::string> names;
  for (const Field& field : fields) {
    if (field.name.find('.') != std::string::npos) {
      return Error::Schema(
          StrCat("Top level field ", field.name,
                 " cannot contain `.`. Maybe you meant to create a struct field?"));
    }
    if (!names.insert(field.name).second) {
      return Error::Schema(StrCat("Duplicate field name \"", field.name, "\" in schema:\n ",
                                  Debug(/*pretty=*/true)));
    }
  }
  std::unordered_set<int32_t> ids;
  FieldPreOrderIter walk(fields);
  while (const Field* field = walk.Next()) {
    if (field->id < 0) {
      return Error::Schema(StrCat("Field ", field->name, " has a negative id ", field->id));
    }
    if (!ids.insert(field->id).second) {
      return Error::Schema(StrCat("Duplicate field id ", field->id, " in schema ", Debug()));
    }
  }
  return Status::OK();
}

void Schema::AssignMissingFieldIds(std::optional<int32_t> floor) {
  if (fields.empty()) return;
  int32_t max_id = -1;
  for (const Field& field : fields) max_id = std::max(max_id, field.MaxId());
  if (floor.has_value() && *floor > max_id) max_id = *floor;
  int32_t next_id = max_id + 1;
  for (Field& field : fields) field.AssignIds(-1, &next_id);
}

std::vector<int32_t> Schema::FieldIds() const {
  std::vector<int32_t> ids;
  FieldPreOrderIter walk(fields);
  while (const Field* field = walk.Next()) ids.push_back(field->id);
  return ids;
}

Result<arrow::SchemaPtr> Schema::ToArrow() const {
  arrow::FieldVector arrow_fields;
  arrow_fields.reserve(fields.size());
  for (const Field& field : fields) {
    ASSIGN_OR_RETURN(arrow::FieldPtr arrow_field, field.ToArrow());
    arrow_fields.push_back(std::move(arrow_field));
  }
  return arrow::MakeSchema(std::move(arrow_fields),
                           arrow::Metadata(metadata.begin(), metadata.end()));
}

std::vector<const Field*> Schema::UnenforcedPrimaryKey() const {
  std::vector<const Field*> key;
  FieldPreOrderIter walk(fields);
  while (const Field* field = walk.Next()) {
    if (field->unenforced_primary_key_position.has_value()) key.push_back(field);
  }
  std::stable_sort(key.begin(), key.end(), [](const Field* a, const Field* b) {
    const uint32_t pa = *a->unenforced_primary_key_position;
    const uint32_t pb = *b->unenforced_primary_key_position;
    // Explicit positions first, then the unpositioned (0) ones.
    if ((pa == 0) != (pb == 0)) return pa != 0;
    if (pa != pb) return pa < pb;
    return a->id < b->id;
  });
  return key;
}

Status Schema::CheckPrimaryKey() const {
  for (const Field* key : UnenforcedPrimaryKey()) {
    if (!key->children.empty()) {
      return Error::Schema(StrCat("Primary key column must be a leaf: ", key->ToString()));
    }
    std::optional<std::vector<const Field*>> chain = FieldAncestry(key->id);
    if (!chain.has_value()) chain = std::vector<const Field*>{key};
    for (const Field* field : *chain) {
      if (field->nullable) {
        return Error::Schema(StrCat(
            "Primary key column and all its ancestors must not be nullable: ", field->ToString()));
      }
      if (field->logical_type == "map") {
        return Error::Schema(
            StrCat("Primary key column must not be in a map type: ", field->ToString()));
      }
      if (schema_detail::IsListLogicalType(field->logical_type.text())) {
        return Error::Schema(
            StrCat("Primary key column must not be in a list type: ", field->ToString()));
      }
    }
  }
  return Status::OK();
}

bool Schema::AllFieldsNullable() const {
  FieldPreOrderIter walk(fields);
  while (const Field* field = walk.Next()) {
    if (!field->nullable) return false;
  }
  return true;
}

Status Schema::Extend(const arrow::FieldVector& new_fields) {
  std::vector<Field> converted;
  for (const arrow::FieldPtr& arrow_field : new_fields) {
    ASSIGN_OR_RETURN(Field field, Field::TryFromArrow(*arrow_field));
    converted.push_back(std::move(field));
  }
  for (Field& field : converted) fields.push_back(std::move(field));
  std::unordered_set<std::string> names;
  for (const Field& field : fields) names.insert(field.name);
  if (names.size() < fields.size()) {
    std::vector<std::string> shown;
    for (const arrow::FieldPtr& arrow_field : new_fields) shown.push_back(arrow_field->ToString());
    return Error::Internal(StrCat("Attempt to add fields [", StrJoin(shown, ", "),
                                  "] would lead to duplicate field names"));
  }
  return Status::OK();
}

std::string Schema::Debug(bool pretty) const {
  std::string out;
  StrAppend(&out, "Schema {", pretty ? "\n    " : " ", "fields: [");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fields[i].Debug(pretty, 1));
  }
  StrAppend(&out, "],", pretty ? "\n    " : " ", "metadata: {");
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out.append(", ");
    first = false;
    StrAppend(&out, QuoteString(key), ": ", QuoteString(value));
  }
  StrAppend(&out, "}", pretty ? "\n}" : " }");
  return out;
}

const Field* Schema::ResolveFieldPath(std::string_view path) const {
  return schema_detail::ResolveImpl(fields, path, false);
}

const Field* Schema::FieldCaseInsensitive(std::string_view path) const {
  return schema_detail::ResolveImpl(fields, path, true);
}

std::optional<std::vector<const Field*>> Schema::FieldAncestry(int32_t id) const {
  std::vector<std::vector<const Field*>> stack;
  for (const Field& field : fields) stack.push_back({&field});
  while (!stack.empty()) {
    std::vector<const Field*> chain = std::move(stack.back());
    stack.pop_back();
    const Field* last = chain.back();
    if (last->id == id) return chain;
    for (const Field& child : last->children) {
      std::vector<const Field*> longer = chain;
      longer.push_back(&child);
      stack.push_back(std::move(longer));
    }
  }
  return std::nullopt;
}

Result<std::string> Schema::FieldPath(int32_t id) const {
  std::optional<std::vector<const Field*>> chain = FieldAncestry(id);
  if (!chain.has_value()) {
    return Error::Index(StrCat("Could not find field ancestry for id ", id));
  }
  std::vector<std::string> names;
  for (const Field* field : *chain) names.push_back(field->name);
  return FormatFieldPath(names);
}

Schema Schema::ProjectByIds(const std::vector<int32_t>& ids, bool include_all_children) const {
  const std::unordered_set<int32_t> wanted(ids.begin(), ids.end());
  Schema result;
  result.metadata = metadata;
  for (const Field& field : fields) {
    if (std::optional<Field> projected = field.ProjectByIds(wanted, include_all_children)) {
      result.fields.push_back(std::move(*projected));
    }
  }
  return result;
}

Result<Schema> Schema::Project(const std::vector<std::string>& columns) const {
  Schema result;
  result.metadata = metadata;
  for (const std::string& column : columns) {
    ASSIGN_OR_RETURN(std::vector<std::string> segments, ParseFieldPath(column));
    const Field* top = schema_detail::FindByName(*this, segments[0]);
    if (top == nullptr) {
      if (segments[0] == kRowIdColumn || segments[0] == kRowAddrColumn) continue;
      return Error::Schema(StrCat("Column ", column, " does not exist"));
    }
    Field projected = top->ProjectPath(segments, 1);
    auto existing = std::find_if(result.fields.begin(), result.fields.end(),
                                 [&](const Field& f) { return f.name == segments[0]; });
    if (existing != result.fields.end()) {
      TRY(existing->Merge(projected));
    } else {
      result.fields.push_back(std::move(projected));
    }
  }
  return result;
}

Result<Schema> Schema::ProjectBySchema(const Schema& projection, bool ignore_missing,
                                       bool error_on_type_mismatch) const {
  Schema result;
  result.metadata = metadata;
  for (const Field& wanted : projection.fields) {
    if (wanted.name.find('.') != std::string::npos) {
      return Error::Schema(StrCat("Field '", wanted.name,
                                  "' contains dots. project_by_schema only accepts top-level "
                                  "fields. Use project() method for nested field paths."));
    }
    const Field* mine = schema_detail::FindByName(*this, wanted.name);
    if (mine == nullptr) {
      if (ignore_missing) continue;
      return Error::Schema(StrCat("Field ", wanted.name, " not found"));
    }
    ASSIGN_OR_RETURN(Field projected, mine->ProjectByField(wanted, error_on_type_mismatch));
    result.fields.push_back(std::move(projected));
  }
  return result;
}

Result<Schema> Schema::ProjectByArrowSchema(const arrow::Schema& projection, bool ignore_missing,
                                            bool error_on_type_mismatch) const {
  ASSIGN_OR_RETURN(Schema converted, TryFromArrow(projection));
  return ProjectBySchema(converted, ignore_missing, error_on_type_mismatch);
}

Result<Schema> Schema::IntersectByName(const std::vector<Field>& others, bool ignore_types) const {
  Schema result;
  result.metadata = metadata;
  for (const Field& other : others) {
    const Field* mine = schema_detail::FindByName(*this, other.name);
    if (mine == nullptr) continue;
    ASSIGN_OR_RETURN(Field common, mine->Intersection(other, ignore_types));
    result.fields.push_back(std::move(common));
  }
  return result;
}

Result<Schema> Schema::Merge(const arrow::Schema& other_arrow) const {
  ASSIGN_OR_RETURN(Schema other, TryFromArrow(other_arrow));
  for (Field& field : other.fields) field.ResetId();
  Schema result;
  for (const Field& field : fields) {
    Field copy = field;
    if (const Field* theirs = schema_detail::FindByName(other, field.name)) {
      TRY(copy.Merge(*theirs));
    }
    result.fields.push_back(std::move(copy));
  }
  for (const Field& field : other.fields) {
    const bool present = std::any_of(result.fields.begin(), result.fields.end(),
                                     [&](const Field& f) { return f.name == field.name; });
    if (!present) result.fields.push_back(field);
  }
  result.metadata = metadata;
  for (const auto& [key, value] : other.metadata) result.metadata[key] = value;
  return result;
}

}  // namespace vantri::quarn
