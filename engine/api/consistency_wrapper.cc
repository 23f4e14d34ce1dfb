#include "engine/api/consistency_wrapper.h"

#include <utility>

#include "engine/api/error.h"
#include "engine/api/table.h"
#include "lib/base/strings.h"

namespace vantri::quarn::api {

DatasetConsistencyWrapper::DatasetConsistencyWrapper(
    Dataset dataset, std::optional<std::chrono::nanoseconds> interval)
    : dataset_(std::move(dataset)), interval_(interval), last_check_(Clock::now()) {}

bool DatasetConsistencyWrapper::IsFresh() const {
  std::shared_lock lock(mu_);
  if (pinned_version_.has_value()) return dataset_.version_number() == *pinned_version_;
  if (!interval_.has_value()) return true;
  if (!last_check_.has_value()) return false;
  return Clock::now() - *last_check_ < *interval_;
}

Result<bool> DatasetConsistencyWrapper::NeedsReload() const {
  if (pinned_version_.has_value()) return dataset_.version_number() != *pinned_version_;
  Result<uint64_t> latest = dataset_.LatestVersionNumber();
  if (!latest.ok()) return ApiError::Quarn(latest.status());
  return *latest != dataset_.version_number();
}

Status DatasetConsistencyWrapper::Reload() {
  {
    std::shared_lock lock(mu_);
    ASSIGN_OR_RETURN(bool needed, NeedsReload());
    if (!needed) return Status::OK();
  }
  std::unique_lock lock(mu_);
  ASSIGN_OR_RETURN(bool needed, NeedsReload());
  if (!needed) return Status::OK();
  if (!pinned_version_.has_value()) {
    Status moved = dataset_.CheckoutLatest();
    if (!moved.ok()) return ApiError::Quarn(moved);
    last_check_ = Clock::now();
    return Status::OK();
  }
  Result<Dataset> pinned = dataset_.CheckoutVersion(*pinned_version_);
  if (!pinned.ok()) return ApiError::Quarn(pinned.status());
  dataset_ = std::move(*pinned);
  return Status::OK();
}

Status DatasetConsistencyWrapper::RefreshIfStale() {
  if (IsFresh()) return Status::OK();
  return Reload();
}

Result<DatasetConsistencyWrapper::ReadGuard> DatasetConsistencyWrapper::Read() {
  TRY(RefreshIfStale());
  std::shared_lock lock(mu_);
  return ReadGuard(std::move(lock), &dataset_);
}

Result<DatasetConsistencyWrapper::WriteGuard> DatasetConsistencyWrapper::Write() {
  TRY(CheckWritable());
  TRY(RefreshIfStale());
  std::unique_lock lock(mu_);
  // A checkout may have pinned the handle between the check and the lock.
  if (pinned_version_.has_value()) return ApiError::InvalidInput(std::string(kCheckedOutMessage));
  return WriteGuard(std::move(lock), &dataset_);
}

Result<DatasetConsistencyWrapper::WriteGuard> DatasetConsistencyWrapper::WriteAnyMode() {
  TRY(RefreshIfStale());
  std::unique_lock lock(mu_);
  return WriteGuard(std::move(lock), &dataset_);
}

Status DatasetConsistencyWrapper::CheckWritable() const {
  std::shared_lock lock(mu_);
  if (pinned_version_.has_value()) return ApiError::InvalidInput(std::string(kCheckedOutMessage));
  return Status::OK();
}

std::optional<uint64_t> DatasetConsistencyWrapper::PinnedVersion() const {
  std::shared_lock lock(mu_);
  return pinned_version_;
}

Status DatasetConsistencyWrapper::SwitchToLatest(std::optional<std::chrono::nanoseconds> interval) {
  {
    std::shared_lock lock(mu_);
    if (!pinned_version_.has_value()) return Status::OK();
  }
  std::unique_lock lock(mu_);
  if (!pinned_version_.has_value()) return Status::OK();
  Result<uint64_t> latest = dataset_.LatestVersionNumber();
  if (!latest.ok()) return ApiError::Quarn(latest.status());
  Result<Dataset> checked = dataset_.CheckoutVersion(*latest);
  if (!checked.ok()) return ApiError::Quarn(checked.status());
  pinned_version_.reset();
  interval_ = interval;
  last_check_ = Clock::now();
  return Status::OK();
}

Status DatasetConsistencyWrapper::SwitchToVersion(const VersionRef& target) {
  std::unique_lock lock(mu_);
  if (pinned_version_.has_value() && target.kind == VersionRef::Kind::kVersionNumber &&
      target.version == pinned_version_) {
    return Status::OK();
  }
  Result<Dataset> checked = dataset_.CheckoutVersion(target);
  if (!checked.ok()) return ApiError::Quarn(checked.status());
  pinned_version_ = checked->version_number();
  dataset_ = std::move(*checked);
  return Status::OK();
}

void DatasetConsistencyWrapper::ReturnToLatest(WriteGuard& guard, Dataset dataset,
                                               std::optional<std::chrono::nanoseconds> interval) {
  *guard = std::move(dataset);
  pinned_version_.reset();
  interval_ = interval;
  last_check_ = Clock::now();
}

void DatasetConsistencyWrapper::OfferLatest(Dataset dataset) {
  std::unique_lock lock(mu_);
  // A pinned handle keeps its version; the offered one is dropped.
  if (pinned_version_.has_value()) return;
  if (dataset_.version_number() < dataset.version_number()) dataset_ = std::move(dataset);
}

std::string DatasetConsistencyWrapper::DebugString() const {
  std::shared_lock lock(mu_);
  if (pinned_version_.has_value()) {
    return StrCat("DatasetConsistencyWrapper(TimeTravel { dataset: ", dataset_.DebugString(),
                  ", version: ", *pinned_version_, " })");
  }
  return StrCat("DatasetConsistencyWrapper(Latest { dataset: ", dataset_.DebugString(),
                ", read_consistency_interval: ",
                interval_.has_value() ? StrCat(interval_->count(), "ns") : std::string("None"),
                ", last_consistency_check: ", last_check_.has_value() ? "Some(..)" : "None", " })");
}

}  // namespace vantri::quarn::api
