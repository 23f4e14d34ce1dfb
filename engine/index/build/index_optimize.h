// Bringing indexes up to date: for each selected index name, one new record
// takes in the rows of the fragments no record of that name covers and
// replaces the newest record (delta) of the name; all new records are
// committed in one CreateIndex transaction. Scalar and full-text indexes are
// optimised here; vector indexes answer NotSupported until a vector build
// exists. System indexes are never optimised.
//
// Thread safety: `OptimizeIndices` needs the handle exclusively;
// `MergeIndexDeltas` only reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/dataset/dataset.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct OptimizeOptions {
  // Vector indexes only: how many trailing deltas to merge.
  std::optional<uint64_t> num_indices_to_merge;
  // Only records of these names (an empty list selects nothing).
  std::optional<std::vector<std::string>> index_names;
  // Vector indexes only: train anew instead of extending.
  bool retrain = false;

  // "OptimizeOptions { num_indices_to_merge: None, index_names: Some([\"a\"]),
  // retrain: false }".
  std::string DebugString() const;
};

// The outcome of merging one group of deltas; the new index's files are
// already written under `new_uuid`.
struct IndexMergeOutcome {
  UuidBytes new_uuid{};
  // The trailing records of the group the new index replaces.
  std::vector<IndexMetadata> removed_indices;
  Bitmap new_fragment_bitmap;
  uint32_t new_index_version = 0;
  pb::Any new_index_details;
};

// Merges `group` (the records of one name, oldest first) with the rows of the
// fragments none of them covers. Index "Append index: ..." errors for an empty
// group, a missing column, deltas of different kinds or a kind that cannot be
// merged.
Result<IndexMergeOutcome> MergeIndexDeltas(const Dataset& dataset,
                                           const std::vector<IndexMetadata>& group,
                                           const OptimizeOptions& options);

// Optimises every selected index and commits once; with nothing to merge the
// handle stays at its version. On failure nothing is committed (index files
// already written stay unreferenced). Runs inside the span "optimize_indices"
// when info records are logged.
Status OptimizeIndices(Dataset& dataset, const OptimizeOptions& options);

}  // namespace vantri::quarn
