// The built-in execution nodes: filter, projection, global limit, sort (top-k
// with a fetch), batch coalescing, single-stage aggregates, union, round-robin
// repartitioning into one partition and the empty source.
//
// Each node registers its metrics per executed partition (baseline metrics and
// "output_batches"); its streams end after their first error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/sql/exec/plan.h"
#include "lib/sql/expr.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/projection.h"

namespace vantri::sql {

// Shared plumbing of the nodes below: schema, properties and metric set.
class BuiltinNode : public ExecutionPlan {
 public:
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const PlanProperties& properties() const override { return properties_; }
  std::optional<std::vector<MetricValue>> Metrics() const override { return metrics_->Snapshot(); }

 protected:
  BuiltinNode(arrow::SchemaPtr schema, PlanProperties properties)
      : schema_(std::move(schema)),
        properties_(std::move(properties)),
        metrics_(std::make_shared<MetricsSet>()) {}
  // Wraps a partition's stream with this node's metrics.
  RecordBatchStreamPtr Instrument(RecordBatchStreamPtr stream, int partition) const;

  arrow::SchemaPtr schema_;
  PlanProperties properties_;
  MetricsSetPtr metrics_;
};

// Keeps the rows for which `predicate` is true (null drops the row).
class FilterExec final : public BuiltinNode {
 public:
  // Plans `predicate` over the input's schema; fails (kPlan) when it is not
  // Boolean, or with the planner's error (a missing column is kSchema).
  static Result<std::shared_ptr<const FilterExec>> Make(const ExprPtr& predicate, PlanPtr input);
  std::string_view Name() const override { return "FilterExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kLowerEqual; }
  const ExprPtr& predicate() const { return predicate_; }
  const PlanPtr& input() const { return input_; }

  // Public for make_shared; use Make.
  FilterExec(ExprPtr predicate, std::shared_ptr<const PhysicalExpr> physical, PlanPtr input);

 private:
  ExprPtr predicate_;
  std::shared_ptr<const PhysicalExpr> physical_;
  PlanPtr input_;
};

// Evaluates named expressions over each batch (a projection of no expression
// keeps the row count).
class ProjectionExec final : public BuiltinNode {
 public:
  static Result<std::shared_ptr<const ProjectionExec>> Make(const std::vector<NamedExpr>& exprs,
                                                            PlanPtr input);
  // Column references to `names` of the input, output under the same names.
  static Result<std::shared_ptr<const ProjectionExec>> MakeColumns(
      const std::vector<std::string>& names, PlanPtr input);
  std::string_view Name() const override { return "ProjectionExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  bool SupportsLimitPushdown() const override { return true; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }
  const std::vector<NamedExpr>& exprs() const { return exprs_; }
  const PlanPtr& input() const { return input_; }

  ProjectionExec(std::vector<NamedExpr> exprs, std::vector<NamedPhysicalExpr> physical,
                 arrow::SchemaPtr schema, PlanPtr input);

 private:
  std::vector<NamedExpr> exprs_;
  std::vector<NamedPhysicalExpr> physical_;
  PlanPtr input_;
};

// Skips `skip` rows, then yields at most `fetch` rows (all when unset) of its
// single input partition; stops pulling its input once done.
class GlobalLimitExec final : public BuiltinNode {
 public:
  // Fails (kPlan) when the input has more than one partition.
  static Result<std::shared_ptr<const GlobalLimitExec>> Make(PlanPtr input, size_t skip,
                                                             std::optional<size_t> fetch);
  std::string_view Name() const override { return "GlobalLimitExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kLowerEqual; }
  size_t skip() const { return skip_; }
  const PlanPtr& input() const { return input_; }

  GlobalLimitExec(PlanPtr input, size_t skip, std::optional<size_t> fetch);

 private:
  PlanPtr input_;
  size_t skip_;
  std::optional<size_t> fetch_;
};

// Sorts every row of every input partition by the keys (each ascending or
// descending, nulls first or last; ties keep input order) into one partition.
// With `fetch` only the first `fetch` rows are kept (top-k, bounded memory).
// Buffered rows are reserved in the task's memory pool.
class SortExec final : public BuiltinNode {
 public:
  // Fails (kPlan) with no key, (kSchema) for a key the input lacks.
  static Result<std::shared_ptr<const SortExec>> Make(PlanPtr input, std::vector<SortField> keys,
                                                      std::optional<size_t> fetch = std::nullopt);
  std::string_view Name() const override { return "SortExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  PlanPtr WithFetch(std::optional<size_t> fetch) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  const std::vector<SortField>& keys() const { return keys_; }

  SortExec(PlanPtr input, std::vector<SortField> keys, std::vector<int> key_indices,
           std::optional<size_t> fetch);

 private:
  PlanPtr input_;
  std::vector<SortField> keys_;
  std::vector<int> key_indices_;
  std::optional<size_t> fetch_;
};

// The permutation (UInt32) that sorts `batch` by the keys at `key_indices`,
// stable; with `limit` only its first `limit` entries.
Result<arrow::ArrayPtr> LexSortToIndices(const arrow::RecordBatch& batch,
                                         const std::vector<SortField>& keys,
                                         const std::vector<int>& key_indices,
                                         std::optional<size_t> limit = std::nullopt);

// Joins consecutive small batches until at least `target_rows` rows (larger
// batches pass whole); with `fetch`, stops after that many rows.
class CoalesceBatchesExec final : public BuiltinNode {
 public:
  // REQUIRES: target_rows >= 1.
  static std::shared_ptr<const CoalesceBatchesExec> Make(
      PlanPtr input, size_t target_rows, std::optional<size_t> fetch = std::nullopt);
  std::string_view Name() const override { return "CoalesceBatchesExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  bool SupportsLimitPushdown() const override { return true; }
  PlanPtr WithFetch(std::optional<size_t> fetch) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }
  const PlanPtr& input() const { return input_; }

