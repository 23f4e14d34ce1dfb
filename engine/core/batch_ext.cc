#include "engine/core/batch_ext.h"

#include <cstring>
#include <vector>

#include "engine/core/array_helpers.h"
#include "lib/arrow/status.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace batch_ext_detail {

bool HasName(const arrow::Schema& schema, const std::string& name) {
  return schema.GetFieldIndex(name) >= 0;
}

Result<arrow::ArrayPtr> ProjectArray(const arrow::ArrayPtr& array, const arrow::Field& target);

Result<arrow::ArrayPtr> ProjectStruct(const arrow::ArrayPtr& array,
                                      const arrow::FieldVector& targets) {
  if (array->type_id() != arrow::Type::kStruct) {
    return arrow::SchemaError(
        StrCat("Expected a struct column, found ", array->type()->ToString()));
  }
  arrow::ArrayVector children;
  for (const arrow::FieldPtr& target : targets) {
    int index = -1;
    for (int i = 0; i < array->type()->num_fields(); ++i) {
      if (array->type()->field(i)->name() == target->name()) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      return arrow::SchemaError(
          StrCat("field ", target->name(), " does not exist in the RecordBatch"));
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr child, ProjectArray(array->field(index), *target));
    children.push_back(std::move(child));
  }
  arrow::BufferPtr validity = array->buffer(0);
  if (validity != nullptr && array->offset() != 0) {
    arrow::BitmapBuilder copy;
    copy.AppendBits(array->validity(), array->offset(), array->length());
    validity = copy.Finish();
  }
  return arrow::Array::Make(arrow::Struct(targets), array->length(), {validity},
                            std::move(children));
}

Result<arrow::ArrayPtr> ProjectArray(const arrow::ArrayPtr& array, const arrow::Field& target) {
  const arrow::DataType& type = *target.type();
  switch (type.id()) {
    case arrow::Type::kStruct:
      return ProjectStruct(array, type.fields());
    case arrow::Type::kList:
    case arrow::Type::kLargeList:
    case arrow::Type::kFixedSizeList: {
      if (array->type_id() != type.id()) {
        return arrow::SchemaError(StrCat("Cannot project a ", array->type()->ToString(),
                                         " column onto ", type.ToString()));
      }
      ASSIGN_OR_RETURN(arrow::ArrayPtr values, ProjectArray(array->child(0), *type.item_field()));
      arrow::DataTypePtr rebuilt = type.id() == arrow::Type::kList ? arrow::List(type.item_field())
                                   : type.id() == arrow::Type::kLargeList
                                       ? arrow::LargeList(type.item_field())
                                       : arrow::FixedSizeList(type.item_field(), type.fixed_size());
      return arrow::Array::Make(rebuilt, array->length(), array->buffers(), {values}, nullptr,
                                array->offset());
    }
    default:
      return array;
  }
}

}  // namespace batch_ext_detail

Result<arrow::SchemaPtr> SchemaWithColumn(const arrow::Schema& schema, arrow::FieldPtr field) {
  if (batch_ext_detail::HasName(schema, field->name())) {
    return arrow::SchemaError(
        StrCat("Can not append column ", field->name(), " on schema: ", schema.ToString()));
  }
  arrow::FieldVector fields = schema.fields();
  fields.push_back(std::move(field));
  return arrow::MakeSchema(std::move(fields), schema.metadata());
}

Result<arrow::SchemaPtr> SchemaWithColumnAt(const arrow::Schema& schema, size_t index,
                                            arrow::FieldPtr field) {
  if (batch_ext_detail::HasName(schema, field->name())) {
    return arrow::SchemaError(
        StrCat("Failed to modify schema: Inserting column ", field->name(),
               " would create a duplicate column in schema: ", schema.ToString()));
  }
  arrow::FieldVector fields = schema.fields();
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(index), std::move(field));
  return arrow::MakeSchema(std::move(fields), schema.metadata());
}

