// Compaction planning and the options and counters every step shares.
#include <algorithm>
#include <utility>

#include "engine/core/error.h"
#include "engine/dataset/fragment.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/query/compaction.h"
#include "lib/base/executor.h"
#include "lib/base/parallel.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace compaction_plan_detail {

struct FragmentCounts {
  uint64_t physical_rows = 0;
  uint64_t deleted_rows = 0;
};

// The counts of `fragment` when its record holds both, so that no file needs
// reading (the same trust rule as `FileFragment::PhysicalRows`).
std::optional<FragmentCounts> RecordedCounts(const Manifest& manifest, const Fragment& fragment) {
  if (fragment.files.empty() || !manifest.writer_version.has_value() ||
      !fragment.physical_rows.has_value()) {
    return std::nullopt;
  }
  FragmentCounts counts{*fragment.physical_rows, 0};
  if (fragment.deletion_file.has_value()) {
    if (!fragment.deletion_file->num_deleted_rows.has_value()) return std::nullopt;
    counts.deleted_rows = *fragment.deletion_file->num_deleted_rows;
  }
  return counts;
}

Result<FragmentCounts> CountFromFiles(const std::shared_ptr<const Dataset>& dataset,
                                      const Fragment& fragment) {
  const FileFragment handle(dataset, fragment);
  ASSIGN_OR_RETURN(uint64_t physical, handle.PhysicalRows());
  ASSIGN_OR_RETURN(uint64_t deleted, handle.CountDeletions());
  return FragmentCounts{physical, deleted};
}

// The counts of every fragment, in manifest order. Records that lack a count
// are read from their files, up to the store's I/O parallelism at once; the
// first failure in fragment order is returned.
Result<std::vector<FragmentCounts>> CountFragments(const std::shared_ptr<const Dataset>& dataset) {
  const std::vector<Fragment>& fragments = dataset->fragments();
  std::vector<FragmentCounts> counts(fragments.size());
  std::vector<size_t> unrecorded;
  for (size_t i = 0; i < fragments.size(); ++i) {
    std::optional<FragmentCounts> recorded = RecordedCounts(*dataset->manifest(), fragments[i]);
    if (recorded.has_value()) {
      counts[i] = *recorded;
    } else {
      unrecorded.push_back(i);
    }
  }
  if (unrecorded.empty()) return counts;
  std::vector<Result<FragmentCounts>> read(unrecorded.size(), FragmentCounts{});
  auto count_one = [&](size_t k) { read[k] = CountFromFiles(dataset, fragments[unrecorded[k]]); };
  if (OnPoolThread()) {
    for (size_t k = 0; k < unrecorded.size(); ++k) count_one(k);
  } else {
    Result<uint64_t> parallelism = dataset->object_store()->io_parallelism();
    TRY(ParallelFor(
        IoPool(), unrecorded.size(), count_one,
        static_cast<size_t>(parallelism.ok() ? std::max<uint64_t>(*parallelism, 1) : 1)));
  }
  for (size_t k = 0; k < unrecorded.size(); ++k) {
    ASSIGN_OR_RETURN(counts[unrecorded[k]], std::move(read[k]));
  }
  return counts;
}

// The fragment ids each index record covers, in the order of the records. A
// record without a bitmap covers the ids up to the largest fragment id of
// the version it was built at (that id included).
Result<std::vector<Bitmap>> IndexFragmentSets(const Dataset& dataset) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> records, LoadIndices(dataset));
  std::vector<Bitmap> sets;
  sets.reserve(records->size());
  for (const IndexMetadata& record : *records) {
    if (record.fragment_bitmap.has_value()) {
      sets.push_back(*record.fragment_bitmap);
      continue;
    }
    ASSIGN_OR_RETURN(Dataset built_at, dataset.CheckoutVersion(record.dataset_version));
    const uint64_t max_id = built_at.manifest()->max_fragment_id.value_or(0);
    sets.push_back(Bitmap::FromRange(0, max_id + 1));
  }
  return sets;
}

std::vector<size_t> IndexSetOf(const std::vector<Bitmap>& sets, uint64_t fragment_id) {
  std::vector<size_t> positions;
  const auto id = static_cast<uint32_t>(fragment_id);
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].Contains(id)) positions.push_back(i);
  }
  return positions;
}

struct FragmentBin {
  std::vector<Fragment> fragments;
  std::vector<Candidacy> candidacies;
  std::vector<uint64_t> live_rows;
  std::vector<size_t> index_set;
};

// A bin does something unless it is empty or one fragment that is merely
// small.
bool BinDoesWork(const FragmentBin& bin) {
  if (bin.fragments.empty()) return false;
  return !(bin.fragments.size() == 1 &&
           bin.candidacies.front() == Candidacy::kCompactWithNeighbours);
}

}  // namespace compaction_plan_detail

void CompactionOptions::Validate() {
  if (materialize_deletions && materialize_deletions_threshold >= 1.0F) {
    materialize_deletions = false;
  }
}

