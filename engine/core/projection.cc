#include "engine/core/projection.h"

#include <algorithm>
#include <deque>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/core/system_fields.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

std::optional<std::vector<const Field*>> ResolveFieldChain(const std::vector<Field>& fields,
                                                           std::string_view reference) {
  Result<std::vector<std::string>> parsed = ParseFieldPath(reference);
  if (!parsed.ok()) return std::nullopt;
  std::vector<std::string> segments = std::move(parsed).value();
  auto top = std::find_if(fields.begin(), fields.end(),
                          [&](const Field& f) { return f.name == segments[0]; });
  if (top == fields.end()) return std::nullopt;
  std::deque<std::string> rest(std::make_move_iterator(segments.begin() + 1),
                               std::make_move_iterator(segments.end()));
  std::vector<const Field*> chain;
  if (!top->ResolvePath(&rest, &chain)) return std::nullopt;
  return chain;
}

const Field* FindChildById(const Field& field, int32_t id) {
  for (const Field& child : field.children) {
    if (child.id == id) return &child;
    if (const Field* found = FindChildById(child, id)) return found;
  }
  return nullptr;
}

Projection Projection::Empty(std::shared_ptr<const ProjectionBase> base) {
  return Projection(std::move(base));
}

Projection Projection::Full(std::shared_ptr<const ProjectionBase> base) {
  Projection projection(base);
  return std::move(projection).IncludeSchema(base->schema());
}

bool* Projection::FlagFor(std::string_view name) {
  if (name == kRowIdColumn) return &with_row_id;
  if (name == kRowAddrColumn) return &with_row_addr;
  if (name == kRowLastUpdatedAtVersionColumn) return &with_row_last_updated_at_version;
  if (name == kRowCreatedAtVersionColumn) return &with_row_created_at_version;
  return nullptr;
}

Projection Projection::IncludeSchema(const Schema& schema) && {
  FieldPreOrderIter walk(schema.fields);
  while (const Field* field = walk.Next()) {
    if (field->id >= 0) {
      field_ids.insert(field->id);
    } else if (bool* flag = FlagFor(field->name)) {
      *flag = true;
    }
  }
  return std::move(*this);
}

Result<Projection> Projection::IncludeColumn(std::string_view name) && {
  if (bool* flag = FlagFor(name)) {
    *flag = true;
    return std::move(*this);
  }
  std::optional<std::vector<const Field*>> chain = ResolveFieldChain(base_->schema().fields, name);
  if (!chain.has_value()) {
    return Error::InvalidInputMessage(StrCat("Column ", name, " does not exist"));
  }
  for (const Field* field : *chain) field_ids.insert(field->id);
  chain->back()->CollectChildIds(&field_ids);
  return std::move(*this);
}

Result<Projection> Projection::IncludeColumns(const std::vector<std::string>& names,
                                              bool ignore_missing) && {
  for (const std::string& name : names) {
    if (ignore_missing && FlagFor(name) == nullptr &&
        !ResolveFieldChain(base_->schema().fields, name).has_value()) {
      continue;
    }
    ASSIGN_OR_RETURN(*this, std::move(*this).IncludeColumn(name));
  }
  return std::move(*this);
}

Projection Projection::SubtractSchema(const Schema& schema) && {
  FieldPreOrderIter walk(schema.fields);
  while (const Field* field = walk.Next()) {
    if (field->id >= 0) {
      field_ids.erase(field->id);
    } else if (bool* flag = FlagFor(field->name)) {
      *flag = false;
    }
  }
  return std::move(*this);
}

Result<Projection> Projection::UnionArrowSchema(const arrow::Schema& schema,
                                                bool ignore_missing) && {
  for (const arrow::FieldPtr& field : schema.fields()) {
    if (bool* flag = FlagFor(field->name())) *flag = true;
  }
  ASSIGN_OR_RETURN(Schema narrowed, base_->schema().ProjectByArrowSchema(
                                        schema, ignore_missing, /*error_on_type_mismatch=*/false));
  return std::move(*this).IncludeSchema(narrowed);
}

