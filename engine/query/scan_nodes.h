// The engine's read nodes besides the filtered read (filtered_read.h):
//  - `QuarnScanExec`: the plain scan of a list of fragments, optionally a
//    window of their live rows, with the system columns asked for;
//  - `TakeExec`: completes the rows of its input with further columns read by
//    row address (or stable row id), keeping the input's rows and order;
//  - `AddRowAddrExec` / `AddRowOffsetExec`: append `_rowaddr` from `_rowid`,
//    and `_rowoffset` (a row's position among the live rows of the version)
//    from `_rowaddr`;
//  - `QuarnFilterExec`: the query layer's filter node, keeping the logical
//    filter it was planned from;
// and small helpers: the I/O gauges of read nodes, the collection of row ids
// from a stream, the query layer's view of a table.
//
// Thread safety: every node is immutable after construction (metric sets and
// one-time loads synchronise themselves) and partitions may run concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/deletion_vector.h"
#include "engine/core/projection.h"
#include "engine/core/row_addr.h"
#include "engine/core/schema.h"
#include "engine/dataset/dataset.h"
#include "engine/io/read_batch_params.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/exec/optimizer.h"
#include "lib/sql/exec/plan.h"
#include "lib/sql/expr.h"

namespace vantri::quarn {

class ScanScheduler;
class RowIdIndex;

// ---- Metrics ----------------------------------------------------------------

// The gauges "iops", "requests" and "bytes_read" of one partition, raised to
// the running totals of a scan scheduler (a maximum, never a sum).
class IoMetrics {
 public:
  IoMetrics(sql::MetricsSet& set, int partition);
  void RaiseTo(const ScanScheduler& scheduler);

 private:
  sql::MetricPtr iops_;
  sql::MetricPtr requests_;
  sql::MetricPtr bytes_read_;
};
using ScanMetrics = IoMetrics;

// The counts "indices_loaded", "parts_loaded" and "index_comparisons" of one
// partition.
struct IndexMetrics {
  IndexMetrics(sql::MetricsSet& set, int partition);
  sql::MetricPtr indices_loaded;
  sql::MetricPtr parts_loaded;
  sql::MetricPtr index_comparisons;
};

// ---- Plain scan ----------------------------------------------------------------

struct QuarnScanConfig {
  uint32_t batch_size = 8192;
  // Batch reads decoded ahead of the consumer.
  uint64_t batch_readahead = 1;
  // Fragments opened ahead; none: QUARN_DEFAULT_FRAGMENT_READAHEAD, else twice
  // the store's I/O parallelism. 0 counts as 1.
  std::optional<uint64_t> fragment_readahead;
  // Byte budget of the partition's read scheduler.
  uint64_t io_buffer_size = 2ull * 1024 * 1024 * 1024;
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  // Deleted rows come as rows with null `_rowid` / `_rowaddr`.
  bool with_make_deletions_null = false;
  bool ordered_output = true;
  std::string DebugString() const;
};

class QuarnScanExec final : public sql::ExecutionPlan {
 public:
  // `range` counts live rows over `fragments` in list order (start <= end).
  // Fails only when the projection has no columnar form.
  static Result<std::shared_ptr<const QuarnScanExec>> Make(
      std::shared_ptr<const Dataset> dataset,
      std::shared_ptr<const std::vector<Fragment>> fragments, std::optional<RowRange> range,
      std::shared_ptr<const Schema> projection, QuarnScanConfig config);

  std::string_view Name() const override { return "QuarnScanExec"; }
  // "QuarnScan: uri={}, projection=[{}], row_id={}, row_addr={}, ordered={},
  // range={}"; the tree form puts the label and each item on a line.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {}; }
  // Internal "QuarnScanExec cannot be assigned children" for any child.
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  // Exact live-row count when every fragment records its physical rows and
  // every deletion file its deleted rows; else unknown. The range is ignored.
  Result<sql::Statistics> PartitionStatistics(std::optional<int> partition) const override;

  const std::shared_ptr<const std::vector<Fragment>>& fragments() const { return fragments_; }
  const std::optional<RowRange>& range() const { return range_; }
  const QuarnScanConfig& config() const { return config_; }

