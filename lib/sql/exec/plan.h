// Execution plans: the node contract every engine node implements, the task
// context a partition runs with, node metrics and the memory pool.
//
// A plan is a tree of immutable nodes shared by `std::shared_ptr<const
// ExecutionPlan>`. `Execute` returns a pull-based stream at once; the work is
// done while the stream is pulled. Streams carry errors as items; the streams of
// the built-in nodes end after their first error.
//
// Thread safety: nodes are immutable after construction (apart from their
// metric sets, which are thread-safe) and may execute partitions concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/chunker.h"
#include "lib/sql/functions.h"

namespace vantri::sql {

class ExecutionPlan;
using PlanPtr = std::shared_ptr<const ExecutionPlan>;

// ---- Metrics ----

enum class MetricKind {
  kCount,           // only grows
  kGauge,           // raised to the largest value seen or set
  kTime,            // nanoseconds, only grows
  kOutputRows,      // baseline: rows produced
  kElapsedCompute,  // baseline: nanoseconds spent producing
  kStartTimestamp,  // nanoseconds since the Unix epoch; 0 = unset
  kEndTimestamp,    // nanoseconds since the Unix epoch; 0 = unset
};

// One metric of one partition. Updates are atomic.
class Metric {
 public:
  Metric(std::string name, MetricKind kind, int partition)
      : name_(std::move(name)), kind_(kind), partition_(partition) {}
  const std::string& name() const { return name_; }
  MetricKind kind() const { return kind_; }
  int partition() const { return partition_; }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  // Gauges: keeps the larger of the current value and `n`.
  void SetMax(int64_t n);
  void Set(int64_t n) { value_.store(n, std::memory_order_relaxed); }

 private:
  std::string name_;
  MetricKind kind_;
  int partition_;
  std::atomic<int64_t> value_{0};
};
using MetricPtr = std::shared_ptr<Metric>;

// A read-only copy of one metric.
struct MetricValue {
  std::string name;
  MetricKind kind;
  int partition;
  int64_t value;
};

// The metrics of one node, registered per partition as partitions execute.
// Thread-safe.
class MetricsSet {
 public:
  MetricPtr Register(std::string name, MetricKind kind, int partition);
  std::vector<MetricValue> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MetricPtr> metrics_;
};
using MetricsSetPtr = std::shared_ptr<MetricsSet>;

// Sum of `kind` metrics named `name` (any name when empty).
int64_t SumMetric(const std::vector<MetricValue>& metrics, MetricKind kind,
                  std::string_view name = {});
// "name=value, ..." with values of the same name and kind summed over
// partitions, sorted by name, timestamps left out.
std::string MetricsText(const std::vector<MetricValue>& metrics);

int64_t NowUnixNanos();

// Output rows, elapsed compute time, start time (at creation) and end time
// of one partition.
class BaselineMetrics {
 public:
  BaselineMetrics(MetricsSet& set, int partition);
  void AddElapsed(int64_t nanos) { elapsed_compute_->Add(nanos); }
  // Counts a batch's rows; an error or the end records the end time.
  void RecordPoll(const std::optional<Result<arrow::RecordBatchPtr>>& item);
  void AddOutputRows(int64_t rows) { output_rows_->Add(rows); }
  void Done() { end_time_->Set(NowUnixNanos()); }

 private:
  MetricPtr elapsed_compute_;
  MetricPtr output_rows_;
  MetricPtr start_time_;
  MetricPtr end_time_;
};

// ---- Memory ----

// Accounts bytes reserved by operators against an optional limit. Thread-safe.
class MemoryPool {
 public:
  // No limit when `limit` is empty.
  explicit MemoryPool(std::optional<uint64_t> limit = std::nullopt) : limit_(limit) {}
  // Reserves `bytes` more; fails (kExecution "Resources exhausted: ...") when
  // the limit would be passed, reserving nothing.
  Status TryGrow(uint64_t bytes, SourceLocation location = SourceLocation::Current());
  // Returns `bytes`. REQUIRES: at most what is reserved.
  void Shrink(uint64_t bytes);
  uint64_t reserved() const { return reserved_.load(std::memory_order_relaxed); }
  std::optional<uint64_t> limit() const { return limit_; }

