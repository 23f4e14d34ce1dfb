#include "engine/dataset/fragment_reader.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/fragment.h"
#include "engine/file/adapter.h"
#include "engine/file/reader.h"
#include "engine/io/scheduler.h"
#include "lib/arrow/compute.h"
#include "lib/base/executor.h"
#include "lib/base/future.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace fragment_reader_detail {

// Each scheduler a file opens on its own may queue this much per parallel
// request of the store.
constexpr uint64_t kIoBufferPerRequest = 32ull << 20;
constexpr uint64_t kEncodingsReadChunk = 8ull << 20;
constexpr uint32_t kTakeBatchSize = UINT32_MAX;
constexpr uint32_t kRangeBatchSize = 1024;

Status ConvertArrow(const Status& status) { return FromArrowError(status); }

// Adapts the data-file reader's pending batches to batch-read tasks.
class PendingTaskStream final : public BatchReadTaskStream {
 public:
  explicit PendingTaskStream(std::unique_ptr<PendingBatchStream> inner)
      : inner_(std::move(inner)) {}
  std::optional<Result<BatchReadTask>> Next() override {
    std::optional<Result<PendingBatch>> item = inner_->Next();
    if (!item) return std::nullopt;
    if (!item->ok()) return Result<BatchReadTask>(item->status());
    PendingBatch pending = std::move(*item).value();
    BatchReadTask task;
    task.num_rows = static_cast<uint32_t>(pending.num_rows);
    task.batch = std::move(pending.decode);
    return Result<BatchReadTask>(std::move(task));
  }

 private:
  std::unique_ptr<PendingBatchStream> inner_;
};

Result<std::unique_ptr<BatchReadTaskStream>> Wrap(
    Result<std::unique_ptr<PendingBatchStream>> pending) {
  if (!pending.ok()) return pending.status();
  return std::unique_ptr<BatchReadTaskStream>(
      std::make_unique<PendingTaskStream>(std::move(pending).value()));
}

// The reader of one current-format data file.
class DataFileReader final : public FragmentFileReader {
 public:
  explicit DataFileReader(FileReaderAdapter adapter) : adapter_(std::move(adapter)) {}

  std::string DebugString() const override { return adapter_.DebugString(); }
  Result<std::unique_ptr<BatchReadTaskStream>> ReadRangeTasks(
      uint32_t start, uint32_t end, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const override {
    return Wrap(adapter_.ReadRange(start, end, batch_size, std::move(projection)));
  }
  Result<std::unique_ptr<BatchReadTaskStream>> ReadRangesTasks(
      std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const override {
    return Wrap(adapter_.ReadRanges(*ranges, batch_size, std::move(projection)));
  }
  Result<std::unique_ptr<BatchReadTaskStream>> ReadAllTasks(
      uint32_t batch_size, std::shared_ptr<const Schema> projection) const override {
    return Wrap(adapter_.ReadAll(batch_size, std::move(projection)));
  }
  Result<std::unique_ptr<BatchReadTaskStream>> TakeAllTasks(
      const std::vector<uint32_t>& offsets, uint32_t batch_size,
      std::shared_ptr<const Schema> projection, std::optional<uint32_t> priority) const override {
    return Wrap(adapter_.Take(offsets, batch_size, std::move(projection), priority));
  }
  uint32_t len() const override { return adapter_.num_rows(); }
  const std::shared_ptr<const Schema>& projection() const override { return adapter_.projection(); }
  void AddFieldSizes(std::map<uint32_t, FieldStorageStats>* sizes) const override {
    adapter_.AddStorageSizes(sizes);
  }
  std::unique_ptr<FragmentFileReader> CloneBox() const override {
    return std::make_unique<DataFileReader>(adapter_);
  }

 private:
  FileReaderAdapter adapter_;
};

// Column-less batches of min(batch_size, rows left) rows, ready at once.
class FabricatedTaskStream final : public BatchReadTaskStream {
 public:
  FabricatedTaskStream(uint64_t total, uint32_t batch_size,
                       std::shared_ptr<const Schema> null_schema)
      : total_(total),
        batch_size_(std::max<uint32_t>(batch_size, 1)),
        null_schema_(std::move(null_schema)) {}

  std::optional<Result<BatchReadTask>> Next() override {
    if (done_ >= total_) return std::nullopt;
    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(batch_size_, total_ - done_));
    done_ += rows;
    BatchReadTask task;
    task.num_rows = rows;
    task.batch = [rows, schema = null_schema_]() -> Result<arrow::RecordBatchPtr> {
      return MakeNullBatch(schema.get(), rows);
    };
    return Result<BatchReadTask>(std::move(task));
  }

  // A batch of `rows` rows whose columns (those of `schema`, or none) are all null.
  static Result<arrow::RecordBatchPtr> MakeNullBatch(const Schema* schema, int64_t rows) {
    if (schema == nullptr)
      return arrow::RecordBatch::MakeUnchecked(arrow::MakeSchema({}), {}, rows);
    ASSIGN_OR_RETURN(arrow::SchemaPtr arrow_schema, schema->ToArrow());
    arrow::ArrayVector columns;
    for (const arrow::FieldPtr& field : arrow_schema->fields()) {
      ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr column, arrow::MakeArrayOfNulls(field->type(), rows),
                            ConvertArrow);
      columns.push_back(std::move(column));
    }
    return arrow::RecordBatch::MakeUnchecked(std::move(arrow_schema), std::move(columns), rows);
  }