  QuarnScanExec(std::shared_ptr<const Dataset> dataset,
                std::shared_ptr<const std::vector<Fragment>> fragments,
                std::optional<RowRange> range, std::shared_ptr<const Schema> projection,
                QuarnScanConfig config, arrow::SchemaPtr schema);

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const std::vector<Fragment>> fragments_;
  std::optional<RowRange> range_;
  std::shared_ptr<const Schema> projection_;
  QuarnScanConfig config_;
  arrow::SchemaPtr schema_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

// ---- Take ------------------------------------------------------------------------

class TakeExec final : public sql::TakeExecBase {
 public:
  // Null when the input already holds every column of `projection` (the
  // caller keeps the input). Fails with kPlan "TakeExec requires the input plan
  // to have a column named '_rowaddr' or '_rowid'" when columns are missing
  // and the input names no rows; with "Take should not be used to insert
  // row_id / row_addr: {}" when the missing part asks for a system column;
  // with the error of narrowing the projection (a dotted input column name).
  static Result<std::shared_ptr<const TakeExec>> TryNew(std::shared_ptr<const Dataset> dataset,
                                                        sql::PlanPtr input, Projection projection);

  std::string_view Name() const override { return "TakeExec"; }
  // "Take: columns={}": the output columns, taken ones in parentheses.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {input_}; }
  // Exactly one child (Internal "TakeExec wrong number of children"); rebuilt
  // by TryNew, the child itself when nothing is left to take.
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  // The input's row count; the byte size unknown.
  Result<sql::Statistics> PartitionStatistics(std::optional<int> partition) const override;
  bool SupportsLimitPushdown() const override { return true; }
  std::vector<bool> BenefitsFromInputPartitioning() const override { return {false}; }

  const Projection& output_projection() const { return output_projection_; }
  const std::shared_ptr<const Schema>& schema_to_take() const { return schema_to_take_; }

  TakeExec(std::shared_ptr<const Dataset> dataset, Projection output_projection,
           std::shared_ptr<const Schema> schema_to_take, arrow::SchemaPtr schema,
           sql::PlanPtr input);

 private:
  std::shared_ptr<const Dataset> dataset_;
  Projection output_projection_;
  std::shared_ptr<const Schema> schema_to_take_;
  arrow::SchemaPtr schema_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

// ---- Row address and row offset ---------------------------------------------------

class AddRowAddrExec final : public sql::ExecutionPlan {
 public:
  // kInternal "rowid field not found in input schema" without `_rowid`.
  // REQUIRES: rowaddr_pos <= the input's column count.
  static Result<std::shared_ptr<const AddRowAddrExec>> TryNew(
      sql::PlanPtr input, std::shared_ptr<const Dataset> dataset, size_t rowaddr_pos);

  std::string_view Name() const override { return "AddRowAddrExec"; }
  std::string Display(sql::DisplayFormat) const override { return "AddRowAddrExec"; }
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {input_}; }
  // Internal "AddRowAddrExec: invalid number of children" unless one child.
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  // The input's statistics grown by the new column's bytes (8 per row plus
  // 96, plus a validity bitmap when `_rowid` may hold nulls).
  Result<sql::Statistics> PartitionStatistics(std::optional<int> partition) const override;
  sql::CardinalityEffect cardinality_effect() const override {
    return sql::CardinalityEffect::kEqual;
  }
  std::vector<bool> BenefitsFromInputPartitioning() const override { return {false}; }

  size_t rowid_pos() const { return rowid_pos_; }
  size_t rowaddr_pos() const { return rowaddr_pos_; }

  AddRowAddrExec(sql::PlanPtr input, std::shared_ptr<const Dataset> dataset, size_t rowid_pos,
                 size_t rowaddr_pos, arrow::SchemaPtr schema);

 private:
  sql::PlanPtr input_;
  std::shared_ptr<const Dataset> dataset_;
  size_t rowid_pos_;
  size_t rowaddr_pos_;
  arrow::SchemaPtr schema_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

// Where a fragment's live rows start among the live rows of the version, and
// its deletions.
struct FragmentOffset {
  uint64_t offset = 0;
  std::shared_ptr<const DeletionVector> deletions;
};
using FragIdToOffset = std::map<uint32_t, FragmentOffset>;

class AddRowOffsetExec final : public sql::ExecutionPlan {
 public:
  // Internal "Input plan does not have a _rowaddr column" / "Input plan
  // already has a _rowoffset column".
  static Result<std::shared_ptr<const AddRowOffsetExec>> TryNew(
      sql::PlanPtr input, std::shared_ptr<const FragIdToOffset> frag_id_to_offset);

