// Small nodes the engine adds around its own plans: a node that runs its input
// inside a tracing span, a leaf over a stream that exists already, and a node
// that re-cuts batches to an exact size.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/sql/exec/plan.h"

namespace vantri::sql {

// A tracing span: a name, or disabled. Entering makes it the thread's current
// span until the matching exit. Thread safety: a span may be entered on several
// threads at once; each thread keeps its own stack of entered spans.
class TraceSpan {
 public:
  // The disabled span.
  TraceSpan() = default;
  explicit TraceSpan(std::string name)
      : name_(std::make_shared<const std::string>(std::move(name))) {}
  bool enabled() const { return name_ != nullptr; }
  const std::string& name() const;
  // The innermost span entered on this thread and not yet exited, or disabled.
  static TraceSpan Current();

  // Enters `span` (when enabled) for the lifetime of the guard.
  class Guard {
   public:
    explicit Guard(const TraceSpan& span);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    bool entered_;
  };

 private:
  std::shared_ptr<const std::string> name_;
};

// Executes its input, and pulls every batch of the input's streams, inside a
// span (the caller's current span by default).
class TracedExec final : public ExecutionPlan {
 public:
  static std::shared_ptr<const TracedExec> Make(PlanPtr input,
                                                TraceSpan span = TraceSpan::Current());
  std::string_view Name() const override { return "TracedExec"; }
  std::string Display(DisplayFormat) const override { return "TracedExec"; }
  std::string DebugString() const override { return "TracedExec"; }
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const PlanProperties& properties() const override { return properties_; }
  std::vector<PlanPtr> children() const override { return {input_}; }
  // A TracedExec over the single new child, keeping this node's properties,
  // schema and span.
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  const TraceSpan& span() const { return span_; }

  TracedExec(PlanPtr input, TraceSpan span, arrow::SchemaPtr schema, PlanProperties properties);

 private:
  PlanPtr input_;
  TraceSpan span_;
  arrow::SchemaPtr schema_;
  PlanProperties properties_;
};

// A leaf of one partition over a stream that can be handed out once: the first
// execution (whatever the partition) returns it, every later one fails with
// kExecution "OneShotExec has already been executed".
class OneShotExec final : public ExecutionPlan {
 public:
  static std::shared_ptr<const OneShotExec> Make(RecordBatchStreamPtr stream);
  // A node whose stream yields exactly `batch`.
  static std::shared_ptr<const OneShotExec> FromBatch(arrow::RecordBatchPtr batch);
  std::string_view Name() const override { return "OneShotExec"; }
  // "OneShotStream: <state>columns=[a,b]"; tree: three lines.
  std::string Display(DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  const PlanProperties& properties() const override { return properties_; }
  std::vector<PlanPtr> children() const override { return {}; }
  // An empty list returns this same node (its state kept); children are refused
  // with kInternal "OneShotExec does not support children".
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  bool exhausted() const;

  OneShotExec(RecordBatchStreamPtr stream, arrow::SchemaPtr schema);

 private:
  mutable std::mutex mutex_;
  mutable RecordBatchStreamPtr stream_;
  arrow::SchemaPtr schema_;
  PlanProperties properties_;
};

// Passes its input's rows on in order, re-cut so that every batch but the last
// of a partition has exactly `batch_size` rows; never yields an empty batch.
// Input errors pass through as items in their place and do not end the stream
// (rows pending before an error are emitted with the rows after it).
class StrictBatchSizeExec final : public ExecutionPlan {
 public:
  // REQUIRES: batch_size >= 1 (0 is taken as 1).
  static std::shared_ptr<const StrictBatchSizeExec> Make(PlanPtr input, uint64_t batch_size);
  std::string_view Name() const override { return "StrictBatchSizeExec"; }
  const arrow::SchemaPtr& schema() const override { return input_->schema(); }
  const PlanProperties& properties() const override { return input_->properties(); }
  std::vector<PlanPtr> children() const override { return {input_}; }
  // Over the first child; fails (kInternal) without one.
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  Result<Statistics> PartitionStatistics(std::optional<int> partition) const override {
    return input_->PartitionStatistics(partition);
  }
  bool SupportsLimitPushdown() const override { return true; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }

  StrictBatchSizeExec(PlanPtr input, uint64_t batch_size);

 private:
  PlanPtr input_;
  uint64_t batch_size_;
};

// The re-cutting stream of StrictBatchSizeExec over any stream.
RecordBatchStreamPtr StrictBatchSizeStream(RecordBatchStreamPtr input, uint64_t batch_size);

}  // namespace vantri::sql
