#include "engine/query/filtered_read.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/core/batch_ext.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/fragment_reader.h"
#include "engine/io/scheduler.h"
#include "engine/query/exec_util_internal.h"
#include "engine/query/filtered_read_internal.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/stream_util.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

using filtered_read_internal::FragmentReadPlan;
using filtered_read_internal::LoadedFragment;
using filtered_read_internal::PlannedRead;
using filtered_read_internal::RangeProgress;

namespace filtered_read_detail {

constexpr std::string_view kTarget = "quarn::io::exec::filtered_read";
constexpr uint64_t kIoBytesPerParallelIo = 32ull * 1024 * 1024;

using Thunk = std::function<Result<arrow::RecordBatchPtr>()>;
using ThunkStream = Stream<Thunk>;

int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return std::max<int64_t>(elapsed, 1);
}

std::string RangeText(const std::optional<RowRange>& range) {
  if (!range.has_value()) return "None";
  return StrFormat("Some({}..{})", range->start, range->end);
}

// The node-wide counters of one read.
struct ReadMetrics {
  ReadMetrics(sql::MetricsSet& set)  // NOLINT(google-explicit-constructor)
      : fragments_scanned(set.Register("fragments_scanned", sql::MetricKind::kCount, 0)),
        ranges_scanned(set.Register("ranges_scanned", sql::MetricKind::kCount, 0)),
        rows_scanned(set.Register("rows_scanned", sql::MetricKind::kCount, 0)),
        io(set, 0) {}
  sql::MetricPtr fragments_scanned;
  sql::MetricPtr ranges_scanned;
  sql::MetricPtr rows_scanned;
  IoMetrics io;
};

// What the batch reads of one fragment share.
struct FragmentProgress {
  explicit FragmentProgress(filtered_read_internal::Ranges ranges) : progress(std::move(ranges)) {}
  std::atomic<bool> started{false};
  std::mutex mutex;
  RangeProgress progress;
  // Rows of this fragment that passed the filter (only with a window end).
  std::atomic<uint64_t> passed{0};
};

