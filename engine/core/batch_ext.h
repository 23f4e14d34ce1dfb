// Record-batch and schema helpers of the engine over the columnar layer. All
// are pure functions of immutable values; new batches share the columns of
// the old ones unless stated otherwise. Errors are the columnar layer's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/arrow/array.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The schema's fields then `field`; schema error on a duplicate top-level name.
Result<arrow::SchemaPtr> SchemaWithColumn(const arrow::Schema& schema, arrow::FieldPtr field);
// `field` inserted before position `index`. REQUIRES: index <= field count.
Result<arrow::SchemaPtr> SchemaWithColumnAt(const arrow::Schema& schema, size_t index,
                                            arrow::FieldPtr field);

Result<arrow::RecordBatchPtr> BatchWithColumn(const arrow::RecordBatch& batch,
                                              arrow::FieldPtr field, arrow::ArrayPtr array);
// REQUIRES: index <= column count.
Result<arrow::RecordBatchPtr> BatchWithColumnAt(const arrow::RecordBatch& batch, size_t index,
                                                arrow::FieldPtr field, arrow::ArrayPtr array);
// Removes every top-level column named `name`; no match gives an equal batch.
arrow::RecordBatchPtr DropColumn(const arrow::RecordBatch& batch, std::string_view name);
// The field at `index` gets `new_name` (its field metadata is dropped).
Result<arrow::RecordBatchPtr> RenameColumn(const arrow::RecordBatch& batch, size_t index,
                                           std::string new_name);
// REQUIRES: `array` has the field's type and the batch's row count.
Result<arrow::RecordBatchPtr> ReplaceColumnByName(const arrow::RecordBatch& batch,
                                                  std::string_view name, arrow::ArrayPtr array);
Result<arrow::RecordBatchPtr> ReplaceColumnSchemaByName(const arrow::RecordBatch& batch,
                                                        std::string_view name,
                                                        arrow::DataTypePtr type,
                                                        arrow::ArrayPtr array);
arrow::RecordBatchPtr WithSchemaMetadata(const arrow::RecordBatch& batch, arrow::Metadata metadata);
arrow::RecordBatchPtr AddMetadata(const arrow::RecordBatch& batch, std::string key,
                                  std::string value);
// The column a "."-separated path reaches through struct columns, or null.
arrow::ArrayPtr ColumnByQualifiedName(const arrow::RecordBatch& batch, std::string_view path);
// The batch narrowed (and reordered) to `target`'s fields, nested ones
// included; keeps the batch's schema metadata.
Result<arrow::RecordBatchPtr> ProjectBatchBySchema(const arrow::RecordBatch& batch,
                                                   const arrow::Schema& target);
// One row per index. REQUIRES: every index below the row count.
Result<arrow::RecordBatchPtr> TakeRows(const arrow::RecordBatch& batch,
                                       const arrow::Array& indices);
Result<arrow::RecordBatchPtr> SortByColumn(const arrow::RecordBatch& batch, size_t column,
                                           const arrow::SortOptions& options = {});
// The struct array's children as columns, with `batch`'s schema metadata.
arrow::RecordBatchPtr StructArrayToBatch(const arrow::RecordBatch& batch,
                                         const arrow::Array& struct_array);

// The columns of both batches merged as struct arrays (batch's fields first,
// then the other's new ones); invalid argument when the row counts differ.
Result<arrow::RecordBatchPtr> MergeBatches(const arrow::RecordBatch& batch,
                                           const arrow::RecordBatch& other);
// As MergeBatches, with fields, order and nesting from `schema`.
Result<arrow::RecordBatchPtr> MergeBatchesWithSchema(const arrow::RecordBatch& batch,
                                                     const arrow::RecordBatch& other,
                                                     const arrow::Schema& schema);

// A buffer over `bytes` (held through `owner`); copied only when `alignment` is
// a power of two that the start address does not meet.
arrow::BufferPtr AlignedBufferFromBytes(const uint8_t* bytes, int64_t size,
                                        std::shared_ptr<const void> owner, size_t alignment);
// A new buffer of `size` bytes: `bytes` then zeros. REQUIRES: size >= count.
arrow::BufferPtr PaddedBufferFromBytes(const uint8_t* bytes, int64_t count, int64_t size);

}  // namespace vantri::quarn
