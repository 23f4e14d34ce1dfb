// `Table`: the handle through which callers read and write one table of a
// database: schema, row counts, queries, appends, deletes, updates, versions
// and checkouts, tags, restore, index listing and statistics, table
// statistics and optimisation. Every operation blocks until it is done and reports errors as
// `ApiError` values (engine errors wrapped in `ApiErrorCode::kQuarn`).
//
// A handle follows the newest version of its table, or, after `Checkout` /
// `CheckoutTag`, is pinned to one version: reads then see that version and
// every operation that would commit a version is refused with InvalidInput
// "table cannot be modified when a specific version is checked out" until
// `CheckoutLatest` or `Restore`.
//
// Read consistency: without an interval a handle sees other handles' commits
// only after `CheckoutLatest` (its own writes at once); with an interval of
// zero it checks for a newer version before every access; with a positive
// interval once the interval since its last check has run out.
//
// Thread safety: a `Table` may be copied and shared between threads; copies
// share one table state, guarded by one reader-writer lock (reads shared;
// writes, checkouts and reloads exclusive).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/api/column_definitions.h"
#include "engine/api/error.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/write_params.h"
#include "engine/index/build/index_optimize.h"
#include "engine/index/inverted/query_tree.h"
#include "engine/io/storage_options.h"
#include "engine/query/compaction.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn::api {

class Database;
class EmbeddingRegistry;
class NativeTable;
class Table;

// The message of every write refused on a checked-out handle.
inline constexpr std::string_view kCheckedOutMessage =
    "table cannot be modified when a specific version is checked out";

// --- Write results ------------------------------------------------------------
// `version` is always the number of the version the operation committed.
struct AddResult {
  uint64_t version = 0;
};
struct DeleteResult {
  uint64_t version = 0;
};
struct UpdateResult {
  uint64_t rows_updated = 0;
  uint64_t version = 0;
};

enum class AddDataMode { kAppend, kOverwrite };

struct AddOptions {
  AddDataMode mode = AddDataMode::kAppend;
  // Used unchanged when given (their `mode` then wins over `mode`); otherwise
  // the engine's defaults with the mode mapped from `mode`.
  std::optional<WriteParams> write_params;
  // Where the functions of the table's embedding columns are looked up. No
  // registry: no embedding is computed and the data is written as given.
  // `Table::Add` fills it with the handle's registry when absent.
  std::shared_ptr<const EmbeddingRegistry> embedding_registry;
};

// --- Updates --------------------------------------------------------------------
struct TableUpdate {
  // SQL predicate choosing the rows; absent: every row.
  std::optional<std::string> filter;
  // (column, SQL expression over the row's current values), in order.
  std::vector<std::pair<std::string, std::string>> columns;
};

// Collects an update; `Execute` runs it.
class UpdateBuilder {
 public:
  explicit UpdateBuilder(std::shared_ptr<NativeTable> table) : table_(std::move(table)) {}
  UpdateBuilder& Filter(std::string predicate);
  UpdateBuilder& Column(std::string name, std::string expression);
  // InvalidInput "at least one column must be specified in an update
  // operation" without columns.
  Result<UpdateResult> Execute() const;

 private:
  std::shared_ptr<NativeTable> table_;
  TableUpdate update_;
};

// --- Queries ----------------------------------------------------------------------
struct ColumnSelection {
  enum class Kind { kAll, kColumns, kDynamic };
  Kind kind = Kind::kAll;
  // kColumns: the names.
  std::vector<std::string> columns;
  // kDynamic: (output name, SQL expression).
  std::vector<std::pair<std::string, std::string>> expressions;
};

// The row cap a full-text search sets on a query that has no limit.
inline constexpr uint64_t kDefaultFullTextLimit = 10;

struct QueryParams {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  ColumnSelection select;
  // SQL predicate text; planned when the query runs.
  std::optional<std::string> filter;
  // A full-text search: rows come best-scoring first with a `_score` column
  // (appended to an explicit selection unless scoring autoprojection is off).
  // A query without a column searches every full-text-indexed column.
  std::optional<FullTextSearchQuery> full_text_query;
  bool fast_search = false;
  bool with_row_id = false;
  bool prefilter = false;
  bool disable_scoring_autoprojection = false;
};

struct ExecutionOptions {
  static constexpr uint32_t kDefaultMaxBatchRows = 1024;
  // The most rows per output batch.
  uint32_t max_batch_rows = kDefaultMaxBatchRows;
  // Bounds the time from the first read of the stream to its last batch.
  std::optional<std::chrono::nanoseconds> timeout;
};

using BatchStreamPtr = std::unique_ptr<arrow::RecordBatchStream>;

// A plain query over one table: builder setters, then `Execute`. Executing
// neither consumes nor changes the query.
class Query {
 public:
  explicit Query(std::shared_ptr<NativeTable> table) : table_(std::move(table)) {}

