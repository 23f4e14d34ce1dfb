#include "lib/sql/exec/plan.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "lib/base/strings.h"
#include "lib/sql/error.h"

namespace vantri::sql {

void Metric::SetMax(int64_t n) {
  int64_t current = value_.load(std::memory_order_relaxed);
  while (current < n && !value_.compare_exchange_weak(current, n, std::memory_order_relaxed)) {
  }
}

MetricPtr MetricsSet::Register(std::string name, MetricKind kind, int partition) {
  auto metric = std::make_shared<Metric>(std::move(name), kind, partition);
  std::lock_guard<std::mutex> lock(mutex_);
  metrics_.push_back(metric);
  return metric;
}

std::vector<MetricValue> MetricsSet::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MetricValue> out;
  out.reserve(metrics_.size());
  for (const auto& m : metrics_) out.push_back({m->name(), m->kind(), m->partition(), m->value()});
  return out;
}

int64_t SumMetric(const std::vector<MetricValue>& metrics, MetricKind kind, std::string_view name) {
  int64_t sum = 0;
  for (const auto& m : metrics) {
    if (m.kind == kind && (name.empty() || m.name == name)) sum += m.value;
  }
  return sum;
}

std::string MetricsText(const std::vector<MetricValue>& metrics) {
  std::map<std::string, int64_t> sums;
  for (const auto& m : metrics) {
    if (m.kind == MetricKind::kStartTimestamp || m.kind == MetricKind::kEndTimestamp) continue;
    if (m.kind == MetricKind::kGauge) {
      auto [it, inserted] = sums.emplace(m.name, m.value);
      if (!inserted) it->second = std::max(it->second, m.value);
    } else {
      sums[m.name] += m.value;
    }
  }
  std::vector<std::string> parts;
  for (const auto& [name, value] : sums) parts.push_back(StrCat(name, "=", value));
  return StrJoin(parts, ", ");
}

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

BaselineMetrics::BaselineMetrics(MetricsSet& set, int partition)
    : elapsed_compute_(set.Register("elapsed_compute", MetricKind::kElapsedCompute, partition)),
      output_rows_(set.Register("output_rows", MetricKind::kOutputRows, partition)),
      start_time_(set.Register("start_time", MetricKind::kStartTimestamp, partition)),
      end_time_(set.Register("end_time", MetricKind::kEndTimestamp, partition)) {
  start_time_->Set(NowUnixNanos());
}

void BaselineMetrics::RecordPoll(const std::optional<Result<arrow::RecordBatchPtr>>& item) {
  if (item.has_value() && item->ok()) {
    output_rows_->Add((**item)->num_rows());
    return;
  }
  Done();
}

Status MemoryPool::TryGrow(uint64_t bytes, SourceLocation location) {
  uint64_t current = reserved_.load(std::memory_order_relaxed);
  while (true) {
    if (limit_.has_value() && (bytes > *limit_ || current > *limit_ - bytes)) {
      return Status::Make(
          SqlCode::kExecution,
          StrFormat("Resources exhausted: failed to reserve {} bytes, {} of {} bytes reserved",
                    bytes, current, *limit_),
          location);
    }
    if (reserved_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed)) {
      return Status::OK();
    }
  }
}

void MemoryPool::Shrink(uint64_t bytes) { reserved_.fetch_sub(bytes, std::memory_order_relaxed); }

std::string ExecutionPlan::Display(DisplayFormat) const { return std::string(Name()); }

Result<Statistics> ExecutionPlan::PartitionStatistics(std::optional<int> partition) const {
  if (partition.has_value()) TRY(CheckPartition(*this, *partition));
  return Statistics{};
}

PlanPtr ExecutionPlan::WithFetch(std::optional<size_t>) const { return nullptr; }

std::vector<Distribution> ExecutionPlan::RequiredInputDistribution() const {
  return std::vector<Distribution>(children().size(), Distribution::kUnspecified);
}

std::vector<bool> ExecutionPlan::MaintainsInputOrder() const {
  return std::vector<bool>(children().size(), false);
}

std::vector<bool> ExecutionPlan::BenefitsFromInputPartitioning() const {
  std::vector<bool> benefits;
  for (Distribution distribution : RequiredInputDistribution()) {
    benefits.push_back(distribution != Distribution::kSinglePartition);
  }
  return benefits;
}

Status CheckChildAnswers(const ExecutionPlan& plan, SourceLocation location) {
  const size_t children = plan.children().size();
  auto check = [&](std::string_view property, size_t length) -> Status {
    if (length == children) return Status::OK();
    return Status::Make(SqlCode::kInternal,
                        StrFormat("ExecutionPlan {} has a {} list of {} entries for {} children",
                                  plan.Name(), property, length, children),
                        location);
  };
  TRY(check("maintains_input_order", plan.MaintainsInputOrder().size()));
  TRY(check("required_input_distribution", plan.RequiredInputDistribution().size()));
  return check("benefits_from_input_partitioning", plan.BenefitsFromInputPartitioning().size());
}

Status InvalidPartitionError(int partition, int count, SourceLocation location) {
  return Status::Make(
      SqlCode::kInternal,
      StrFormat("Invalid partition index: {}, the partition count is {}", partition, count),
      location);
}

Status NoChildrenError(std::string_view name, SourceLocation location) {
  return Status::Make(SqlCode::kInternal, StrCat(name, " does not have children"), location);
}

Status OneChildError(std::string_view name, SourceLocation location) {
  return Status::Make(SqlCode::kInternal, StrCat(name, " requires exactly one child"), location);
}

Status CheckPartition(const ExecutionPlan& plan, int partition, SourceLocation location) {
  int count = plan.properties().output_partitions;
  if (partition < 0 || partition >= count) {
    return InvalidPartitionError(partition, count, location);
  }
  return Status::OK();
}

namespace plan_detail {
void AppendIndented(const ExecutionPlan& plan, int depth, bool tree, std::string& out) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  std::string text = plan.Display(tree ? DisplayFormat::kTree : DisplayFormat::kDefault);
  for (const auto& line : StrSplit(text, '\n')) StrAppend(&out, indent, line, "\n");
  for (const auto& child : plan.children()) AppendIndented(*child, depth + 1, tree, out);
}
}  // namespace plan_detail

std::string DisplayPlan(const ExecutionPlan& plan) {
  std::string out;
  plan_detail::AppendIndented(plan, 0, false, out);
  return out;
}

std::string DisplayPlanTree(const ExecutionPlan& plan) {
  std::string out;
  plan_detail::AppendIndented(plan, 0, true, out);
  return out;
}

Result<std::vector<arrow::RecordBatchPtr>> CollectPlan(const PlanPtr& plan,
                                                       const TaskContextPtr& context) {
  std::vector<arrow::RecordBatchPtr> out;
  for (int p = 0; p < plan->properties().output_partitions; ++p) {
    ASSIGN_OR_RETURN(auto stream, plan->Execute(p, context));
    ASSIGN_OR_RETURN(auto batches, arrow::CollectStream(*stream));
    out.insert(out.end(), batches.begin(), batches.end());
  }
  return out;
}

}  // namespace vantri::sql
