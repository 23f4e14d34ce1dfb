// TakeExec: completes input rows with columns read by row address.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>

#include "engine/core/batch_ext.h"
#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/fragment_reader.h"
#include "engine/io/scheduler.h"
#include "engine/query/exec_util_internal.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {

namespace take_exec_detail {

constexpr std::string_view kTarget = "quarn::io::exec::take";
constexpr uint64_t kTakeIoBytesPerParallelIo = 32ull * 1024 * 1024;

// A struct column of the input extended by the children the take adds, in
// the dataset field's child order.
Result<arrow::FieldPtr> MergeStructField(const arrow::FieldPtr& input_field,
                                         const Field& dataset_field, const Field& taken) {
  if (input_field->type()->id() != arrow::Type::kStruct) return input_field;
  const arrow::FieldVector& present = input_field->type()->fields();
  ASSIGN_OR_RETURN(arrow::FieldPtr taken_arrow, taken.ToArrow());
  const arrow::FieldVector& added = taken_arrow->type()->fields();
  auto find = [](const arrow::FieldVector& fields, const std::string& name) -> arrow::FieldPtr {
    for (const auto& field : fields) {
      if (field->name() == name) return field;
    }
    return nullptr;
  };
  arrow::FieldVector children;
  for (const Field& child : dataset_field.children) {
    if (auto field = find(present, child.name)) {
      children.push_back(field);
    } else if (auto added_field = find(added, child.name)) {
      children.push_back(added_field);
    }
  }
  return input_field->WithType(arrow::Struct(std::move(children)));
}

// What the batch tasks of one executed partition share.
struct TakeStreamState {
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const Schema> schema_to_take;
  arrow::SchemaPtr output_schema;
  std::shared_ptr<ScanScheduler> scheduler;
  std::mutex cache_mutex;
  std::map<uint32_t, std::shared_ptr<const FragmentReader>> readers;
  std::unique_ptr<sql::BaselineMetrics> baseline;
  sql::MetricPtr batches_processed;
  std::unique_ptr<IoMetrics> io;
};

Result<std::shared_ptr<const FragmentReader>> FragmentReaderFor(TakeStreamState& state,
                                                                uint32_t fragment_id) {
  {
    std::lock_guard<std::mutex> lock(state.cache_mutex);
    auto it = state.readers.find(fragment_id);
    if (it != state.readers.end()) return it->second;
  }
  std::optional<FileFragment> fragment = GetFileFragment(state.dataset, fragment_id);
  if (!fragment.has_value()) {
    const Dataset& dataset = *state.dataset;
    std::string branch = dataset.branch().value_or("main");
    std::string manifest_path = dataset.manifest_location().path.ToString();
    Log(LogLevel::kError, kTarget, "Missing fragment id during take operation",
        {{"fragment_id", fragment_id},
         {"dataset_uri", dataset.uri()},
         {"manifest_version", dataset.version_number()},
         {"manifest_path", manifest_path},
         {"branch", branch}});
    return sql::ExecutionError(
        StrFormat("The input to a take operation specified fragment id {} but this fragment does "
                  "not exist in the dataset (uri={}, version={}, manifest={}, branch={})",
                  fragment_id, dataset.uri(), dataset.version_number(), manifest_path, branch));
  }
  FragmentReadOptions options;
  options.scheduler = state.scheduler;
  ASSIGN_OR_RETURN(FragmentReader reader, fragment->Open(*state.schema_to_take, options));
  auto shared = std::make_shared<const FragmentReader>(std::move(reader));
  std::lock_guard<std::mutex> lock(state.cache_mutex);
  state.readers[fragment_id] = shared;
  return shared;
}

// The row addresses of `batch`: its `_rowaddr`, else its `_rowid` mapped
// through the row-id index (ids the index does not know are left out).
Result<std::vector<uint64_t>> RowAddresses(const TakeStreamState& state,
                                           const arrow::RecordBatch& batch) {
  arrow::ArrayPtr column = batch.GetColumnByName("_rowaddr");
  bool from_row_ids = false;
  if (column == nullptr) {
    column = batch.GetColumnByName("_rowid");
    from_row_ids = true;
  }
  if (column == nullptr) return Error::Internal("Expected option to have value");
  if (column->type()->id() != arrow::Type::kUInt64) {
    return Error::Internal(
        StrFormat("Expected a UInt64 row address column, found {}", column->type()->ToString()));
  }
  arrow::PrimitiveView<uint64_t> values(*column);
  std::shared_ptr<const RowIdIndex> index;
  if (from_row_ids) {
    ASSIGN_OR_RETURN(index, GetRowIdIndex(*state.dataset));
  }
  std::vector<uint64_t> addresses;
  addresses.reserve(static_cast<size_t>(values.length()));
  for (int64_t i = 0; i < values.length(); ++i) {
    uint64_t value = values.Value(i);
    if (index == nullptr) {
      addresses.push_back(value);
    } else if (auto address = index->Get(value); address.has_value()) {
      addresses.push_back(*address);
    }
  }
  return addresses;
}

Result<arrow::ArrayPtr> U32Array(const std::vector<uint32_t>& values) {
  arrow::NumericBuilder<uint32_t> builder(arrow::UInt32());
  for (uint32_t v : values) builder.Append(v);
  return builder.Finish();
}

Result<arrow::RecordBatchPtr> TakeBatch(TakeStreamState& state, const arrow::RecordBatchPtr& input,
                                        uint32_t batch_number) {
  auto started = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(std::vector<uint64_t> addresses, RowAddresses(state, *input));
  if (addresses.empty()) {
    std::vector<arrow::ArrayPtr> columns;
    for (const auto& field : state.output_schema->fields()) {
      ASSIGN_OR_RETURN(auto empty, arrow::MakeEmptyArray(field->type()));
      columns.push_back(std::move(empty));
    }
    return arrow::RecordBatch::Make(state.output_schema, std::move(columns), 0);
  }
  // Read in ascending address order; `inverse` restores the input order.
  std::vector<uint32_t> inverse;
  if (!std::is_sorted(addresses.begin(), addresses.end())) {
    std::vector<uint32_t> permutation(addresses.size());
    std::iota(permutation.begin(), permutation.end(), 0);
    std::stable_sort(permutation.begin(), permutation.end(),
                     [&](uint32_t a, uint32_t b) { return addresses[a] < addresses[b]; });
    std::vector<uint64_t> sorted(addresses.size());
    inverse.resize(addresses.size());
    for (size_t i = 0; i < permutation.size(); ++i) {
      sorted[i] = addresses[permutation[i]];
      inverse[permutation[i]] = static_cast<uint32_t>(i);
    }
    addresses = std::move(sorted);
  }
  std::vector<arrow::RecordBatchPtr> parts;
  size_t begin = 0;
  while (begin < addresses.size()) {
    const uint32_t fragment_id = RowAddrFragment(addresses[begin]);
    size_t end = begin;
    // Distinct offsets are read once; `expand` repeats duplicates.
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> expand;
    while (end < addresses.size() && RowAddrFragment(addresses[end]) == fragment_id) {
      uint32_t offset = RowAddrOffset(addresses[end]);
      if (offsets.empty() || offsets.back() != offset) offsets.push_back(offset);
      expand.push_back(static_cast<uint32_t>(offsets.size() - 1));
      ++end;
    }
    ASSIGN_OR_RETURN(auto reader, FragmentReaderFor(state, fragment_id));
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr part, reader->TakeBatch(offsets, batch_number));
    if (part->num_rows() == static_cast<int64_t>(offsets.size()) &&
        expand.size() != offsets.size()) {
      ASSIGN_OR_RETURN(auto indices, U32Array(expand));
      auto expanded = arrow::Take(*part, *indices);
      if (!expanded.ok()) return FromArrowError(expanded.status());
      part = std::move(*expanded);
    }
    parts.push_back(std::move(part));
    begin = end;
  }
  auto concatenated = arrow::ConcatBatches(parts.front()->schema(), parts);
  if (!concatenated.ok()) return FromArrowError(concatenated.status());
  arrow::RecordBatchPtr taken = std::move(*concatenated);
  if (!inverse.empty() && taken->num_rows() == static_cast<int64_t>(inverse.size())) {
    ASSIGN_OR_RETURN(auto indices, U32Array(inverse));
    auto reordered = arrow::Take(*taken, *indices);
    if (!reordered.ok()) return FromArrowError(reordered.status());
    taken = std::move(*reordered);
  }
  state.baseline->AddOutputRows(taken->num_rows());
  state.batches_processed->Add(1);
  auto merged = MergeBatchesWithSchema(*input, *taken, *state.output_schema);
  if (!merged.ok()) return FromArrowError(merged.status());
  state.baseline->AddElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count());
  return arrow::RecordBatch::Make(state.output_schema, (*merged)->columns(), (*merged)->num_rows());
}

}  // namespace take_exec_detail

