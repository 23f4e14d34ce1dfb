// The table's optimisation: compaction, pruning of old versions and index
// optimisation, each one step under the table's exclusive access.
#include <utility>
#include <variant>

#include "engine/api/native_table.h"
#include "engine/index/build/index_remap.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn::api {

Result<OptimizeStats> NativeTable::Optimize(const OptimizeAction& action) {
  if (std::holds_alternative<OptimizeAll>(action)) {
    ASSIGN_OR_RETURN(OptimizeStats compacted, Optimize(OptimizeCompact{}));
    ASSIGN_OR_RETURN(OptimizeStats pruned, Optimize(OptimizePrune{}));
    TRY(Optimize(OptimizeIndex{}).status());
    return OptimizeStats{compacted.compaction, pruned.prune};
  }
  if (const auto* compact = std::get_if<OptimizeCompact>(&action)) {
    ASSIGN_OR_RETURN(auto guard, wrapper_->Write());
    const DatasetRemapperFactory default_remapper;
    const RemapperFactory& remapper =
        compact->remap_options != nullptr ? *compact->remap_options : default_remapper;
    ASSIGN_OR_RETURN(CompactionMetrics metrics,
                     WrapEngine(CompactFiles(*guard, compact->options, remapper)));
    return OptimizeStats{metrics, std::nullopt};
  }
  if (const auto* prune = std::get_if<OptimizePrune>(&action)) {
    const std::chrono::nanoseconds age = prune->older_than.value_or(kDefaultPruneAge);
    ASSIGN_OR_RETURN(auto guard, wrapper_->Write());
    ASSIGN_OR_RETURN(
        RemovalStats removed,
        WrapEngine(guard->CleanupOldVersions(age.count(), prune->delete_unverified.value_or(false),
                                             prune->error_if_tagged_old_versions)));
    return OptimizeStats{std::nullopt, removed};
  }
  const OptimizeOptions& options = std::get<OptimizeIndex>(action).options;
  // Logged before access is asked for, so a refused call leaves its record too.
  LOG_EVENT(LogLevel::kInfo, "zidezur::table",
            StrFormat("ZidezUR: optimizing indices: {}", options.DebugString()));
  ASSIGN_OR_RETURN(auto guard, wrapper_->Write());
  TRY(WrapEngineStatus(OptimizeIndices(*guard, options)));
  return OptimizeStats{};
}

}  // namespace vantri::quarn::api