// The filters of one read, planned once per (filter, reader schema) rather
// than once per fragment: planning costs the filter's size (a predicate
// listing 100,000 ids hashes them all), while fragments of one table nearly
// always share their reader schema. Thread safety: fragments open
// concurrently; one mutex guards the list.
class PlannedFilters {
 public:
  Result<std::shared_ptr<const sql::PhysicalExpr>> Get(const sql::ExprPtr& filter,
                                                       const arrow::SchemaPtr& schema) {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.filter == filter && entry.schema->Equals(*schema)) return entry.planned;
    }
    sql::ExprPlanner planner(schema);
    ASSIGN_OR_RETURN(std::shared_ptr<const sql::PhysicalExpr> planned,
                     planner.CreatePhysicalExpr(filter));
    entries_.push_back(Entry{filter, schema, planned});
    return planned;
  }

 private:
  struct Entry {
    sql::ExprPtr filter;
    arrow::SchemaPtr schema;
    std::shared_ptr<const sql::PhysicalExpr> planned;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Everything the fragment tasks of one read need.
struct ReadContext {
  explicit ReadContext(FilteredReadOptions read_options) : options(std::move(read_options)) {}
  std::shared_ptr<const Dataset> dataset;
  FilteredReadOptions options;
  arrow::SchemaPtr output_schema;
  std::shared_ptr<ScanScheduler> scheduler;
  std::shared_ptr<ReadMetrics> metrics;
  std::vector<LoadedFragment> fragments;
  uint32_t batch_size = 0;
  // The after-filter window's end when the streams apply the window.
  std::optional<uint64_t> window_end;
  // Shared by the fragment tasks, which see the context as const.
  std::shared_ptr<PlannedFilters> planned_filters = std::make_shared<PlannedFilters>();
};

// Opens one planned fragment and returns its batch reads, each wrapped with
// the range accounting, the filter and the projection onto the output.
Result<std::unique_ptr<ThunkStream>> ReadFragment(const std::shared_ptr<const ReadContext>& context,
                                                  const FragmentReadPlan& plan) {
  const FilteredReadOptions& options = context->options;
  const LoadedFragment& loaded = context->fragments[plan.priority];
  Projection read_projection = options.projection;
  if (plan.filter != nullptr) {
    std::vector<std::string> columns = sql::ColumnNames(*plan.filter);
    if (!columns.empty()) {
      ASSIGN_OR_RETURN(read_projection, std::move(read_projection).IncludeColumns(columns));
    }
  }
  Schema reader_schema = read_projection.ToBareSchema();
  FragmentReadOptions read_options;
  read_options.scheduler = context->scheduler;
  read_options.priority = plan.priority;
  read_options.with_row_id = read_projection.with_row_id || options.with_deleted_rows;
  read_options.with_row_address = read_projection.with_row_addr;
  read_options.with_row_last_updated_at_version = read_projection.with_row_last_updated_at_version;
  read_options.with_row_created_at_version = read_projection.with_row_created_at_version;
  FileFragment fragment(context->dataset, loaded.fragment);
  ASSIGN_OR_RETURN(FragmentReader reader, fragment.Open(reader_schema, read_options));
  if (options.with_deleted_rows) reader.SetMakeDeletionsNull(true);

  std::shared_ptr<const sql::PhysicalExpr> predicate;
  if (plan.filter != nullptr) {
    auto planned = context->planned_filters->Get(plan.filter, reader.output_schema());
    if (!planned.ok()) return FromQueryEngineError(planned.status());
    predicate = std::move(*planned);
  }
  auto ranges = std::make_shared<std::vector<RowRange>>(plan.ranges);
  std::sort(ranges->begin(), ranges->end(),
            [](const RowRange& a, const RowRange& b) { return a.start < b.start; });
  ASSIGN_OR_RETURN(std::shared_ptr<BatchReadTaskStream> tasks,
                   reader.ReadRanges(ranges, context->batch_size));

  auto progress = std::make_shared<FragmentProgress>(*ranges);
  return exec_util::MakeFnStream<Thunk>(
      [context, tasks, progress, predicate]() -> std::optional<Result<Thunk>> {
        if (context->window_end.has_value() &&
            progress->passed.load(std::memory_order_acquire) >= *context->window_end) {
          return std::nullopt;
        }
        std::optional<Result<BatchReadTask>> task = tasks->Next();
        if (!task.has_value()) return std::nullopt;
        if (!task->ok()) return Result<Thunk>(task->status());
        BatchThunk read = std::move((*task)->batch);
        Thunk thunk = [context, progress, predicate,
                       read = std::move(read)]() -> Result<arrow::RecordBatchPtr> {
          ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, read());
          const ReadMetrics& metrics = *context->metrics;
          const auto rows = static_cast<uint64_t>(batch->num_rows());
          metrics.rows_scanned->Add(static_cast<int64_t>(rows));
          if (rows > 0 && !progress->started.exchange(true)) metrics.fragments_scanned->Add(1);
          {
            std::lock_guard<std::mutex> lock(progress->mutex);
            metrics.ranges_scanned->Add(static_cast<int64_t>(progress->progress.Record(rows)));
          }
          if (predicate != nullptr) {
            auto mask = predicate->EvaluateToArray(*batch);
            if (!mask.ok()) {
              return Error::Execution(StrFormat("Error applying filter expression to batch: {}",
                                                mask.status().message()));
            }
            if ((*mask)->type()->id() == arrow::Type::kNull) {
              batch = batch->Slice(0, 0);
            } else {
              auto filtered = arrow::Filter(*batch, **mask);
              if (!filtered.ok()) {
                return Error::Execution(StrFormat("Error applying filter expression to batch: {}",
                                                  filtered.status().message()));
              }
              batch = std::move(*filtered);
            }
          }
          auto projected = ProjectBatchBySchema(*batch, *context->output_schema);
          if (!projected.ok()) return FromArrowError(projected.status());
          auto output = arrow::RecordBatch::Make(context->output_schema, (*projected)->columns(),
                                                 (*projected)->num_rows());
          if (!output.ok()) return FromArrowError(output.status());
          if (context->window_end.has_value()) {
            progress->passed.fetch_add(static_cast<uint64_t>((*output)->num_rows()),
                                       std::memory_order_acq_rel);
          }
          return std::move(*output);
        };
        return Result<Thunk>(std::move(thunk));
      });
}

