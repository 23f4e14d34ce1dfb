#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/native_table.h"
#include "engine/table/manifest.h"
#include "engine/table/naming.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

using testing::ExpectApiError;
using testing::MemorySchema;

Connection ConnectWith(const std::string& uri, StorageOptionsMap options) {
  ConnectRequest request;
  request.uri = uri;
  request.options = std::move(options);
  Result<Connection> connection = Connect(request);
  EXPECT_OK(connection.status());
  return std::move(connection).value();
}

// Write parameters whose store parameters carry `options` as the table's own.
WriteParams WithTableOptions(StorageOptionsMap options) {
  WriteParams params;
  params.store_params.emplace();
  params.store_params->storage_options_accessor =
      StorageOptionsAccessor::WithInitialOptions(std::move(options));
  return params;
}

struct Created {
  bool stable_row_ids = false;
  ManifestNamingScheme naming = ManifestNamingScheme::kV2;
  std::string version;
};

Result<Created> CreateAndInspect(const Connection& db, std::optional<WriteParams> params) {
  ASSIGN_OR_RETURN(Table table, db.CreateEmptyTable("t", MemorySchema(), std::move(params)));
  ASSIGN_OR_RETURN(auto guard, table.native()->wrapper().Read());
  Created out;
  out.stable_row_ids = (guard->manifest()->reader_feature_flags & kFlagStableRowIds) != 0;
  out.naming = guard->manifest_location().naming_scheme;
  out.version = guard->manifest()->data_storage_format.version;
  return out;
}

TEST(CreateTableTest, TableLevelSettingsAndTheirPrecedence) {
  using S = ManifestNamingScheme;
  struct Case {
    const char* name;
    StorageOptionsMap database;
    StorageOptionsMap table;
    std::optional<QuarnFileVersion> requested_version;
    bool stable;
    S naming;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}, std::nullopt, false, S::kV2, "2.0"},
      {"stable row ids: the table wins",
       {{"new_table_enable_stable_row_ids", "false"}},
       {{"new_table_enable_stable_row_ids", "true"}},
       std::nullopt,
       true,
       S::kV2,
       "2.0"},
      {"stable row ids: the database without a table value",
       {{"new_table_enable_stable_row_ids", "true"}},
       {},
       std::nullopt,
       true,
       S::kV2,
       "2.0"},
      {"manifest paths: the database wins",
       {{"new_table_enable_v2_manifest_paths", "false"}},
       {{"new_table_enable_v2_manifest_paths", "true"}},
       std::nullopt,
       false,
       S::kV1,
       "2.0"},
      {"manifest paths: the table without a database value",
       {},
       {{"new_table_enable_v2_manifest_paths", "false"}},
       std::nullopt,
       false,
       S::kV1,
       "2.0"},
      {"version: the database wins",
       {{"new_table_data_storage_version", "2.0"}},
       {{"new_table_data_storage_version", "2.1"}},
       std::nullopt,
       false,
       S::kV2,
       "2.0"},
      {"version: the table without a database value",
       {},
       {{"new_table_data_storage_version", "2.1"}},
       std::nullopt,
       false,
       S::kV2,
       "2.1"},
      {"version: a requested one alone is dropped",
       {},
       {},
       QuarnFileVersion::kV2_1,
       false,
       S::kV2,
       "2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::vantri::testing::TempDir dir;
    Connection db = ConnectWith(dir.path(), c.database);
    WriteParams params = WithTableOptions(c.table);
    params.data_storage_version = c.requested_version;
    ASSERT_OK_AND_ASSIGN(Created created, CreateAndInspect(db, params));
    EXPECT_EQ(created.stable_row_ids, c.stable);
    EXPECT_EQ(created.naming, c.naming);
    EXPECT_EQ(created.version, c.version);
  }
}

TEST(CreateTableTest, BadTableLevelValuesAreRefusedBeforeWriting) {
  ::vantri::testing::TempDir dir;
  Connection db = ConnectWith(dir.path(), {});
  struct Case {
    StorageOptionsMap table;
    ApiErrorCode code;
    std::string text;  // empty: any
  };
  const std::vector<Case> cases = {
      {{{"new_table_enable_stable_row_ids", "yes"}},
       ApiErrorCode::kInvalidInput,
       "Invalid input, enable_stable_row_ids must be a boolean"},
      {{{"new_table_enable_v2_manifest_paths", "TRUE"}},
       ApiErrorCode::kInvalidInput,
       "Invalid input, enable_v2_manifest_paths must be a boolean"},
      {{{"new_table_data_storage_version", "9.9"}, {"new_table_enable_stable_row_ids", "yes"}},
       ApiErrorCode::kQuarn,
       ""},
  };
  for (const Case& c : cases) {
    Result<Table> refused = db.CreateEmptyTable("t", MemorySchema(), WithTableOptions(c.table));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.status().Is(c.code)) << refused.status().ToString();
    if (!c.text.empty()) ExpectApiError(refused.status(), c.code, c.text);
  }
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> names, db.TableNames());
  EXPECT_TRUE(names.empty());
}

TEST(CreateTableTest, StoreOptionsAndSessionOfTheFirstWrite) {
  struct Case {
    StorageOptionsMap database;
    std::optional<StorageOptionsMap> table;
    uint64_t retries;
  };
  const std::vector<Case> cases = {
      {{{"download_retry_count", "5"}}, StorageOptionsMap{{"download_retry_count", "7"}}, 7},
      {{{"download_retry_count", "5"}}, StorageOptionsMap{{"client_max_retries", "2"}}, 5},
      {{{"download_retry_count", "5"}}, std::nullopt, 5},
      {{}, StorageOptionsMap{{"download_retry_count", "6"}}, 6},
  };
  for (const Case& c : cases) {
    ::vantri::testing::TempDir dir;
    // Only a URL location keeps the connection's storage options.
    Connection db = ConnectWith("file://" + dir.path(), c.database);
    std::optional<WriteParams> params;
    if (c.table.has_value()) params = WithTableOptions(*c.table);
    ASSERT_OK_AND_ASSIGN(Table table, db.CreateEmptyTable("t", MemorySchema(), params));
    ASSERT_OK_AND_ASSIGN(auto guard, table.native()->wrapper().Read());
    EXPECT_EQ(guard->object_store()->download_retry_count, c.retries);
    const auto* listing = dynamic_cast<const ListingDatabase*>(db.database().get());
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(guard->session().get(), listing->fields().session.get());
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table.CountRows());
    EXPECT_EQ(rows, 0u);
  }
}

}  // namespace
}  // namespace vantri::quarn::api