 private:
  uint64_t total_;
  uint32_t batch_size_;
  std::shared_ptr<const Schema> null_schema_;
  uint64_t done_ = 0;
};

// Appends all-null columns of `schema` to every batch of `inner` (the fields
// no data file holds, sized by the batches the data files produce).
class AppendNullsStream final : public BatchReadTaskStream {
 public:
  AppendNullsStream(std::unique_ptr<BatchReadTaskStream> inner,
                    std::shared_ptr<const Schema> schema)
      : inner_(std::move(inner)), schema_(std::move(schema)) {}

  std::optional<Result<BatchReadTask>> Next() override {
    std::optional<Result<BatchReadTask>> item = inner_->Next();
    if (!item || !item->ok()) return item;
    BatchReadTask task = std::move(*item).value();
    task.batch = [inner = std::move(task.batch),
                  schema = schema_]() -> Result<arrow::RecordBatchPtr> {
      ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, inner());
      ASSIGN_OR_RETURN(arrow::RecordBatchPtr nulls,
                       FabricatedTaskStream::MakeNullBatch(schema.get(), batch->num_rows()));
      arrow::FieldVector fields = batch->schema()->fields();
      arrow::ArrayVector columns = batch->columns();
      fields.insert(fields.end(), nulls->schema()->fields().begin(),
                    nulls->schema()->fields().end());
      columns.insert(columns.end(), nulls->columns().begin(), nulls->columns().end());
      return arrow::RecordBatch::MakeUnchecked(
          arrow::MakeSchema(std::move(fields), batch->schema()->metadata()), std::move(columns),
          batch->num_rows());
    };
    return Result<BatchReadTask>(std::move(task));
  }

 private:
  std::unique_ptr<BatchReadTaskStream> inner_;
  std::shared_ptr<const Schema> schema_;
};

// Puts a batch's data columns into the order of `output` (the files give
// them in data-file order) and stamps the output schema on it.
Result<arrow::RecordBatchPtr> ConformToOutput(const arrow::RecordBatchPtr& batch,
                                              const arrow::SchemaPtr& output) {
  if (batch->num_columns() != output->num_fields()) {
    return Error::Internal(
        StrFormat("Fragment batch has {} columns where the reader's output schema has {}",
                  batch->num_columns(), output->num_fields()));
  }
  arrow::ArrayVector columns;
  columns.reserve(static_cast<size_t>(output->num_fields()));
  bool same_order = true;
  for (int i = 0; i < output->num_fields(); ++i) {
    const arrow::FieldPtr& field = output->field(i);
    int index = i;
    if (batch->schema()->field(i)->name() != field->name()) {
      index = batch->schema()->GetFieldIndex(field->name());
      same_order = false;
    }
    if (index < 0 || !batch->column(index)->type()->Equals(field->type())) {
      // Not ours to reconcile: hand the batch on as the files gave it.
      return batch;
    }
    columns.push_back(batch->column(index));
  }
  if (same_order && batch->schema()->Equals(*output)) return batch;
  return arrow::RecordBatch::MakeUnchecked(output, std::move(columns), batch->num_rows());
}

// The meta step of every task: row ids, addresses, versions and deletions,
// with the batch's position in the selection fixed when the task is handed out.
class RowMetaStream final : public BatchReadTaskStream {
 public:
  RowMetaStream(std::unique_ptr<BatchReadTaskStream> inner, uint32_t fragment_id,
                std::shared_ptr<const RowMetaConfig> config, arrow::SchemaPtr output)
      : inner_(std::move(inner)),
        fragment_id_(fragment_id),
        config_(std::move(config)),
        output_(std::move(output)) {}