// Loads what planning needs of each fragment, in fragment order.
Result<std::vector<LoadedFragment>> LoadFragments(const std::shared_ptr<const Dataset>& dataset,
                                                  const std::vector<Fragment>& fragments,
                                                  const FilteredReadOptions& options,
                                                  const EvaluatedIndex* index) {
  const bool stable_row_ids = exec_util::UsesStableRowIds(*dataset);
  auto load = [dataset, &options, index,
               stable_row_ids](const Fragment& record) -> Result<LoadedFragment> {
    LoadedFragment loaded;
    loaded.fragment = record;
    FileFragment fragment(dataset, record);
    ASSIGN_OR_RETURN(loaded.physical_rows, fragment.PhysicalRows());
    if (!options.with_deleted_rows) {
      ASSIGN_OR_RETURN(loaded.deletions, fragment.GetDeletionVector());
    }
    uint64_t deleted = loaded.deletions != nullptr ? loaded.deletions->Count() : 0;
    loaded.num_rows = loaded.physical_rows - std::min(deleted, loaded.physical_rows);
    const bool covered =
        index != nullptr && index->fragments_covered.Contains(static_cast<uint32_t>(record.id));
    if (stable_row_ids && covered) {
      ASSIGN_OR_RETURN(loaded.row_ids, LoadRowIdSequence(*dataset, record));
    }
    return loaded;
  };
  auto stream = exec_util::OrderedReadahead<LoadedFragment>(MakeVectorStream(fragments), load,
                                                            exec_util::IoParallelism(*dataset));
  return CollectStream(*stream);
}

}  // namespace filtered_read_detail

using filtered_read_detail::Thunk;
using filtered_read_detail::ThunkStream;

// The shared read of one node instance: the queue of batch reads and what
// the partition streams need around it.
struct SharedRead {
  std::shared_ptr<const filtered_read_detail::ReadContext> context;
  std::mutex queue_mutex;
  std::unique_ptr<ThunkStream> queue;
  std::optional<RowRange> window;
};

struct FilteredReadExec::ReadState {
  std::mutex mutex;
  std::shared_ptr<SharedRead> read;
};

