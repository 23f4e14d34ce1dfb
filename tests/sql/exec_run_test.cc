#include <cstdlib>
#include <map>

#include "lib/base/log.h"
#include "lib/sql/exec/execute.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/streams.h"
#include "lib/sql/exec/wrappers.h"
#include "tests/sql/exec_test_util.h"

namespace vantri::sql {
namespace exec_run_test {

using exec_testing::Batch;
using exec_testing::BatchSizes;
using exec_testing::ColumnRows;
using exec_testing::Ctx;
using exec_testing::IntScalars;
using exec_testing::Items;
using exec_testing::KsSchema;
using exec_testing::Range;
using exec_testing::ScriptedExec;
using exec_testing::Source;

ExprPtr IntLit(int64_t v) { return Lit(arrow::Scalar::MakeInt(arrow::Int64(), v)); }

// Captures log records of one target while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string target, LogLevel level = LogLevel::kInfo)
      : target_(std::move(target)) {
    for (int l = static_cast<int>(LogLevel::kTrace); l < static_cast<int>(LogLevel::kOff); ++l) {
      if (LogEnabled(static_cast<LogLevel>(l))) {
        previous_level_ = static_cast<LogLevel>(l);
        break;
      }
    }
    SetLogLevel(level);
    previous_ = SetLogSink([this](const LogRecord& record) {
      if (record.target != target_) return;
      std::string line(record.message);
      for (const auto& f : record.fields) line += StrCat(" ", f.key, "=", f.value);
      lines.push_back(line);
    });
  }
  ~LogCapture() {
    SetLogSink(previous_);
    SetLogLevel(previous_level_);
  }
  std::vector<std::string> lines;

 private:
  std::string target_;
  LogSink previous_;
  LogLevel previous_level_ = LogLevel::kOff;
};

// Sets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~EnvGuard() { unsetenv(name_); }

 private:
  const char* name_;
};