  std::optional<Result<BatchReadTask>> Next() override {
    std::optional<Result<BatchReadTask>> item = inner_->Next();
    if (!item || !item->ok()) return item;
    BatchReadTask task = std::move(*item).value();
    const uint32_t offset = offset_;
    offset_ += task.num_rows;
    task.batch = [inner = std::move(task.batch), offset, fragment_id = fragment_id_,
                  config = config_, output = output_]() -> Result<arrow::RecordBatchPtr> {
      ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, inner());
      ASSIGN_OR_RETURN(batch, ApplyRowIdAndDeletes(std::move(batch), offset, fragment_id, *config));
      return ConformToOutput(batch, output);
    };
    return Result<BatchReadTask>(std::move(task));
  }

 private:
  std::unique_ptr<BatchReadTaskStream> inner_;
  uint32_t fragment_id_;
  std::shared_ptr<const RowMetaConfig> config_;
  arrow::SchemaPtr output_;
  uint32_t offset_ = 0;
};

bool IsNullReader(const FragmentFileReader& reader) {
  return dynamic_cast<const NullReader*>(&reader) != nullptr;
}

// The inline version sequence of `meta`; none when absent, external or
// undecodable (every row then counts as version 1).
std::shared_ptr<const RowDatasetVersionSequence> InlineVersionSequence(
    const std::optional<SequenceMeta>& meta) {
  if (!meta.has_value()) return nullptr;
  const std::string* bytes = std::get_if<std::string>(&*meta);
  if (bytes == nullptr) return nullptr;
  Result<RowDatasetVersionSequence> decoded = ReadDatasetVersionSequence(*bytes);
  if (!decoded.ok()) return nullptr;
  return std::make_shared<const RowDatasetVersionSequence>(std::move(decoded).value());
}

}  // namespace fragment_reader_detail

// --- NullReader ---------------------------------------------------------------

Result<std::unique_ptr<NullReader>> NullReader::Make(std::shared_ptr<const Schema> schema,
                                                     uint32_t num_rows) {
  for (const Field& field : schema->fields) {
    if (!field.nullable) {
      return Error::InvalidInputMessage(StrFormat(
          "Field {} is not nullable, but no data file of the fragment holds it", field.name));
    }
  }
  return std::make_unique<NullReader>(std::move(schema), num_rows);
}

std::string NullReader::DebugString() const {
  return StrFormat("NullReader {{ fields: {}, num_rows: {} }}", schema_->fields.size(), num_rows_);
}

Result<std::unique_ptr<BatchReadTaskStream>> NullReader::ReadRangeTasks(
    uint32_t start, uint32_t end, uint32_t batch_size,
    std::shared_ptr<const Schema> projection) const {
  const uint64_t rows = end > start ? end - start : 0;
  return std::unique_ptr<BatchReadTaskStream>(
      std::make_unique<fragment_reader_detail::FabricatedTaskStream>(rows, batch_size,
                                                                     std::move(projection)));
}

Result<std::unique_ptr<BatchReadTaskStream>> NullReader::ReadRangesTasks(
    std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size,
    std::shared_ptr<const Schema> projection) const {
  uint64_t rows = 0;
  for (const RowRange& range : *ranges) rows += range.size();
  return std::unique_ptr<BatchReadTaskStream>(
      std::make_unique<fragment_reader_detail::FabricatedTaskStream>(rows, batch_size,
                                                                     std::move(projection)));
}

Result<std::unique_ptr<BatchReadTaskStream>> NullReader::ReadAllTasks(
    uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return std::unique_ptr<BatchReadTaskStream>(
      std::make_unique<fragment_reader_detail::FabricatedTaskStream>(num_rows_, batch_size,
                                                                     std::move(projection)));
}

Result<std::unique_ptr<BatchReadTaskStream>> NullReader::TakeAllTasks(
    const std::vector<uint32_t>& offsets, uint32_t batch_size,
    std::shared_ptr<const Schema> projection, std::optional<uint32_t> priority) const {
  return std::unique_ptr<BatchReadTaskStream>(
      std::make_unique<fragment_reader_detail::FabricatedTaskStream>(offsets.size(), batch_size,
                                                                     std::move(projection)));
}

std::unique_ptr<FragmentFileReader> NullReader::CloneBox() const {
  return std::make_unique<NullReader>(schema_, num_rows_);
}

// --- FragmentReader -----------------------------------------------------------

struct FragmentReader::State {
  std::vector<std::unique_ptr<FragmentFileReader>> readers;
  arrow::SchemaPtr output_schema;
  std::shared_ptr<const Fragment> fragment;
  std::shared_ptr<const DeletionVector> deletion_vec;
  std::shared_ptr<const RowIdSequence> row_id_sequence;
  uint32_t fragment_id = 0;
  std::shared_ptr<const RowDatasetVersionSequence> last_updated_at_version_sequence;
  std::shared_ptr<const RowDatasetVersionSequence> created_at_version_sequence;
  uint64_t num_rows = 0;
  uint64_t num_physical_rows = 0;
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  bool make_deletions_null = false;

