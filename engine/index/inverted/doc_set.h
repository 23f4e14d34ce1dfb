// Lookups over a partition's document table (`DocSet`, partition_builder.h)
// that the full-text searches need: row ids and lengths by document id, and
// the way back from a row id.
//
// Two layouts: the current one names documents in posting lists by document
// id and keeps the inverse map `inv`; the older single-partition one names
// them by row id, `row_ids` ascending and `inv` empty.
//
// Thread safety: pure functions over a read-only set.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/index/inverted/partition_builder.h"

namespace vantri::quarn {

// The token count of document `doc_id`, 0 for an id outside the set.
uint32_t DocTokenCount(const DocSet& docs, uint64_t doc_id);
// The row id of document `doc_id`, nothing for an id outside the set.
std::optional<uint64_t> DocRowId(const DocSet& docs, uint64_t doc_id);
// Older layout: the token count of row `row_id` (binary search over the
// ascending row ids), 0 when the row is not in the set.
uint32_t TokenCountOfRow(const DocSet& docs, uint64_t row_id);
// The document that names row `row_id`: its document id through `inv` when
// the set has one, else (older layout) the row id itself when present.
std::optional<uint64_t> DocOfRow(const DocSet& docs, uint64_t row_id);
// total_tokens / documents in single precision (not a number when empty).
float AverageDocLength(const DocSet& docs);

}  // namespace vantri::quarn