Result<Projection> Projection::SubtractArrowSchema(const arrow::Schema& schema,
                                                   bool ignore_missing) && {
  for (const arrow::FieldPtr& field : schema.fields()) {
    if (bool* flag = FlagFor(field->name())) *flag = false;
  }
  ASSIGN_OR_RETURN(Schema narrowed, base_->schema().ProjectByArrowSchema(
                                        schema, ignore_missing, /*error_on_type_mismatch=*/false));
  return std::move(*this).SubtractSchema(narrowed);
}

Field Projection::ApplyBlobHandling(const Field& field) const {
  if (!field.IsBlob()) return field;
  bool convert = true;
  switch (blob_handling.kind) {
    case BlobHandlingKind::kAllBinary:
      convert = false;
      break;
    case BlobHandlingKind::kBlobsDescriptions:
    case BlobHandlingKind::kAllDescriptions:
      convert = true;
      break;
    case BlobHandlingKind::kSomeBlobsBinary:
    case BlobHandlingKind::kSomeBinary:
      convert = blob_handling.binary_ids.count(field.id) == 0;
      break;
  }
  return convert ? field.UnloadBlob(blob_version == BlobVersion::kV2) : field;
}

std::optional<Field> Projection::ProjectField(const Field& field) const {
  std::vector<Field> kept;
  if (field.logical_type == "map") {
    kept = field.children;  // a map is never split
  } else {
    for (const Field& child : field.children) {
      if (std::optional<Field> projected = ProjectField(child))
        kept.push_back(std::move(*projected));
    }
  }
  if (!kept.empty()) return ApplyBlobHandling(field.WithChildren(std::move(kept)));
  if (field_ids.count(field.id) == 0) return std::nullopt;
  // A selected field none of whose children is selected is kept whole rather
  // than as a childless (malformed) struct or list.
  return ApplyBlobHandling(field);
}

Schema Projection::ToBareSchema() const {
  Schema result;
  const Schema& schema = base_->schema();
  result.metadata = schema.metadata;
  for (const Field& field : schema.fields) {
    if (std::optional<Field> projected = ProjectField(field)) {
      result.fields.push_back(std::move(*projected));
    }
  }
  return result;
}

Result<Schema> Projection::ToSchema() const {
  Schema schema = ToBareSchema();
  arrow::FieldVector extra;
  if (with_row_id) extra.push_back(SystemFieldRowId());
  if (with_row_addr) extra.push_back(SystemFieldRowAddr());
  if (with_row_last_updated_at_version) extra.push_back(SystemFieldRowLastUpdatedAtVersion());
  if (with_row_created_at_version) extra.push_back(SystemFieldRowCreatedAtVersion());
  if (!extra.empty()) TRY(schema.Extend(extra));
  return schema;
}

Result<arrow::SchemaPtr> Projection::ToArrowSchema() const {
  ASSIGN_OR_RETURN(Schema schema, ToSchema());
  return schema.ToArrow();
}

Result<std::shared_ptr<const Schema>> Projection::IntoSchemaRef() && {
  ASSIGN_OR_RETURN(Schema schema, ToSchema());
  return std::make_shared<const Schema>(std::move(schema));
}

std::string Projection::Debug() const {
  std::vector<int32_t> ids(field_ids.begin(), field_ids.end());
  std::sort(ids.begin(), ids.end());
  static constexpr const char* kHandlingNames[] = {
      "AllBinary", "BlobsDescriptions", "AllDescriptions", "SomeBlobsBinary", "SomeBinary"};
  return StrCat("Projection { field_ids: [", StrJoin(ids, ", "), "], with_row_id: ", with_row_id,
                ", with_row_addr: ", with_row_addr,
                ", with_row_last_updated_at_version: ", with_row_last_updated_at_version,
                ", with_row_created_at_version: ", with_row_created_at_version,
                ", blob_handling: ", kHandlingNames[static_cast<int>(blob_handling.kind)],
                ", blob_version: ", blob_version == BlobVersion::kV2 ? "V2" : "V1", " }");
}

}  // namespace vantri::quarn