  int NumMetaFlags() const {
    return static_cast<int>(with_row_id) + static_cast<int>(with_row_address) +
           static_cast<int>(with_row_last_updated_at_version) +
           static_cast<int>(with_row_created_at_version);
  }
  uint32_t PhysicalRows32() const { return static_cast<uint32_t>(num_physical_rows); }
  Status AppendMetaField(std::string_view name);
  Result<std::unique_ptr<BatchReadTaskStream>> Read(const ReadBatchParams& params,
                                                    uint32_t batch_size,
                                                    std::optional<uint32_t> priority) const;
  Result<arrow::RecordBatchPtr> Collect(std::unique_ptr<BatchReadTaskStream> stream) const;
};

FragmentReader::FragmentReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
FragmentReader::FragmentReader(FragmentReader&&) noexcept = default;
FragmentReader& FragmentReader::operator=(FragmentReader&&) noexcept = default;
FragmentReader::~FragmentReader() = default;

Result<FragmentReader> FragmentReader::TryNew(
    uint32_t fragment_id, std::shared_ptr<const DeletionVector> deletion_vector,
    std::shared_ptr<const RowIdSequence> row_id_sequence,
    std::vector<std::unique_ptr<FragmentFileReader>> readers, arrow::SchemaPtr output_schema,
    uint64_t num_rows, uint64_t num_physical_rows, std::shared_ptr<const Fragment> fragment) {
  if (!readers.empty() && readers.front()->is_legacy()) {
    for (size_t i = 1; i < readers.size(); ++i) {
      if (!readers[i]->is_legacy()) {
        return Error::InvalidInputMessage("Cannot mix legacy and non-legacy readers");
      }
    }
  }
  auto state = std::make_unique<State>();
  state->readers = std::move(readers);
  state->output_schema = std::move(output_schema);
  state->fragment = std::move(fragment);
  state->deletion_vec = std::move(deletion_vector);
  state->row_id_sequence = std::move(row_id_sequence);
  state->fragment_id = fragment_id;
  state->num_rows = num_rows;
  state->num_physical_rows = num_physical_rows;
  return FragmentReader(std::move(state));
}

Status FragmentReader::State::AppendMetaField(std::string_view name) {
  if (output_schema->GetFieldIndex(name) >= 0) {
    return Error::Internal(StrFormat("Table already has a column named {}", name));
  }
  arrow::FieldVector fields = output_schema->fields();
  fields.push_back(arrow::MakeField(std::string(name), arrow::UInt64(), /*nullable=*/true));
  output_schema = arrow::MakeSchema(std::move(fields), output_schema->metadata());
  return Status::OK();
}

Status FragmentReader::WithRowId() {
  TRY(state_->AppendMetaField(kRowIdColumn));
  state_->with_row_id = true;
  return Status::OK();
}

Status FragmentReader::WithRowAddress() {
  TRY(state_->AppendMetaField(kRowAddrColumn));
  state_->with_row_address = true;
  return Status::OK();
}

Status FragmentReader::WithRowLastUpdatedAtVersion() {
  TRY(state_->AppendMetaField(kRowLastUpdatedAtVersionColumn));
  state_->with_row_last_updated_at_version = true;
  if (!state_->last_updated_at_version_sequence && state_->fragment) {
    state_->last_updated_at_version_sequence = fragment_reader_detail::InlineVersionSequence(
        state_->fragment->last_updated_at_version_meta);
  }
  return Status::OK();
}

Status FragmentReader::WithRowCreatedAtVersion() {
  TRY(state_->AppendMetaField(kRowCreatedAtVersionColumn));
  state_->with_row_created_at_version = true;
  if (!state_->created_at_version_sequence && state_->fragment) {
    state_->created_at_version_sequence =
        fragment_reader_detail::InlineVersionSequence(state_->fragment->created_at_version_meta);
  }
  return Status::OK();
}

void FragmentReader::SetMakeDeletionsNull(bool make_deletions_null) {
  state_->make_deletions_null = make_deletions_null;
}

const arrow::SchemaPtr& FragmentReader::output_schema() const { return state_->output_schema; }
uint32_t FragmentReader::fragment_id() const { return state_->fragment_id; }
uint64_t FragmentReader::num_rows() const { return state_->num_rows; }
uint64_t FragmentReader::num_physical_rows() const { return state_->num_physical_rows; }
const std::shared_ptr<const DeletionVector>& FragmentReader::deletion_vector() const {
  return state_->deletion_vec;
}
const std::vector<std::unique_ptr<FragmentFileReader>>& FragmentReader::readers() const {
  return state_->readers;
}

void FragmentReader::AddFieldSizes(std::map<uint32_t, FieldStorageStats>* sizes) const {
  for (const auto& reader : state_->readers) reader->AddFieldSizes(sizes);
}