Result<arrow::RecordBatchPtr> BatchWithColumn(const arrow::RecordBatch& batch,
                                              arrow::FieldPtr field, arrow::ArrayPtr array) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, SchemaWithColumn(*batch.schema(), std::move(field)));
  arrow::ArrayVector columns = batch.columns();
  columns.push_back(std::move(array));
  return arrow::RecordBatch::Make(std::move(schema), std::move(columns), batch.num_rows());
}

Result<arrow::RecordBatchPtr> BatchWithColumnAt(const arrow::RecordBatch& batch, size_t index,
                                                arrow::FieldPtr field, arrow::ArrayPtr array) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema,
                   SchemaWithColumnAt(*batch.schema(), index, std::move(field)));
  arrow::ArrayVector columns = batch.columns();
  columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(index), std::move(array));
  return arrow::RecordBatch::Make(std::move(schema), std::move(columns), batch.num_rows());
}

arrow::RecordBatchPtr DropColumn(const arrow::RecordBatch& batch, std::string_view name) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (batch.schema()->field(i)->name() == name) continue;
    fields.push_back(batch.schema()->field(i));
    columns.push_back(batch.column(i));
  }
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema(std::move(fields), batch.schema()->metadata()), std::move(columns),
      batch.num_rows());
}

Result<arrow::RecordBatchPtr> RenameColumn(const arrow::RecordBatch& batch, size_t index,
                                           std::string new_name) {
  if (index >= static_cast<size_t>(batch.num_columns())) {
    return arrow::Invalid(StrCat("Index out of bounds: ", index));
  }
  arrow::FieldVector fields = batch.schema()->fields();
  const arrow::FieldPtr& old = fields[index];
  fields[index] = arrow::MakeField(std::move(new_name), old->type(), old->nullable());
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema(std::move(fields), batch.schema()->metadata()), batch.columns(),
      batch.num_rows());
}

Result<arrow::RecordBatchPtr> ReplaceColumnByName(const arrow::RecordBatch& batch,
                                                  std::string_view name, arrow::ArrayPtr array) {
  const int index = batch.schema()->GetFieldIndex(name);
  if (index < 0) return arrow::SchemaError(StrCat("Field ", name, " does not exist"));
  arrow::ArrayVector columns = batch.columns();
  columns[static_cast<size_t>(index)] = std::move(array);
  return arrow::RecordBatch::Make(batch.schema(), std::move(columns), batch.num_rows());
}

Result<arrow::RecordBatchPtr> ReplaceColumnSchemaByName(const arrow::RecordBatch& batch,
                                                        std::string_view name,
                                                        arrow::DataTypePtr type,
                                                        arrow::ArrayPtr array) {
  const int index = batch.schema()->GetFieldIndex(name);
  if (index < 0) return arrow::SchemaError(StrCat("Field ", name, " does not exist"));
  arrow::FieldVector fields = batch.schema()->fields();
  for (arrow::FieldPtr& field : fields) {
    if (field->name() == name) field = arrow::MakeField(field->name(), type, field->nullable());
  }
  arrow::ArrayVector columns = batch.columns();
  columns[static_cast<size_t>(index)] = std::move(array);
  return arrow::RecordBatch::Make(arrow::MakeSchema(std::move(fields), batch.schema()->metadata()),
                                  std::move(columns), batch.num_rows());
}

arrow::RecordBatchPtr WithSchemaMetadata(const arrow::RecordBatch& batch,
                                         arrow::Metadata metadata) {
  return batch.WithSchemaMetadata(std::move(metadata));
}

arrow::RecordBatchPtr AddMetadata(const arrow::RecordBatch& batch, std::string key,
                                  std::string value) {
  arrow::Metadata metadata = batch.schema()->metadata();
  metadata[std::move(key)] = std::move(value);
  return WithSchemaMetadata(batch, std::move(metadata));
}

