#include "lib/sql/exec/execute.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"

namespace vantri::sql {

namespace execute_detail {

constexpr std::string_view kExecTarget = "quarn_query::exec";
constexpr std::string_view kRunTarget = "quarn::execution";

uint64_t SizeFromEnv(const char* name, std::optional<uint64_t> given, uint64_t fallback) {
  if (given.has_value()) return *given;
  EnvLookup env = LookupEnv(name);
  if (env.state == EnvLookup::State::kUnset || env.state == EnvLookup::State::kInvalidUtf8) {
    return fallback;
  }
  auto parsed = ParseUnsignedDecimal(env.value);
  if (!parsed.ok()) {
    Log(LogLevel::kWarn, kExecTarget,
        StrFormat("Failed to parse {}: {}, using default", name, parsed.status().message()));
    return fallback;
  }
  return *parsed;
}

size_t CacheCapacity() {
  static const size_t capacity = [] {
    EnvLookup env = LookupEnv("QUARN_SESSION_CACHE_SIZE");
    if (!env.has_value()) return kDefaultSessionCacheSize;
    auto parsed = ParseUnsignedDecimal(env.value);
    return parsed.ok() ? static_cast<size_t>(*parsed) : kDefaultSessionCacheSize;
  }();
  return capacity;
}

// Passes the plan's items through; reports the run at the first end.
class PlanRunStream final : public arrow::RecordBatchStream {
 public:
  PlanRunStream(RecordBatchStreamPtr inner, PlanPtr plan, PlanExecutionOptions options)
      : schema_(inner->schema()), inner_(std::move(inner)) {
    report_.emplace(Report{std::move(options), std::move(plan)});
  }
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    auto item = inner_->Next();
    if (!item.has_value() && report_.has_value()) {
      Report report = std::move(*report_);
      report_.reset();
      if (!report.options.suppress_plan_logging) MakeReport(report);
    }
    return item;
  }

 private:
  struct Report {
    PlanExecutionOptions options;
    PlanPtr plan;
  };
  static void MakeReport(const Report& report) {
    int64_t output_rows = 0;
    if (auto metrics = report.plan->Metrics()) {
      output_rows = SumMetric(*metrics, MetricKind::kOutputRows);
    }
    PlanRunCounts counts;
    counts.Collect(*report.plan);
    if (LogEnabled(LogLevel::kInfo)) {
      Log(LogLevel::kInfo, kRunTarget, "plan_run",
          {{"type", "plan_run"},
           {"plan_summary", SummarizePlan(*report.plan)},
           {"output_rows", output_rows},
           {"iops", counts.iops},
           {"requests", counts.requests},
           {"bytes_read", counts.bytes_read},
           {"indices_loaded", counts.indices_loaded},
           {"parts_loaded", counts.parts_loaded},
           {"index_comparisons", counts.index_comparisons}});
    }
    if (report.options.stats_callback != nullptr && *report.options.stats_callback) {
      (*report.options.stats_callback)(counts);
    }
  }

