// `Scanner`: one read of one table version — output columns, filter, limit
// and offset, ordering, fragment list and read options — planned into an
// execution plan of the query engine (`CreatePlan`), run as a stream of record
// batches (`TryIntoStream`, `TryIntoBatch`) or counted (`CountRows`).
//
// Setters that cannot fail return the scanner for chaining; setters that check
// their argument return a Status and leave the scanner unchanged on failure
// (except that a failed projection still marks the projection as explicit).
// A malformed filter is reported by planning, not by `Filter`.
//
// Plan construction reads the scanner and the table's metadata (row counts,
// deletion files, index information) only; rows are read when the plan runs.
//
// Thread safety: a scanner is configured by one thread; once configured, any
// number of threads may plan, stream and count from it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/index/inverted/query_tree.h"
#include "engine/query/filter_plan.h"
#include "engine/query/projection_plan.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/chunker.h"
#include "lib/sql/exec/plan.h"
#include "lib/sql/expr.h"

namespace vantri::sql {
struct PlanRunCounts;
}  // namespace vantri::sql

namespace vantri::quarn {

class Dataset;
struct Fragment;

// Rows per scan batch when nothing else decides.
inline constexpr uint64_t kDefaultScanBatchSize = 8192;
// The variable that overrides every scan's batch size.
inline constexpr const char* kBatchSizeEnvVar = "QUARN_DEFAULT_BATCH_SIZE";

// The value of the environment variable `name` as an unsigned decimal (one
// optional leading "+", digits only), or none when unset, not UTF-8, or not
// such a number; the last case logs a warning naming the variable, its value,
// the parse error and `default_text`. Read on every call.
std::optional<uint64_t> ParseEnvVar(const char* name, std::string_view default_text);
// ParseEnvVar of QUARN_DEFAULT_BATCH_SIZE with the default text "8192".
std::optional<uint64_t> GetDefaultBatchSize();

// One ordering term of a scan. `column_name` may be a dotted path into a
// struct column.
struct ColumnOrdering {
  std::string column_name;
  bool ascending = true;
  bool nulls_first = false;

  static ColumnOrdering Asc(std::string column, bool nulls_first = false) {
    return {std::move(column), true, nulls_first};
  }
  static ColumnOrdering Desc(std::string column, bool nulls_first = false) {
    return {std::move(column), false, nulls_first};
  }
};

// Which requested columns a filtered read loads together with the filter
// columns (early) and which are taken by row address after the filter and the
// limit (late). The filter's own columns are always early.
struct MaterializationStyle {
  enum class Kind {
    // Late: every field except blob fields and fixed-width fields narrower
    // than 10 bytes on local and in-memory stores (1000 bytes elsewhere).
    kHeuristic,
    kAllLate,
    kAllEarly,
    // Late: the fields whose id is listed.
    kAllEarlyExcept,
  };
  Kind kind = Kind::kHeuristic;
  std::vector<int32_t> late_field_ids;
};

class Scanner {
 public:
  // Every top-level column of the dataset's schema, in schema order; no
  // filter, limit, ordering or meta column. REQUIRES: `dataset` not null.
  explicit Scanner(std::shared_ptr<const Dataset> dataset);
  // A scanner that reads `fragment` of `dataset` only.
  static Scanner ForFragment(std::shared_ptr<const Dataset> dataset, Fragment fragment);

  Scanner(const Scanner&);
  Scanner& operator=(const Scanner&);
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  ~Scanner();

  // --- Output columns --------------------------------------------------------
  // Each name becomes the output of that name reading the column (a dotted
  // path reaches a nested field); "*" stands for every top-level column.
  Status Project(const std::vector<std::string>& columns);
  // Outputs computed by SQL expressions, in order; the expression "*" adds
  // every top-level column under its own name (the pair's name is unused).
  // InvalidInput "Duplicate column name: {}" for a repeated output name.
  // Expressions may name `_score` (unless a data column has that name): a
  // full-text search then yields it at that place and appends no other, and
  // a scan without a search fails to plan it.
  Status ProjectWithTransform(const std::vector<std::pair<std::string, std::string>>& columns);
  // Ask for `_rowid` / `_rowaddr` as the last output columns; kept across
  // later projections.
  Scanner& WithRowId();
  Scanner& WithRowAddress();
  Scanner& SetBlobHandling(BlobHandling handling);
  // A search no longer appends its score column to an explicit projection.
  Scanner& DisableScoringAutoprojection();

