// Helpers over list arrays and fixed-stride types that the column encoders
// and the older file formats need.
#pragma once

#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// A list (or large list) array of the same length and validity in which every
// null entry covers no values and the offsets start at 0. Returned unchanged
// when it has no entries or no validity bitmap.
// REQUIRES: offsets non-negative and non-decreasing.
Result<arrow::ArrayPtr> RemoveValuesOfNullEntries(const arrow::ArrayPtr& list);

// The child values the offsets reach, as a zero-copy slice.
arrow::ArrayPtr ListValuesInUse(const arrow::Array& list);

// A list (Int32 offsets) or large list (Int64 offsets) of nullable "item"
// values with every entry valid; the columnar layer's own validation error,
// unchanged, when the offsets do not fit the values. REQUIRES: at least one offset.
Result<arrow::ArrayPtr> ListArrayFromOffsets(const arrow::ArrayPtr& values,
                                             const arrow::Array& offsets);

// The byte width of one value of a fixed-stride type (fixed-size lists
// included); an Internal error for any other type.
Result<int64_t> FixedStrideWidth(const arrow::DataType& type);

}  // namespace vantri::quarn