// A node with a given name, display, children and metrics.
class MetricNode final : public ExecutionPlan {
 public:
  MetricNode(std::string name, std::string display, std::vector<PlanPtr> children,
             std::optional<std::vector<MetricValue>> metrics)
      : name_(std::move(name)),
        display_(std::move(display)),
        children_(std::move(children)),
        metrics_(std::move(metrics)) {}
  std::string_view Name() const override { return name_; }
  std::string Display(DisplayFormat) const override { return display_; }
  const arrow::SchemaPtr& schema() const override {
    static const arrow::SchemaPtr schema = KsSchema();
    return schema;
  }
  const PlanProperties& properties() const override { return properties_; }
  std::vector<PlanPtr> children() const override { return children_; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override {
    return PlanPtr(std::make_shared<MetricNode>(name_, display_, std::move(children), metrics_));
  }
  Result<RecordBatchStreamPtr> Execute(int, const TaskContextPtr&) const override {
    return MakeEmptyStream(schema());
  }
  std::optional<std::vector<MetricValue>> Metrics() const override { return metrics_; }

 private:
  std::string name_;
  std::string display_;
  std::vector<PlanPtr> children_;
  std::optional<std::vector<MetricValue>> metrics_;
  PlanProperties properties_;
};

PlanPtr Node(std::string name, std::vector<PlanPtr> children = {},
             std::optional<std::vector<MetricValue>> metrics = std::nullopt,
             std::string display = "") {
  if (display.empty()) display = name;
  return std::make_shared<MetricNode>(std::move(name), std::move(display), std::move(children),
                                      std::move(metrics));
}

TEST(ExecutePlanTest, RunsPartitionZeroWithTheBatchSize) {
  ASSERT_OK_AND_ASSIGN(auto sort,
                       SortExec::Make(Source({{Range(0, 10)}, {Range(10, 3)}}), {{"k", true}}));
  PlanExecutionOptions options;
  options.batch_size = 4;
  options.suppress_plan_logging = true;
  ASSERT_OK_AND_ASSIGN(auto stream, ExecutePlan(sort, options));
  ASSERT_OK_AND_ASSIGN(auto batches, arrow::CollectStream(*stream));
  EXPECT_EQ(BatchSizes(batches), (std::vector<int64_t>{4, 4, 4, 1}));

  auto two = Source({{Range(0, 1)}, {Range(1, 1)}});
  auto refused = ExecutePlan(two, {});
  EXPECT_TRUE(refused.status().Is(SqlCode::kInternal));
  EXPECT_EQ(refused.status().message(),
            "execute_plan requires a plan with exactly one output partition, got 2");
}

TEST(ExecutePlanTest, ReportsOnceAtTheEnd) {
  LogCapture capture("quarn::execution");
  auto calls = std::make_shared<int>(0);
  PlanExecutionOptions options;
  options.stats_callback =
      std::make_shared<const PlanStatsCallback>([calls](const PlanRunCounts&) { ++*calls; });
  ASSERT_OK_AND_ASSIGN(auto filter, FilterExec::Make(Binary(Col("k"), Operator::kGt, IntLit(1)),
                                                     Source({{Range(0, 3), Range(3, 2)}})));
  ASSERT_OK_AND_ASSIGN(auto stream, ExecutePlan(filter, options));
  while ((stream->Next()).has_value()) EXPECT_TRUE(capture.lines.empty());
  EXPECT_FALSE(stream->Next().has_value());
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0],
            "plan_run type=plan_run plan_summary=Filter(Memory) output_rows=3 iops=0 requests=0 "
            "bytes_read=0 indices_loaded=0 parts_loaded=0 index_comparisons=0");
  EXPECT_EQ(*calls, 1);

  // Suppressed: neither event nor callback. Dropped early: no report.
  options.suppress_plan_logging = true;
  ASSERT_OK_AND_ASSIGN(auto quiet, ExecutePlan(filter, options));
  while (quiet->Next().has_value()) {
  }
  options.suppress_plan_logging = false;
  ASSERT_OK_AND_ASSIGN(auto dropped, ExecutePlan(filter, options));
  ASSERT_TRUE(dropped->Next().has_value());
  dropped.reset();
  EXPECT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(*calls, 1);

  // A root without metrics and an empty stream still report, with 0 rows.
  ASSERT_OK_AND_ASSIGN(auto empty, ExecutePlan(Node("LeafExec"), {}));
  EXPECT_FALSE(empty->Next().has_value());
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_NE(capture.lines[1].find("plan_summary=Leaf output_rows=0"), std::string::npos);
}

TEST(ExecutePlanTest, ErrorsPassWithoutReport) {
  LogCapture capture("quarn::execution");
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{-1, 2});
  auto strict = StrictBatchSizeExec::Make(source, 5);
  ASSERT_OK_AND_ASSIGN(auto stream, ExecutePlan(strict, {}));
  auto first = stream->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->ok());
  EXPECT_TRUE(capture.lines.empty());
  EXPECT_TRUE(stream->Next().has_value());
  EXPECT_FALSE(stream->Next().has_value());
  EXPECT_EQ(capture.lines.size(), 1u);
}

MetricValue M(std::string name, MetricKind kind, int64_t value) {
  return MetricValue{std::move(name), kind, 0, value};
}

TEST(PlanRunCountsTest, SumsNamedCountsAndGauges) {
  auto leaf =
      Node("ScanExec", {},
           std::vector<MetricValue>{
               M("iops", MetricKind::kCount, 2), M("bytes_read", MetricKind::kGauge, 100),
               M("parts_loaded", MetricKind::kGauge, 9), M("custom", MetricKind::kCount, 4)});
  auto root =
      Node("TopExec", {leaf, Node("Other")},
           std::vector<MetricValue>{
               M("iops", MetricKind::kCount, 3), M("index_comparisons", MetricKind::kCount, 5),
               M("custom", MetricKind::kCount, 1), M("elapsed_compute", MetricKind::kTime, 77)});
  PlanRunCounts counts;
  counts.Collect(*root);
  EXPECT_EQ(counts.iops, 5u);
  EXPECT_EQ(counts.bytes_read, 100u);
  EXPECT_EQ(counts.parts_loaded, 0u);
  EXPECT_EQ(counts.index_comparisons, 5u);
  EXPECT_EQ(counts.other_counts, (std::map<std::string, uint64_t>{{"custom", 5}}));
}