Status CompactionOptions::Check() const {
  if (target_rows_per_fragment == 0) {
    return Error::InvalidInputMessage("target_rows_per_fragment must be at least 1");
  }
  if (num_threads.has_value() && *num_threads == 0) {
    return Error::InvalidInputMessage("num_threads must be at least 1");
  }
  return Status::OK();
}

std::string CompactionOptions::DebugString() const {
  auto opt = [](const std::optional<uint64_t>& v) {
    return v.has_value() ? StrCat("Some(", *v, ")") : std::string("None");
  };
  return StrFormat(
      "CompactionOptions { target_rows_per_fragment: {}, max_rows_per_group: {}, "
      "max_bytes_per_file: {}, materialize_deletions: {}, materialize_deletions_threshold: {}, "
      "num_threads: {}, batch_size: {}, defer_index_remap: {} }",
      target_rows_per_fragment, max_rows_per_group, opt(max_bytes_per_file), materialize_deletions,
      materialize_deletions_threshold, opt(num_threads), opt(batch_size), defer_index_remap);
}

CompactionMetrics& CompactionMetrics::operator+=(const CompactionMetrics& other) {
  fragments_removed += other.fragments_removed;
  fragments_added += other.fragments_added;
  files_removed += other.files_removed;
  files_added += other.files_added;
  return *this;
}

std::string CompactionMetrics::DebugString() const {
  return StrFormat(
      "CompactionMetrics { fragments_removed: {}, fragments_added: {}, files_removed: {}, "
      "files_added: {} }",
      fragments_removed, fragments_added, files_removed, files_added);
}

std::optional<Candidacy> CandidacyOf(uint64_t physical_rows, uint64_t deleted_rows,
                                     const CompactionOptions& options) {
  // The ratio in 32-bit floats: one deleted row of ten is exactly the default
  // threshold, which does not exceed it.
  const float ratio = physical_rows == 0
                          ? 0.0F
                          : static_cast<float>(deleted_rows) / static_cast<float>(physical_rows);
  if (options.materialize_deletions && ratio > options.materialize_deletions_threshold) {
    return Candidacy::kCompactAlone;
  }
  if (physical_rows < options.target_rows_per_fragment) return Candidacy::kCompactWithNeighbours;
  return std::nullopt;
}

std::vector<size_t> SplitBinByLiveRows(const std::vector<uint64_t>& live_rows, uint64_t target) {
  std::vector<size_t> pieces;
  uint64_t remaining = 0;
  for (uint64_t rows : live_rows) remaining += rows;
  size_t start = 0;
  while (start < live_rows.size()) {
    size_t end = start;
    uint64_t prefix = 0;
    while (prefix < target && end < live_rows.size()) prefix += live_rows[end++];
    const uint64_t rest = remaining - prefix;
    if (rest < target) {
      pieces.push_back(live_rows.size() - start);
      break;
    }
    pieces.push_back(end - start);
    start = end;
    remaining = rest;
  }
  return pieces;
}

Result<CompactionPlan> StandardPlanner::Plan(const Dataset& dataset) const {
  namespace d = compaction_plan_detail;
  auto shared = std::make_shared<const Dataset>(dataset);
  ASSIGN_OR_RETURN(std::vector<d::FragmentCounts> counts, d::CountFragments(shared));
  ASSIGN_OR_RETURN(std::vector<Bitmap> index_sets, d::IndexFragmentSets(dataset));

  std::vector<d::FragmentBin> bins;
  std::optional<d::FragmentBin> current;
  const std::vector<Fragment>& fragments = dataset.fragments();
  for (size_t i = 0; i < fragments.size(); ++i) {
    const Fragment& fragment = fragments[i];
    const d::FragmentCounts& c = counts[i];
    const std::optional<Candidacy> candidacy =
        CandidacyOf(c.physical_rows, c.deleted_rows, options_);
    if (!candidacy.has_value()) {
      if (current.has_value()) bins.push_back(*std::exchange(current, std::nullopt));
      continue;
    }
    std::vector<size_t> index_set = d::IndexSetOf(index_sets, fragment.id);
    if (current.has_value() && current->index_set != index_set) {
      bins.push_back(*std::exchange(current, std::nullopt));
    }
    if (!current.has_value()) {
      current.emplace();
      current->index_set = std::move(index_set);
    }
    current->fragments.push_back(fragment);
    current->candidacies.push_back(*candidacy);
    current->live_rows.push_back(c.physical_rows - std::min(c.physical_rows, c.deleted_rows));
  }
  if (current.has_value()) bins.push_back(std::move(*current));

  CompactionPlan plan;
  plan.read_version = dataset.version_number();
  plan.options = options_;
  for (d::FragmentBin& bin : bins) {
    if (!d::BinDoesWork(bin)) continue;
    size_t next = 0;
    for (size_t size : SplitBinByLiveRows(bin.live_rows, options_.target_rows_per_fragment)) {
      CompactionTask task;
      task.fragments.assign(std::make_move_iterator(bin.fragments.begin() + next),
                            std::make_move_iterator(bin.fragments.begin() + next + size));
      next += size;
      plan.tasks.push_back(std::move(task));
    }
  }
  return plan;
}

}  // namespace vantri::quarn
