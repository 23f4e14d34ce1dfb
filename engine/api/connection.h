// Connecting to a database and the databases themselves.
//
// `Connect` turns a location (a directory path or a URL) into a `Connection`
// over a `ListingDatabase`: a database whose tables are the table directories
// "{name}.quarn" directly under one base directory. Through the connection
// tables are listed, opened, created and dropped. Table names are checked
// before they become directory names (ASCII letters, digits, "_", "-", "."
// only, and never "." or ".."), so a name never reaches outside the database
// directory.
//
// Thread safety: a `Connection` and its database are immutable after
// `Connect` and may be shared between threads; every operation may run
// concurrently with any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/error.h"
#include "engine/api/table.h"
#include "engine/core/session.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/write_params.h"
#include "engine/encoding/version.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/io/storage_options.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn::api {

using NamespacePath = std::vector<std::string>;

// Settings for tables the database creates; absent: the engine's default.
struct NewTableConfig {
  std::optional<QuarnFileVersion> data_storage_version;
  std::optional<bool> enable_v2_manifest_paths;
  std::optional<bool> enable_stable_row_ids;
  bool operator==(const NewTableConfig&) const = default;
  // "NewTableConfig { data_storage_version: .., enable_v2_manifest_paths: ..,
  // enable_stable_row_ids: .. }".
  std::string DebugString() const;
};

// Connection option keys that configure new tables instead of the store.
inline constexpr std::string_view kNewTableDataStorageVersionKey = "new_table_data_storage_version";
inline constexpr std::string_view kNewTableEnableV2ManifestPathsKey =
    "new_table_enable_v2_manifest_paths";
inline constexpr std::string_view kNewTableEnableStableRowIdsKey =
    "new_table_enable_stable_row_ids";

// Splits connection options into the new-table settings and the storage
// options (every other entry). Errors: the version parse error as kQuarn;
// InvalidInput "enable_v2_manifest_paths must be a boolean, received {}" /
// "enable_stable_row_ids must be a boolean, received {}".
Result<std::pair<NewTableConfig, StorageOptionsMap>> ParseNewTableConfig(
    const StorageOptionsMap& options);

// InvalidTableName unless `name` is non-empty and only ASCII letters, digits,
// "_", "-" and "."; the names "." and ".." are refused as well (they would
// name the database directory or its parent).
Status ValidateTableName(std::string_view name);

// The table names among directory entry names: entries "{stem}.quarn"
// (extension compared exactly, the last "." separates; an entry whose only "."
// is its first character has no extension), in entry order.
std::vector<std::string> TableNamesFromEntries(const std::vector<std::string>& entries);

// The table name of a table location: the last path component without its
// extension. TableNotFound (source "Could not extract table name from URI:
// '{}'") when there is no last component.
Result<std::string> TableNameFromUri(std::string_view location);

// The namespace components and the name joined by "$".
std::string ComposeTableId(const NamespacePath& namespace_path, std::string_view name);

enum class ReadConsistencyMode { kManual, kStrong, kEventual };
struct ReadConsistency {
  ReadConsistencyMode mode = ReadConsistencyMode::kManual;
  // kEventual: the interval.
  std::optional<std::chrono::nanoseconds> interval;
};

struct ConnectRequest {
  std::string uri;
  // The three new-table keys above, and storage options for the store.
  StorageOptionsMap options;
  // Handed to every table opened or created through the connection.
  std::optional<std::chrono::nanoseconds> read_consistency_interval;
  // Absent: a new session with the default cache sizes.
  std::shared_ptr<Session> session;
  // The functions of embedding columns; absent: a new, empty registry.
  std::shared_ptr<EmbeddingRegistry> embedding_registry;
};

struct TableNamesRequest {
  NamespacePath namespace_path;
  // Only names greater (byte-wise) than this one.
  std::optional<std::string> start_after;
  std::optional<uint32_t> limit;
};

struct ListTablesRequest {
  std::optional<NamespacePath> namespace_path;
  // Continue after this name (as returned in a previous response).
  std::optional<std::string> page_token;
  // A negative limit does not limit.
  std::optional<int32_t> limit;
};
struct ListTablesResponse {
  std::vector<std::string> tables;
  // Present when names remain after this page.
  std::optional<std::string> page_token;
};

struct OpenTableRequest {
  std::string name;
  NamespacePath namespace_path;
  // An explicit table location; absent: "{name}.quarn" under the database.
  std::optional<std::string> location;
  std::optional<ReadParams> read_params;
  // Index cache as a count of entries (20 MiB each); only without read_params.
  std::optional<uint32_t> index_cache_size;
};

enum class CreateTableMode { kCreate, kExistOk, kOverwrite };

struct CreateTableRequest {
  std::string name;
  NamespacePath namespace_path;
  std::optional<std::string> location;
  CreateTableMode mode = CreateTableMode::kCreate;
  // kExistOk: may adjust the request that opens the existing table.
  std::function<OpenTableRequest(OpenTableRequest)> exist_ok_callback;
  std::optional<WriteParams> write_params;
  // The new table's schema, and its first rows (none for an empty table).
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatchPtr> batches;
};

// The interface of databases. Every operation may fail with an `ApiError`.
class Database : public std::enable_shared_from_this<Database> {
 public:
  virtual ~Database() = default;

