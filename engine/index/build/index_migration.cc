#include "engine/index/build/index_migration.h"

#include "engine/core/error.h"
#include "engine/index/scalar/index_statistics.h"
#include "engine/query/delete.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_migration_detail {

constexpr std::string_view kIndexTarget = "quarn::index";
constexpr std::string_view kMigrationPhrase = "trigger a single write";

// Whether the statistics failed on metadata that a write brings up to date.
bool NeedsMigration(const Status& status) {
  const Error* error = AsQuarnError(status);
  return error != nullptr && error->kind() == ErrorKind::kInternal &&
         error->text().find(kMigrationPhrase) != std::string::npos;
}

}  // namespace index_migration_detail

Result<std::string> MigrateAndRetryStatistics(const Dataset& dataset, std::string_view name,
                                              const StatisticsMigration& migration) {
  Dataset copy = dataset;
  Log(LogLevel::kWarn, index_migration_detail::kIndexTarget,
      "Detecting out-dated fragment metadata, migrating dataset. To disable migration, set "
      "QUARN_AUTO_MIGRATION=false");
  const Status written =
      migration.write ? migration.write(copy) : DeleteRows(copy, kMigrationPredicate);
  if (!written.ok()) {
    return Error::Execution(
        StrCat("Failed to migrate dataset while calculating index statistics. To disable "
               "migration, set QUARN_AUTO_MIGRATION=false. Original error: ",
               written.ToString()));
  }
  return IndexStatistics(copy, name);
}

Result<std::string> IndexStatisticsWithMigration(const Dataset& dataset, std::string_view name,
                                                 const StatisticsMigration& migration) {
  Result<std::string> statistics = IndexStatistics(dataset, name);
  if (statistics.ok() || !migration.enabled ||
      !index_migration_detail::NeedsMigration(statistics.status())) {
    return statistics;
  }
  return MigrateAndRetryStatistics(dataset, name, migration);
}

Result<std::string> IndexStatisticsWithMigration(const Dataset& dataset, std::string_view name) {
  StatisticsMigration migration;
  migration.enabled = AutoMigrationEnabled();
  return IndexStatisticsWithMigration(dataset, name, migration);
}

}  // namespace vantri::quarn