namespace filtered_read_detail {

Result<std::shared_ptr<SharedRead>> InitFilteredReadStream(
    const std::shared_ptr<const Dataset>& dataset, const FilteredReadOptions& options,
    sql::MetricsSet& metrics, arrow::SchemaPtr output_schema,
    const std::optional<EvaluatedIndex>& index) {
  auto context = std::make_shared<ReadContext>(options);
  context->dataset = dataset;
  context->output_schema = std::move(output_schema);
  context->metrics = std::make_shared<ReadMetrics>(metrics);
  const uint64_t io_parallelism = exec_util::IoParallelism(*dataset);
  const uint64_t readahead = exec_util::FragmentReadahead(options.fragment_readahead, *dataset);
  const std::vector<Fragment>& fragments =
      options.fragments != nullptr ? *options.fragments : dataset->fragments();
  LOG_EVENT(LogLevel::kDebug, kTarget,
            StrFormat("Filtered read on {} fragments with frag_readahead={} and io_parallelism={}",
                      fragments.size(), readahead, io_parallelism));
  const EvaluatedIndex* index_ptr = index.has_value() ? &*index : nullptr;
  ASSIGN_OR_RETURN(context->fragments, LoadFragments(dataset, fragments, options, index_ptr));
  uint64_t budget = options.io_buffer_size_bytes.value_or(io_parallelism * kIoBytesPerParallelIo);
  ASSIGN_OR_RETURN(context->scheduler, ScanScheduler::New(dataset->object_store(), budget));
  PlannedRead planned = filtered_read_internal::PlanScan(context->fragments, options, index_ptr);
  context->batch_size = options.batch_size.value_or(exec_util::DefaultBatchSize(*dataset));
  if (context->batch_size == 0) context->batch_size = 1;

  auto read = std::make_shared<SharedRead>();
  if (options.scan_range_after_filter.has_value() && !planned.window_applied) {
    read->window = options.scan_range_after_filter;
    context->window_end = options.scan_range_after_filter->end;
  }
  read->context = context;
  std::shared_ptr<const ReadContext> shared_context = context;
  auto opens = exec_util::OrderedReadahead<std::unique_ptr<ThunkStream>>(
      MakeVectorStream(std::move(planned.plans)),
      [shared_context](FragmentReadPlan plan) { return ReadFragment(shared_context, plan); },
      readahead);
  read->queue = exec_util::FlattenStreams<Thunk>(std::move(opens));
  return read;
}

// Per-partition metrics of a partition stream.
struct PartitionMetrics {
  PartitionMetrics(sql::MetricsSet& set, int partition)
      : baseline(set, partition),
        task_wait_time(set.Register("task_wait_time", sql::MetricKind::kTime, partition)) {}
  sql::BaselineMetrics baseline;
  sql::MetricPtr task_wait_time;
};

// Takes the next item of the shared queue, timing the wait.
std::optional<Result<Thunk>> TakeTask(SharedRead& read, PartitionMetrics& metrics) {
  auto start = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(read.queue_mutex);
  std::optional<Result<Thunk>> item = read.queue->Next();
  metrics.task_wait_time->Add(NanosSince(start));
  return item;
}

sql::RecordBatchStreamPtr MultiPartitionStream(std::shared_ptr<SharedRead> read,
                                               sql::MetricsSet& set, int partition) {
  auto metrics = std::make_shared<PartitionMetrics>(set, partition);
  arrow::SchemaPtr schema = read->context->output_schema;
  return sql::MakeFunctionStream(schema, [read, metrics]() -> sql::BatchItem {
    while (true) {
      auto start = std::chrono::steady_clock::now();
      std::optional<Result<Thunk>> item = TakeTask(*read, *metrics);
      if (!item.has_value()) {
        metrics->baseline.Done();
        metrics->baseline.AddElapsed(NanosSince(start));
        read->context->metrics->io.RaiseTo(*read->context->scheduler);
        return std::nullopt;
      }
      if (!item->ok()) {
        metrics->baseline.AddElapsed(NanosSince(start));
        return Result<arrow::RecordBatchPtr>(item->status());
      }
      Result<arrow::RecordBatchPtr> batch = (**item)();
      metrics->baseline.AddElapsed(NanosSince(start));
      if (!batch.ok()) return batch;
      if ((*batch)->num_rows() == 0) continue;
      metrics->baseline.AddOutputRows((*batch)->num_rows());
      read->context->metrics->io.RaiseTo(*read->context->scheduler);
      return batch;
    }
  });
}

sql::RecordBatchStreamPtr OnePartitionStream(std::shared_ptr<SharedRead> read, sql::MetricsSet& set,
                                             uint64_t in_flight) {
  auto metrics = std::make_shared<PartitionMetrics>(set, 0);
  arrow::SchemaPtr schema = read->context->output_schema;
  auto pull = exec_util::MakeFnStream<Thunk>([read, metrics]() -> std::optional<Result<Thunk>> {
    auto start = std::chrono::steady_clock::now();
    auto item = TakeTask(*read, *metrics);
    metrics->baseline.AddElapsed(NanosSince(start));
    return item;
  });
  std::shared_ptr<Stream<arrow::RecordBatchPtr>> batches =
      exec_util::OrderedReadahead<arrow::RecordBatchPtr>(
          std::move(pull), [](Thunk thunk) { return thunk(); }, std::max<uint64_t>(in_flight, 1));
  auto seen = std::make_shared<uint64_t>(0);
  return sql::MakeFunctionStream(schema, [read, metrics, batches, seen]() -> sql::BatchItem {
    const std::optional<RowRange>& window = read->window;
    std::optional<Result<arrow::RecordBatchPtr>> item;
    while (true) {
      if ((window.has_value() && *seen >= window->end) || !(item = batches->Next()).has_value()) {
        // A read whose filter kept nothing still reports its I/O.
        read->context->metrics->io.RaiseTo(*read->context->scheduler);
        metrics->baseline.Done();
        return std::nullopt;
      }
      if (!item->ok()) return item;
      arrow::RecordBatchPtr batch = std::move(**item);
      const auto rows = static_cast<uint64_t>(batch->num_rows());
      if (rows == 0) continue;
      if (window.has_value()) {
        uint64_t before = *seen;
        *seen += rows;
        if (before >= window->end || before + rows <= window->start) continue;
        uint64_t from = window->start > before ? window->start - before : 0;
        uint64_t to = std::min(rows, window->end - before);
        if (from > 0 || to < rows) {
          batch = batch->Slice(static_cast<int64_t>(from), static_cast<int64_t>(to - from));
        }
      }
      metrics->baseline.AddOutputRows(batch->num_rows());
      read->context->metrics->io.RaiseTo(*read->context->scheduler);
      return batch;
    }
  });
}

}  // namespace filtered_read_detail

// ---- Options ----