  Query& Limit(uint64_t limit);
  Query& Offset(uint64_t offset);
  // Only these columns, in this order.
  Query& Select(std::vector<std::string> columns);
  // Computed output columns (name, SQL expression).
  Query& SelectExpressions(std::vector<std::pair<std::string, std::string>> expressions);
  // Replaces any earlier filter; not checked until the query runs.
  Query& WithSqlFilter(std::string predicate);
  // Replaces any earlier full-text search; also caps the query at 10 rows
  // when no limit is set yet (a later `Limit` replaces that cap).
  Query& FullTextSearch(FullTextSearchQuery query);
  Query& WithRowId();
  Query& FastSearch();

  const QueryParams& params() const { return params_; }

  // Plans and starts the scan. Planning errors (an unknown column, a filter
  // that does not parse) come back here as kQuarn; errors while reading are
  // items of the stream (kQuarn).
  Result<BatchStreamPtr> Execute(const ExecutionOptions& options = {}) const;
  // The plan as indented text, one node per line.
  Result<std::string> ExplainPlan(bool verbose = false) const;

 private:
  std::shared_ptr<NativeTable> table_;
  QueryParams params_;
};

// --- Versions and tags ------------------------------------------------------------
struct TableVersion {
  uint64_t version = 0;
  UtcTimestamp timestamp;
  // The version's summary: "total_fragments", "total_rows", ...
  std::map<std::string, std::string> metadata;
};

// Tag operations of one table; follows the handle's checkouts. Tag operations
// work on checked-out handles too. Engine errors come back as kQuarn
// (RefConflict "tag {} already exists", RefNotFound "tag {} does not exist",
// VersionNotFound "version {} does not exist").
class TableTags {
 public:
  explicit TableTags(std::shared_ptr<NativeTable> table) : table_(std::move(table)) {}
  Result<std::map<std::string, TagContents>> List() const;
  Result<uint64_t> GetVersion(std::string_view tag) const;
  Status Create(std::string_view tag, uint64_t version) const;
  Status Delete(std::string_view tag) const;
  Status Update(std::string_view tag, uint64_t version) const;

 private:
  std::shared_ptr<NativeTable> table_;
};

// --- Indexes ----------------------------------------------------------------------
enum class TableIndexType {
  kIvfFlat,
  kIvfSq,
  kIvfPq,
  kIvfRq,
  kIvfHnswPq,
  kIvfHnswSq,
  kBTree,
  kBitmap,
  kLabelList,
  kFts,
};
// "IVF_FLAT", ..., "BTREE", "BITMAP", "LABEL_LIST", "FTS".
std::string_view TableIndexTypeName(TableIndexType type);
// Upper-cases first; also "LABELLIST" and "INVERTED". InvalidInput "the input
// value {} is not a valid IndexType" otherwise.
Result<TableIndexType> TableIndexTypeFromStr(std::string_view text);

enum class DistanceType { kL2, kCosine, kDot, kHamming };

struct IndexDescription {
  std::string name;
  TableIndexType index_type = TableIndexType::kBTree;
  // The indexed fields' own names, in the order of the index record.
  std::vector<std::string> columns;
};

struct IndexStatistics {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  TableIndexType index_type = TableIndexType::kBTree;
  std::optional<DistanceType> distance_type;
  std::optional<uint32_t> num_indices;
  std::optional<double> loss;
};

enum class IndexKind {
  kAuto,
  kBTree,
  kBitmap,
  kLabelList,
  kFts,
  kIvfFlat,
  kIvfPq,
  kIvfSq,
  kIvfRq,
  kIvfHnswPq,
  kIvfHnswSq,
};

struct IvfOptions {
  DistanceType distance_type = DistanceType::kL2;
  std::optional<uint32_t> num_partitions;
  std::optional<uint32_t> target_partition_size;
  uint32_t sample_rate = 256;
  uint32_t max_iters = 50;
};
struct PqOptions {
  std::optional<uint32_t> num_sub_vectors;
  std::optional<uint32_t> num_bits;
};
struct HnswOptions {
  uint32_t m = 20;
  uint32_t ef_construction = 300;
};

struct IndexRequest {
  // Exactly one column.
  std::vector<std::string> columns;
  IndexKind kind = IndexKind::kAuto;
  IvfOptions ivf;
  PqOptions pq;
  HnswOptions hnsw;
  // IVF RQ: bits per dimension (1 when absent).
  std::optional<uint32_t> rq_num_bits;
  // Absent: the engine names the index "{column}_idx".
  std::optional<std::string> name;
  bool replace = true;
  bool train = true;
};

// --- Statistics ---------------------------------------------------------------------
struct FragmentRowSummary {
  uint64_t min = 0;
  uint64_t max = 0;
  uint64_t mean = 0;
  uint64_t p25 = 0;
  uint64_t p50 = 0;
  uint64_t p75 = 0;
  uint64_t p99 = 0;
};
struct FragmentStats {
  uint64_t fragment_count = 0;
  // Fragments of fewer than 100,000 physical rows.
  uint64_t small_fragment_count = 0;
  FragmentRowSummary rows_per_fragment;
};
struct TableStats {
  uint64_t data_bytes = 0;
  uint64_t row_count = 0;
  uint64_t index_count = 0;
  FragmentStats fragments;
};