TEST(PlanTextTest, Summaries) {
  struct Case {
    PlanPtr plan;
    std::string expected;
  };
  const Case cases[] = {
      {Node("ProjectionExec", {Node("FilterExec", {Node("QuarnScanExec")})}),
       "Projection(Filter(QuarnScan))"},
      {Node("Exec"), ""},
      {Node("ExecExec"), ""},
      {Node("Plain"), "Plain"},
      {Node("UnionExec", {Node("AExec"), Node("BExec")}), "Union(A,B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummarizePlan(*c.plan), c.expected);
}

TEST(PlanTextTest, Durations) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0ns"},         {999, "999ns"},       {3250, "3.25\xC2\xB5s"},
      {20000000, "20ms"}, {1500000000, "1.5s"}, {1000000001, "1.000000001s"},
      {-5, "0ns"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(FormatDuration(nanos), text) << nanos;
}

TEST(PlanTextTest, PlanWithMetrics) {
  auto child = Node("ScanExec", {},
                    std::vector<MetricValue>{M("start_time", MetricKind::kStartTimestamp, 1000),
                                             M("end_time", MetricKind::kEndTimestamp, 4000),
                                             M("output_rows", MetricKind::kOutputRows, 7)},
                    "ScanExec: table=t");
  auto backwards = Node("OddExec", {},
                        std::vector<MetricValue>{M("start_time", MetricKind::kStartTimestamp, 90),
                                                 M("end_time", MetricKind::kEndTimestamp, 50)},
                        "OddExec");
  auto root = Node("RootExec", {child, backwards, Node("BareExec")}, std::vector<MetricValue>{},
                   "  RootExec  ");
  EXPECT_EQ(FormatPlanWithMetrics(*root),
            "RootExec, elapsed=3.91\xC2\xB5s, metrics=[]\n"
            "  ScanExec: elapsed=3\xC2\xB5s, table=t, metrics=[output_rows=7]\n"
            "  OddExec, elapsed=0ns, metrics=[]\n"
            "  BareExec, metrics=[]\n");
}

TEST(PipelineMetricsTest, FilterProjectionLimit) {
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{4, 4, 4});
  ASSERT_OK_AND_ASSIGN(auto filter,
                       FilterExec::Make(Binary(Col("k"), Operator::kGt, IntLit(2)), source));
  ASSERT_OK_AND_ASSIGN(auto projection, ProjectionExec::MakeColumns({"k"}, filter));
  ASSERT_OK_AND_ASSIGN(auto limit, GlobalLimitExec::Make(projection, 0, 5));
  PlanExecutionOptions options;
  options.suppress_plan_logging = true;
  ASSERT_OK_AND_ASSIGN(auto stream, ExecutePlan(limit, options));
  ASSERT_OK_AND_ASSIGN(auto batches, arrow::CollectStream(*stream));
  EXPECT_EQ(ColumnRows(batches), IntScalars({3, 4, 5, 6, 7}));
  EXPECT_EQ(source->pulls(), 2);
  auto rows = [](const PlanPtr& plan) {
    return SumMetric(*plan->Metrics(), MetricKind::kOutputRows);
  };
  auto batches_of = [](const PlanPtr& plan) {
    return SumMetric(*plan->Metrics(), MetricKind::kCount, "output_batches");
  };
  EXPECT_EQ(rows(limit), 5);
  EXPECT_EQ(rows(projection), 5);
  EXPECT_EQ(rows(filter), 5);
  EXPECT_EQ(batches_of(filter), 2);
  EXPECT_EQ(batches_of(limit), 2);
  EXPECT_GT(SumMetric(*limit->Metrics(), MetricKind::kEndTimestamp), 0);
  // The limit stopped pulling before its input ended.
  EXPECT_EQ(SumMetric(*filter->Metrics(), MetricKind::kEndTimestamp), 0);
  std::string text = FormatPlanWithMetrics(*limit);
  EXPECT_NE(text.find("GlobalLimitExec: elapsed="), std::string::npos) << text;
  EXPECT_NE(text.find("metrics=[elapsed_compute="), std::string::npos) << text;
  EXPECT_NE(text.find("output_batches=2, output_rows=5]"), std::string::npos) << text;
  EXPECT_NE(text.find("\n      ScriptedExec, metrics=[]\n"), std::string::npos) << text;
}

TEST(InstrumentedBatchStreamTest, CountsBatchesAndRecordsTheEnd) {
  MetricsSet metrics;
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{2, -1, 3});
  ASSERT_OK_AND_ASSIGN(auto inner, source->Execute(0, Ctx()));
  InstrumentedBatchStream stream(KsSchema(), std::move(inner), 3, metrics);
  ASSERT_TRUE(stream.Next().has_value());
  auto error = stream.Next();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->ok());
  EXPECT_GT(SumMetric(metrics.Snapshot(), MetricKind::kEndTimestamp), 0);
  ASSERT_TRUE(stream.Next().has_value());
  EXPECT_FALSE(stream.Next().has_value());
  auto snapshot = metrics.Snapshot();
  EXPECT_EQ(SumMetric(snapshot, MetricKind::kCount, "output_batches"), 2);
  EXPECT_EQ(SumMetric(snapshot, MetricKind::kOutputRows), 5);
  for (const auto& m : snapshot) EXPECT_EQ(m.partition, 3);

  MetricsSet empty_metrics;
  InstrumentedBatchStream empty(KsSchema(), MakeEmptyStream(KsSchema()), 0, empty_metrics);
  EXPECT_FALSE(empty.Next().has_value());
  EXPECT_EQ(SumMetric(empty_metrics.Snapshot(), MetricKind::kOutputRows), 0);
  EXPECT_GT(SumMetric(empty_metrics.Snapshot(), MetricKind::kEndTimestamp), 0);
}