std::string FilteredReadThreadingMode::DebugString() const {
  return StrFormat("{}({})",
                   kind == Kind::kOnePartitionMultipleThreads ? "OnePartitionMultipleThreads"
                                                              : "MultiplePartitions",
                   count);
}

FilteredReadOptions FilteredReadOptions::ForDataset(const Dataset& dataset) {
  auto base = std::make_shared<const SchemaProjectionBase>(dataset.schema());
  FilteredReadOptions options(Projection::Full(base));
  options.projection.blob_version = dataset.blob_version();
  options.threading_mode =
      FilteredReadThreadingMode::OnePartitionMultipleThreads(exec_util::ComputeThreads());
  return options;
}

FilteredReadOptions FilteredReadOptions::WithFilters(sql::ExprPtr refine, sql::ExprPtr full) && {
  refine_filter = std::move(refine);
  full_filter = std::move(full);
  return std::move(*this);
}

namespace filtered_read_detail {
Status DeletedRowsWithRange() {
  return Error::InvalidInputMessage(
      "with_deleted_rows is not supported when there is a scan range");
}
}  // namespace filtered_read_detail

Result<FilteredReadOptions> FilteredReadOptions::WithDeletedRows() && {
  if (scan_range_before_filter.has_value() || scan_range_after_filter.has_value()) {
    return filtered_read_detail::DeletedRowsWithRange();
  }
  with_deleted_rows = true;
  return std::move(*this);
}

Result<FilteredReadOptions> FilteredReadOptions::WithScanRangeBeforeFilter(RowRange range) && {
  if (with_deleted_rows) return filtered_read_detail::DeletedRowsWithRange();
  scan_range_before_filter = range;
  return std::move(*this);
}

Result<FilteredReadOptions> FilteredReadOptions::WithScanRangeAfterFilter(RowRange range) && {
  if (with_deleted_rows) return filtered_read_detail::DeletedRowsWithRange();
  scan_range_after_filter = range;
  return std::move(*this);
}

std::string FilteredReadOptions::DebugString() const {
  auto expr_text = [](const sql::ExprPtr& expr) {
    return expr != nullptr ? StrFormat("Some({})", expr->ToString()) : std::string("None");
  };
  auto optional_text = [](const auto& value) {
    return value.has_value() ? StrFormat("Some({})", *value) : std::string("None");
  };
  return StrFormat(
      "FilteredReadOptions { scan_range_before_filter: {}, scan_range_after_filter: {}, "
      "with_deleted_rows: {}, batch_size: {}, fragment_readahead: {}, fragments: {}, "
      "projection: {}, refine_filter: {}, full_filter: {}, threading_mode: {}, "
      "io_buffer_size_bytes: {} }",
      filtered_read_detail::RangeText(scan_range_before_filter),
      filtered_read_detail::RangeText(scan_range_after_filter),
      with_deleted_rows ? "true" : "false", optional_text(batch_size),
      optional_text(fragment_readahead),
      fragments != nullptr ? StrFormat("Some({} fragments)", fragments->size()) : "None",
      projection.Debug(), expr_text(refine_filter), expr_text(full_filter),
      threading_mode.DebugString(), optional_text(io_buffer_size_bytes));
}

// ---- Node ----

FilteredReadExec::FilteredReadExec(std::shared_ptr<const Dataset> dataset,
                                   FilteredReadOptions options, sql::PlanPtr index_input,
                                   arrow::SchemaPtr schema, sql::PlanProperties properties,
                                   sql::MetricsSetPtr metrics)
    : dataset_(std::move(dataset)),
      options_(std::move(options)),
      index_input_(std::move(index_input)),
      schema_(std::move(schema)),
      properties_(std::move(properties)),
      metrics_(std::move(metrics)),
      running_stream_(std::make_shared<ReadState>()) {}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::TryNew(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options, sql::PlanPtr index_input) {
  if (options.with_deleted_rows) options.projection.with_row_id = true;
  const Projection& projection = options.projection;
  if (projection.field_ids.empty() && !projection.with_row_id && !projection.with_row_addr &&
      !projection.with_row_last_updated_at_version && !projection.with_row_created_at_version) {
    return Error::InvalidInputMessage(
        "no columns were selected and with_row_id / with_row_address is false, there is nothing "
        "to scan");
  }
  if (options.scan_range_after_filter.has_value()) {
    if (index_input == nullptr && options.refine_filter == nullptr &&
        options.full_filter == nullptr) {
      return Error::InvalidInputMessage(
          "scan_range_after_filter requires a filter to be applied. Use scan_range_before_filter "
          "for unfiltered scans.");
    }
    if (options.threading_mode.kind == FilteredReadThreadingMode::Kind::kMultiplePartitions) {
      return Error::NotSupported(
          TextError::Box("scan_range_after_filter not yet supported with multiple partitions"));
    }
  }
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, projection.ToArrowSchema());
  sql::PlanProperties properties;
  properties.output_partitions =
      options.threading_mode.kind == FilteredReadThreadingMode::Kind::kMultiplePartitions
          ? static_cast<int>(std::max<uint64_t>(options.threading_mode.count, 1))
          : 1;
  return std::make_shared<const FilteredReadExec>(
      std::move(dataset), std::move(options), std::move(index_input), std::move(schema),
      std::move(properties), std::make_shared<sql::MetricsSet>());
}

