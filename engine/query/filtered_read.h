// `FilteredReadExec`: the execution node through which filtered reads of a
// table version pass. It reads chosen columns of a list of fragments, skips
// deleted rows, narrows the rows to what an optional scalar-index result
// allows, applies a filter per batch and can cut its output to a row window
// counted before or after the filter.
//
// The first partition executed plans the whole read (which rows of which
// fragment, with which filter) and stores it in the node; every partition then
// takes batch reads from one shared queue. Under
// `OnePartitionMultipleThreads` the single partition keeps several reads in
// flight and yields in fragment order; under `MultiplePartitions` each
// partition runs one read at a time and the partitions' outputs follow no
// common order.
//
// Thread safety: the node is immutable apart from its shared read state,
// which is guarded; partitions may be pulled on different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/projection.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/dataset.h"
#include "engine/io/read_batch_params.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"
#include "lib/sql/expr.h"

namespace vantri::quarn {

// How the output of a filtered read is split into partitions.
struct FilteredReadThreadingMode {
  enum class Kind { kOnePartitionMultipleThreads, kMultiplePartitions };
  Kind kind = Kind::kOnePartitionMultipleThreads;
  // Batch reads in flight (one partition), or the partition count (>= 1).
  uint64_t count = 1;

  static FilteredReadThreadingMode OnePartitionMultipleThreads(uint64_t threads) {
    return {Kind::kOnePartitionMultipleThreads, threads};
  }
  static FilteredReadThreadingMode MultiplePartitions(uint64_t partitions) {
    return {Kind::kMultiplePartitions, partitions};
  }
  // "OnePartitionMultipleThreads(4)", "MultiplePartitions(2)".
  std::string DebugString() const;
  bool operator==(const FilteredReadThreadingMode&) const = default;
};

// What a filtered read reads. Built by `ForDataset` and adjusted by the
// consuming setters or by assigning the plain fields.
struct FilteredReadOptions {
  // Every default, reading `projection`.
  explicit FilteredReadOptions(Projection read_projection)
      : projection(std::move(read_projection)) {}

  // Rows whose position among the rows of the read fragments (fragment order,
  // deleted rows not counted unless `with_deleted_rows`) lies in [start, end);
  // applied before any filter.
  std::optional<RowRange> scan_range_before_filter;
  // Output rows whose position among the rows passing the filter lies in
  // [start, end).
  std::optional<RowRange> scan_range_after_filter;
  // Deleted rows are read too, with a null `_rowid`.
  bool with_deleted_rows = false;
  // Rows per batch read; none takes QUARN_DEFAULT_BATCH_SIZE, else the larger
  // of 8192 and a quarter of the object store's block size.
  std::optional<uint32_t> batch_size;
  // Fragments read ahead; none takes QUARN_DEFAULT_FRAGMENT_READAHEAD, else
  // twice the store's I/O parallelism. 0 counts as 1.
  std::optional<uint64_t> fragment_readahead;
  // The fragments to read, in this order; null reads every fragment of the
  // manifest.
  std::shared_ptr<const std::vector<Fragment>> fragments;
  // Data columns and system columns of the output.
  Projection projection;
  // The part of the filter an index did not decide; null when none.
  sql::ExprPtr refine_filter;
  // The whole filter; null when none.
  sql::ExprPtr full_filter;
  FilteredReadThreadingMode threading_mode;
  // Byte budget of the read scheduler; none takes 32 MiB per parallel I/O.
  std::optional<uint64_t> io_buffer_size_bytes;

  // Every field of `dataset`, every default, the dataset's blob version.
  static FilteredReadOptions ForDataset(const Dataset& dataset);
  // Sets both filters (either may be null), replacing what was there.
  FilteredReadOptions WithFilters(sql::ExprPtr refine, sql::ExprPtr full) &&;
  // InvalidInput "with_deleted_rows is not supported when there is a scan
  // range" when either window is set.
  Result<FilteredReadOptions> WithDeletedRows() &&;
  // The same error when `with_deleted_rows` is set.
  Result<FilteredReadOptions> WithScanRangeBeforeFilter(RowRange range) &&;
  Result<FilteredReadOptions> WithScanRangeAfterFilter(RowRange range) &&;
  std::string DebugString() const;
};

// The decoded answer of an index search: a row mask, how exact it is, and
// the fragments the searched indexes cover.
struct EvaluatedIndex {
  enum class Kind : uint32_t { kExact = 0, kAtMost = 1, kAtLeast = 2 };
  RowAddrMask mask = RowAddrMask::AllRows();
  Kind kind = Kind::kExact;
  Bitmap fragments_covered;

  // Decodes the two-row index-result batch: "result" (Binary; row 0 the block
  // list, row 1 the allow list, each nullable), "discriminant" (UInt32, row
  // 0) and "fragments_covered" (Binary, row 0: a portable Roaring bitmap).
  // InvalidInput "Expected a batch with exactly 2 rows but there are {} rows",
  // InvalidInput for another column count or column type, InvalidInput
  // "Invalid IndexExprResult discriminant: {}", IO for undecodable bytes.
  static Result<EvaluatedIndex> FromBatch(const arrow::RecordBatch& batch);
};

class FilteredReadExec final : public sql::ExecutionPlan {
 public:
  // Checks, in order: `with_deleted_rows` turns the projection's row id on;
  // InvalidInput "no columns were selected and with_row_id / with_row_address
  // is false, there is nothing to scan"; with `scan_range_after_filter`:
  // InvalidInput "scan_range_after_filter requires a filter to be applied. Use
  // scan_range_before_filter for unfiltered scans." without filter and index
  // input, NotSupported "scan_range_after_filter not yet supported with
  // multiple partitions". The projection's schema errors pass through.
  static Result<std::shared_ptr<const FilteredReadExec>> TryNew(
      std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
      sql::PlanPtr index_input = nullptr);

  std::string_view Name() const override { return "FilteredReadExec"; }
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override;
  // No child or one (the index input): a copy with a fresh read state, the
  // same metric set, options not validated again. Two or more: Internal "A
  // FilteredReadExec cannot have two children".
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  // Exact live-row counts from fragment metadata (Internal "Fragments are
  // missing row count stats" when a count is not recorded), cut to the
  // windows; with a full filter the row count is an inexact upper bound.
  Result<sql::Statistics> PartitionStatistics(std::optional<int> partition) const override;
  // A copy reading at most `fetch` rows through the before-filter window
  // (no filter) or the after-filter window (a filter); null when the node
  // has that window already, runs several partitions, or `fetch` is none.
  sql::PlanPtr WithFetch(std::optional<size_t> fetch) const override;
  std::optional<size_t> fetch() const override;

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const FilteredReadOptions& options() const { return options_; }
  const sql::PlanPtr& index_input() const { return index_input_; }

  struct ReadState;
  // Public for make_shared; use TryNew.
  FilteredReadExec(std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
                   sql::PlanPtr index_input, arrow::SchemaPtr schema,
                   sql::PlanProperties properties, sql::MetricsSetPtr metrics);

 private:
  std::shared_ptr<const Dataset> dataset_;
  FilteredReadOptions options_;
  sql::PlanPtr index_input_;
  arrow::SchemaPtr schema_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
  // The read state built by the first executed partition.
  std::shared_ptr<ReadState> running_stream_;
};

}  // namespace vantri::quarn
