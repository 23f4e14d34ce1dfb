// QuarnScanExec: the plain scan of a list of fragments.
#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/core/batch_ext.h"
#include "engine/core/error.h"
#include "engine/core/system_fields.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/fragment_reader.h"
#include "engine/io/scheduler.h"
#include "engine/query/exec_util_internal.h"
#include "engine/query/scan_nodes.h"
#include "lib/base/log.h"
#include "lib/base/stream_util.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {

namespace scan_exec_detail {

constexpr std::string_view kTarget = "quarn::io::exec::scan";

// One fragment to read and, under a range, the live rows of it to read.
struct ScanTask {
  Fragment fragment;
  std::optional<RowRange> range;
  uint32_t priority = 0;
};

// The live-row count of a fragment from its metadata alone.
std::optional<uint64_t> RecordedLiveRows(const Fragment& fragment) {
  if (!fragment.physical_rows.has_value()) return std::nullopt;
  uint64_t deleted = 0;
  if (fragment.deletion_file.has_value()) {
    if (!fragment.deletion_file->num_deleted_rows.has_value()) return std::nullopt;
    deleted = *fragment.deletion_file->num_deleted_rows;
  }
  return *fragment.physical_rows - std::min(deleted, *fragment.physical_rows);
}

// Splits `range` (live rows over the fragments in order) into per-fragment
// live-row ranges; fragments outside it are left out.
Result<std::vector<ScanTask>> SplitRange(const std::vector<Fragment>& fragments,
                                         const std::optional<RowRange>& range) {
  std::vector<ScanTask> tasks;
  if (!range.has_value()) {
    for (size_t i = 0; i < fragments.size(); ++i) {
      tasks.push_back({fragments[i], std::nullopt, static_cast<uint32_t>(i)});
    }
    return tasks;
  }
  uint64_t to_skip = range->start;
  uint64_t to_take = range->size();
  size_t next = 0;
  while (to_take > 0) {
    if (next >= fragments.size()) {
      Log(LogLevel::kWarn, kTarget,
          StrFormat("Ran out of fragments before we were done scanning for range: {}..{}",
                    range->start, range->end));
      break;
    }
    const Fragment& fragment = fragments[next];
    std::optional<uint64_t> count = RecordedLiveRows(fragment);
    if (!count.has_value()) {
      return Error::Internal("Encountered fragment without row count metadata in v2 file");
    }
    if (to_skip >= *count) {
      to_skip -= *count;
      ++next;
      continue;
    }
    uint64_t take = std::min(to_take, *count - to_skip);
    tasks.push_back({fragment, RowRange{to_skip, to_skip + take}, static_cast<uint32_t>(next)});
    to_take -= take;
    to_skip = 0;
    ++next;
  }
  return tasks;
}

struct ScanContext {
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const Schema> projection;
  QuarnScanConfig config;
  std::shared_ptr<ScanScheduler> scheduler;
};

Result<std::unique_ptr<BatchReadTaskStream>> OpenScanFragment(
    const std::shared_ptr<const ScanContext>& context, const ScanTask& task) {
  const QuarnScanConfig& config = context->config;
  FragmentReadOptions options;
  options.scheduler = context->scheduler;
  options.priority = task.priority;
  options.with_row_id = config.with_row_id;
  options.with_row_address = config.with_row_address;
  options.with_row_last_updated_at_version = config.with_row_last_updated_at_version;
  options.with_row_created_at_version = config.with_row_created_at_version;
  FileFragment fragment(context->dataset, task.fragment);
  ASSIGN_OR_RETURN(FragmentReader reader, fragment.Open(*context->projection, options));
  if (config.with_make_deletions_null) reader.SetMakeDeletionsNull(true);
  const uint32_t batch_size = std::max<uint32_t>(config.batch_size, 1);
  if (task.range.has_value()) {
    return reader.ReadRange(static_cast<uint32_t>(task.range->start),
                            static_cast<uint32_t>(task.range->end), batch_size,
                            /*skip_deleted=*/true);
  }
  return reader.ReadAll(batch_size);
}

}  // namespace scan_exec_detail

