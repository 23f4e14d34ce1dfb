// The planning steps of the filtered read, exposed for tests: which row
// ranges of which fragment are read, with which filter, and the per-fragment
// accounting of the ranges reached.
//
// Ranges are half-open [start, end) of physical row offsets within one
// fragment, ascending and disjoint. Positions (the before-filter window)
// count the rows the ranges hold.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/deletion_vector.h"
#include "engine/io/read_batch_params.h"
#include "engine/query/filtered_read.h"
#include "engine/table/manifest.h"
#include "engine/table/row_id_segment.h"

namespace vantri::quarn::filtered_read_internal {

using Ranges = std::vector<RowRange>;

// The runs of offsets in [0, physical_rows) not deleted.
Ranges FullFragRange(uint64_t physical_rows, const DeletionVector* deletions);

// The rows of `ranges` whose positions lie in `window`, the fragment holding
// positions [frag_start, frag_end).
Ranges TrimRanges(const Ranges& ranges, uint64_t frag_start, uint64_t frag_end,
                  const RowRange& window);

// The overlap of two ascending range lists.
Ranges IntersectRangeLists(const Ranges& a, const Ranges& b);

// Skips `*offset` rows of `ranges`, then keeps at most `*limit`; both are
// carried from fragment to fragment and updated.
Ranges TakeWindowFromRanges(const Ranges& ranges, uint64_t* offset, uint64_t* limit);

// What planning knows of one fragment.
struct LoadedFragment {
  Fragment fragment;
  uint64_t physical_rows = 0;
  // None under `with_deleted_rows` or without deletions.
  std::shared_ptr<const DeletionVector> deletions;
  // The fragment's stable row ids; null when row ids are row addresses.
  std::shared_ptr<const RowIdSequence> row_ids;
  // Live rows (all physical rows under `with_deleted_rows`).
  uint64_t num_rows = 0;
};

// The offsets of `loaded` whose row id (or address) `mask` selects.
Ranges SelectedOffsetRanges(const LoadedFragment& loaded, const RowAddrMask& mask);

struct FragmentReadPlan {
  // Position in the loaded list: the read's I/O priority.
  uint32_t priority = 0;
  Ranges ranges;
  // Null: the batches pass unfiltered.
  sql::ExprPtr filter;
};

struct PlannedRead {
  std::vector<FragmentReadPlan> plans;
  // The after-filter window was settled by planning.
  bool window_applied = false;
};

PlannedRead PlanScan(const std::vector<LoadedFragment>& fragments,
                     const FilteredReadOptions& options, const EvaluatedIndex* index);

// The count of ranges a fragment's reading has reached, fed with the rows of
// each batch as read (before any filter), in read order.
class RangeProgress {
 public:
  explicit RangeProgress(Ranges ranges) : ranges_(std::move(ranges)) {}
  // The ranges newly reached by a batch of `rows` rows.
  uint64_t Record(uint64_t rows);

 private:
  Ranges ranges_;
  uint64_t into_current_ = 0;
  size_t current_ = 0;
  uint64_t seen_in_current_ = 0;
};

}  // namespace vantri::quarn::filtered_read_internal
