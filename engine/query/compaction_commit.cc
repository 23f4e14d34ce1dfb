// The commit of a compaction and the operation that runs all its steps.
#include <deque>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/settings.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_types.h"
#include "engine/query/compaction.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace compaction_commit_detail {

// The fragment-reuse record after this compaction: the versions the dataset's
// record keeps, then one for the version the compaction read.
Result<IndexMetadata> NextFragReuseRecord(const Dataset& dataset,
                                          std::vector<FragReuseGroup> groups,
                                          Bitmap new_fragment_ids) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> records, LoadIndices(dataset));
  std::optional<IndexMetadata> previous;
  std::vector<FragReuseVersion> versions;
  for (const IndexMetadata& record : *records) {
    if (record.name != kFragReuseIndexRecordName) continue;
    previous = record;
    ASSIGN_OR_RETURN(std::shared_ptr<const FragReuseIndexDetails> details,
                     LoadFragReuseIndexDetails(dataset, record));
    versions = details->versions;
    break;
  }
  versions.push_back(FragReuseVersion{dataset.version_number(), std::move(groups)});
  return NewFragReuseIndexRecord(dataset, previous, std::move(versions),
                                 std::move(new_fragment_ids));
}

uint64_t TaskParallelism(const CompactionOptions& options) {
  if (options.num_threads.has_value()) return *options.num_threads;
  Result<uint64_t> cpus = NumComputeIntensiveCpus();
  return cpus.ok() ? std::max<uint64_t>(*cpus, 1) : 1;
}

}  // namespace compaction_commit_detail

Result<CompactionMetrics> CommitCompaction(Dataset& dataset, std::vector<RewriteResult> results,
                                           const RemapperFactory& remapper,
                                           const CompactionOptions& options) {
  namespace d = compaction_commit_detail;
  CompactionMetrics metrics;
  if (results.empty()) return metrics;
  const bool stable = (dataset.manifest()->reader_feature_flags & kFlagStableRowIds) != 0;
  // With stable row ids no address changed, so there is nothing to remap or
  // defer; the new fragments need ids, reserved below whatever was asked.
  const bool remap_now = !stable && !options.defer_index_remap;
  const bool defer = !stable && options.defer_index_remap;

  size_t map_entries = 0;
  for (const RewriteResult& r : results) {
    if (r.row_addr_map.has_value()) map_entries += r.row_addr_map->size();
  }
  RowAddrMapping merged;
  if (remap_now) merged.reserve(map_entries);
  std::vector<FragReuseGroup> reuse_groups;
  Bitmap new_fragment_ids;
  op::Rewrite rewrite;
  for (RewriteResult& r : results) {
    metrics += r.metrics;
    if (remap_now) {
      if (!r.row_addr_map.has_value()) {
        return Error::Internal("a rewrite result without its row address map");
      }
      for (const auto& [old_addr, new_addr] : *r.row_addr_map) merged[old_addr] = new_addr;
    } else if (defer) {
      if (!r.changed_row_addrs.has_value()) {
        return Error::Internal("a rewrite result without its changed row addresses");
      }
      ASSIGN_OR_RETURN(std::vector<FragDigest> old_digests, DigestFragments(r.old_fragments));
      ASSIGN_OR_RETURN(std::vector<FragDigest> new_digests, DigestFragments(r.new_fragments));
      reuse_groups.push_back(FragReuseGroup{std::move(*r.changed_row_addrs), std::move(old_digests),
                                            std::move(new_digests)});
      for (const Fragment& f : r.new_fragments) new_fragment_ids.Add(static_cast<uint32_t>(f.id));
    }
    rewrite.groups.push_back(RewriteGroup{std::move(r.old_fragments), std::move(r.new_fragments)});
  }

  if (remap_now) {
    std::vector<uint64_t> affected;
    for (const RewriteGroup& group : rewrite.groups) {
      for (const Fragment& f : group.old_fragments) affected.push_back(f.id);
    }
    ASSIGN_OR_RETURN(std::unique_ptr<IndexRemapping> remapping, remapper.MakeRemapper(dataset));
    ASSIGN_OR_RETURN(rewrite.rewritten_indices,
                     remapping->RemapForRewrite(std::move(merged), affected));
  } else if (defer) {
    ASSIGN_OR_RETURN(
        rewrite.frag_reuse_index,
        d::NextFragReuseRecord(dataset, std::move(reuse_groups), std::move(new_fragment_ids)));
  } else {
    std::vector<Fragment> added;
    for (const RewriteGroup& group : rewrite.groups) {
      added.insert(added.end(), group.new_fragments.begin(), group.new_fragments.end());
    }
    TRY(ReserveFragmentIds(dataset, &added));
    size_t next = 0;
    for (RewriteGroup& group : rewrite.groups) {
      for (Fragment& f : group.new_fragments) f.id = added[next++].id;
    }
  }

  CommitConfig config;
  config.num_retries = 20;
  TRY(ApplyCommit(dataset, Transaction::New(dataset.version_number(), std::move(rewrite)),
                  ManifestBuildOptions{}, config));
  return metrics;
}

Result<CompactionMetrics> CompactFiles(Dataset& dataset, CompactionOptions options,
                                       const RemapperFactory& remapper) {
  namespace d = compaction_commit_detail;
  LOG_EVENT(LogLevel::kInfo, "quarn::dataset_events", "", {"event", "compacting"},
            {"uri", dataset.uri()});
  TRY(options.Check());
  options.Validate();
  ASSIGN_OR_RETURN(CompactionPlan plan, StandardPlanner(options).Plan(dataset));
  if (plan.tasks.empty()) return CompactionMetrics{};

  // Tasks wait on the pools for their scans and writes, so each runs on a
  // background job thread of its own; results are taken in task order.
  auto planned = std::make_shared<const Dataset>(dataset);
  const uint64_t parallelism = d::TaskParallelism(options);
  std::vector<RewriteResult> results;
  results.reserve(plan.tasks.size());
  std::deque<ScopedJob<RewriteResult>> running;
  for (CompactionTask& task : plan.tasks) {
    if (running.size() >= parallelism) {
      ASSIGN_OR_RETURN(RewriteResult result, running.front().Get());
      running.pop_front();
      results.push_back(std::move(result));
    }
    running.emplace_back([planned, task = std::move(task), &options]() mutable {
      return RewriteCompactionTask(planned, std::move(task), options);
    });
  }
  while (!running.empty()) {
    ASSIGN_OR_RETURN(RewriteResult result, running.front().Get());
    running.pop_front();
    results.push_back(std::move(result));
  }
  return CommitCompaction(dataset, std::move(results), remapper, options);
}

}  // namespace vantri::quarn