  arrow::SchemaPtr schema_;
  RecordBatchStreamPtr inner_;
  std::optional<Report> report_;
};

uint64_t* NamedField(PlanRunCounts& counts, std::string_view name, bool gauge) {
  if (name == "iops") return &counts.iops;
  if (name == "requests") return &counts.requests;
  if (name == "bytes_read") return &counts.bytes_read;
  if (gauge) return nullptr;
  if (name == "indices_loaded") return &counts.indices_loaded;
  if (name == "parts_loaded") return &counts.parts_loaded;
  if (name == "index_comparisons") return &counts.index_comparisons;
  return nullptr;
}

struct TimeSpan {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  void Merge(const TimeSpan& other) {
    if (other.start && (!start || *other.start < *start)) start = other.start;
    if (other.end && (!end || *other.end > *end)) end = other.end;
  }
};

TimeSpan ElapsedPass(const ExecutionPlan& node, int& counter, std::map<int, int64_t>& elapsed) {
  int number = ++counter;
  TimeSpan span;
  if (auto metrics = node.Metrics()) {
    for (const auto& m : *metrics) {
      if (m.value == 0) continue;
      if (m.kind == MetricKind::kStartTimestamp) span.Merge({m.value, std::nullopt});
      if (m.kind == MetricKind::kEndTimestamp) span.Merge({std::nullopt, m.value});
    }
  }
  for (const auto& child : node.children()) span.Merge(ElapsedPass(*child, counter, elapsed));
  if (span.start && span.end) elapsed[number] = std::max<int64_t>(*span.end - *span.start, 0);
  return span;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

void DisplayPass(const ExecutionPlan& node, int depth, int& counter,
                 const std::map<int, int64_t>& elapsed, std::string& out) {
  int number = ++counter;
  out.append(static_cast<size_t>(depth) * 2, ' ');
  std::string text(Trim(node.Display(DisplayFormat::kDefault)));
  auto it = elapsed.find(number);
  if (it != elapsed.end()) {
    std::string duration = FormatDuration(it->second);
    size_t colon = text.find(": ");
    if (colon != std::string::npos) {
      StrAppend(&out, text.substr(0, colon), ": elapsed=", duration, ", ", text.substr(colon + 2));
    } else {
      StrAppend(&out, text, ", elapsed=", duration);
    }
  } else {
    out += text;
  }
  auto metrics = node.Metrics();
  StrAppend(&out, ", metrics=[", metrics.has_value() ? MetricsText(*metrics) : "", "]\n");
  for (const auto& child : node.children()) DisplayPass(*child, depth + 1, counter, elapsed, out);
}

}  // namespace execute_detail

void PlanRunCounts::Collect(const ExecutionPlan& plan) {
  if (auto metrics = plan.Metrics()) {
    for (const auto& m : *metrics) {
      auto value = static_cast<uint64_t>(std::max<int64_t>(m.value, 0));
      if (m.kind == MetricKind::kCount) {
        if (uint64_t* field = execute_detail::NamedField(*this, m.name, false)) {
          *field += value;
        } else {
          other_counts[m.name] += value;
        }
      } else if (m.kind == MetricKind::kGauge) {
        if (uint64_t* field = execute_detail::NamedField(*this, m.name, true)) *field += value;
      }
    }
  }
  for (const auto& child : plan.children()) Collect(*child);
}

Result<uint64_t> ParseUnsignedDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return InvalidInput("cannot parse integer from empty string");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return InvalidInput("invalid digit found in string");
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return InvalidInput("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

bool PlanExecutionOptions::EffectiveSpilling() const {
  if (!spilling) return false;
  EnvLookup env = LookupEnv("QUARN_BYPASS_SPILLING");
  if (env.state == EnvLookup::State::kValue || env.state == EnvLookup::State::kEmpty) {
    Log(LogLevel::kInfo, execute_detail::kExecTarget,
        "Bypassing spilling because QUARN_BYPASS_SPILLING is set");
    return false;
  }
  return true;
}

uint64_t PlanExecutionOptions::EffectiveMemPoolSize() const {
  return execute_detail::SizeFromEnv("QUARN_MEM_POOL_SIZE", mem_pool_size, kDefaultMemPoolSize);
}

uint64_t PlanExecutionOptions::EffectiveMaxTempDirectorySize() const {
  return execute_detail::SizeFromEnv("QUARN_MAX_TEMP_DIRECTORY_SIZE", max_temp_directory_size,
                                     kDefaultMaxTempDirectorySize);
}

SessionContext::SessionContext(size_t target_partitions, std::shared_ptr<MemoryPool> memory_pool,
                               std::optional<uint64_t> max_temp_directory_size,
                               std::shared_ptr<const FunctionRegistry> functions)
    : target_partitions_(target_partitions),
      memory_pool_(std::move(memory_pool)),
      max_temp_directory_size_(max_temp_directory_size),
      functions_(std::move(functions)) {}

SessionContextPtr BuildSessionContext(const PlanExecutionOptions& options) {
  size_t partitions = options.target_partitions.value_or(0);
  if (partitions == 0) partitions = std::max(1u, std::thread::hardware_concurrency());
  auto pool = std::make_shared<MemoryPool>();
  std::optional<uint64_t> temp_limit;
  if (options.EffectiveSpilling()) {
    pool = std::make_shared<MemoryPool>(options.EffectiveMemPoolSize());
    temp_limit = options.EffectiveMaxTempDirectorySize();
  }
  return std::make_shared<const SessionContext>(partitions, std::move(pool), temp_limit,
                                                BuiltinFunctions());
}

SessionContextKey SessionKeyFor(const PlanExecutionOptions& options) {
  return SessionContextKey{options.target_partitions, options.EffectiveMemPoolSize(),
                           options.EffectiveMaxTempDirectorySize(), options.EffectiveSpilling()};
}

SessionContextPtr SessionContextCache::Get(const PlanExecutionOptions& options) {
  SessionContextKey key = SessionKeyFor(options);
  std::lock_guard<std::mutex> lock(mutex_);
  ++clock_;
  for (auto& entry : entries_) {
    if (entry.key == key) {
      entry.last_use = clock_;
      return entry.context;
    }
  }
  if (!entries_.empty() && entries_.size() >= capacity_) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    entries_.erase(oldest);
  }
  auto context = BuildSessionContext(options);
  entries_.push_back({key, context, clock_});
  return context;
}

size_t SessionContextCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

SessionContextPtr SessionContextFor(const PlanExecutionOptions& options) {
  static SessionContextCache cache(execute_detail::CacheCapacity());
  return cache.Get(options);
}

TaskContextPtr TaskContextFor(const SessionContext& session, const PlanExecutionOptions& options) {
  auto context = std::make_shared<TaskContext>();
  context->batch_size = options.batch_size.value_or(session.batch_size());
  if (context->batch_size == 0) context->batch_size = 1;
  context->memory_pool = session.memory_pool();
  context->eval_context.query_start_ns = NowUnixNanos();
  return context;
}

Result<RecordBatchStreamPtr> ExecutePlan(const PlanPtr& plan, PlanExecutionOptions options) {
  if (!options.suppress_plan_logging && LogEnabled(LogLevel::kDebug)) {
    Log(LogLevel::kDebug, execute_detail::kExecTarget,
        StrCat("Executing plan:\n", DisplayPlan(*plan)));
  }
  SessionContextPtr session = SessionContextFor(options);
  int partitions = plan->properties().output_partitions;
  if (partitions != 1) {
    return SqlInternalError(StrFormat(
        "execute_plan requires a plan with exactly one output partition, got {}", partitions));
  }
  TaskContextPtr context = TaskContextFor(*session, options);
  ASSIGN_OR_RETURN(auto stream, plan->Execute(0, context));
  return RecordBatchStreamPtr(
      std::make_unique<execute_detail::PlanRunStream>(std::move(stream), plan, std::move(options)));
}

std::string SummarizePlan(const ExecutionPlan& plan) {
  std::string_view name = plan.Name();
  while (name.size() >= 4 && name.substr(name.size() - 4) == "Exec") name.remove_suffix(4);
  std::string out(name);
  auto children = plan.children();
  if (children.empty()) return out;
  std::vector<std::string> parts;
  for (const auto& child : children) parts.push_back(SummarizePlan(*child));
  StrAppend(&out, "(", StrJoin(parts, ","), ")");
  return out;
}

std::string FormatPlanWithMetrics(const ExecutionPlan& plan) {
  std::map<int, int64_t> elapsed;
  int counter = 0;
  execute_detail::ElapsedPass(plan, counter, elapsed);
  std::string out;
  counter = 0;
  execute_detail::DisplayPass(plan, 0, counter, elapsed, out);
  return out;
}

std::string FormatDuration(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  struct Unit {
    const char* name;
    int64_t scale;
  };
  static constexpr Unit kUnits[] = {
      {"s", 1000000000}, {"ms", 1000000}, {"\xC2\xB5s", 1000}, {"ns", 1}};
  for (const auto& unit : kUnits) {
    if (nanos < unit.scale && unit.scale != 1) continue;
    int64_t whole = nanos / unit.scale;
    int64_t fraction = nanos % unit.scale;
    std::string out = StrCat(whole);
    if (fraction != 0) {
      std::string digits = StrCat(fraction + unit.scale).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      StrAppend(&out, ".", digits);
    }
    return StrCat(out, unit.name);
  }
  return "0ns";
}

}  // namespace vantri::sql