 private:
  std::optional<uint64_t> limit_;
  std::atomic<uint64_t> reserved_{0};
};

// What one run of a plan's partitions shares.
struct TaskContext {
  static constexpr size_t kDefaultBatchSize = 8192;
  size_t batch_size = kDefaultBatchSize;
  std::shared_ptr<MemoryPool> memory_pool = std::make_shared<MemoryPool>();
  EvalContext eval_context;
};
using TaskContextPtr = std::shared_ptr<const TaskContext>;

// ---- Node contract ----

enum class DisplayFormat { kDefault, kVerbose, kTree };

struct SortField {
  std::string column;
  bool descending = false;
  bool nulls_first = false;
  bool operator==(const SortField&) const = default;
};

struct PlanProperties {
  int output_partitions = 1;
  // The order every partition's rows follow; empty when unknown.
  std::vector<SortField> ordering;
  bool bounded = true;
};

struct Statistics {
  std::optional<uint64_t> num_rows;
  bool num_rows_exact = false;
  std::optional<uint64_t> total_bytes;
};

// How many rows a node yields against its input.
enum class CardinalityEffect { kUnknown, kEqual, kLowerEqual, kGreaterEqual };

// What a node requires of how a child's rows are partitioned.
enum class Distribution { kUnspecified, kSinglePartition };

class ExecutionPlan : public std::enable_shared_from_this<ExecutionPlan> {
 public:
  virtual ~ExecutionPlan() = default;

  // The node's type name, a fixed text.
  virtual std::string_view Name() const = 0;
  // One line for kDefault and kVerbose, one item per line for kTree. Default:
  // the name.
  virtual std::string Display(DisplayFormat format) const;
  // All fields of the node; default the verbose display.
  virtual std::string DebugString() const { return Display(DisplayFormat::kVerbose); }

  virtual const arrow::SchemaPtr& schema() const = 0;
  virtual const PlanProperties& properties() const = 0;
  virtual std::vector<PlanPtr> children() const = 0;
  // The same kind of node over `children`. A leaf returns itself for an empty
  // list and fails with kInternal otherwise.
  virtual Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const = 0;
  // Replaces the children with themselves (a node holding run state rebuilds).
  virtual Result<PlanPtr> ResetState() const { return WithNewChildren(children()); }

  // A stream of `schema()` batches of partition `partition`; returns at once.
  virtual Result<RecordBatchStreamPtr> Execute(int partition,
                                               const TaskContextPtr& context) const = 0;

  // A snapshot of the node's metrics, or none for a node without a metric set.
  virtual std::optional<std::vector<MetricValue>> Metrics() const { return std::nullopt; }

  // Statistics of the whole output (no partition) or of one partition. Default
  // unknown; an index not below the partition count fails.
  virtual Result<Statistics> PartitionStatistics(std::optional<int> partition) const;

  // Whether a limit above may move below this node.
  virtual bool SupportsLimitPushdown() const { return false; }
  // A copy yielding at most `fetch` rows, or null when the node cannot take one.
  virtual PlanPtr WithFetch(std::optional<size_t> fetch) const;
  // The limit the node applies.
  virtual std::optional<size_t> fetch() const { return std::nullopt; }
  virtual CardinalityEffect cardinality_effect() const { return CardinalityEffect::kUnknown; }

  // Per child, in `children()` order (one entry each): the distribution the
  // node requires (default none), whether it keeps that child's row order
  // (default false), and whether it gains from that child being split into
  // more partitions (default: exactly when no single partition is required).
  virtual std::vector<Distribution> RequiredInputDistribution() const;
  virtual std::vector<bool> MaintainsInputOrder() const;
  virtual std::vector<bool> BenefitsFromInputPartitioning() const;

 protected:
  PlanPtr self() const { return shared_from_this(); }
};

// The errors of the node contract.
Status InvalidPartitionError(int partition, int count,
                             SourceLocation location = SourceLocation::Current());
// "<name> does not have children" / "<name> requires exactly one child".
Status NoChildrenError(std::string_view name, SourceLocation location = SourceLocation::Current());
Status OneChildError(std::string_view name, SourceLocation location = SourceLocation::Current());
// Checks that each per-child answer list has one entry per child, in the order
// order-kept, ordering, distribution, partitioning benefit (every node
// requires no input ordering, so that list always fits). The first list that
// does not fit fails (kInternal) naming the node, the property, the list's
// length and the child count.
Status CheckChildAnswers(const ExecutionPlan& plan,
                         SourceLocation location = SourceLocation::Current());
// Checks `partition` against the node's partition count.
Status CheckPartition(const ExecutionPlan& plan, int partition,
                      SourceLocation location = SourceLocation::Current());

// One node per line, children indented by two spaces under their parent, each
// line the node's default display.
std::string DisplayPlan(const ExecutionPlan& plan);
// Each node's tree display, lines indented by two spaces per level.
std::string DisplayPlanTree(const ExecutionPlan& plan);

// Executes every partition in turn and collects all batches (stops at the
// first error).
Result<std::vector<arrow::RecordBatchPtr>> CollectPlan(const PlanPtr& plan,
                                                       const TaskContextPtr& context);

}  // namespace vantri::sql
