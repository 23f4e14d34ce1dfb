// Connecting, listing, creating, opening and dropping tables of a directory
// database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/native_table.h"
#include "lib/base/file_util.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

using testing::ExpectApiError;
using testing::MemoryRows;
using testing::MemorySchema;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Connection MustConnect(const std::string& uri, ConnectRequest request = {}) {
  request.uri = uri;
  Result<Connection> connection = Connect(request);
  EXPECT_OK(connection.status());
  return std::move(connection).value();
}

TEST(ConnectTest, PathsAndUrls) {
  vantri::testing::TempDir dir;
  // A missing directory is created with its parents.
  const std::string nested = dir.Join("a/b/store");
  Connection path = MustConnect(nested);
  EXPECT_TRUE(IsDirectory(nested));
  EXPECT_EQ(path.uri(), nested);
  auto* listing = dynamic_cast<ListingDatabase*>(path.database().get());
  ASSERT_NE(listing, nullptr);
  EXPECT_FALSE(listing->fields().query_string.has_value());
  EXPECT_EQ(listing->ToString(),
            "ListingDatabase(uri=" + nested + ", read_consistency_interval=None)");
  ASSERT_OK_AND_ASSIGN(std::string location, listing->TableUri("memories"));
  EXPECT_EQ(location, nested + "/memories.quarn");

  // URL: query pairs re-encoded, "engine" moved into the scheme.
  const std::string url_dir = dir.Join("url");
  Connection url = MustConnect("file://" + url_dir + "?engine=a&foo=1&flag&sp=a%20b&engine=b");
  listing = dynamic_cast<ListingDatabase*>(url.database().get());
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(listing->uri(), "file+b://" + url_dir);
  EXPECT_EQ(listing->fields().query_string, "foo=1&flag=&sp=a+b");
  EXPECT_TRUE(IsDirectory(url_dir));

  Connection plain_url = MustConnect("file://" + dir.Join("plain"));
  listing = dynamic_cast<ListingDatabase*>(plain_url.database().get());
  EXPECT_EQ(listing->fields().query_string, "");
  ASSERT_OK_AND_ASSIGN(location, listing->TableUri("t"));
  EXPECT_EQ(location, "file://" + dir.Join("plain") + "/t.quarn?");

  // Tables of a URL database live at locations carrying the query string.
  ASSERT_OK_AND_ASSIGN(Table in_url, plain_url.CreateEmptyTable("t", MemorySchema()));
  ASSERT_OK(in_url.Add(MemorySchema(), {MemoryRows(0, 2)}).status());
  ASSERT_OK_AND_ASSIGN(Table reopened, plain_url.OpenTable("t"));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, reopened.CountRows());
  EXPECT_EQ(rows, 2u);
  ASSERT_OK_AND_ASSIGN(auto by_location, NativeTable::OpenUri(dir.Join("plain/t.quarn")));
  EXPECT_EQ(by_location->name(), "t");

  ConnectRequest strong;
  strong.read_consistency_interval = std::chrono::seconds(0);
  EXPECT_EQ(MustConnect(dir.Join("s"), strong).database()->read_consistency().mode,
            ReadConsistencyMode::kStrong);
  EXPECT_EQ(path.database()->read_consistency().mode, ReadConsistencyMode::kManual);
}

TEST(ConnectTest, Refusals) {
  vantri::testing::TempDir dir;
  ExpectApiError(Connect("dbstore").status(), ApiErrorCode::kRuntime,
                 Connect("dbstore").status().ToString());
  ExpectApiError(Connect("file://" + dir.Join("m") + "?a=1&mirroredStore=x").status(),
                 ApiErrorCode::kNotSupported,
                 "ZidezURError: not supported: mirrored store is not supported on windows");
  // A bad option fails before any directory is made.
  ConnectRequest bad;
  bad.uri = dir.Join("never");
  bad.options = {{"new_table_enable_stable_row_ids", "yes"}};
  ExpectApiError(Connect(bad).status(), ApiErrorCode::kInvalidInput,
                 "Invalid input, enable_stable_row_ids must be a boolean, received yes");
  EXPECT_FALSE(IsDirectory(dir.Join("never")));
}