  // --- Rows --------------------------------------------------------------------
  // A filter in SQL, planned when the scan is planned.
  Scanner& Filter(std::string_view sql);
  // A filter planned by the caller, used as given.
  Scanner& FilterExpr(sql::ExprPtr expr);
  // A filter in Substrait form: planning refuses it (NotSupported).
  Scanner& FilterSubstrait(std::vector<uint8_t> bytes);
  // InvalidInput "Limit must be non-negative" / "Offset must be non-negative";
  // none clears a value.
  Status Limit(std::optional<int64_t> limit, std::optional<int64_t> offset = std::nullopt);
  // None or an empty list clears the ordering. InvalidInput "Column {} not
  // found" for the first term naming no column of the dataset.
  Status OrderBy(std::optional<std::vector<ColumnOrdering>> ordering);
  // Reads only these fragments, in this order.
  Scanner& WithFragments(std::vector<Fragment> fragments);
  // Deleted rows stay in the output (requires `_rowid`).
  Scanner& IncludeDeletedRows(bool include = true);

  // --- Searches (later subsystems) ----------------------------------------------
  // Nearest-neighbour search: NotSupported until vector search exists.
  Status Nearest(std::string_view column, const arrow::ArrayPtr& query, uint64_t k);
  // Makes the scan a full-text search: rows come from the search, ranked by
  // `_score` (Float32, higher is better), which the output gains unless
  // scoring autoprojection is disabled. Every column the query names must
  // resolve in the dataset schema (dotted paths allowed): InvalidInput
  // "Column {} not found" for the first that does not, and the previous query
  // is kept; InvalidInput "Limit must be non-negative" for a negative query
  // limit. A query naming no column is accepted; planning completes it
  // from the columns that carry a full-text index.
  Status FullTextSearch(FullTextSearchQuery query);
  // The full-text query of the scan, if any.
  const std::optional<FullTextSearchQuery>& full_text_query() const;

  // --- Read options --------------------------------------------------------------
  Scanner& BatchSize(uint64_t rows);
  Scanner& BatchReadahead(uint64_t batches);
  Scanner& FragmentReadahead(uint64_t fragments);
  Scanner& IoBufferSize(uint64_t bytes);
  Scanner& Prefilter(bool prefilter);
  Scanner& UseScalarIndex(bool use);
  Scanner& UsePushdownScan(bool use);
  // Rows in fragment order (default true).
  Scanner& ScanInOrder(bool ordered);
  // Every batch but the last has exactly the effective batch size.
  Scanner& StrictBatchSize(bool strict = true);
  Scanner& Materialization(MaterializationStyle style);
  // Receives the counters of each run of this scan's plan.
  Scanner& ScanStatsCallback(
      std::shared_ptr<const std::function<void(const sql::PlanRunCounts&)>> callback);
  // The index seam: the version's scalar-index information and the splitter
  // that turns a filter into an index query. Unset: no index is used.
  Scanner& SetIndexSplitter(ScalarIndexInfo info, IndexSplitter splitter);

  // --- Planning and running --------------------------------------------------------
  // The plan of this scan. The scanner is not changed.
  Result<sql::PlanPtr> CreatePlan() const;
  // The schema of the scan's batches.
  Result<arrow::SchemaPtr> OutputSchema() const;
  // Plans and starts the scan. Errors while running arrive as engine errors
  // in the stream; binary JSON columns come out as JSON text.
  Result<sql::RecordBatchStreamPtr> TryIntoStream() const;
  // The whole result as one batch (no rows: one empty batch of the schema).
  Result<arrow::RecordBatchPtr> TryIntoBatch() const;
  // The number of rows the scan returns. The projection must read no data
  // column and must ask for at least one meta column (see `ForCount`).
  Result<uint64_t> CountRows() const;
  // The filter planned against `FilterSchema()` (SQL checked and
  // simplified); null when there is none.
  Result<sql::ExprPtr> GetFilter() const;
  // The schema a filter may name: every dataset field, `_rowid`, `_rowaddr`,
  // the two row-version columns and `_rowoffset`; with a full-text search,
  // also `_score`.
  Result<arrow::SchemaPtr> FilterSchema() const;
  // Rows per batch: QUARN_DEFAULT_BATCH_SIZE when set, else `BatchSize`, else
  // the larger of the store's block size / 4 and 8192.
  uint64_t EffectiveBatchSize() const;

  // A scanner reading no data column and `_rowid`, ready for CountRows.
  static Scanner ForCount(std::shared_ptr<const Dataset> dataset);

  // --- Read access -----------------------------------------------------------------
  const std::shared_ptr<const Dataset>& dataset() const;
  const ProjectionPlan& projection_plan() const;
  std::optional<int64_t> limit() const;
  std::optional<int64_t> offset() const;
  const std::optional<std::vector<ColumnOrdering>>& ordering() const;
  const std::optional<std::vector<Fragment>>& fragments() const;
  std::optional<uint64_t> batch_size() const;
  bool explicit_projection() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantri::quarn
