// Index statistics over datasets whose fragment metadata older writers left
// incomplete (fragments without row counts, or deltas of one index covering
// the same fragment). The statistics refuse such metadata with an Internal
// error saying to "trigger a single write"; when automatic migration is on
// (QUARN_AUTO_MIGRATION, see `AutoMigrationEnabled`), this entry point makes
// that write itself: a delete that matches no row commits a new version, the
// commit completes the metadata, and the statistics are computed again on it.
//
// One migration at most per request: when the new version still meets the
// condition, its statistics error is returned.
//
// Thread safety: reads the caller's handle only; the migration commits
// through its own copy like any writer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/dataset/dataset.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The predicate of the migrating delete; it matches no row.
inline constexpr std::string_view kMigrationPredicate = "false";

struct StatisticsMigration {
  bool enabled = true;
  // Commits the migrating write on the copy it is given and moves it to the
  // new version. Empty: a delete of `kMigrationPredicate`.
  std::function<Status(Dataset&)> write;
};

// The index statistics of `name` (engine/index/scalar/index_statistics.h),
// migrating once when they meet out-dated metadata and migration is on.
Result<std::string> IndexStatisticsWithMigration(const Dataset& dataset, std::string_view name);
Result<std::string> IndexStatisticsWithMigration(const Dataset& dataset, std::string_view name,
                                                 const StatisticsMigration& migration);

// Migrates a copy of `dataset` and returns the statistics of `name` on the new
// version, unchanged (no further migration). Execution "Failed to migrate
// dataset while calculating index statistics. To disable migration, set
// QUARN_AUTO_MIGRATION=false. Original error: {}" when the write fails; then
// nothing was committed and the caller's handle is untouched.
Result<std::string> MigrateAndRetryStatistics(const Dataset& dataset, std::string_view name,
                                              const StatisticsMigration& migration);

}  // namespace vantri::quarn