TEST(ListingDatabaseTest, CreateListOpenDrop) {
  vantri::testing::TempDir dir;
  Connection db = MustConnect(dir.path());
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> names, db.TableNames());
  EXPECT_TRUE(names.empty());

  ASSERT_OK_AND_ASSIGN(Table memories, db.CreateEmptyTable("memories", MemorySchema()));
  EXPECT_TRUE(IsDirectory(dir.Join("memories.quarn")));
  EXPECT_EQ(memories.name(), "memories");
  EXPECT_EQ(memories.id(), "memories");
  EXPECT_EQ(memories.ToString(), "NativeTable(memories, uri=" + dir.Join("memories.quarn") +
                                     ", read_consistency_interval=None)");
  ASSERT_OK_AND_ASSIGN(uint64_t rows, memories.CountRows());
  EXPECT_EQ(rows, 0u);
  ASSERT_OK_AND_ASSIGN(arrow::SchemaPtr schema, memories.Schema());
  EXPECT_EQ(schema->num_fields(), 3);
  EXPECT_EQ(schema->field(0)->name(), "id");

  ExpectApiError(db.CreateEmptyTable("memories", MemorySchema()).status(),
                 ApiErrorCode::kTableAlreadyExists, "Table 'memories' already exists");
  CreateTableRequest exist_ok;
  exist_ok.name = "memories";
  exist_ok.schema = arrow::MakeSchema({arrow::MakeField("other", arrow::Int32())});
  exist_ok.mode = CreateTableMode::kExistOk;
  ASSERT_OK_AND_ASSIGN(Table existing, db.CreateTable(exist_ok));
  ASSERT_OK_AND_ASSIGN(schema, existing.Schema());
  EXPECT_EQ(schema->field(0)->name(), "id");  // the old table, unchanged

  ExpectApiError(db.OpenTable("missing").status(), ApiErrorCode::kTableNotFound,
                 "Table 'missing' was not found");
  ExpectApiError(db.OpenTable("a b").status(), ApiErrorCode::kInvalidTableName,
                 "Invalid table name (\"a b\"): Table names can only contain alphanumeric "
                 "characters, underscores, hyphens, and periods");

  for (const char* name : {"checkpoints", "a.b", "zeta"}) {
    ASSERT_OK(db.CreateEmptyTable(name, MemorySchema()).status());
  }
  ASSERT_OK(vantri::CreateDirs(dir.Join("notes.QUARN")));
  ASSERT_OK(vantri::CreateDirs(dir.Join("plain")));
  ASSERT_OK_AND_ASSIGN(names, db.TableNames());
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", "checkpoints", "memories", "zeta"}));

  ASSERT_OK(db.DropTable("zeta"));
  EXPECT_FALSE(IsDirectory(dir.Join("zeta.quarn")));
  ExpectApiError(db.DropTable("zeta"), ApiErrorCode::kTableNotFound, "Table 'zeta' was not found");
  ASSERT_OK_AND_ASSIGN(Table reopened, db.OpenTable("memories"));
  EXPECT_EQ(reopened.uri(), dir.Join("memories.quarn"));
}

TEST(ListingDatabaseTest, OverwriteReplacesSchema) {
  vantri::testing::TempDir dir;
  Connection db = MustConnect(dir.path());
  ASSERT_OK_AND_ASSIGN(Table t, db.CreateEmptyTable("t", MemorySchema()));
  ASSERT_OK(t.Add(MemorySchema(), {MemoryRows(0, 3)}).status());
  CreateTableRequest overwrite;
  overwrite.name = "t";
  overwrite.schema = arrow::MakeSchema({arrow::MakeField("other", arrow::Int32())});
  overwrite.mode = CreateTableMode::kOverwrite;
  ASSERT_OK_AND_ASSIGN(Table replaced, db.CreateTable(overwrite));
  ASSERT_OK_AND_ASSIGN(arrow::SchemaPtr schema, replaced.Schema());
  EXPECT_EQ(schema->field(0)->name(), "other");
  ASSERT_OK_AND_ASSIGN(uint64_t rows, replaced.CountRows());
  EXPECT_EQ(rows, 0u);
}

TEST(ListingDatabaseTest, DropNeverLeavesTheDatabaseDirectory) {
  vantri::testing::TempDir dir;
  const std::string store = dir.Join("store");
  Connection db = MustConnect(store);
  // A sibling table directory outside the database.
  ASSERT_OK(vantri::CreateDirs(dir.Join("victim.quarn/data")));
  for (const char* name : {"../victim", "..", "a/../../victim"}) {
    SCOPED_TRACE(name);
    ExpectApiError(db.DropTable(name), ApiErrorCode::kTableNotFound,
                   std::string("Table '") + name + "' was not found");
  }
  EXPECT_TRUE(IsDirectory(dir.Join("victim.quarn/data")));
}

