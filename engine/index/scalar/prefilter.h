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

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/dataset.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"

namespace vantri::quarn {

namespace prefilter_internal {
// Runs `job` on a thread of its own (not a pool thread, so the job may wait
// on any pool); runs it on the caller's thread when no thread can be made.
void StartDetached(std::function<void()> job);
Status PrerequisiteError(const std::string& text, SourceLocation location);
}  // namespace prefilter_internal

// A value produced once by a background job and awaited by every holder. It
// is Pending until the job stores its value (Ready) or its error's text
// (Failed); dropping every holder does not stop the job.
template <typename T>
class SharedPrerequisite {
 public:
  using Job = std::function<Result<std::shared_ptr<const T>>()>;

  // Starts `job` at once and returns the prerequisite its outcome fills.
  static std::shared_ptr<SharedPrerequisite> Start(Job job) {
    auto prerequisite = std::shared_ptr<SharedPrerequisite>(new SharedPrerequisite());
    prefilter_internal::StartDetached([prerequisite, job = std::move(job)]() {
      Result<std::shared_ptr<const T>> outcome = job();
      std::lock_guard<std::mutex> lock(prerequisite->mutex_);
      if (outcome.ok()) {
        prerequisite->value_ = std::move(outcome).value();
      } else {
        prerequisite->error_ = outcome.status().ToString();
      }
      prerequisite->done_ = true;
      prerequisite->ready_.notify_all();
    });
    return prerequisite;
  }

  // Blocks until the job has finished. PrerequisiteFailed carrying the job's
  // error text when it failed.
  Status WaitReady(SourceLocation location = SourceLocation::Current()) const {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return done_; });
    if (error_.has_value()) return prefilter_internal::PrerequisiteError(*error_, location);
    return Status::OK();
  }

  // The value. REQUIRES: `WaitReady` succeeded.
  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  SharedPrerequisite() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable ready_;
  bool done_ = false;
  std::shared_ptr<const T> value_;
  std::optional<std::string> error_;
};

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

  std::shared_ptr<SharedPrerequisite<RowAddrMask>> deleted_rows_;
  std::shared_ptr<SharedPrerequisite<RowAddrMask>> filter_rows_;
  mutable std::mutex mask_mutex_;
  std::shared_ptr<const RowAddrMask> combined_mask_;
};

// The live stable row ids of every fragment of the version, as an allow list.
// The first load error (row-id sequence or deletion vector) is the result.
Result<RowAddrMask> BuildRowIdAllowList(const std::shared_ptr<const Dataset>& dataset);

}  // namespace vantri::quarn