TakeExec::TakeExec(std::shared_ptr<const Dataset> dataset, Projection output_projection,
                   std::shared_ptr<const Schema> schema_to_take, arrow::SchemaPtr schema,
                   sql::PlanPtr input)
    : sql::TakeExecBase(std::move(input)),
      dataset_(std::move(dataset)),
      output_projection_(std::move(output_projection)),
      schema_to_take_(std::move(schema_to_take)),
      schema_(std::move(schema)),
      metrics_(std::make_shared<sql::MetricsSet>()) {
  properties_.output_partitions = input_->properties().output_partitions;
  properties_.bounded = input_->properties().bounded;
}

Result<std::shared_ptr<const TakeExec>> TakeExec::TryNew(std::shared_ptr<const Dataset> dataset,
                                                         sql::PlanPtr input,
                                                         Projection projection) {
  const arrow::Schema& input_schema = *input->schema();
  Projection output_projection = projection;
  for (const auto& field : input_schema.fields()) {
    if (field->name().find('.') != std::string::npos) {
      return Error::InvalidInputMessage(
          StrFormat("Field '{}' contains dots. project_by_schema only accepts top-level fields. "
                    "Use project() method for nested field paths.",
                    field->name()));
    }
  }
  ASSIGN_OR_RETURN(
      Projection reduced,
      std::move(projection).SubtractArrowSchema(input_schema, /*ignore_missing=*/true));
  if (reduced.field_ids.empty()) return std::shared_ptr<const TakeExec>();
  if (input_schema.GetFieldIndex("_rowaddr") < 0 && input_schema.GetFieldIndex("_rowid") < 0) {
    return sql::PlanError(
        "TakeExec requires the input plan to have a column named '_rowaddr' or '_rowid'");
  }
  if (reduced.with_row_id || reduced.with_row_addr) {
    return sql::PlanError(
        StrFormat("Take should not be used to insert row_id / row_addr: {}", reduced.Debug()));
  }
  ASSIGN_OR_RETURN(Schema to_take, reduced.ToSchema());
  const Schema& dataset_schema = dataset->schema();
  arrow::FieldVector fields;
  std::vector<std::string> merged_names;
  for (const auto& field : input_schema.fields()) {
    arrow::FieldPtr out = field;
    if (const Field* dataset_field = dataset_schema.ResolveFieldPath(field->name())) {
      if (std::optional<Field> restricted = reduced.ProjectField(*dataset_field)) {
        ASSIGN_OR_RETURN(out,
                         take_exec_detail::MergeStructField(field, *dataset_field, *restricted));
        merged_names.push_back(field->name());
      }
    }
    fields.push_back(std::move(out));
  }
  for (const Field& field : to_take.fields) {
    if (std::find(merged_names.begin(), merged_names.end(), field.name) != merged_names.end()) {
      continue;
    }
    ASSIGN_OR_RETURN(arrow::FieldPtr arrow_field, field.ToArrow());
    fields.push_back(std::move(arrow_field));
  }
  arrow::SchemaPtr schema = arrow::MakeSchema(std::move(fields), dataset_schema.metadata);
  auto schema_to_take = std::make_shared<const Schema>(std::move(to_take));
  return std::make_shared<const TakeExec>(std::move(dataset), std::move(output_projection),
                                          std::move(schema_to_take), std::move(schema),
                                          std::move(input));
}