Result<std::unique_ptr<BatchReadTaskStream>> FragmentReader::State::Read(
    const ReadBatchParams& params, uint32_t batch_size, std::optional<uint32_t> priority) const {
  using namespace fragment_reader_detail;
  const uint32_t physical = PhysicalRows32();
  std::unique_ptr<BatchReadTaskStream> tasks;
  if (output_schema->num_fields() == NumMetaFlags()) {
    uint64_t total = 0;
    if (params.kind() == ReadBatchParams::Kind::kRanges) {
      ASSIGN_OR_RETURN(std::vector<RowRange> ranges, params.to_ranges());
      for (const RowRange& range : ranges) total += range.size();
    } else {
      total = params.to_offsets_total(physical).values.size();
    }
    tasks = std::make_unique<FabricatedTaskStream>(total, batch_size, nullptr);
  } else {
    std::vector<std::unique_ptr<BatchReadTaskStream>> streams;
    const FragmentFileReader* null_reader = nullptr;
    for (const auto& reader : readers) {
      if (reader->projection()->fields.empty()) continue;
      if (IsNullReader(*reader)) {
        null_reader = reader.get();
        continue;
      }
      auto open = [&]() -> Result<std::unique_ptr<BatchReadTaskStream>> {
        switch (params.kind()) {
          case ReadBatchParams::Kind::kRangeFull:
            return reader->ReadAllTasks(batch_size, reader->projection());
          case ReadBatchParams::Kind::kRange:
            return reader->ReadRangeTasks(static_cast<uint32_t>(params.range().start),
                                          static_cast<uint32_t>(params.range().end), batch_size,
                                          reader->projection());
          case ReadBatchParams::Kind::kRanges: {
            ASSIGN_OR_RETURN(std::vector<RowRange> ranges, params.to_ranges());
            return reader->ReadRangesTasks(
                std::make_shared<const std::vector<RowRange>>(std::move(ranges)), batch_size,
                reader->projection());
          }
          default: {
            ASSIGN_OR_RETURN(RowOffsets offsets, params.to_offsets());
            return reader->TakeAllTasks(offsets.values, batch_size, reader->projection(), priority);
          }
        }
      };
      Result<std::unique_ptr<BatchReadTaskStream>> stream = open();
      if (!stream.ok()) return stream.status();
      streams.push_back(std::move(stream).value());
    }
    if (streams.empty()) {
      // Only fields no data file holds: the null reader sets the batch sizes.
      if (null_reader == nullptr) return Error::Internal("No reader for the projected fields");
      uint64_t total = 0;
      if (params.kind() == ReadBatchParams::Kind::kRanges) {
        ASSIGN_OR_RETURN(std::vector<RowRange> ranges, params.to_ranges());
        for (const RowRange& range : ranges) total += range.size();
      } else {
        total = params.to_offsets_total(physical).values.size();
      }
      tasks = std::make_unique<FabricatedTaskStream>(total, batch_size, null_reader->projection());
    } else {
      tasks = streams.size() == 1 ? std::move(streams.front())
                                  : std::make_unique<MergedTaskStream>(std::move(streams));
      if (null_reader != nullptr) {
        tasks = std::make_unique<AppendNullsStream>(std::move(tasks), null_reader->projection());
      }
    }
  }
  auto config = std::make_shared<RowMetaConfig>();
  config->params = params;
  config->deletion_vector = deletion_vec;
  config->row_id_sequence = row_id_sequence;
  config->last_updated_at_sequence = last_updated_at_version_sequence;
  config->created_at_sequence = created_at_version_sequence;
  config->with_row_id = with_row_id;
  config->with_row_addr = with_row_address;
  config->with_row_last_updated_at_version = with_row_last_updated_at_version;
  config->with_row_created_at_version = with_row_created_at_version;
  config->make_deletions_null = make_deletions_null;
  return std::unique_ptr<BatchReadTaskStream>(std::make_unique<RowMetaStream>(
      std::move(tasks), fragment_id, std::move(config), output_schema));
}

Result<std::unique_ptr<BatchReadTaskStream>> FragmentReader::ReadAll(uint32_t batch_size) const {
  return state_->Read(ReadBatchParams::RangeFull(), batch_size, std::nullopt);
}

