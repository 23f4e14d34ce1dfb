// Column definitions shared by index files and search results, so that every
// index kind and search node builds these columns the same way. Each is built
// once per process on first use and then shared read-only; none carries field
// or schema metadata. Arrow fields and schemas are immutable, so a caller that
// wants a variant (another name, metadata) derives a new one and leaves the
// shared definition unchanged.
//
// Thread safety: every accessor may be called from any thread.
#pragma once

#include "lib/arrow/type.h"

namespace vantri::quarn {

// `posting_list`: Binary (32-bit offsets), not nullable.
const arrow::FieldPtr& PostingListField();
// `tokens`: UInt32, nullable.
const arrow::FieldPtr& TokensField();
// `__ivf_part_id`: UInt32, nullable; the partition id a vector build assigns.
const arrow::FieldPtr& IvfPartIdField();
// `_score`: Float32, nullable; the relevance score of a search result.
const arrow::FieldPtr& SearchScoreField();
// The rows of a full-text search: `_rowid` (the shared row-id field) and
// `_score` (`SearchScoreField`).
const arrow::SchemaPtr& FtsResultSchema();
// The nulls file of an r-tree index: `nulls`, Binary, not nullable.
const arrow::SchemaPtr& RtreeNullsSchema();

}  // namespace vantri::quarn