std::string QuarnScanConfig::DebugString() const {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return StrFormat(
      "QuarnScanConfig { batch_size: {}, batch_readahead: {}, fragment_readahead: {}, "
      "io_buffer_size: {}, with_row_id: {}, with_row_address: {}, "
      "with_row_last_updated_at_version: {}, with_row_created_at_version: {}, "
      "with_make_deletions_null: {}, ordered_output: {} }",
      batch_size, batch_readahead,
      fragment_readahead.has_value() ? StrFormat("Some({})", *fragment_readahead) : "None",
      io_buffer_size, flag(with_row_id), flag(with_row_address),
      flag(with_row_last_updated_at_version), flag(with_row_created_at_version),
      flag(with_make_deletions_null), flag(ordered_output));
}

QuarnScanExec::QuarnScanExec(std::shared_ptr<const Dataset> dataset,
                             std::shared_ptr<const std::vector<Fragment>> fragments,
                             std::optional<RowRange> range,
                             std::shared_ptr<const Schema> projection, QuarnScanConfig config,
                             arrow::SchemaPtr schema)
    : dataset_(std::move(dataset)),
      fragments_(std::move(fragments)),
      range_(range),
      projection_(std::move(projection)),
      config_(std::move(config)),
      schema_(std::move(schema)),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

Result<std::shared_ptr<const QuarnScanExec>> QuarnScanExec::Make(
    std::shared_ptr<const Dataset> dataset, std::shared_ptr<const std::vector<Fragment>> fragments,
    std::optional<RowRange> range, std::shared_ptr<const Schema> projection,
    QuarnScanConfig config) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, projection->ToArrow());
  std::vector<arrow::FieldPtr> system;
  if (config.with_row_id) system.push_back(SystemFieldRowId());
  if (config.with_row_address) system.push_back(SystemFieldRowAddr());
  if (config.with_row_last_updated_at_version) {
    system.push_back(SystemFieldRowLastUpdatedAtVersion());
  }
  if (config.with_row_created_at_version) system.push_back(SystemFieldRowCreatedAtVersion());
  for (const arrow::FieldPtr& field : system) {
    auto extended = SchemaWithColumn(*schema, field);
    if (!extended.ok()) return FromArrowError(extended.status());
    schema = std::move(*extended);
  }
  if (fragments == nullptr) fragments = dataset->manifest()->fragments;
  return std::make_shared<const QuarnScanExec>(std::move(dataset), std::move(fragments), range,
                                               std::move(projection), std::move(config),
                                               std::move(schema));
}

std::string QuarnScanExec::Display(sql::DisplayFormat format) const {
  std::vector<std::string> names;
  for (const Field& field : projection_->fields) names.push_back(field.name);
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string range = range_.has_value() ? StrFormat("Some({}..{})", range_->start, range_->end)
                                         : std::string("None");
  std::vector<std::string> items = {
      StrFormat("uri={}", dataset_->base().Child("data").ToString()),
      StrFormat("projection=[{}]", StrJoin(names, ", ")),
      StrFormat("row_id={}", flag(config_.with_row_id)),
      StrFormat("row_addr={}", flag(config_.with_row_address)),
      StrFormat("ordered={}", flag(config_.ordered_output)),
      StrFormat("range={}", range),
  };
  if (format == sql::DisplayFormat::kTree) return StrCat("QuarnScan\n", StrJoin(items, "\n"));
  return StrCat("QuarnScan: ", StrJoin(items, ", "));
}

std::string QuarnScanExec::DebugString() const {
  return StrFormat(
      "QuarnScanExec { dataset: {}, fragments: {}, range: {}, projection: {}, config: {} }",
      dataset_->uri(), fragments_->size(),
      range_.has_value() ? StrFormat("Some({}..{})", range_->start, range_->end) : "None",
      projection_->Debug(), config_.DebugString());
}

Result<sql::PlanPtr> QuarnScanExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (!children.empty()) return sql::SqlInternalError("QuarnScanExec cannot be assigned children");
  return self();
}

