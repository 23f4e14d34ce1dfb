// The settings a `Scanner` holds, shared by the scanner's setters and the
// plan construction (scan_plan.h). Internal to engine/query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/query/filter_plan.h"
#include "engine/query/projection_plan.h"
#include "engine/query/scanner.h"
#include "engine/table/manifest.h"
#include "lib/sql/exec/execute.h"
#include "lib/sql/expr.h"

namespace vantri::quarn {

// The target of the scanner's trace and warning records.
inline constexpr const char* kScannerLogTarget = "quarn::dataset::scanner";

// The scan filter in the form it was given.
struct SqlFilter {
  std::string text;
};
struct SubstraitFilter {
  std::vector<uint8_t> bytes;
};
using ScanFilter = std::variant<std::monostate, SqlFilter, SubstraitFilter, sql::ExprPtr>;

struct Scanner::State {
  explicit State(std::shared_ptr<const Dataset> dataset_in);

  std::shared_ptr<const Dataset> dataset;
  // The dataset schema as the base of every projection of this scanner.
  std::shared_ptr<const ProjectionBase> base;
  ProjectionPlan projection_plan;
  BlobHandling blob_handling;
  ScanFilter filter;
  std::optional<uint64_t> batch_size;
  uint64_t batch_readahead = 1;
  std::optional<uint64_t> fragment_readahead;
  std::optional<uint64_t> io_buffer_size;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::optional<std::vector<ColumnOrdering>> ordering;
  std::optional<FullTextSearchQuery> fts_query;
  std::optional<std::vector<Fragment>> fragments;
  MaterializationStyle materialization;
  bool prefilter = false;
  bool use_scalar_index = true;
  bool use_pushdown_scan = true;
  bool ordered = true;
  bool include_deleted_rows = false;
  bool strict_batch_size = false;
  bool with_row_id = false;
  bool with_row_address = false;
  bool explicit_projection = false;
  bool scoring_autoprojection = true;
  std::shared_ptr<const sql::PlanStatsCallback> stats_callback;
  ScalarIndexInfo index_info;
  IndexSplitter index_splitter;

  // A projection of nothing over this scanner's base (the dataset's blob
  // layout, the scanner's blob handling).
  Projection EmptyProjection() const;
  uint64_t EffectiveBatchSize() const;
};

// The base of the projections of `dataset`: its schema.
std::shared_ptr<const ProjectionBase> DatasetProjectionBase(std::shared_ptr<const Dataset> dataset);

// The filter schema of a scan (every dataset field, the four row meta
// columns, `_rowoffset`).
Result<arrow::SchemaPtr> ScanFilterSchema(const Scanner::State& state);

// The scan filter as a logical expression over `filter_schema`: SQL text is
// parsed, checked to be Boolean and simplified; a planned expression is
// returned as given; Substrait is NotSupported. Null for no filter.
Result<sql::ExprPtr> FilterToExpr(const ScanFilter& filter, const arrow::SchemaPtr& filter_schema);

}  // namespace vantri::quarn