TEST(ListingDatabaseTest, PagingAndNamespaces) {
  vantri::testing::TempDir dir;
  Connection db = MustConnect(dir.path());
  for (const char* name : {"c", "a", "b"}) {
    ASSERT_OK(vantri::CreateDirs(dir.Join(std::string(name) + ".quarn")));
  }
  struct NamesCase {
    std::optional<std::string> start_after;
    std::optional<uint32_t> limit;
    std::vector<std::string> expected;
  };
  const NamesCase names_cases[] = {
      {std::nullopt, std::nullopt, {"a", "b", "c"}},
      {"b", std::nullopt, {"c"}},
      {"bb", std::nullopt, {"c"}},
      {"z", std::nullopt, {}},
      {std::nullopt, 0, {}},
      {"a", 1, {"b"}},
  };
  for (const NamesCase& c : names_cases) {
    TableNamesRequest request;
    request.start_after = c.start_after;
    request.limit = c.limit;
    ASSERT_OK_AND_ASSIGN(auto names, db.TableNames(request));
    EXPECT_EQ(names, c.expected);
  }

  // Pages continue where the previous one ended, without gaps or repeats.
  const Database& database = *db.database();
  std::vector<std::string> seen;
  ListTablesRequest page;
  page.limit = 2;
  ASSERT_OK_AND_ASSIGN(ListTablesResponse first, database.ListTables(page));
  EXPECT_EQ(first.tables, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(first.page_token.has_value());
  page.page_token = first.page_token;
  ASSERT_OK_AND_ASSIGN(ListTablesResponse second, database.ListTables(page));
  EXPECT_EQ(second.tables, (std::vector<std::string>{"c"}));
  EXPECT_FALSE(second.page_token.has_value());
  ListTablesRequest unlimited;
  unlimited.limit = -1;
  ASSERT_OK_AND_ASSIGN(ListTablesResponse all, database.ListTables(unlimited));
  EXPECT_EQ(all.tables.size(), 3u);

  const std::string m1 =
      "ZidezURError: not supported: Namespace parameter is not supported for listing database. "
      "Only root namespace is supported.";
  const std::string m2 =
      "ZidezURError: not supported: Namespace parameter is not supported for listing database.";
  TableNamesRequest nested;
  nested.namespace_path = {"ns"};
  ExpectApiError(db.TableNames(nested).status(), ApiErrorCode::kNotSupported, m1);
  ExpectApiError(database.DropTable("a", {"ns"}), ApiErrorCode::kNotSupported, m2);
  ExpectApiError(database.RenameTable("a", "b", {}, {}), ApiErrorCode::kNotSupported,
                 "ZidezURError: not supported: rename_table is not supported in ZidezUR OSS");
  ExpectApiError(database.CreateNamespace({"x"}), ApiErrorCode::kNotSupported,
                 "ZidezURError: not supported: Namespace operations are not supported for "
                 "listing database");
  OpenTableRequest open;
  open.name = "a";
  open.namespace_path = {"ns"};
  ExpectApiError(db.OpenTable(open).status(), ApiErrorCode::kInvalidInput,
                 "Invalid input, Location must be provided when namespace is not empty");

  ASSERT_OK(db.DropAllTables());
  ASSERT_OK_AND_ASSIGN(auto left, db.TableNames());
  EXPECT_TRUE(left.empty());
}

TEST(ListingDatabaseTest, NewTableSettingsReachTheTable) {
  vantri::testing::TempDir dir;
  ConnectRequest request;
  request.options = {{"new_table_enable_stable_row_ids", "true"},
                     {"new_table_data_storage_version", "2.1"}};
  Connection db = MustConnect(dir.path(), request);
  ASSERT_OK_AND_ASSIGN(Table t, db.CreateEmptyTable("t", MemorySchema()));
  ASSERT_OK_AND_ASSIGN(auto guard, t.native()->wrapper().Read());
  const Manifest& manifest = *guard->manifest();
  EXPECT_NE(manifest.reader_feature_flags & kFlagStableRowIds, 0u);
  EXPECT_EQ(manifest.data_storage_format.version, "2.1");
}

}  // namespace
}  // namespace vantri::quarn::api