  virtual const std::string& uri() const = 0;
  virtual ReadConsistency read_consistency() const = 0;
  virtual Result<std::vector<std::string>> ListNamespaces(
      const std::optional<NamespacePath>& parent) const = 0;
  virtual Status CreateNamespace(const NamespacePath& path) const = 0;
  virtual Status DropNamespace(const NamespacePath& path) const = 0;
  virtual Status DescribeNamespace(const NamespacePath& path) const = 0;
  virtual Result<std::vector<std::string>> TableNames(const TableNamesRequest& request) const = 0;
  virtual Result<ListTablesResponse> ListTables(const ListTablesRequest& request) const = 0;
  virtual Result<std::shared_ptr<NativeTable>> CreateTable(CreateTableRequest request) const = 0;
  virtual Result<std::shared_ptr<NativeTable>> OpenTable(OpenTableRequest request) const = 0;
  virtual Status RenameTable(std::string_view current_name, std::string_view new_name,
                             const NamespacePath& current_namespace,
                             const NamespacePath& new_namespace) const = 0;
  virtual Status DropTable(std::string_view name, const NamespacePath& namespace_path) const = 0;
  virtual Status DropAllTables(const NamespacePath& namespace_path) const = 0;
  virtual std::string ToString() const = 0;
  virtual std::string DebugString() const = 0;
};

// The directory database. Fields are fixed at `Connect`.
class ListingDatabase final : public Database {
 public:
  struct Fields {
    std::shared_ptr<ObjectStore> object_store;
    // Kept from a URL location (possibly empty); absent for paths.
    std::optional<std::string> query_string;
    std::string uri;
    ObjectPath base_path;
    std::optional<std::chrono::nanoseconds> read_consistency_interval;
    StorageOptionsMap storage_options;
    NewTableConfig new_table_config;
    std::shared_ptr<Session> session;
  };

  // Makes the database for a connect request (see `Connect`).
  static Result<std::shared_ptr<ListingDatabase>> ConnectWithOptions(const ConnectRequest& request);
  explicit ListingDatabase(Fields fields) : fields_(std::move(fields)) {}

  const Fields& fields() const { return fields_; }
  // The location of table `name`: the database URI, a separator unless it
  // ends in one ("/" for URLs, else the platform's), "{name}.quarn", and
  // "?{query_string}" when the database has a query string.
  Result<std::string> TableUri(std::string_view name) const;

  const std::string& uri() const override { return fields_.uri; }
  ReadConsistency read_consistency() const override;
  Result<std::vector<std::string>> ListNamespaces(
      const std::optional<NamespacePath>& parent) const override;
  Status CreateNamespace(const NamespacePath& path) const override;
  Status DropNamespace(const NamespacePath& path) const override;
  Status DescribeNamespace(const NamespacePath& path) const override;
  Result<std::vector<std::string>> TableNames(const TableNamesRequest& request) const override;
  Result<ListTablesResponse> ListTables(const ListTablesRequest& request) const override;
  Result<std::shared_ptr<NativeTable>> CreateTable(CreateTableRequest request) const override;
  Result<std::shared_ptr<NativeTable>> OpenTable(OpenTableRequest request) const override;
  Status RenameTable(std::string_view current_name, std::string_view new_name,
                     const NamespacePath& current_namespace,
                     const NamespacePath& new_namespace) const override;
  Status DropTable(std::string_view name, const NamespacePath& namespace_path) const override;
  Status DropAllTables(const NamespacePath& namespace_path) const override;
  // "ListingDatabase(uri=..., read_consistency_interval=None|5s)".
  std::string ToString() const override;
  std::string DebugString() const override;

 private:
  Result<std::vector<std::string>> SortedNames() const;
  Status DropTables(const std::vector<std::string>& names) const;

  Fields fields_;
};

// A cheap, copyable handle over one database.
class Connection {
 public:
  // No registry: a new, empty one. Copies of a connection share its registry.
  explicit Connection(std::shared_ptr<Database> database,
                      std::shared_ptr<EmbeddingRegistry> embedding_registry = nullptr);

  const std::shared_ptr<Database>& database() const { return database_; }
  // Handed to every table opened or created through the connection.
  const std::shared_ptr<EmbeddingRegistry>& embedding_registry() const {
    return embedding_registry_;
  }
  const std::string& uri() const { return database_->uri(); }

  // Every table name of the root namespace, sorted.
  Result<std::vector<std::string>> TableNames(const TableNamesRequest& request = {}) const;
  // TableNotFound "Table '{}' was not found" for a missing table.
  Result<Table> OpenTable(std::string_view name) const;
  Result<Table> OpenTable(OpenTableRequest request) const;
  // A new table with `schema` and no rows; TableAlreadyExists when one exists.
  Result<Table> CreateEmptyTable(std::string_view name, arrow::SchemaPtr schema,
                                 std::optional<WriteParams> write_params = std::nullopt) const;
  Result<Table> CreateTable(CreateTableRequest request) const;
  Status DropTable(std::string_view name) const;
  Status DropAllTables() const;

 private:
  std::shared_ptr<Database> database_;
  std::shared_ptr<EmbeddingRegistry> embedding_registry_;
};

// Connects to the database at `request.uri`:
//  - a location beginning with "db" is refused (Runtime: the hosted service
//    cannot be reached from this build);
//  - the options are split by `ParseNewTableConfig` (its errors first);
//  - a path (no URL, or a one-letter scheme) opens a local store at the path
//    as given; a URL opens its scheme's store, its query parameters kept as
//    the database's query string ("engine" renames the scheme to
//    "{scheme}+{engine}", "mirroredStore" is NotSupported "mirrored store is
//    not supported on windows");
//  - a local directory is created with its parents when missing (CreateDir
//    on failure).
// Store errors come back as kQuarn.
Result<Connection> Connect(const ConnectRequest& request);
Result<Connection> Connect(std::string_view uri);

}  // namespace vantri::quarn::api
