// Fixed schemas and fields shared by the index modules (vector, n-gram and
// scalar-index searches). Each is built once on first use and then shared
// read-only.
#pragma once

#include "lib/arrow/type.h"

namespace vantri::quarn {

// `_distance` Float32 not null, `_rowid` UInt64 nullable.
const arrow::SchemaPtr& SubindexSearchSchema();
// `_distance` Float32 nullable, `_rowid` UInt64 nullable.
const arrow::SchemaPtr& FlatSearchSchema();
// `result` Binary, `discriminant` UInt32, `fragments_covered` Binary; all nullable.
const arrow::SchemaPtr& ScalarIndexSearchSchema();
// The n-gram postings file: the shared `TokensField` then `PostingListField`.
const arrow::SchemaPtr& NgramPostingSchema();
// `__scale_factors` Float32 nullable.
arrow::FieldPtr ScaleFactorsField();
// The result field of the query function "hilbert": UInt32, nullable.
arrow::FieldPtr HilbertReturnField();

}  // namespace vantri::quarn
