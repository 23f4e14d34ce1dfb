// The row ids of a dataset version: each fragment's decoded row-id sequence
// and the version's row-id index (row id -> current row address), each built
// at most once per session cache lifetime ("row_id_sequence/{fragment id}",
// "row_id_index/{version}" in the dataset's metadata cache).
//
// Thread safety: concurrent requests for one key share one load (the cache's
// single-flight); the values are immutable and shared.
#pragma once

#include <memory>
#include <optional>

#include "engine/dataset/dataset.h"
#include "engine/table/row_id_index.h"
#include "engine/table/row_id_segment.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The decoded row-id sequence of `fragment`. Internal "Missing row id meta"
// for a fragment without one; the open's error, IO for a failed range read,
// or the decoder's error otherwise. Nothing is cached on failure.
Result<std::shared_ptr<const RowIdSequence>> LoadRowIdSequence(const Dataset& dataset,
                                                               const Fragment& fragment);

// The index entry of one fragment of `dataset`: its row-id sequence and its
// deletion vector (null without a deletion file). A deletion vector that
// cannot be read is an error, never "nothing deleted".
Result<FragmentRowIdEntry> RowIdIndexEntry(const std::shared_ptr<const Dataset>& dataset,
                                           const Fragment& fragment,
                                           std::shared_ptr<const RowIdSequence> sequence);

// The row-id index of the dataset's version; null when the version does not
// keep stable row ids. A failed sequence or deletion-vector load fails the
// index (and nothing is cached).
Result<std::shared_ptr<const RowIdIndex>> GetRowIdIndex(const Dataset& dataset);

}  // namespace vantri::quarn
