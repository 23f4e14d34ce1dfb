// Serving one stream to two readers, and the node that lets one input be
// executed twice; the metric sets of index-search and read nodes.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/sql/exec/plan.h"

namespace vantri::sql {

// How far one reader of a shared stream may run ahead of the other, in batches.
struct StreamCapacity {
  static StreamCapacity Bounded(uint32_t batches) { return StreamCapacity{batches}; }
  static StreamCapacity Unbounded() { return StreamCapacity{}; }
  std::optional<uint32_t> bound;
};

// Two halves over `inner`; each sees every item (batches and errors) once, in
// order, and the inner stream is read once. An error does not end a half.
// With a bound, the half that leads by that many batches blocks until the other
// half takes one (a half that is destroyed stops counting), so bounded halves
// of one stream must be read on different threads or dropped.
// Thread safety: the two halves may be read on different threads.
std::array<RecordBatchStreamPtr, 2> ShareStream(RecordBatchStreamPtr inner,
                                                StreamCapacity capacity);

// Executes its input once: the first execution (of any partition) returns one
// half of the input partition's stream and keeps the other for the second
// execution; a third fails with kInternal "ReplayExec can only be executed
// twice". A failed input execution keeps nothing, so the next one runs anew.
class ReplayExec final : public ExecutionPlan {
 public:
  static std::shared_ptr<const ReplayExec> Make(StreamCapacity capacity, PlanPtr input);
  std::string_view Name() const override { return "ReplayExec"; }
  const arrow::SchemaPtr& schema() const override { return input_->schema(); }
  const PlanProperties& properties() const override { return input_->properties(); }
  std::vector<PlanPtr> children() const override { return {input_}; }
  // Refused, kNotImplemented "not implemented".
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;

  ReplayExec(StreamCapacity capacity, PlanPtr input);

 private:
  StreamCapacity capacity_;
  PlanPtr input_;
  mutable std::mutex mutex_;
  mutable RecordBatchStreamPtr stored_;
  mutable bool handed_out_ = false;
};

// Counters of index searches ("indices_loaded", "parts_loaded",
// "index_comparisons") registered for one partition.
class IndexMetrics {
 public:
  IndexMetrics(MetricsSet& set, int partition);
  void RecordIndexLoad() { indices_loaded_->Add(1); }
  void RecordPartsLoaded(int64_t n) { parts_loaded_->Add(n); }
  void RecordComparisons(int64_t n) { index_comparisons_->Add(n); }

 private:
  MetricPtr indices_loaded_;
  MetricPtr parts_loaded_;
  MetricPtr index_comparisons_;
};

// I/O gauges ("iops", "requests", "bytes_read") of one partition, raised to
// the largest running total seen.
class IoMetrics {
 public:
  IoMetrics(MetricsSet& set, int partition);
  void Record(int64_t iops, int64_t requests, int64_t bytes_read) {
    iops_->SetMax(iops);
    requests_->SetMax(requests);
    bytes_read_->SetMax(bytes_read);
  }

 private:
  MetricPtr iops_;
  MetricPtr requests_;
  MetricPtr bytes_read_;
};

}  // namespace vantri::sql
