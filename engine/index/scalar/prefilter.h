// The prefilter of an index search: the rows an index may still return. An
// index was built over the rows of an earlier version; rows deleted since and
// fragments that no longer exist must not come out of it, and a search may in
// addition be limited to the rows a filter selects. Both masks are worked out
// by background jobs started when the prefilter is made, so the index search
// proceeds meanwhile and waits (`WaitForReady`) only where it needs the mask.
//
// Thread safety: every member may be called from any thread. Waiting blocks
// the caller; never wait on a prefilter from a thread of the CPU pool (the
// deletion jobs run their loads there).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/row_addr.h"
#include "engine/core/shared_prerequisite.h"
#include "engine/dataset/dataset.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The rows of a mask, worked out once in the background.
using MaskPrerequisite = SharedPrerequisite<std::shared_ptr<const RowAddrMask>>;

// Produces the rows a filter selects; run once.
using RowSelectionLoader = std::function<Result<RowAddrMask>()>;

class DatasetPrefilter {
 public:
  // Starts the background jobs: the rows to drop from the fragments that
  // `indices` (the records of the searched index and its deltas) cover, and,
  // when given, the filter's selection. Cannot fail; failures surface at
  // `WaitForReady`.
  static std::shared_ptr<DatasetPrefilter> Create(std::shared_ptr<const Dataset> dataset,
                                                  const std::vector<IndexMetadata>& indices,
                                                  std::optional<RowSelectionLoader> filter);

  // The fragments `indices` cover: the union of their bitmaps; every id from
  // 0 to the manifest's `max_fragment_id` when one of them has no bitmap
  // (none without a recorded maximum).
  static Bitmap CoveredFragments(const Manifest& manifest,
                                 const std::vector<IndexMetadata>& indices);

  // The job computing the rows to drop from `covered`; none when no covered
  // fragment is missing or has a deletion file. The job yields a block list
  // by row address (missing fragments whole, each deleted row), or, on
  // tables with stable row ids, the version's allow list of live row ids
  // (cached per version under "row_addr_mask/{version}").
  static std::optional<std::function<Result<std::shared_ptr<const RowAddrMask>>()>>
  PlanDeletionMask(const std::shared_ptr<const Dataset>& dataset, const Bitmap& covered);

  // Waits for the filter job, then the deletion job, and fills the combined
  // mask once. The first failed job's PrerequisiteFailed.
  Status WaitForReady();

  // The combined mask. REQUIRES: `WaitForReady` succeeded.
  std::shared_ptr<const RowAddrMask> Mask() const;

  // The positions, ascending, of the entries of `row_ids` the combined mask
  // selects. REQUIRES: `WaitForReady` succeeded.
  std::vector<uint64_t> FilterRowIds(const std::vector<uint64_t>& row_ids) const;

  // True when there is neither a deletion nor a filter part.
  bool FiltersNothing() const { return deleted_rows_ == nullptr && filter_rows_ == nullptr; }

  bool has_deleted_rows() const { return deleted_rows_ != nullptr; }
  bool has_filter_rows() const { return filter_rows_ != nullptr; }

 private:
  DatasetPrefilter() = default;

  std::shared_ptr<MaskPrerequisite> deleted_rows_;
  std::shared_ptr<MaskPrerequisite> filter_rows_;
  mutable std::mutex mask_mutex_;
  std::shared_ptr<const RowAddrMask> combined_mask_;
};

// The live stable row ids of every fragment of the version, as an allow list.
// The first load error (row-id sequence or deletion vector) is the result.
Result<RowAddrMask> BuildRowIdAllowList(const std::shared_ptr<const Dataset>& dataset);

}  // namespace vantri::quarn