Result<std::unique_ptr<BatchReadTaskStream>> FragmentReader::ReadRange(uint32_t start, uint32_t end,
                                                                       uint32_t batch_size,
                                                                       bool skip_deleted) const {
  if (skip_deleted && state_->deletion_vec) {
    // Live rows start..end lie at the physical rows start..end shifted past
    // every deleted row before them.
    for (uint32_t deleted : state_->deletion_vec->ToSortedVector()) {
      if (deleted <= start) {
        ++start;
        ++end;
      } else if (deleted < end) {
        ++end;
      } else {
        break;
      }
    }
  }
  const ReadBatchParams params = ReadBatchParams::Range(start, end);
  if (!params.valid_given_len(state_->num_physical_rows)) {
    return Error::InvalidInputMessage(
        StrFormat("Invalid read params {} for fragment with {} addressable rows", params.ToString(),
                  state_->num_physical_rows));
  }
  return state_->Read(params, batch_size, std::nullopt);
}

Result<std::unique_ptr<BatchReadTaskStream>> FragmentReader::ReadRanges(
    std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size) const {
  for (const RowRange& range : *ranges) {
    if (range.end > state_->num_physical_rows) {
      return Error::Internal(
          StrFormat("Invalid read of range {}..{} for fragment {} with {} addressable rows",
                    range.start, range.end, state_->fragment_id, state_->num_physical_rows));
    }
  }
  return state_->Read(ReadBatchParams::Ranges(*ranges), batch_size, std::nullopt);
}

Result<arrow::RecordBatchPtr> FragmentReader::State::Collect(
    std::unique_ptr<BatchReadTaskStream> stream) const {
  std::vector<arrow::RecordBatchPtr> batches;
  while (std::optional<Result<BatchReadTask>> item = stream->Next()) {
    if (!item->ok()) return item->status();
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, (*item)->batch());
    batches.push_back(std::move(batch));
  }
  if (batches.size() == 1 && batches.front()->schema()->Equals(*output_schema)) {
    return batches.front();
  }
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr joined, arrow::ConcatBatches(output_schema, batches),
                        fragment_reader_detail::ConvertArrow);
  return joined;
}

Result<arrow::RecordBatchPtr> FragmentReader::TakeBatch(const std::vector<uint32_t>& offsets,
                                                        std::optional<uint32_t> priority) const {
  const bool ascending = std::adjacent_find(offsets.begin(), offsets.end(),
                                            std::greater_equal<uint32_t>()) == offsets.end();
  std::vector<uint32_t> sorted = offsets;
  if (!ascending) {
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }
  const ReadBatchParams params = ReadBatchParams::Indices(sorted);
  if (!params.valid_given_len(state_->num_physical_rows)) {
    return Error::InvalidInputMessage(
        StrFormat("Invalid read params {} for fragment with {} addressable rows", params.ToString(),
                  state_->num_physical_rows));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<BatchReadTaskStream> stream,
                   state_->Read(params, fragment_reader_detail::kTakeBatchSize, priority));
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, state_->Collect(std::move(stream)));
  if (ascending) return batch;

  // The files read ascending distinct offsets; put the rows back into the
  // caller's order, repeats included, leaving out rows that were removed.
  const DeletionVector* deletions = state_->deletion_vec.get();
  const bool removed_some = deletions != nullptr && !state_->make_deletions_null;
  std::vector<int64_t> position(sorted.size(), -1);
  int64_t next = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (removed_some && deletions->Contains(sorted[i])) continue;
    position[i] = next++;
  }
  arrow::NumericBuilder<uint64_t> indices(arrow::UInt64());
  for (uint32_t offset : offsets) {
    const size_t at = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), offset) -
                                          sorted.begin());
    if (position[at] >= 0) indices.Append(static_cast<uint64_t>(position[at]));
  }
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr index_array, indices.Finish(),
                        fragment_reader_detail::ConvertArrow);
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr reordered, arrow::Take(*batch, *index_array),
                        fragment_reader_detail::ConvertArrow);
  return reordered;
}

Result<arrow::RecordBatchPtr> FragmentReader::ReadRangeBatch(uint32_t start, uint32_t end) const {
  ASSIGN_OR_RETURN(std::unique_ptr<BatchReadTaskStream> stream,
                   ReadRange(start, end, fragment_reader_detail::kRangeBatchSize,
                             /*skip_deleted=*/false));
  return state_->Collect(std::move(stream));
}

// --- Opening ------------------------------------------------------------------

