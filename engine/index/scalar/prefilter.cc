#include "engine/index/scalar/prefilter.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/core/deletion_vector.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/fragment.h"
#include "engine/table/manifest.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/parallel.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace prefilter_detail {

using MaskJob = std::function<Result<std::shared_ptr<const RowAddrMask>>()>;

// Loads stay on the CPU pool: the prefilter's own jobs run on plain threads,
// and the reads below may wait on the I/O pool.
size_t LoadParallelism(const Dataset& dataset) {
  Result<uint64_t> parallelism = dataset.object_store()->io_parallelism();
  // A store that reports no parallelism still has to make progress.
  if (!parallelism.ok() || *parallelism == 0) return 1;
  return static_cast<size_t>(*parallelism);
}

Bitmap DeletedOffsets(const DeletionVector& deletions) {
  switch (deletions.kind()) {
    case DeletionVector::Kind::kNoDeletions:
      return Bitmap();
    case DeletionVector::Kind::kBitmap:
      return *deletions.bitmap();
    case DeletionVector::Kind::kSet:
      break;
  }
  std::vector<uint32_t> offsets = deletions.ToSortedVector();
  return Bitmap::FromValues(offsets);
}

Result<std::shared_ptr<const RowAddrMask>> CreateDeletionMask(
    const std::shared_ptr<const Dataset>& dataset, const std::vector<uint32_t>& missing,
    const std::vector<uint32_t>& with_deletions) {
  LOG_EVENT(LogLevel::kDebug, "quarn::index::prefilter", "do_create_deletion_mask");
  std::map<uint32_t, Fragment> by_id;
  for (const Fragment& fragment : dataset->fragments()) {
    by_id.emplace(static_cast<uint32_t>(fragment.id), fragment);
  }
  std::vector<Fragment> to_load;
  to_load.reserve(with_deletions.size());
  for (uint32_t id : with_deletions) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      return Error::Internal(StrFormat("fragment {} vanished while building a prefilter", id));
    }
    to_load.push_back(it->second);
  }
  using Loaded = std::pair<uint32_t, Bitmap>;
  std::unique_ptr<Stream<Loaded>> loads = UnorderedParallelMap(
      CpuPool(), std::move(to_load),
      [dataset](Fragment fragment) -> Result<Loaded> {
        uint32_t id = static_cast<uint32_t>(fragment.id);
        FileFragment handle(dataset, std::move(fragment));
        ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions,
                         handle.GetDeletionVector());
        if (deletions == nullptr) return Loaded{id, Bitmap()};
        return Loaded{id, DeletedOffsets(*deletions)};
      },
      LoadParallelism(*dataset));
  RowAddrTreeMap blocked;
  while (std::optional<Result<Loaded>> item = loads->Next()) {
    // The first failure ends the job; the map drops the loads in flight.
    if (!item->ok()) return item->status();
    Loaded loaded = std::move(*item).value();
    blocked.InsertFragment(loaded.first, std::move(loaded.second));
  }
  for (uint32_t id : missing) blocked.InsertFullFragment(id);
  return std::make_shared<const RowAddrMask>(RowAddrMask::BlockList(std::move(blocked)));
}

Result<std::shared_ptr<const RowAddrMask>> CreateDeletionMaskRowId(
    const std::shared_ptr<const Dataset>& dataset) {
  LOG_EVENT(LogLevel::kDebug, "quarn::index::prefilter", "do_create_deletion_mask_row_id");
  std::string key = StrFormat("row_addr_mask/{}", dataset->manifest()->version);
  return dataset->metadata_cache().GetOrInsert<RowAddrMask>(
      key, [dataset]() { return BuildRowIdAllowList(dataset); });
}

}  // namespace prefilter_detail

Result<RowAddrMask> BuildRowIdAllowList(const std::shared_ptr<const Dataset>& dataset) {
  using Loaded = std::vector<uint64_t>;
  std::unique_ptr<Stream<Loaded>> loads = UnorderedParallelMap(
      CpuPool(), dataset->fragments(),
      [dataset](Fragment fragment) -> Result<Loaded> {
        ASSIGN_OR_RETURN(std::shared_ptr<const RowIdSequence> sequence,
                         LoadRowIdSequence(*dataset, fragment));
        FileFragment handle(dataset, fragment);
        ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions,
                         handle.GetDeletionVector());
        ASSIGN_OR_RETURN(Loaded ids, sequence->IdsAtRanges({{0, sequence->Len()}}));
        if (deletions == nullptr) return ids;
        Loaded live;
        live.reserve(ids.size());
        for (size_t offset = 0; offset < ids.size(); ++offset) {
          if (!deletions->Contains(static_cast<uint32_t>(offset))) live.push_back(ids[offset]);
        }
        return live;
      },
      prefilter_detail::LoadParallelism(*dataset));
  RowAddrTreeMap allowed;
  while (std::optional<Result<Loaded>> item = loads->Next()) {
    if (!item->ok()) return item->status();
    for (uint64_t id : **item) allowed.Insert(id);
  }
  return RowAddrMask::AllowList(std::move(allowed));
}