  CoalesceBatchesExec(PlanPtr input, size_t target_rows, std::optional<size_t> fetch);

 private:
  PlanPtr input_;
  size_t target_rows_;
  std::optional<size_t> fetch_;
};

// A single-stage aggregate over every input partition, one output partition.
class AggregateExec final : public BuiltinNode {
 public:
  // No grouping: one row with the Int64 count of input rows in `output_name`.
  static Result<std::shared_ptr<const AggregateExec>> CountRows(
      PlanPtr input, std::string output_name = "count_rows");
  // One row per distinct value of `key_column` (nulls form one group), in key
  // order, with the largest non-null `value_column` of the group (null when
  // none) in `output_name`. Fails (kSchema) for a missing column, (kPlan) for a
  // value type that cannot be ordered.
  static Result<std::shared_ptr<const AggregateExec>> GroupMax(PlanPtr input,
                                                               std::string key_column,
                                                               std::string value_column,
                                                               std::string output_name);
  std::string_view Name() const override { return "AggregateExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;

  enum class Kind { kCountRows, kGroupMax };
  AggregateExec(Kind kind, PlanPtr input, arrow::SchemaPtr schema, int key_index, int value_index);

 private:
  Kind kind_;
  PlanPtr input_;
  int key_index_;
  int value_index_;
};

// The partitions of every child, one after another. Children must have equal
// schemas (fields compared by name, type and nullability).
class UnionExec final : public BuiltinNode {
 public:
  static Result<std::shared_ptr<const UnionExec>> Make(std::vector<PlanPtr> inputs);
  std::string_view Name() const override { return "UnionExec"; }
  std::vector<PlanPtr> children() const override { return inputs_; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;

  UnionExec(std::vector<PlanPtr> inputs, arrow::SchemaPtr schema, int partitions);

 private:
  std::vector<PlanPtr> inputs_;
};

// Every input partition's batches in one output partition, taken from the
// input partitions in turn, one batch each (round robin).
class RepartitionExec final : public BuiltinNode {
 public:
  static std::shared_ptr<const RepartitionExec> RoundRobinToOne(PlanPtr input);
  std::string_view Name() const override { return "RepartitionExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {input_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }

  explicit RepartitionExec(PlanPtr input);

 private:
  PlanPtr input_;
};

// A source of `partitions` partitions that yields no row.
class EmptyExec final : public BuiltinNode {
 public:
  static std::shared_ptr<const EmptyExec> Make(arrow::SchemaPtr schema, int partitions = 1);
  std::string_view Name() const override { return "EmptyExec"; }
  std::vector<PlanPtr> children() const override { return {}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  Result<Statistics> PartitionStatistics(std::optional<int> partition) const override;

  EmptyExec(arrow::SchemaPtr schema, int partitions);
};

// A source of fixed batches, one list per partition.
class MemoryExec final : public BuiltinNode {
 public:
  static std::shared_ptr<const MemoryExec> Make(
      arrow::SchemaPtr schema, std::vector<std::vector<arrow::RecordBatchPtr>> partitions);
  std::string_view Name() const override { return "MemoryExec"; }
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;

  MemoryExec(arrow::SchemaPtr schema, std::vector<std::vector<arrow::RecordBatchPtr>> partitions);

 private:
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions_;
};

}  // namespace vantri::sql
