// Scaling float vectors to unit L2 length, and their squared lengths.
//
// A vector's length: the squares summed left to right from -0.0 (Float16: each
// square rounded to half precision, the sum kept in single precision and
// rounded to half), then the square root (Float16: of the widened sum, in
// single precision, rounded to half). Every value is then divided by the
// length (Float16: in single precision, rounded). A zero vector becomes NaN,
// as the division gives.
//
// Thread safety: pure functions.
#pragma once

#include <utility>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn::linalg {

// Every vector of a FixedSizeList of Float16, Float32 or Float64 scaled to
// unit length; same item field, dimension and validity (null rows are scaled
// from their stored values and stay null); new values without a null bitmap.
// Other items: the columnar schema error "Normalize only supports float
// array, got: {}". A dimension of 0 is an invalid error.
Result<arrow::ArrayPtr> NormalizeFsl(const arrow::Array& fsl);

// One vector held in a plain Float16, Float32 or Float64 array, scaled to
// unit length, and its length as a float. Other arrays: the schema error above.
Result<std::pair<arrow::ArrayPtr, float>> NormalizeArrow(const arrow::Array& vector);

// The squared length of every vector of a FixedSizeList of floats (no square
// root), as Float32. Other items: the columnar not-implemented error
// "Unsupported data type: {}".
Result<std::vector<float>> NormSquaredFsl(const arrow::Array& fsl);

}  // namespace vantri::quarn::linalg
