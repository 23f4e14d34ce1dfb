// Helpers over columnar arrays shared by the engine: merging struct arrays
// that hold different columns of the same rows, validity combination, text
// iteration, interleaving batches, casts and fixed-width views over bytes.
// Pure functions; results share the inputs' buffers wherever they can.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// A validity bitmap whose bit i is row i (no array offset), or null for "every
// row valid", with its null count.
struct Validity {
  arrow::BufferPtr bitmap;
  int64_t null_count = 0;
  int64_t length = 0;
};
// The validity of `array`, re-based to row 0 (shared when already at row 0).
Validity ValidityOf(const arrow::Array& array);
// Entirely-null or absent sides are disregarded; the AND of what remains.
Validity CombineValidity(const Validity& left, const Validity& right);
// `child` with row i null wherever the parent's row i is null.
Result<arrow::ArrayPtr> PushDownValidity(const arrow::ArrayPtr& child, const Validity& parent);

// Merges two struct arrays of the same rows: the left's fields (same-named
// structs and lists of structs merged), then the right's new fields.
Result<arrow::ArrayPtr> MergeStructArrays(const arrow::Array& left, const arrow::Array& right);
// Merges by target fields (order and nesting from `fields`); a target field
// neither side has is left out.
Result<arrow::ArrayPtr> MergeStructArraysWithFields(const arrow::Array& left,
                                                    const arrow::Array& right,
                                                    const arrow::FieldVector& fields);
Result<arrow::ArrayPtr> MergeChildValues(const arrow::Field& field, const arrow::ArrayPtr& left,
                                         const arrow::ArrayPtr& right);
// Lists of structs where one side is entirely null: the data of `template_list`.
Result<arrow::ArrayPtr> MergeListStructNullSide(const arrow::Array& left, const arrow::Array& right,
                                                const arrow::Array& template_list);

// One entry per row of a Utf8 or LargeUtf8 array, none for a null row.
Result<std::vector<std::optional<std::string_view>>> IterStrArray(const arrow::Array& array);
// Row k is row pairs[k].second of batch pairs[k].first.
Result<arrow::RecordBatchPtr> InterleaveBatches(
    const std::vector<arrow::RecordBatchPtr>& batches,
    const std::vector<std::pair<size_t, size_t>>& pairs);
// The cast kernel, except that fixed-size lists of one size cast their values.
Result<arrow::ArrayPtr> CastArray(const arrow::Array& array, const arrow::DataTypePtr& to,
                                  const arrow::CastOptions& options = {});
// FixedSizeBinary(width) over the value buffer of a UInt8 array (shared);
// trailing bytes of an incomplete value are ignored. `width` must be >= 1.
Result<arrow::ArrayPtr> FixedSizeBinaryFromBytes(const arrow::Array& bytes, int32_t width);

}  // namespace vantri::quarn