Result<std::unique_ptr<FragmentFileReader>> FileFragment::OpenReader(
    const DataFile& file, const Schema* projection, const FragmentReadOptions& options) const {
  using namespace fragment_reader_detail;
  ASSIGN_OR_RETURN(std::shared_ptr<const Dataset> dataset, RequireDataset());
  const Schema& dataset_schema = dataset->schema();
  const Schema file_schema = dataset_schema.ProjectByIds(file.fields, false);
  const Schema& wanted = projection != nullptr ? *projection : dataset_schema;
  ASSIGN_OR_RETURN(Schema per_file, wanted.IntersectByName(file_schema.fields, true));
  if (per_file.fields.empty()) return std::unique_ptr<FragmentFileReader>();
  if (file.file_major_version == 0 && file.file_minor_version < 3) {
    return Error::NotSupported(TextError::Box(
        StrFormat("Data file {} is of the older file format (0.{}), which this build cannot read",
                  file.path, file.file_minor_version)));
  }
  // A file on another base path is read through that base path's own store,
  // at the path that store gives the base; its unknown id is refused before
  // any path is formed from it.
  std::shared_ptr<ObjectStore> store = dataset->object_store();
  std::optional<ObjectPath> base_location;
  if (file.base_id.has_value()) {
    const auto& base_paths = dataset->manifest()->base_paths;
    auto it = base_paths.find(*file.base_id);
    if (it == base_paths.end()) {
      return Error::InvalidInputMessage(
          StrFormat("Dataset base path with ID {} not found", *file.base_id));
    }
    std::shared_ptr<ObjectStoreRegistry> registry = dataset->session()->registry();
    if (registry == nullptr) registry = ObjectStoreRegistry::Default();
    ASSIGN_OR_RETURN(auto opened, ObjectStoreFromUriAndParams(
                                      registry, it->second.path,
                                      dataset->store_params().value_or(ObjectStoreParams{})));
    store = std::move(opened.first);
    const ObjectPath& root = opened.second;
    base_location = it->second.is_dataset_root ? root.Child("data").ChildEscaped(file.path)
                                               : root.ChildEscaped(file.path);
  }
  ObjectPath location;
  if (base_location.has_value()) {
    location = std::move(*base_location);
  } else {
    ASSIGN_OR_RETURN(location, DataFileLocation(table_, file));
  }
  std::shared_ptr<ScanScheduler> scheduler = options.scheduler;
  uint32_t priority = options.priority.value_or(0);
  if (scheduler == nullptr || file.base_id.has_value()) {
    ASSIGN_OR_RETURN(uint64_t parallelism, store->io_parallelism());
    ASSIGN_OR_RETURN(scheduler, ScanScheduler::New(store, parallelism * kIoBufferPerRequest));
    if (!file.base_id.has_value()) priority = 0;
  }
  // The handle's own cell when `file` is one of its records: a size learned
  // here is kept for the next open.
  CachedFileSize own_size{file.file_size_bytes};
  CachedFileSize* size = &own_size;
  for (size_t i = 0; i < fragment_.files.size(); ++i) {
    if (&fragment_.files[i] == &file) size = &file_sizes_[i];
  }
  ASSIGN_OR_RETURN(FileScheduler file_scheduler,
                   ScanScheduler::OpenFileWithPriority(scheduler, location, priority, size));
  ASSIGN_OR_RETURN(std::shared_ptr<const CachedFileMetadata> metadata,
                   CachedFileMetadataFor(dataset->metadata_cache(), file_scheduler));
  FileReaderOptions reader_options =
      options.reader_options.value_or(dataset->file_reader_options().value_or(FileReaderOptions{}));
  auto io =
      std::make_shared<QuarnEncodingsIo>(file_scheduler, kEncodingsReadChunk, metadata->file_size);
  const QuarnCache file_cache = dataset->metadata_cache().WithKeyPrefix(location.str());
  ASSIGN_OR_RETURN(std::shared_ptr<const FileReader> reader,
                   FileReader::TryOpenWithFileMetadata(std::move(io), location.str(), std::nullopt,
                                                       metadata, &file_cache, reader_options));
  auto columns = std::make_shared<std::map<uint32_t, uint32_t>>();
  const size_t pairs = std::min(file.fields.size(), file.column_indices.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (file.column_indices[i] < 0 || file.fields[i] < 0) continue;
    (*columns)[static_cast<uint32_t>(file.fields[i])] =
        static_cast<uint32_t>(file.column_indices[i]);
  }
  FileReaderAdapter adapter(std::move(reader), std::make_shared<const Schema>(std::move(per_file)),
                            std::move(columns), std::move(file_scheduler), priority);
  return std::unique_ptr<FragmentFileReader>(std::make_unique<DataFileReader>(std::move(adapter)));
}