std::string FilteredReadExec::Display(sql::DisplayFormat format) const {
  std::vector<std::string> columns;
  for (const auto& field : schema_->fields()) columns.push_back(field->name());
  auto expr_text = [](const sql::ExprPtr& expr) {
    return expr != nullptr ? expr->ToString() : std::string("None");
  };
  std::vector<std::string> items = {
      StrFormat("uri={}", dataset_->uri()),
      StrFormat("projection=[{}]", StrJoin(columns, ", ")),
      StrFormat("num_fragments={}", options_.fragments != nullptr ? options_.fragments->size()
                                                                  : dataset_->fragments().size()),
      StrFormat("range_before={}",
                filtered_read_detail::RangeText(options_.scan_range_before_filter)),
      StrFormat("range_after={}",
                filtered_read_detail::RangeText(options_.scan_range_after_filter)),
      StrFormat("row_id={}", options_.projection.with_row_id ? "true" : "false"),
      StrFormat("row_addr={}", options_.projection.with_row_addr ? "true" : "false"),
      StrFormat("full_filter={}", expr_text(options_.full_filter)),
      StrFormat("refine_filter={}", expr_text(options_.refine_filter)),
  };
  if (format == sql::DisplayFormat::kTree) return StrCat("FilteredRead\n", StrJoin(items, "\n"));
  return StrCat("FilteredRead: ", StrJoin(items, ", "));
}

std::string FilteredReadExec::DebugString() const {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(running_stream_->mutex);
    running = running_stream_->read != nullptr;
  }
  return StrFormat(
      "FilteredReadExec { dataset: {}, options: {}, index_input: {}, running_stream: {} }",
      dataset_->uri(), options_.DebugString(), index_input_ ? index_input_->Name() : "None",
      running ? "Some(..)" : "None");
}

std::vector<sql::PlanPtr> FilteredReadExec::children() const {
  if (index_input_ == nullptr) return {};
  return {index_input_};
}

Result<sql::PlanPtr> FilteredReadExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (children.size() > 1) {
    return Error::Internal("A FilteredReadExec cannot have two children");
  }
  sql::PlanPtr index_input = children.empty() ? nullptr : std::move(children[0]);
  return std::make_shared<const FilteredReadExec>(dataset_, options_, std::move(index_input),
                                                  schema_, properties_, metrics_);
}

Result<sql::RecordBatchStreamPtr> FilteredReadExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  TRY(sql::CheckPartition(*this, partition));
  struct Setup {
    std::shared_ptr<const FilteredReadExec> node;
    sql::TaskContextPtr context;
    int partition;
    sql::RecordBatchStreamPtr stream;
    bool failed = false;
  };
  auto setup = std::make_shared<Setup>();
  setup->node = std::static_pointer_cast<const FilteredReadExec>(self());
  setup->context = context;
  setup->partition = partition;
  auto build = [setup]() -> Result<sql::RecordBatchStreamPtr> {
    const FilteredReadExec& node = *setup->node;
    std::lock_guard<std::mutex> lock(node.running_stream_->mutex);
    if (node.running_stream_->read == nullptr) {
      std::optional<EvaluatedIndex> index;
      if (node.index_input_ != nullptr) {
        ASSIGN_OR_RETURN(auto index_stream,
                         node.index_input_->Execute(setup->partition, setup->context));
        auto first = index_stream->Next();
        if (!first.has_value()) return Error::Internal("Index search did not yield any results");
        if (!first->ok()) return first->status();
        ASSIGN_OR_RETURN(index, EvaluatedIndex::FromBatch(***first));
      }
      ASSIGN_OR_RETURN(node.running_stream_->read,
                       filtered_read_detail::InitFilteredReadStream(
                           node.dataset_, node.options_, *node.metrics_, node.schema_, index));
    }
    std::shared_ptr<SharedRead> read = node.running_stream_->read;
    const FilteredReadThreadingMode& mode = node.options_.threading_mode;
    if (mode.kind == FilteredReadThreadingMode::Kind::kMultiplePartitions) {
      return filtered_read_detail::MultiPartitionStream(read, *node.metrics_, setup->partition);
    }
    return filtered_read_detail::OnePartitionStream(read, *node.metrics_, mode.count);
  };
  return sql::MakeFunctionStream(schema_, [setup, build]() -> sql::BatchItem {
    if (setup->failed) return std::nullopt;
    if (setup->stream == nullptr) {
      auto stream = build();
      if (!stream.ok()) {
        setup->failed = true;
        return Result<arrow::RecordBatchPtr>(stream.status());
      }
      setup->stream = std::move(*stream);
    }
    return setup->stream->Next();
  });
}