TEST(SessionSettingsTest, ParsesSizes) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"+1024", 1024},
      {"1024", 1024},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1k", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = ParseUnsignedDecimal(text);
    EXPECT_EQ(parsed.ok(), expected.has_value()) << text;
    if (parsed.ok() && expected) {
      EXPECT_EQ(*parsed, *expected);
    }
  }
  EXPECT_EQ(ParseUnsignedDecimal("99999999999999999999").status().message(),
            "number too large to fit in target type");
}

TEST(SessionSettingsTest, EnvironmentAndDefaults) {
  LogCapture capture("quarn_query::exec");
  PlanExecutionOptions options;
  {
    EnvGuard guard("QUARN_MEM_POOL_SIZE", "+1024");
    EXPECT_EQ(options.EffectiveMemPoolSize(), 1024u);
  }
  for (const char* bad : {"-1", "1k", " 1", ""}) {
    EnvGuard guard("QUARN_MEM_POOL_SIZE", bad);
    EXPECT_EQ(options.EffectiveMemPoolSize(), kDefaultMemPoolSize) << bad;
    EXPECT_EQ(options.EffectiveMemPoolSize(), kDefaultMemPoolSize) << bad;
  }
  EXPECT_EQ(capture.lines.size(), 8u);
  EXPECT_EQ(capture.lines[0],
            "Failed to parse QUARN_MEM_POOL_SIZE: invalid digit found in string, using default");
  EXPECT_EQ(capture.lines[6],
            "Failed to parse QUARN_MEM_POOL_SIZE: cannot parse integer from empty string, using "
            "default");
  {
    EnvGuard guard("QUARN_MAX_TEMP_DIRECTORY_SIZE", "5");
    EXPECT_EQ(options.EffectiveMaxTempDirectorySize(), 5u);
    options.max_temp_directory_size = 9;
    EXPECT_EQ(options.EffectiveMaxTempDirectorySize(), 9u);
  }
  EXPECT_EQ(PlanExecutionOptions{}.EffectiveMaxTempDirectorySize(), kDefaultMaxTempDirectorySize);

  capture.lines.clear();
  EXPECT_FALSE(options.EffectiveSpilling());
  options.spilling = true;
  EXPECT_TRUE(options.EffectiveSpilling());
  {
    EnvGuard guard("QUARN_BYPASS_SPILLING", "0");
    EXPECT_FALSE(options.EffectiveSpilling());
    options.spilling = false;
    EXPECT_FALSE(options.EffectiveSpilling());
  }
  EXPECT_EQ(capture.lines,
            (std::vector<std::string>{"Bypassing spilling because QUARN_BYPASS_SPILLING is set"}));
}