std::string TakeExec::Display(sql::DisplayFormat format) const {
  std::vector<std::string> names;
  for (const auto& field : schema_->fields()) {
    bool taken = false;
    for (const Field& take : schema_to_take_->fields) taken = taken || take.name == field->name();
    names.push_back(taken ? StrCat("(", field->name(), ")") : field->name());
  }
  std::string columns = StrFormat("columns={}", StrJoin(names, ", "));
  if (format == sql::DisplayFormat::kTree) return StrCat("Take\n", columns);
  return StrCat("Take: ", columns);
}

std::string TakeExec::DebugString() const {
  return StrFormat(
      "TakeExec { dataset: {}, output_projection: {}, schema_to_take: {}, output_schema: {}, "
      "input: {} }",
      dataset_->uri(), output_projection_.Debug(), schema_to_take_->Debug(), schema_->ToString(),
      input_->Name());
}

Result<sql::PlanPtr> TakeExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (children.size() != 1) return sql::SqlInternalError("TakeExec wrong number of children");
  ASSIGN_OR_RETURN(auto node, TryNew(dataset_, children[0], output_projection_));
  if (node == nullptr) return children[0];
  return sql::PlanPtr(std::move(node));
}

Result<sql::RecordBatchStreamPtr> TakeExec::Execute(int partition,
                                                    const sql::TaskContextPtr& context) const {
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr input, input_->Execute(partition, context));
  auto state = std::make_shared<take_exec_detail::TakeStreamState>();
  state->dataset = dataset_;
  state->schema_to_take = schema_to_take_;
  state->output_schema = schema_;
  struct Driver {
    std::shared_ptr<take_exec_detail::TakeStreamState> state;
    std::shared_ptr<arrow::RecordBatchStream> input;
    std::unique_ptr<Stream<arrow::RecordBatchPtr>> output;
    sql::MetricsSetPtr metrics;
    int partition = 0;
  };
  auto driver = std::make_shared<Driver>();
  driver->state = state;
  driver->input = std::move(input);
  driver->metrics = metrics_;
  driver->partition = partition;
  return sql::MakeFunctionStream(schema_, [driver]() -> sql::BatchItem {
    auto& state = *driver->state;
    if (driver->output == nullptr) {
      const uint64_t budget =
          exec_util::IoParallelism(*state.dataset) * take_exec_detail::kTakeIoBytesPerParallelIo;
      auto scheduler = ScanScheduler::New(state.dataset->object_store(), budget);
      if (!scheduler.ok()) return Result<arrow::RecordBatchPtr>(scheduler.status());
      state.scheduler = std::move(*scheduler);
      state.batches_processed = driver->metrics->Register(
          "batches_processed", sql::MetricKind::kCount, driver->partition);
      state.baseline = std::make_unique<sql::BaselineMetrics>(*driver->metrics, driver->partition);
      state.io = std::make_unique<IoMetrics>(*driver->metrics, driver->partition);
      auto counter = std::make_shared<uint32_t>(0);
      // The numbering stream must not own the driver that owns it.
      auto input = driver->input;
      auto numbered_state = driver->state;
      auto numbered = exec_util::MakeFnStream<std::pair<arrow::RecordBatchPtr, uint32_t>>(
          [input, numbered_state,
           counter]() -> std::optional<Result<std::pair<arrow::RecordBatchPtr, uint32_t>>> {
            auto item = input->Next();
            if (!item.has_value()) return std::nullopt;
            if (!item->ok()) {
              return Result<std::pair<arrow::RecordBatchPtr, uint32_t>>(item->status());
            }
            numbered_state->io->RaiseTo(*numbered_state->scheduler);
            return std::make_pair(std::move(**item), (*counter)++);
          });
      auto shared_state = driver->state;
      driver->output = exec_util::OrderedReadahead<arrow::RecordBatchPtr>(
          std::move(numbered),
          [shared_state](std::pair<arrow::RecordBatchPtr, uint32_t> job) {
            return take_exec_detail::TakeBatch(*shared_state, job.first, job.second);
          },
          exec_util::ComputeThreads());
    }
    auto item = driver->output->Next();
    if (!item.has_value()) state.baseline->Done();
    return item;
  });
}

std::optional<std::vector<sql::MetricValue>> TakeExec::Metrics() const {
  return metrics_->Snapshot();
}

Result<sql::Statistics> TakeExec::PartitionStatistics(std::optional<int> partition) const {
  ASSIGN_OR_RETURN(sql::Statistics statistics, input_->PartitionStatistics(partition));
  statistics.total_bytes.reset();
  return statistics;
}

}  // namespace vantri::quarn