std::optional<std::vector<sql::MetricValue>> FilteredReadExec::Metrics() const {
  return metrics_->Snapshot();
}

Result<sql::Statistics> FilteredReadExec::PartitionStatistics(std::optional<int> partition) const {
  if (partition.has_value()) TRY(sql::CheckPartition(*this, *partition));
  const std::vector<Fragment>& fragments =
      options_.fragments != nullptr ? *options_.fragments : dataset_->fragments();
  uint64_t rows = 0;
  for (const Fragment& fragment : fragments) {
    if (!fragment.physical_rows.has_value() ||
        (fragment.deletion_file.has_value() &&
         !fragment.deletion_file->num_deleted_rows.has_value())) {
      return sql::SqlInternalError("Fragments are missing row count stats");
    }
    uint64_t deleted =
        fragment.deletion_file.has_value() ? *fragment.deletion_file->num_deleted_rows : 0;
    rows += *fragment.physical_rows - std::min(deleted, *fragment.physical_rows);
  }
  sql::Statistics statistics;
  if (options_.full_filter == nullptr) {
    if (options_.scan_range_before_filter.has_value()) {
      rows = std::min(rows, options_.scan_range_before_filter->size());
    }
    if (partition.has_value() &&
        options_.threading_mode.kind == FilteredReadThreadingMode::Kind::kMultiplePartitions) {
      rows /= std::max<uint64_t>(options_.threading_mode.count, 1);
    }
    statistics.num_rows = rows;
    statistics.num_rows_exact = true;
    return statistics;
  }
  // A filter can only remove rows: the unfiltered count bounds the output.
  if (options_.scan_range_after_filter.has_value()) {
    rows = std::min(rows, options_.scan_range_after_filter->size());
  }
  statistics.num_rows = rows;
  statistics.num_rows_exact = false;
  return statistics;
}

sql::PlanPtr FilteredReadExec::WithFetch(std::optional<size_t> fetch) const {
  if (!fetch.has_value() ||
      options_.threading_mode.kind == FilteredReadThreadingMode::Kind::kMultiplePartitions) {
    return nullptr;
  }
  FilteredReadOptions options = options_;
  const RowRange window{0, static_cast<uint64_t>(*fetch)};
  if (options.refine_filter == nullptr && options.full_filter == nullptr) {
    if (options.scan_range_before_filter.has_value()) return nullptr;
    options.scan_range_before_filter = window;
  } else {
    if (options.scan_range_after_filter.has_value()) return nullptr;
    options.scan_range_after_filter = window;
  }
  auto node = TryNew(dataset_, std::move(options), index_input_);
  if (!node.ok()) {
    LOG_EVENT(LogLevel::kWarn, filtered_read_detail::kTarget,
              StrFormat("Failed to create FilteredReadExec for {} with fetch limit: {}",
                        dataset_->uri(), node.status().message()));
    return nullptr;
  }
  return *node;
}

std::optional<size_t> FilteredReadExec::fetch() const {
  const auto& window = options_.full_filter == nullptr ? options_.scan_range_before_filter
                                                       : options_.scan_range_after_filter;
  if (!window.has_value()) return std::nullopt;
  return static_cast<size_t>(window->size());
}

}  // namespace vantri::quarn
