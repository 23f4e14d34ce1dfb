// `DatasetConsistencyWrapper`: a table handle's holder of its current dataset.
// It decides when the handle's view is refreshed from storage and whether the
// handle may be written. Two modes:
//  - latest: follows the newest committed version, checking storage at most
//    as often as the read-consistency interval allows (never without one,
//    before every access with zero);
//  - time travel: pinned to one version; reads see it, writes are refused.
//
// Thread safety: all methods may be called concurrently. One reader-writer
// lock guards the state: read guards are shared, write guards exclusive. No
// method waits for the exclusive lock while holding the shared one (checks
// are repeated under the exclusive lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "engine/dataset/dataset.h"
#include "lib/base/status.h"

namespace vantri::quarn::api {

class DatasetConsistencyWrapper {
 public:
  using Clock = std::chrono::steady_clock;

  // Shared access to the held dataset while the guard lives.
  class ReadGuard {
   public:
    const Dataset& operator*() const { return *dataset_; }
    const Dataset* operator->() const { return dataset_; }

   private:
    friend class DatasetConsistencyWrapper;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const Dataset* dataset)
        : lock_(std::move(lock)), dataset_(dataset) {}
    std::shared_lock<std::shared_mutex> lock_;
    const Dataset* dataset_;
  };

  // Exclusive access; the holder may move the dataset to a new version.
  class WriteGuard {
   public:
    Dataset& operator*() const { return *dataset_; }
    Dataset* operator->() const { return dataset_; }

   private:
    friend class DatasetConsistencyWrapper;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, Dataset* dataset)
        : lock_(std::move(lock)), dataset_(dataset) {}
    std::unique_lock<std::shared_mutex> lock_;
    Dataset* dataset_;
  };

  // Latest mode with `interval`, last check now.
  DatasetConsistencyWrapper(Dataset dataset, std::optional<std::chrono::nanoseconds> interval);

  // Refreshes a stale state, then shared access. Errors: the refresh's.
  Result<ReadGuard> Read();
  // InvalidInput (checked-out message) in time-travel mode; otherwise
  // refreshes a stale state and gives exclusive access.
  Result<WriteGuard> Write();
  // As Write, in either mode (restore only).
  Result<WriteGuard> WriteAnyMode();
  // InvalidInput (checked-out message) in time-travel mode.
  Status CheckWritable() const;
  // The pinned version, or none in latest mode.
  std::optional<uint64_t> PinnedVersion() const;
  // Brings the held dataset up to date when it lags behind what the mode asks.
  Status Reload();
  // Leaves time-travel mode: the newest version must be readable; the state
  // becomes latest with `interval`, last check now. No-op in latest mode.
  Status SwitchToLatest(std::optional<std::chrono::nanoseconds> interval);
  // Enters (or moves) time-travel mode at a version or tag. The same version
  // number while pinned to it is a no-op without storage access.
  Status SwitchToVersion(const VersionRef& target);
  // Installs `dataset` (just committed) and follows the newest version with
  // `interval`, last check now. REQUIRES: `guard` is this wrapper's.
  void ReturnToLatest(WriteGuard& guard, Dataset dataset,
                      std::optional<std::chrono::nanoseconds> interval);
  // After a write: keeps whichever of the held and `dataset` is newer. Drops
  // `dataset` in time-travel mode.
  void OfferLatest(Dataset dataset);

  // "DatasetConsistencyWrapper(Latest { .. })" / "(TimeTravel { .. })".
  std::string DebugString() const;

 private:
  bool IsFresh() const;
  // REQUIRES: the lock is held (either way).
  Result<bool> NeedsReload() const;
  Status RefreshIfStale();

  mutable std::shared_mutex mu_;
  Dataset dataset_;
  // Absent: latest mode.
  std::optional<uint64_t> pinned_version_;
  std::optional<std::chrono::nanoseconds> interval_;
  std::optional<Clock::time_point> last_check_;
};

}  // namespace vantri::quarn::api