TEST(SessionContextCacheTest, KeysAndLeastRecentlyUsedEviction) {
  SessionContextCache cache(4);
  PlanExecutionOptions base;
  auto first = cache.Get(base);
  PlanExecutionOptions per_run = base;
  per_run.batch_size = 17;
  per_run.stats_callback = std::make_shared<const PlanStatsCallback>([](const PlanRunCounts&) {});
  EXPECT_EQ(cache.Get(per_run), first);
  PlanExecutionOptions partitions = base;
  partitions.target_partitions = 0;
  EXPECT_NE(cache.Get(partitions), first);

  PlanExecutionOptions spill = base;
  spill.spilling = true;
  spill.mem_pool_size = 4096;
  auto spilling = cache.Get(spill);
  EXPECT_EQ(spilling->memory_pool()->limit(), 4096u);
  EXPECT_FALSE(first->memory_pool()->limit().has_value());
  PlanExecutionOptions pool = base;
  pool.mem_pool_size = 1;  // part of the key even without spilling
  auto pooled = cache.Get(pool);
  EXPECT_EQ(cache.size(), 4u);

  EXPECT_EQ(cache.Get(base), first);  // refreshes `base`
  PlanExecutionOptions fifth = base;
  fifth.target_partitions = 3;
  cache.Get(fifth);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.Get(base), first);
  EXPECT_EQ(cache.Get(spill), spilling);
  EXPECT_EQ(cache.Get(pool), pooled);
  // `partitions` was the least recently used.
  EXPECT_NE(cache.Get(partitions)->target_partitions(), 0u);

  SessionContextCache tiny(0);
  auto a = tiny.Get(base);
  EXPECT_EQ(tiny.Get(base), a);
  tiny.Get(fifth);
  EXPECT_EQ(tiny.size(), 1u);

  EXPECT_EQ(SessionContextFor(base), SessionContextFor(per_run));
  auto task = TaskContextFor(*first, per_run);
  EXPECT_EQ(task->batch_size, 17u);
  EXPECT_EQ(TaskContextFor(*first, base)->batch_size, 8192u);
}

TEST(OneShotExecTest, HandsItsStreamOutOnce) {
  auto node = OneShotExec::FromBatch(Range(0, 2));
  EXPECT_EQ(node->Display(DisplayFormat::kDefault), "OneShotStream: columns=[k,s]");
  EXPECT_EQ(node->Display(DisplayFormat::kTree), "OneShotStream\nexhausted=\ncolumns=[k,s]");
  ASSERT_OK_AND_ASSIGN(auto same, node->WithNewChildren({}));
  EXPECT_EQ(same.get(), node.get());
  EXPECT_EQ(node->WithNewChildren({node}).status().message(),
            "OneShotExec does not support children");
  EXPECT_EQ(Items(node), (std::vector<std::string>{"0,1"}));
  auto again = node->Execute(5, Ctx());
  EXPECT_TRUE(again.status().Is(SqlCode::kExecution));
  EXPECT_EQ(again.status().message(), "OneShotExec has already been executed");
  EXPECT_EQ(node->Display(DisplayFormat::kVerbose), "OneShotStream: EXHAUSTEDcolumns=[k,s]");
  EXPECT_EQ(node->DebugString().find("OneShotExec { exhausted: true"), 0u);
  auto bare = OneShotExec::Make(MakeEmptyStream(arrow::MakeSchema({})));
  EXPECT_EQ(bare->Display(DisplayFormat::kDefault), "OneShotStream: columns=[]");
}

