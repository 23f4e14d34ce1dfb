// Vector columns as columnar arrays: wrapping flat values as a fixed-size
// list, viewing a fixed-size list's rows as flat values, and the Int8 to
// Float32 conversion of vector columns.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn::linalg {

// A FixedSizeList of `list_size` over `values` (shared, not copied): child
// field "item", nullable, of the values' type, no metadata, no list validity.
// The columnar layer's invalid error when `list_size` is not positive or the
// number of values is not a multiple of it.
Result<arrow::ArrayPtr> FixedSizeListFromValues(arrow::ArrayPtr values, int32_t list_size);

// The child values of the rows of a FixedSizeList array (a zero-copy slice:
// row i of `fsl` is values i * size .. (i + 1) * size - 1).
// REQUIRES: `fsl` is a FixedSizeList array.
arrow::ArrayPtr FixedSizeListValues(const arrow::Array& fsl);

// A FixedSizeList of integers as one of floats of the same list size and
// validity: Int8 (and other integer) values become Float32, each converted
// exactly where it fits. Errors: "Expect either FixedSizeList got {}" for
// another array, "Expect either floating type or integer got {}" for values
// that are neither. A float list is returned unchanged.
Result<arrow::ArrayPtr> FixedSizeListToFloat(const arrow::ArrayPtr& fsl);

// The values of a primitive array of C type T, from its offset.
template <typename T>
const T* ValuesOf(const arrow::Array& array) {
  return array.buffer(1)->data_as<T>() + array.offset();
}

}  // namespace vantri::quarn::linalg