Result<sql::RecordBatchStreamPtr> QuarnScanExec::Execute(int partition,
                                                         const sql::TaskContextPtr&) const {
  TRY(sql::CheckPartition(*this, partition));
  struct State {
    std::shared_ptr<const QuarnScanExec> node;
    int partition = 0;
    std::unique_ptr<sql::BaselineMetrics> baseline;
    std::unique_ptr<IoMetrics> io;
    std::shared_ptr<ScanScheduler> scheduler;
    std::unique_ptr<Stream<arrow::RecordBatchPtr>> batches;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  state->node = std::static_pointer_cast<const QuarnScanExec>(self());
  state->partition = partition;
  auto setup = [](State& s) -> Status {
    const QuarnScanExec& node = *s.node;
    s.baseline = std::make_unique<sql::BaselineMetrics>(*node.metrics_, s.partition);
    s.io = std::make_unique<IoMetrics>(*node.metrics_, s.partition);
    auto start = std::chrono::steady_clock::now();
    const Dataset& dataset = *node.dataset_;
    const uint64_t io_parallelism = exec_util::IoParallelism(dataset);
    const uint64_t readahead =
        exec_util::FragmentReadahead(node.config_.fragment_readahead, dataset);
    LOG_EVENT(LogLevel::kDebug, scan_exec_detail::kTarget,
              StrFormat("Given io_parallelism={} and num_columns={} we will read {}, fragments at "
                        "once while scanning v2 dataset",
                        io_parallelism, node.projection_->fields.size(), readahead));
    ASSIGN_OR_RETURN(std::vector<scan_exec_detail::ScanTask> tasks,
                     scan_exec_detail::SplitRange(*node.fragments_, node.range_));
    ASSIGN_OR_RETURN(s.scheduler,
                     ScanScheduler::New(dataset.object_store(), node.config_.io_buffer_size));
    auto context = std::make_shared<scan_exec_detail::ScanContext>();
    context->dataset = node.dataset_;
    context->projection = node.projection_;
    context->config = node.config_;
    context->scheduler = s.scheduler;
    std::shared_ptr<const scan_exec_detail::ScanContext> shared_context = context;
    auto opens = exec_util::OrderedReadahead<std::unique_ptr<BatchReadTaskStream>>(
        MakeVectorStream(std::move(tasks)),
        [shared_context](scan_exec_detail::ScanTask task) {
          return scan_exec_detail::OpenScanFragment(shared_context, task);
        },
        readahead);
    auto reads = exec_util::FlattenStreams<BatchReadTask>(std::move(opens));
    s.batches = exec_util::OrderedReadahead<arrow::RecordBatchPtr>(
        std::move(reads), [](BatchReadTask task) { return task.batch(); },
        std::max<uint64_t>(node.config_.batch_readahead, 1));
    s.baseline->AddElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
    return Status::OK();
  };
  return sql::MakeFunctionStream(
      schema_,
      [state, setup]() -> sql::BatchItem {
        if (state->done) return std::nullopt;
        if (state->batches == nullptr) {
          Status status = setup(*state);
          if (!status.ok()) {
            state->done = true;
            if (state->baseline != nullptr) state->baseline->Done();
            return Result<arrow::RecordBatchPtr>(status);
          }
        }
        while (true) {
          auto start = std::chrono::steady_clock::now();
          std::optional<Result<arrow::RecordBatchPtr>> item = state->batches->Next();
          state->baseline->AddElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
          if (!item.has_value()) {
            state->io->RaiseTo(*state->scheduler);
            state->baseline->Done();
            state->done = true;
            return std::nullopt;
          }
          if (!item->ok()) return item;
          if ((**item)->num_rows() == 0) continue;
          auto batch = arrow::RecordBatch::Make(state->node->schema_, (**item)->columns(),
                                                (**item)->num_rows());
          if (!batch.ok()) return Result<arrow::RecordBatchPtr>(FromArrowError(batch.status()));
          state->baseline->AddOutputRows((*batch)->num_rows());
          return batch;
        }
      },
      /*end_at_error=*/false);
}

std::optional<std::vector<sql::MetricValue>> QuarnScanExec::Metrics() const {
  return metrics_->Snapshot();
}

Result<sql::Statistics> QuarnScanExec::PartitionStatistics(std::optional<int> partition) const {
  if (partition.has_value()) TRY(sql::CheckPartition(*this, *partition));
  sql::Statistics statistics;
  uint64_t rows = 0;
  for (const Fragment& fragment : *fragments_) {
    std::optional<uint64_t> count = scan_exec_detail::RecordedLiveRows(fragment);
    if (!count.has_value()) return statistics;
    rows += *count;
  }
  statistics.num_rows = rows;
  statistics.num_rows_exact = true;
  return statistics;
}

}  // namespace vantri::quarn
