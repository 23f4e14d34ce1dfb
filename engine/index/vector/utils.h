// Conversions between a FixedSizeList array (centroids, codebooks, rotation
// matrices) and the protobuf `Tensor` that stores it.
//
// Thread safety: pure functions.
#pragma once

#include "engine/table/vector_messages.h"
#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The tensor of a FixedSizeList of Float16/32/64 or UInt8/16/32/64 values:
// shape [rows, list size], data the rows' values as they are (little-endian).
// Another element type: Index error "pb tensor type not supported: {}".
Result<pb::Tensor> TensorFromFsl(const arrow::Array& fsl);

// The FixedSizeList a 2-D tensor describes (child "item", nullable, no nulls),
// a copy of its data. Index errors: "only accept 2-D tensor shape, got: {}",
// "Tensor shape {} does not match to data len: {}", and a data type code
// without an array type (0, or above 7).
Result<arrow::ArrayPtr> FslFromTensor(const pb::Tensor& tensor);

}  // namespace vantri::quarn
