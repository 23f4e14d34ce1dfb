// The record-batch form in which an evaluated index expression travels
// between execution nodes: two rows of "result" (Binary: row 0 the block list,
// row 1 the allow list, the absent one null), "discriminant" (UInt32: 0 exact,
// 1 at most, 2 at least, in both rows) and "fragments_covered" (Binary: row 0
// the covered fragment ids as a portable Roaring bitmap, row 1 null).
//
// Thread safety: stateless; the schema is built once and shared.
#pragma once

#include "engine/core/bitmap.h"
#include "engine/index/scalar/index_expr.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The shared schema of the batch.
const arrow::SchemaPtr& IndexExprResultSchema();

// Writes `result` (its rows whose value is NULL never selected) and the
// fragments the evaluated indexes cover.
Result<arrow::RecordBatchPtr> SerializeIndexExprResult(const IndexExprResult& result,
                                                       const Bitmap& fragments_covered);

}  // namespace vantri::quarn
