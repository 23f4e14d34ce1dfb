// The prefilter of a dataset as an index search uses it: the search waits for
// readiness once, then reads the combined mask or filters its candidate row
// ids. The loads behind it (deleted rows, the filter's selection) run in the
// background from the moment the dataset prefilter is made, so a search can
// start before they finish.
//
// Thread safety: every member may be called from any thread, and several
// searches may share one prefilter (the combined mask is built once). Waiting
// blocks the caller; never wait from a thread of the CPU pool.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/index/inverted/search.h"
#include "engine/index/scalar/prefilter.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class IndexSearchPrefilter final : public Prefilter {
 public:
  // REQUIRES: `dataset_prefilter` is not null.
  explicit IndexSearchPrefilter(std::shared_ptr<DatasetPrefilter> dataset_prefilter);

  // Success once every background load has finished and the combined mask
  // exists; a failed load's PrerequisiteFailed, now and on every later call.
  Status WaitForReady() override;
  // True when there is neither a deletion nor a filter part (every row
  // passes).
  bool IsEmpty() const override;
  // The combined mask. A call before `WaitForReady` succeeded is a
  // programming error: the process stops with "mask called without call to
  // wait_for_ready".
  std::shared_ptr<const RowAddrMask> Mask() const override;
  // The positions (0-based, ascending) of the entries of `row_ids` the
  // combined mask selects. Same precondition as `Mask`.
  std::vector<uint64_t> FilterRowIds(const std::vector<uint64_t>& row_ids) const override;

  const std::shared_ptr<DatasetPrefilter>& dataset_prefilter() const { return inner_; }

 private:
  std::shared_ptr<DatasetPrefilter> inner_;
};

}  // namespace vantri::quarn