  std::string_view Name() const override { return "AddRowOffsetExec"; }
  std::string Display(sql::DisplayFormat) const override { return "AddRowOffsetExec"; }
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {input_}; }
  // Internal "AddRowOffsetExec: invalid number of children" unless one child;
  // TryNew's error otherwise.
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  // The input's statistics (the added column adds 8 bytes per row).
  Result<sql::Statistics> PartitionStatistics(std::optional<int> partition) const override;
  bool SupportsLimitPushdown() const override { return true; }
  sql::CardinalityEffect cardinality_effect() const override {
    return sql::CardinalityEffect::kEqual;
  }
  std::vector<bool> MaintainsInputOrder() const override { return {true}; }
  std::vector<bool> BenefitsFromInputPartitioning() const override { return {false}; }

  const std::shared_ptr<const FragIdToOffset>& frag_id_to_offset() const {
    return frag_id_to_offset_;
  }

  AddRowOffsetExec(sql::PlanPtr input, size_t row_addr_pos,
                   std::shared_ptr<const FragIdToOffset> frag_id_to_offset,
                   arrow::SchemaPtr schema);

 private:
  sql::PlanPtr input_;
  size_t row_addr_pos_;
  std::shared_ptr<const FragIdToOffset> frag_id_to_offset_;
  arrow::SchemaPtr schema_;
  sql::PlanProperties properties_;
};

// ---- Filter ------------------------------------------------------------------------

class QuarnFilterExec final : public sql::ExecutionPlan {
 public:
  // Plans `expr` over the input's schema (the planner's error, as an engine
  // error) and builds the query layer's filter node over the input.
  static Result<std::shared_ptr<const QuarnFilterExec>> TryNew(sql::ExprPtr expr,
                                                               sql::PlanPtr input);

  std::string_view Name() const override { return "QuarnFilterExec"; }
  // The wrapped filter node's display.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override;
  const sql::PlanProperties& properties() const override;
  // The filter node's input (the filter node itself is no child).
  std::vector<sql::PlanPtr> children() const override;
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  // Unknown for the whole output; a partition's are the filter node's.
  Result<sql::Statistics> PartitionStatistics(std::optional<int> partition) const override;
  sql::CardinalityEffect cardinality_effect() const override {
    return sql::CardinalityEffect::kLowerEqual;
  }
  std::vector<bool> MaintainsInputOrder() const override { return {true}; }

  const sql::ExprPtr& expr() const { return expr_; }
  const sql::PlanPtr& filter() const { return filter_; }

  QuarnFilterExec(sql::ExprPtr expr, sql::PlanPtr filter);

 private:
  sql::ExprPtr expr_;
  sql::PlanPtr filter_;
};

// ---- Helpers ----------------------------------------------------------------------

// Reads `stream` to its end and gathers every non-null `_rowid` into one map.
// The first error item ends the collection with that error (engine errors
// unchanged, query-layer errors converted); Internal "input batch missing row
// id column even though it is in the schema for the stream" for a batch
// without `_rowid`; Internal "row id column in input batch had incorrect
// type" for one that is not UInt64.
Result<RowAddrTreeMap> CollectRowIds(sql::RecordBatchStreamPtr stream);

// The query layer's view of a table version: the dataset's columns, then
// `_rowid` and `_rowaddr` when asked for.
class QuarnTableProvider {
 public:
  // Fails only when the dataset schema has no columnar form or already holds
  // a system column's name.
  static Result<QuarnTableProvider> Make(std::shared_ptr<const Dataset> dataset, bool with_row_id,
                                         bool with_row_addr, bool ordered);
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const arrow::SchemaPtr& full_schema() const { return full_schema_; }
  std::optional<size_t> row_id_idx() const { return row_id_idx_; }
  std::optional<size_t> row_addr_idx() const { return row_addr_idx_; }
  bool ordered() const { return ordered_; }

 private:
  std::shared_ptr<const Dataset> dataset_;
  arrow::SchemaPtr full_schema_;
  std::optional<size_t> row_id_idx_;
  std::optional<size_t> row_addr_idx_;
  bool ordered_ = true;
};

// A stream passing `inner`'s items unchanged while logging, under
// "quarn::index::scalar" at INFO, "Training index (job_id={}): {}/{}" each
// time the rows seen reach the next multiple of 1,000,000 (at most once per
// batch).
sql::RecordBatchStreamPtr TrainingProgressStream(sql::RecordBatchStreamPtr inner,
                                                 std::string job_id,
                                                 std::shared_ptr<const uint64_t> expected_rows);

}  // namespace vantri::quarn
