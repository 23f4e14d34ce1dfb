// Data-file column numbering: which fields of a schema own a column of their
// own in a data file, and at which position.
//
// Files of the older layouts (Legacy, V2_0, Stable) give every field a column;
// the newer ones (V2_1 and later) give columns only to leaves, blobs and packed
// structs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/schema.h"

namespace vantri::quarn {

enum class FileColumnLayout {
  kEveryField,  // Legacy, V2_0, Stable
  kLeafFields,  // V2_1 and later
};

// The schema to decode and the file column index of each field with a column.
struct ReaderProjection {
  std::shared_ptr<const Schema> schema;
  std::vector<uint32_t> column_indices;
};

// Column indices of the whole schema, in pre-order.
ReaderProjection ColumnIndicesForFileLayout(const Schema& schema, FileColumnLayout layout);

// The schema projected by `columns` (as Schema::Project) with the column index
// of each of its fields that owns a column.
Result<ReaderProjection> ReaderProjectionFromColumnNames(FileColumnLayout layout,
                                                         const Schema& schema,
                                                         const std::vector<std::string>& columns);

// Appends the column indices of `fields` (and descendants, as the layout says)
// found in `index_by_id`; ids missing from the map append nothing.
void CollectColumnIndices(const std::vector<Field>& fields, FileColumnLayout layout,
                          const std::unordered_map<int32_t, uint32_t>& index_by_id,
                          std::vector<uint32_t>* out);

}  // namespace vantri::quarn
