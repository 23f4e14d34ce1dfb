// Running a plan: execution options, session contexts (cached by the settings
// that shape them), the one entry point `ExecutePlan`, and the texts of a plan
// used in logs and analysis output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/sql/exec/plan.h"

namespace vantri::sql {

// The counters of one run, summed over the plan's nodes.
struct PlanRunCounts {
  std::map<std::string, uint64_t> other_counts;
  uint64_t iops = 0;
  uint64_t requests = 0;
  uint64_t bytes_read = 0;
  uint64_t indices_loaded = 0;
  uint64_t parts_loaded = 0;
  uint64_t index_comparisons = 0;

  // Adds the count metrics (and the gauges "iops", "requests", "bytes_read") of
  // `plan` and all its descendants.
  void Collect(const ExecutionPlan& plan);
};

using PlanStatsCallback = std::function<void(const PlanRunCounts&)>;

inline constexpr uint64_t kDefaultMemPoolSize = 100ull * 1024 * 1024;
inline constexpr uint64_t kDefaultMaxTempDirectorySize = 100ull * 1024 * 1024 * 1024;
inline constexpr size_t kDefaultSessionCacheSize = 4;

struct PlanExecutionOptions {
  std::optional<uint64_t> mem_pool_size;
  std::optional<uint64_t> max_temp_directory_size;
  std::optional<size_t> batch_size;
  std::optional<size_t> target_partitions;
  // May be called from any thread, once per run that reaches its end.
  std::shared_ptr<const PlanStatsCallback> stats_callback;
  bool spilling = false;
  // No plan logging and no end-of-run report.
  bool suppress_plan_logging = false;

  // Resolved against the environment (QUARN_BYPASS_SPILLING,
  // QUARN_MEM_POOL_SIZE, QUARN_MAX_TEMP_DIRECTORY_SIZE) on every call;
  // malformed sizes log a warning and give the default.
  bool EffectiveSpilling() const;
  uint64_t EffectiveMemPoolSize() const;
  uint64_t EffectiveMaxTempDirectorySize() const;
};

// Parses an unsigned 64-bit decimal (digits, one optional leading "+"); the
// error text is "cannot parse integer from empty string", "invalid digit found
// in string" or "number too large to fit in target type".
Result<uint64_t> ParseUnsignedDecimal(std::string_view text);

// What the runs of one group of settings share. Immutable.
class SessionContext {
 public:
  SessionContext(size_t target_partitions, std::shared_ptr<MemoryPool> memory_pool,
                 std::optional<uint64_t> max_temp_directory_size,
                 std::shared_ptr<const FunctionRegistry> functions);
  // 0 given means the processor count.
  size_t target_partitions() const { return target_partitions_; }
  size_t batch_size() const { return TaskContext::kDefaultBatchSize; }
  const std::shared_ptr<MemoryPool>& memory_pool() const { return memory_pool_; }
  // Set when spilling is on.
  std::optional<uint64_t> max_temp_directory_size() const { return max_temp_directory_size_; }
  const std::shared_ptr<const FunctionRegistry>& functions() const { return functions_; }

 private:
  size_t target_partitions_;
  std::shared_ptr<MemoryPool> memory_pool_;
  std::optional<uint64_t> max_temp_directory_size_;
  std::shared_ptr<const FunctionRegistry> functions_;
};
using SessionContextPtr = std::shared_ptr<const SessionContext>;

// A new context: the options' target partitions; with effective spilling, a
// memory pool bounded to the effective pool size and the effective temporary
// limit; otherwise an unbounded pool.
SessionContextPtr BuildSessionContext(const PlanExecutionOptions& options);

struct SessionContextKey {
  std::optional<size_t> target_partitions;
  uint64_t mem_pool_size = 0;
  uint64_t max_temp_directory_size = 0;
  bool spilling = false;
  bool operator==(const SessionContextKey&) const = default;
};
SessionContextKey SessionKeyFor(const PlanExecutionOptions& options);

// Least-recently-used contexts by key. Thread-safe: lookups, evictions and
// builds happen under one lock. A capacity of 0 still keeps one context.
class SessionContextCache {
 public:
  explicit SessionContextCache(size_t capacity) : capacity_(capacity) {}
  SessionContextPtr Get(const PlanExecutionOptions& options);
  size_t size() const;

 private:
  struct Entry {
    SessionContextKey key;
    SessionContextPtr context;
    uint64_t last_use;
  };
  size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

// The process-wide cache, of QUARN_SESSION_CACHE_SIZE entries (read once; 4
// when unset or not a number).
SessionContextPtr SessionContextFor(const PlanExecutionOptions& options);

// The session's task context, with the options' batch size when set.
TaskContextPtr TaskContextFor(const SessionContext& session, const PlanExecutionOptions& options);

// Runs partition 0 of `plan`. Fails (kInternal) for a plan with another number
// of output partitions than one. The stream passes the plan's items through;
// at its first end it makes the run's report once (unless suppressed): an INFO
// event "plan_run" under "quarn::execution" and the stats callback.
Result<RecordBatchStreamPtr> ExecutePlan(const PlanPtr& plan, PlanExecutionOptions options);

// "Projection(Filter(Scan))": names without trailing "Exec", children in
// parentheses separated by ",".
std::string SummarizePlan(const ExecutionPlan& plan);

// One line per node (two spaces per level): its display with its elapsed time
// and its metrics, "metrics=[]" for a node without a metric set.
std::string FormatPlanWithMetrics(const ExecutionPlan& plan);

// "1.5s", "20ms", "3.25µs", "0ns": the largest unit in which the value is at
// least 1, exact fraction, no trailing zeros.
std::string FormatDuration(int64_t nanos);

}  // namespace vantri::sql
