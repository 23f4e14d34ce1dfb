// Execution nodes that answer a filter from scalar indexes alone, without
// reading table data:
//  - `ScalarIndexExec`: evaluates an index expression and yields the whole
//    answer in its compressed form, the two-row batch of
//    engine/index/scalar/index_expr_batch.h (the row mask, how exact it is,
//    and the fragments every index of the expression covers). The filtered
//    read and the search prefilter consume it.
//  - `MaterializeIndexExec`: evaluates an index expression over a list of
//    fragments that every index of it covers and yields the ids of the
//    selected live rows as a `_rowid` column (row addresses on tables without
//    stable row ids, stable row ids otherwise), cut to the task's batch size.
//    A take node above reads the rows; when the answer is inexact, a recheck
//    filter above that removes the rows that do not match.
// Both nodes defer every index load and search to the first pull of their
// stream, and evaluate the expression anew on every execution.
//
// Thread safety: nodes are immutable after construction (their metric sets
// synchronise themselves); partitions may execute concurrently. A stream
// belongs to one consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/dataset.h"
#include "engine/index/scalar/index_expr.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn {

// The dataset as the loader of the indexes an expression names: the first
// index record bearing the leaf's index name (as `FindScalarIndex` picks it),
// opened through the session's index cache. Internal "Scanner created plan for
// index query on index {index} for column {column} but no usable index exists
// with that name" when no record bears the name.
class DatasetIndexLoader final : public IndexLoader {
 public:
  explicit DatasetIndexLoader(std::shared_ptr<const Dataset> dataset)
      : dataset_(std::move(dataset)) {}
  Result<std::shared_ptr<const ScalarIndex>> Load(std::string_view column,
                                                  std::string_view index_name,
                                                  IndexMetricsRecorder& metrics) const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
};

// The fragments every index of `expr` covers: a leaf gives its index
// record's fragment bitmap, a negation its child's, and a conjunction or a
// disjunction alike the intersection of both children's. Internal "Index not
// found even though it must have been found earlier" when a leaf's index is
// gone; Internal "scalar indices should always have a fragment bitmap" for a
// record without one.
Result<Bitmap> FragmentsCoveredByIndexQuery(const ScalarIndexExpr& expr, const Dataset& dataset);

// The values `mask` selects within `fragments`: on tables without stable row
// ids, row addresses; with them, the stable row ids of those fragments. An
// allow list without whole-fragment entries comes out ascending; otherwise the
// fragments' rows in list order (and, with stable row ids, each fragment's
// sequence order). Internal when a fragment needed whole records no physical
// row count; the error of a row-id sequence load.
Result<std::vector<uint64_t>> RowIdsForMask(const RowAddrMask& mask,
                                            const std::shared_ptr<const Dataset>& dataset,
                                            const std::vector<Fragment>& fragments);

// ---- ScalarIndexExec ----------------------------------------------------------

class ScalarIndexExec final : public sql::ExecutionPlan {
 public:
  // Cannot fail.
  ScalarIndexExec(std::shared_ptr<const Dataset> dataset, ScalarIndexExprPtr expr);

  std::string_view Name() const override { return "ScalarIndexExec"; }
  // "ScalarIndexQuery: query={expr}"; the tree form puts "query={expr}" on a
  // line of its own.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  // The two-row index result form ("result", "discriminant",
  // "fragments_covered").
  const arrow::SchemaPtr& schema() const override;
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {}; }
  // No children: the node itself. Any child: internal "ScalarIndexExec does
  // not have children".
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  // A stream of exactly one two-row batch, or of one error (an engine error
  // of the loads, searches or coverage computation).
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  // Exactly two rows, byte size unknown.
  Result<sql::Statistics> PartitionStatistics(std::optional<int> partition) const override;

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const ScalarIndexExprPtr& expr() const { return expr_; }

 private:
  std::shared_ptr<const Dataset> dataset_;
  ScalarIndexExprPtr expr_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

// ---- MaterializeIndexExec -------------------------------------------------------

// The output form of the materialising node: `_rowid` UInt64 nullable. Built
// once and shared.
const arrow::SchemaPtr& MaterializeIndexSchema();

class MaterializeIndexExec final : public sql::ExecutionPlan {
 public:
  // Cannot fail. REQUIRES: every index of `expr` covers every fragment of
  // `fragments` (rows of other fragments would be missed or wrongly kept).
  MaterializeIndexExec(std::shared_ptr<const Dataset> dataset, ScalarIndexExprPtr expr,
                       std::shared_ptr<const std::vector<Fragment>> fragments);

  std::string_view Name() const override { return "MaterializeIndexExec"; }
  // "MaterializeIndex: query={expr}"; the tree form puts "query={expr}" on a
  // line of its own.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return MaterializeIndexSchema(); }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {}; }
  // No children: the node itself. Any child: internal "MaterializeIndexExec
  // does not have children".
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  // A stream of the selected live rows' ids, in batches of exactly the
  // context's batch size (the last one holds the rest; nothing selected: no
  // batch). Errors come as the stream's one item: the engine error of the
  // loads, searches or deletion lookup; NotSupported "not yet implemented:
  // Support AtLeast in MaterializeIndexExec" for an answer that may miss
  // matching rows. An at-most answer is passed on unchecked.
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const ScalarIndexExprPtr& expr() const { return expr_; }
  const std::shared_ptr<const std::vector<Fragment>>& fragments() const { return fragments_; }

 private:
  std::shared_ptr<const Dataset> dataset_;
  ScalarIndexExprPtr expr_;
  std::shared_ptr<const std::vector<Fragment>> fragments_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

}  // namespace vantri::quarn
