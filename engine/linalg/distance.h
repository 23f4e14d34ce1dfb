// Distances of one query vector to every vector of a column, and late
// interaction over multivector columns.
//
// These report the columnar layer's own errors (invalid-argument and compute
// errors with the texts below); engine callers convert them with
// `FromArrowError`. Every error comes before any distance is computed.
//
// Thread safety: pure functions.
#pragma once

#include <vector>

#include "engine/linalg/distance_type.h"
#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn::linalg {

// (query, vectors) -> one Float32 distance per row of `vectors`, a
// FixedSizeList, carrying its null rows (every row is scored, null rows from
// whatever values they hold).
using BatchDistanceFn = Result<arrow::ArrayPtr> (*)(const arrow::Array& query,
                                                    const arrow::Array& vectors);

// The query's element type chooses the kernel: Int8 queries (and Int8
// vectors) are converted to Float32 first; Float16, Float32 and Float64 need
// vectors of the same type. Errors, word for word:
//  - L2: other query types "Unsupported data type: {}" (compute error);
//    vectors of another type "Cannot downcast to the same type: {} != {}"
//    (compute error; "float16", "float32" or "float64", then the vectors' type);
//  - Dot: "Unsupported data type: {}"; "Invalid type: expect {} got {}";
//  - Cosine: "Unsupported data type {}" for both cases;
//  - Hamming: a UInt8 query, whose length is the chunk size; other queries
//    "Unsupported data type: {}".
// A query shorter than the list size (or, except for L2, of another length),
// and a list size of 0, are invalid errors too.
Result<arrow::ArrayPtr> BatchL2Distances(const arrow::Array& query, const arrow::Array& vectors);
Result<arrow::ArrayPtr> BatchCosineDistances(const arrow::Array& query,
                                             const arrow::Array& vectors);
Result<arrow::ArrayPtr> BatchDotDistances(const arrow::Array& query, const arrow::Array& vectors);
Result<arrow::ArrayPtr> BatchHammingDistances(const arrow::Array& query,
                                              const arrow::Array& vectors);

// The batch function of a distance type.
BatchDistanceFn BatchFunction(DistanceType type);

// Late interaction: per row of `vectors` (a List of FixedSizeList rows of
// dimension d), 1 - the sum over the query's vectors (its values cut into
// floor(len / d) vectors) of each one's best 1 - distance to the row's
// vectors, the best chosen under the IEEE total order with later equals
// winning. Null rows and rows without vectors give NaN. Errors: "vectors must
// be a list of fixed size list", "query must be a float array or binary
// array", and an invalid error for a query whose type does not pair with the
// vectors' element type and distance type, or a list size of 0.
Result<std::vector<float>> MultivectorDistances(const arrow::Array& query,
                                                const arrow::Array& vectors, DistanceType type);

}  // namespace vantri::quarn::linalg
