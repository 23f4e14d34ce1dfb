#include "engine/core/column_indices.h"

namespace vantri::quarn {

ReaderProjection ColumnIndicesForFileLayout(const Schema& schema, FileColumnLayout layout) {
  ReaderProjection result;
  result.schema = std::make_shared<const Schema>(schema);
  uint32_t counter = 0;
  size_t skip = 0;
  FieldPreOrderIter walk(result.schema->fields);
  while (const Field* field = walk.Next()) {
    if (skip > 0) {
      --skip;
    } else if (field->IsPackedStruct()) {
      result.column_indices.push_back(counter++);
      skip = field->children.size();
    } else if (field->children.empty() || layout == FileColumnLayout::kEveryField) {
      result.column_indices.push_back(counter++);
    }
  }
  return result;
}

void CollectColumnIndices(const std::vector<Field>& fields, FileColumnLayout layout,
                          const std::unordered_map<int32_t, uint32_t>& index_by_id,
                          std::vector<uint32_t>* out) {
  for (const Field& field : fields) {
    auto it = index_by_id.find(field.id);
    if (layout == FileColumnLayout::kEveryField) {
      if (it != index_by_id.end()) out->push_back(it->second);
      CollectColumnIndices(field.children, layout, index_by_id, out);
    } else if (field.children.empty() || field.IsBlob() || field.IsPackedStruct()) {
      if (it != index_by_id.end()) out->push_back(it->second);
    } else {
      CollectColumnIndices(field.children, layout, index_by_id, out);
    }
  }
}

Result<ReaderProjection> ReaderProjectionFromColumnNames(FileColumnLayout layout,
                                                         const Schema& schema,
                                                         const std::vector<std::string>& columns) {
  std::unordered_map<int32_t, uint32_t> index_by_id;
  uint32_t counter = 0;
  FieldPreOrderIter walk(schema.fields);
  while (const Field* field = walk.Next()) {
    if (layout == FileColumnLayout::kEveryField || field->children.empty() ||
        field->IsPackedStruct()) {
      index_by_id.emplace(field->id, counter++);
    }
  }
  ASSIGN_OR_RETURN(Schema projected, schema.Project(columns));
  ReaderProjection result;
  CollectColumnIndices(projected.fields, layout, index_by_id, &result.column_indices);
  result.schema = std::make_shared<const Schema>(std::move(projected));
  return result;
}

}  // namespace vantri::quarn