Bitmap DatasetPrefilter::CoveredFragments(const Manifest& manifest,
                                          const std::vector<IndexMetadata>& indices) {
  bool any_without_bitmap =
      std::any_of(indices.begin(), indices.end(),
                  [](const IndexMetadata& record) { return !record.fragment_bitmap.has_value(); });
  if (any_without_bitmap) {
    if (!manifest.max_fragment_id.has_value()) return Bitmap();
    return Bitmap::FromRange(0, uint64_t{*manifest.max_fragment_id} + 1);
  }
  Bitmap covered;
  for (const IndexMetadata& record : indices) covered.UnionWith(*record.fragment_bitmap);
  return covered;
}

std::optional<std::function<Result<std::shared_ptr<const RowAddrMask>>()>>
DatasetPrefilter::PlanDeletionMask(const std::shared_ptr<const Dataset>& dataset,
                                   const Bitmap& covered) {
  std::map<uint32_t, const Fragment*> by_id;
  for (const Fragment& fragment : dataset->fragments()) {
    by_id.emplace(static_cast<uint32_t>(fragment.id), &fragment);
  }
  std::vector<uint32_t> missing;
  std::vector<uint32_t> with_deletions;
  for (uint32_t id : covered.ToVector()) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      missing.push_back(id);
    } else if (it->second->deletion_file.has_value()) {
      with_deletions.push_back(id);
    }
  }
  if (missing.empty() && with_deletions.empty()) return std::nullopt;
  if ((dataset->manifest()->reader_feature_flags & kFlagStableRowIds) != 0) {
    return prefilter_detail::MaskJob(
        [dataset]() { return prefilter_detail::CreateDeletionMaskRowId(dataset); });
  }
  return prefilter_detail::MaskJob(
      [dataset, missing = std::move(missing), with_deletions = std::move(with_deletions)]() {
        return prefilter_detail::CreateDeletionMask(dataset, missing, with_deletions);
      });
}

std::shared_ptr<DatasetPrefilter> DatasetPrefilter::Create(
    std::shared_ptr<const Dataset> dataset, const std::vector<IndexMetadata>& indices,
    std::optional<RowSelectionLoader> filter) {
  auto prefilter = std::shared_ptr<DatasetPrefilter>(new DatasetPrefilter());
  Bitmap covered = CoveredFragments(*dataset->manifest(), indices);
  if (auto job = PlanDeletionMask(dataset, covered)) {
    prefilter->deleted_rows_ = MaskPrerequisite::Start(std::move(*job));
  }
  if (filter.has_value()) {
    prefilter->filter_rows_ = MaskPrerequisite::Start(
        [loader = std::move(*filter)]() -> Result<std::shared_ptr<const RowAddrMask>> {
          ASSIGN_OR_RETURN(RowAddrMask mask, loader());
          return std::make_shared<const RowAddrMask>(std::move(mask));
        });
  }
  return prefilter;
}

Status DatasetPrefilter::WaitForReady() {
  LOG_EVENT(LogLevel::kDebug, "quarn::index::prefilter", "wait_for_ready");
  if (filter_rows_ != nullptr) TRY(filter_rows_->WaitReady());
  if (deleted_rows_ != nullptr) TRY(deleted_rows_->WaitReady());
  std::lock_guard<std::mutex> lock(mask_mutex_);
  if (combined_mask_ != nullptr) return Status::OK();
  RowAddrMask combined = RowAddrMask::AllRows();
  if (filter_rows_ != nullptr) combined = combined.And(*filter_rows_->ReadyValue());
  if (deleted_rows_ != nullptr) combined = combined.And(*deleted_rows_->ReadyValue());
  combined_mask_ = std::make_shared<const RowAddrMask>(std::move(combined));
  return Status::OK();
}

std::shared_ptr<const RowAddrMask> DatasetPrefilter::Mask() const {
  std::lock_guard<std::mutex> lock(mask_mutex_);
  return combined_mask_;
}

std::vector<uint64_t> DatasetPrefilter::FilterRowIds(const std::vector<uint64_t>& row_ids) const {
  std::shared_ptr<const RowAddrMask> mask = Mask();
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (mask != nullptr && mask->Selected(row_ids[i])) positions.push_back(i);
  }
  return positions;
}

}  // namespace vantri::quarn