// Records the current span at execution and at every pull.
class SpanProbeExec final : public ExecutionPlan {
 public:
  std::string_view Name() const override { return "SpanProbeExec"; }
  const arrow::SchemaPtr& schema() const override {
    static const arrow::SchemaPtr schema = KsSchema();
    return schema;
  }
  const PlanProperties& properties() const override { return properties_; }
  std::vector<PlanPtr> children() const override { return {}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr>) const override { return self(); }
  Result<RecordBatchStreamPtr> Execute(int, const TaskContextPtr&) const override {
    auto seen = seen_;
    seen->push_back(TraceSpan::Current().name());
    return MakeFunctionStream(schema(), [seen]() -> BatchItem {
      seen->push_back(TraceSpan::Current().name());
      if (seen->size() > 2) return std::nullopt;
      return Result<arrow::RecordBatchPtr>(Range(0, 1));
    });
  }
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  PlanProperties properties_;
};

TEST(TracedExecTest, RunsInputInsideItsSpan) {
  auto probe = std::make_shared<SpanProbeExec>();
  auto traced = TracedExec::Make(probe, TraceSpan("analyze"));
  EXPECT_EQ(traced->Display(DisplayFormat::kTree), "TracedExec");
  ASSERT_OK_AND_ASSIGN(auto stream, traced->Execute(0, Ctx()));
  EXPECT_EQ(TraceSpan::Current().name(), "");
  while (stream->Next().has_value()) {
  }
  EXPECT_EQ(*probe->seen_, (std::vector<std::string>{"analyze", "analyze", "analyze"}));

  // Built inside a span, a TracedExec takes it; without one it is disabled.
  {
    TraceSpan::Guard guard(TraceSpan("outer"));
    EXPECT_EQ(TracedExec::Make(probe)->span().name(), "outer");
  }
  EXPECT_FALSE(TracedExec::Make(probe)->span().enabled());
  EXPECT_EQ(Items(TracedExec::Make(Source({{Range(0, 2)}}))), (std::vector<std::string>{"0,1"}));

  // New children keep the old properties.
  ASSERT_OK_AND_ASSIGN(auto rebuilt, traced->WithNewChildren({
                                         Source({{}}, {}),
                                     }));
  EXPECT_EQ(rebuilt->schema(), traced->schema());
  EXPECT_EQ(static_cast<const TracedExec&>(*rebuilt).span().name(), "analyze");
}

TEST(StrictBatchSizeExecTest, RecutsBatchesExactly) {
  struct Case {
    uint64_t size;
    std::vector<int64_t> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {3, {2, 2, 2}, {"0,1,2", "3,4,5"}},
      {3, {7, 1}, {"0,1,2", "3,4,5", "6,7"}},
      {3, {3}, {"0,1,2"}},
      {3, {}, {}},
      {3, {0, 1, 0}, {"0"}},
      {3, {2, -1, 2}, {"E", "0,1,2", "3"}},
      {1, {3}, {"0", "1", "2"}},
  };
  for (const auto& c : cases) {
    auto node = StrictBatchSizeExec::Make(std::make_shared<ScriptedExec>(c.input), c.size);
    EXPECT_EQ(Items(node), c.expected);
  }
  auto bare_schema = arrow::MakeSchema({});
  auto bare = Source({{arrow::RecordBatch::Make(bare_schema, {}, 2).ValueOr(nullptr),
                       arrow::RecordBatch::Make(bare_schema, {}, 5).ValueOr(nullptr)}},
                     bare_schema);
  ASSERT_OK_AND_ASSIGN(auto batches, CollectPlan(StrictBatchSizeExec::Make(bare, 3), Ctx()));
  EXPECT_EQ(BatchSizes(batches), (std::vector<int64_t>{3, 3, 1}));
  EXPECT_EQ(StrictBatchSizeExec::Make(bare, 3)->WithNewChildren({}).status().message(),
            "StrictBatchSizeExec requires exactly one child");
}

}  // namespace exec_run_test
}  // namespace vantri::sql
