// Row-id sequences as sets and masks: the set of ids a sequence holds, the
// fragment offsets that a row-id mask keeps, the first addresses of a row
// address map, and cutting sequences into chunks of given row counts.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/table/row_id_segment.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Every id `sequence` holds.
RowAddrTreeMap RowIdSetFromSequence(const RowIdSequence& sequence);

// A half-open range of row offsets within a fragment.
struct OffsetRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const OffsetRange&) const = default;
};

// The offsets of the rows whose ids `mask` selects, as ascending runs; runs of
// different segments are never joined.
std::vector<OffsetRange> MaskToOffsetRanges(const RowIdSequence& sequence, const RowAddrMask& mask);

// At most `n` addresses of `map`, ascending. REQUIRES: no fragment is selected
// whole (such a map gives none).
std::vector<uint64_t> FirstAddresses(const RowAddrTreeMap& map, uint64_t n);

// Concatenates `sequences` and cuts them into sequences of `chunk_sizes` rows.
// InvalidInput "Got too few segments for chunk {}. Expected chunk size: {},
// remaining needed: {}" / "Got too many segments for the provided chunk
// lengths. Processed {} chunks out of {} expected".
Result<std::vector<RowIdSequence>> SplitRowIdSequences(std::vector<RowIdSequence> sequences,
                                                       const std::vector<uint64_t>& chunk_sizes);

}  // namespace vantri::quarn