// --- Optimisation ---------------------------------------------------------------------
// Rewrites small fragments and fragments with many deleted rows.
struct OptimizeCompact {
  CompactionOptions options;
  // Makes the index remapper; absent: the index layer's default.
  std::shared_ptr<const RemapperFactory> remap_options;
};
// Removes the versions older than `older_than` (absent: 7 days) that no tag
// names, and the files only they used; absent flags take the cleanup's
// defaults (delete-unverified off, error-if-tagged on).
struct OptimizePrune {
  std::optional<std::chrono::nanoseconds> older_than;
  std::optional<bool> delete_unverified;
  std::optional<bool> error_if_tagged_old_versions;
};
// Brings the indexes up to date with the rows written since they were built.
struct OptimizeIndex {
  OptimizeOptions options;
};
// Compaction with default options, then pruning with default settings, then
// index optimisation with default options; stops at the first failure, the
// steps before it staying done.
struct OptimizeAll {};
using OptimizeAction = std::variant<OptimizeAll, OptimizeCompact, OptimizePrune, OptimizeIndex>;

// Present for the steps that ran.
struct OptimizeStats {
  std::optional<CompactionMetrics> compaction;
  std::optional<RemovalStats> prune;
};

// The default age of `OptimizePrune`.
inline constexpr std::chrono::nanoseconds kDefaultPruneAge = std::chrono::hours(24 * 7);

// --- The handle ------------------------------------------------------------------------
class Table {
 public:
  // No registry: a new, empty one.
  Table(std::shared_ptr<NativeTable> native, std::shared_ptr<Database> database,
        std::shared_ptr<EmbeddingRegistry> embedding_registry = nullptr);

  const std::string& name() const;
  const std::vector<std::string>& namespace_path() const;
  // The namespace components and the name joined by "$" (the name at the root).
  const std::string& id() const;
  // The table directory's location.
  const std::string& uri() const;
  // "NativeTable(name, uri=..., read_consistency_interval=None|5s)".
  std::string ToString() const;
  std::string DebugString() const;
  const std::shared_ptr<NativeTable>& native() const { return native_; }
  const std::shared_ptr<Database>& database() const { return database_; }
  // The registry of the connection the table was opened through.
  const std::shared_ptr<EmbeddingRegistry>& embedding_registry() const {
    return embedding_registry_;
  }

  // The Arrow schema of the version the handle reads.
  Result<arrow::SchemaPtr> Schema() const;
  Result<TableLayout> TableDefinition() const;
  // The storage options the table's store was opened with (none for a local
  // table); never fails.
  std::optional<StorageOptionsMap> InitialStorageOptions() const;
  std::optional<StorageOptionsMap> StorageOptions() const;
  // The current options, refreshed from the store's provider when they expire.
  Result<std::optional<StorageOptionsMap>> LatestStorageOptions() const;

  // Rows of the version the handle reads; with a SQL filter, the matching ones.
  Result<uint64_t> CountRows(const std::optional<std::string>& filter = std::nullopt) const;
  // A new plain query over this table.
  api::Query Query() const;
  // Runs a query description directly.
  Result<BatchStreamPtr> ExecuteQuery(const QueryParams& params,
                                      const ExecutionOptions& options = {}) const;

  // Writes the stream as the next version (appended, or replacing the rows).
  // When the table has embedding columns their functions are looked up in the
  // options' registry (else the handle's), in definition order
  // (EmbeddingFunctionNotFound for a missing one, before anything is locked or
  // written), and the computed columns are appended to every batch.
  Result<AddResult> Add(arrow::RecordBatchStream& data, const AddOptions& options = {});
  Result<AddResult> Add(arrow::SchemaPtr schema, std::vector<arrow::RecordBatchPtr> batches,
                        const AddOptions& options = {});
  // Deletes every row matching the SQL predicate, as the next version.
  Result<DeleteResult> Delete(std::string_view predicate);
  UpdateBuilder Update();
  Result<UpdateResult> Update(const TableUpdate& update);

  // --- Versions ---
  Result<uint64_t> Version() const;
  Result<std::vector<TableVersion>> ListVersions() const;
  // Pins the handle to a version / a tag's version; reads only from then on.
  Status Checkout(uint64_t version);
  Status CheckoutTag(std::string_view tag);
  // Follows the newest version again and loads it.
  Status CheckoutLatest();
  // Commits the checked-out version's content as the newest version and
  // follows the newest version again. InvalidInput "you must run checkout
  // before running restore" on a handle that is not checked out.
  Status Restore();
  TableTags Tags() const;

  // --- Indexes ---
  Status CreateIndex(const IndexRequest& request);
  Result<std::vector<IndexDescription>> ListIndices() const;
  // Absent when no index has that name.
  Result<std::optional<IndexStatistics>> IndexStats(std::string_view name) const;

  Result<TableStats> Stats() const;

  // Runs one optimisation action; each step holds the handle exclusively
  // while it works and commits through it. Refused with InvalidInput (the
  // checked-out message) on a checked-out handle; engine failures as kQuarn.
  Result<OptimizeStats> Optimize(const OptimizeAction& action);

 private:
  std::shared_ptr<NativeTable> native_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<EmbeddingRegistry> embedding_registry_;
};

}  // namespace vantri::quarn::api