arrow::ArrayPtr ColumnByQualifiedName(const arrow::RecordBatch& batch, std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const int top = batch.schema()->GetFieldIndex(segments[0]);
  if (top < 0) return nullptr;
  arrow::ArrayPtr current = batch.column(top);
  for (size_t s = 1; s < segments.size(); ++s) {
    if (current->type_id() != arrow::Type::kStruct) return nullptr;
    int found = -1;
    for (int i = 0; i < current->type()->num_fields(); ++i) {
      if (current->type()->field(i)->name() == segments[s]) {
        found = i;
        break;
      }
    }
    if (found < 0) return nullptr;
    current = current->field(found);
  }
  return current;
}

arrow::RecordBatchPtr StructArrayToBatch(const arrow::RecordBatch& batch,
                                         const arrow::Array& struct_array) {
  arrow::ArrayVector columns;
  for (int i = 0; i < struct_array.num_children(); ++i) columns.push_back(struct_array.field(i));
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema(struct_array.type()->fields(), batch.schema()->metadata()),
      std::move(columns), struct_array.length());
}

Result<arrow::RecordBatchPtr> ProjectBatchBySchema(const arrow::RecordBatch& batch,
                                                   const arrow::Schema& target) {
  ASSIGN_OR_RETURN(arrow::ArrayPtr projected,
                   batch_ext_detail::ProjectStruct(batch.ToStructArray(), target.fields()));
  return StructArrayToBatch(batch, *projected);
}

Result<arrow::RecordBatchPtr> TakeRows(const arrow::RecordBatch& batch,
                                       const arrow::Array& indices) {
  return arrow::Take(batch, indices);
}

Result<arrow::RecordBatchPtr> SortByColumn(const arrow::RecordBatch& batch, size_t column,
                                           const arrow::SortOptions& options) {
  if (column >= static_cast<size_t>(batch.num_columns())) {
    return arrow::Invalid(StrCat("Column index out of bounds: ", column));
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr order,
                   arrow::SortToIndices(*batch.column(static_cast<int>(column)), options));
  return TakeRows(batch, *order);
}

namespace batch_ext_detail {
Status CheckSameRows(const arrow::RecordBatch& batch, const arrow::RecordBatch& other) {
  if (batch.num_rows() == other.num_rows()) return Status::OK();
  return arrow::Invalid(StrCat("Attempt to merge two RecordBatch with different sizes: ",
                               batch.num_rows(), " != ", other.num_rows()));
}
}  // namespace batch_ext_detail

Result<arrow::RecordBatchPtr> MergeBatches(const arrow::RecordBatch& batch,
                                           const arrow::RecordBatch& other) {
  TRY(batch_ext_detail::CheckSameRows(batch, other));
  ASSIGN_OR_RETURN(arrow::ArrayPtr merged,
                   MergeStructArrays(*batch.ToStructArray(), *other.ToStructArray()));
  return StructArrayToBatch(batch, *merged);
}

Result<arrow::RecordBatchPtr> MergeBatchesWithSchema(const arrow::RecordBatch& batch,
                                                     const arrow::RecordBatch& other,
                                                     const arrow::Schema& schema) {
  TRY(batch_ext_detail::CheckSameRows(batch, other));
  ASSIGN_OR_RETURN(
      arrow::ArrayPtr merged,
      MergeStructArraysWithFields(*batch.ToStructArray(), *other.ToStructArray(), schema.fields()));
  return StructArrayToBatch(batch, *merged);
}

arrow::BufferPtr PaddedBufferFromBytes(const uint8_t* bytes, int64_t count, int64_t size) {
  // Allocate zeroes the bytes and rounds the capacity up to 64.
  std::shared_ptr<arrow::Buffer> buffer = arrow::Buffer::Allocate(size);
  if (count > 0) std::memcpy(buffer->mutable_data(), bytes, static_cast<size_t>(count));
  return buffer;
}

arrow::BufferPtr AlignedBufferFromBytes(const uint8_t* bytes, int64_t size,
                                        std::shared_ptr<const void> owner, size_t alignment) {
  const bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (power_of_two && reinterpret_cast<uintptr_t>(bytes) % alignment != 0) {
    return PaddedBufferFromBytes(bytes, size, size);
  }
  return arrow::Buffer::Wrap(bytes, size, std::move(owner));
}

}  // namespace vantri::quarn