Result<FragmentReader> FileFragment::Open(const Schema& projection,
                                          const FragmentReadOptions& options) const {
  ASSIGN_OR_RETURN(std::shared_ptr<const Dataset> dataset, RequireDataset());
  const bool stable_row_ids = (dataset->manifest()->reader_feature_flags & kFlagStableRowIds) != 0;
  auto load_deletions = [this]() { return GetDeletionVector(); };
  auto load_row_ids = [this, &dataset,
                       stable_row_ids]() -> Result<std::shared_ptr<const RowIdSequence>> {
    if (!stable_row_ids) return std::shared_ptr<const RowIdSequence>();
    return LoadRowIdSequence(*dataset, fragment_);
  };
  // The deletion vector and the row-id sequence load beside the data files
  // when they are files of their own; without one (or with the sequence
  // inline in the manifest) there is nothing to wait for and they load
  // inline. An I/O pool thread must not wait on its own pool: it loads them
  // inline too.
  const bool deletions_read = fragment_.deletion_file.has_value();
  const bool row_ids_read = stable_row_ids && fragment_.row_id_meta.has_value() &&
                            std::holds_alternative<ExternalFile>(*fragment_.row_id_meta);
  std::optional<Future<std::shared_ptr<const DeletionVector>>> deletions_future;
  std::optional<Future<std::shared_ptr<const RowIdSequence>>> row_ids_future;
  if (!IoPool().IsCurrent()) {
    if (deletions_read) deletions_future = IoPool().Submit(load_deletions);
    if (row_ids_read) row_ids_future = IoPool().Submit(load_row_ids);
  }

  std::vector<std::unique_ptr<FragmentFileReader>> readers;
  std::set<int32_t> seen;
  Status readers_status = Status::OK();
  for (const DataFile& file : fragment_.files) {
    Result<std::unique_ptr<FragmentFileReader>> reader = OpenReader(file, &projection, options);
    if (!reader.ok()) {
      readers_status = reader.status();
      break;
    }
    if (*reader == nullptr) continue;
    for (int32_t id : (*reader)->projection()->FieldIds()) {
      if (id >= 0) seen.insert(id);
    }
    readers.push_back(std::move(reader).value());
  }
  // Every load is awaited whatever the others' outcome: the jobs refer to
  // this handle. Failures are reported in the order readers, deletions, ids.
  Result<std::shared_ptr<const DeletionVector>> deletions_loaded =
      deletions_future.has_value() ? deletions_future->Get() : load_deletions();
  Result<std::shared_ptr<const RowIdSequence>> row_ids_loaded =
      row_ids_future.has_value() ? row_ids_future->Get() : load_row_ids();
  TRY(readers_status);
  ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions, std::move(deletions_loaded));
  ASSIGN_OR_RETURN(std::shared_ptr<const RowIdSequence> row_ids, std::move(row_ids_loaded));

  std::vector<int32_t> missing;
  for (int32_t id : projection.FieldIds()) {
    if (id >= 0 && seen.count(id) == 0) missing.push_back(id);
  }
  const bool any_meta = options.with_row_id || options.with_row_address ||
                        options.with_row_last_updated_at_version ||
                        options.with_row_created_at_version;
  if (readers.empty() && missing.empty() && !any_meta) {
    return Error::NotFound(StrFormat("No data files found for schema: {}, fragment_id={}",
                                     projection.Debug(), fragment_.id));
  }
  ASSIGN_OR_RETURN(uint64_t physical, PhysicalRows());
  ASSIGN_OR_RETURN(uint64_t deleted, CountDeletions());
  if (deleted > physical) {
    return Error::CorruptFileMessage(
        fragment_.deletion_file.has_value()
            ? StrFormat("deletion file of fragment {}", fragment_.id)
            : std::string(),
        StrFormat("Fragment {} records {} deleted rows but holds only {} rows", fragment_.id,
                  deleted, physical));
  }
  if (physical > UINT32_MAX) {
    return Error::NotSupported(TextError::Box(StrFormat(
        "Fragment {} holds {} rows, more than a fragment can address", fragment_.id, physical)));
  }
  if (!missing.empty()) {
    auto null_schema = std::make_shared<const Schema>(
        projection.ProjectByIds(missing, /*include_all_children=*/true));
    ASSIGN_OR_RETURN(std::unique_ptr<NullReader> null_reader,
                     NullReader::Make(std::move(null_schema), static_cast<uint32_t>(physical)));
    readers.push_back(std::move(null_reader));
  }
  ASSIGN_OR_RETURN(arrow::SchemaPtr output, projection.ToArrow());
  ASSIGN_OR_RETURN(FragmentReader reader,
                   FragmentReader::TryNew(static_cast<uint32_t>(fragment_.id), std::move(deletions),
                                          std::move(row_ids), std::move(readers), std::move(output),
                                          physical - deleted, physical,
                                          std::make_shared<const Fragment>(fragment_)));
  if (options.with_row_id) TRY(reader.WithRowId());
  if (options.with_row_address) TRY(reader.WithRowAddress());
  if (options.with_row_last_updated_at_version) TRY(reader.WithRowLastUpdatedAtVersion());
  if (options.with_row_created_at_version) TRY(reader.WithRowCreatedAtVersion());
  return reader;
}

}  // namespace vantri::quarn
