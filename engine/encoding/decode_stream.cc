// Design: there is no asynchronous runtime, so the read is scheduled on the
// consumer's thread, lazily. The first `Next()` builds and initializes the
// scheduler tree; afterwards each `Next()` steps the scheduling run only as
// far as its batch needs, and page reads are issued when the decoders are
// awaited for the batch's rows. Nothing runs between two `Next()` calls, so a
// consumer that stops early leaves no thread behind and reads nothing more.
#include "engine/encoding/decode_stream.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include "engine/core/error.h"
#include "engine/encoding/decode_stream_internal.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace decode_stream_detail {

constexpr std::string_view kDecoderTarget = "quarn_encoding::decoder";
constexpr uint32_t kRootColumnIndex = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxRootPageRows = std::numeric_limits<uint32_t>::max();
constexpr int64_t kLargeBatchBytes = 10 * 1024 * 1024;

bool IsLegacyPrimitive(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::kNull:
    case Type::kBoolean:
    case Type::kInt8:
    case Type::kInt16:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kUInt8:
    case Type::kUInt16:
    case Type::kUInt32:
    case Type::kUInt64:
    case Type::kFloat16:
    case Type::kFloat32:
    case Type::kFloat64:
    case Type::kTimestamp:
    case Type::kDate32:
    case Type::kDate64:
    case Type::kTime32:
    case Type::kTime64:
    case Type::kDuration:
    case Type::kInterval:
    case Type::kFixedSizeBinary:
    case Type::kDecimal32:
    case Type::kDecimal64:
    case Type::kDecimal128:
    case Type::kDecimal256:
      return true;
    case Type::kFixedSizeList:
      return IsLegacyPrimitive(*type.item_field()->type());
    default:
      return false;
  }
}

std::string ColumnEncodingName(const encodings::ColumnEncoding& encoding) {
  switch (encoding.column_encoding.index()) {
    case 1:
      return "Values(Empty)";
    case 2:
      return "ZoneIndex(ZoneIndex { .. })";
    case 3:
      return "Blob(Blob { .. })";
    default:
      return "None";
  }
}

Status CheckValuesEncoded(const std::string& field_name, const ColumnInfo& column) {
  if (!column.encoding ||
      std::holds_alternative<std::monostate>(column.encoding->column_encoding)) {
    return Error::InvalidInputMessage(
        StrFormat("the column at index {} was missing a ColumnEncoding", column.index));
  }
  if (!std::holds_alternative<encodings::Empty>(column.encoding->column_encoding)) {
    return Error::InvalidInputMessage(StrFormat(
        "the column at index {} mapping to the input field {} has column encoding {} and no "
        "decoder is registered to handle it",
        column.index, field_name, ColumnEncodingName(*column.encoding)));
  }
  return Status::OK();
}

// The column with the blob's inner column encoding, or null when the column
// is not blob-encoded.
Result<ColumnInfoPtr> UnwrapBlob(const ColumnInfo& column) {
  if (!column.encoding) return ColumnInfoPtr();
  const auto* blob = std::get_if<encodings::Blob>(&column.encoding->column_encoding);
  if (blob == nullptr) return ColumnInfoPtr();
  if (!blob->inner) {
    return Error::InvalidInputMessage(
        StrFormat("the blob column at index {} has no inner column encoding", column.index));
  }
  auto copy = std::make_shared<ColumnInfo>(column);
  copy->encoding = *blob->inner;
  return ColumnInfoPtr(std::move(copy));
}

const encodings::ArrayEncoding* FirstLegacyPage(const ColumnInfo& column) {
  if (column.page_infos->empty()) return nullptr;
  Result<const encodings::ArrayEncoding*> legacy =
      column.page_infos->front().encoding.legacy_encoding();
  return legacy.ok() ? *legacy : nullptr;
}

PageBuffers ColumnBuffers(const ColumnInfo& column) {
  PageBuffers buffers;
  for (const BufferLocation& b : *column.buffer_offsets_and_sizes) {
    buffers.column_buffers.push_back({b.position, b.size});
  }
  return buffers;
}

Result<LegacyFieldSchedulerPtr> BuildPrimitive(const std::string& field_name,
                                               const arrow::DataTypePtr& type,
                                               const ColumnInfo& column, bool should_validate) {
  TRY(CheckValuesEncoded(field_name, column));
  return MakePrimitiveFieldScheduler(column.index, type, *column.page_infos, ColumnBuffers(column),
                                     should_validate);
}

Status NotYetImplemented(const arrow::DataType& type,
                         SourceLocation location = SourceLocation::Current()) {
  return Error::NotSupported(
      TextError::Box(StrFormat("not yet implemented: decoding a field of type {} from a data file "
                               "of version 2.0",
                               type.ToString())),
      location);
}

Result<LegacyFieldSchedulerPtr> BuildList(const Field& list_field,
                                          const arrow::DataTypePtr& list_type,
                                          ColumnInfoCursor& cursor, const ColumnInfo& offsets,
                                          bool should_validate) {
  TRY(CheckValuesEncoded(list_field.name, offsets));
  if (list_field.children.empty()) {
    return Error::Schema(StrFormat("list field {} has no item field", list_field.name));
  }
  ASSIGN_OR_RETURN(LegacyFieldSchedulerPtr items,
                   BuildLegacyScheduler(list_field.children[0], cursor, should_validate));
  std::vector<PageInfo> pages;
  std::vector<OffsetPageInfo> infos;
  for (const PageInfo& page : *offsets.page_infos) {
    if (page.num_rows == 0) continue;
    ASSIGN_OR_RETURN(const encodings::ArrayEncoding* encoding, page.encoding.legacy_encoding());
    const auto* list = std::get_if<encodings::List>(&encoding->array_encoding);
    if (list == nullptr) return Error::InvalidInputMessage("Expected a list column");
    if (!list->offsets) {
      return Error::InvalidInputMessage("a list page has no encoding of its offsets");
    }
    PageInfo synthetic;
    synthetic.num_rows = page.num_rows;
    synthetic.priority = 0;
    synthetic.encoding = PageDescription(*list->offsets);
    synthetic.buffer_offsets_and_sizes = page.buffer_offsets_and_sizes;
    pages.push_back(std::move(synthetic));
    infos.push_back({page.num_rows, list->null_offset_adjustment, list->num_items});
  }
  ASSIGN_OR_RETURN(LegacyFieldSchedulerPtr offsets_scheduler,
                   MakePrimitiveFieldScheduler(offsets.index, arrow::UInt64(), pages,
                                               ColumnBuffers(offsets), should_validate));
  const arrow::DataTypePtr offset_type =
      list_type->id() == arrow::Type::kLargeList ? arrow::Int64() : arrow::Int32();
  return MakeListFieldScheduler(std::move(offsets_scheduler), std::move(items),
                                list_type->item_field(), offset_type, std::move(infos));
}

Status CheckPlainStruct(const std::string& field_name, const ColumnInfo& column) {
  TRY(CheckValuesEncoded(field_name, column));
  if (column.page_infos->size() != 1) {
    return Error::InvalidInputMessage(
        StrFormat("Due to schema we expected a struct column but we received a column with {} "
                  "pages and right now we only support struct columns with 1 page",
                  column.page_infos->size()));
  }
  ASSIGN_OR_RETURN(const encodings::ArrayEncoding* encoding,
                   column.page_infos->front().encoding.legacy_encoding());
  if (!std::holds_alternative<encodings::SimpleStruct>(encoding->array_encoding)) {
    return Error::InvalidInputMessage(
        StrFormat("Expected a struct encoding because we have a struct field in the schema but "
                  "got the encoding {}",
                  encodings::ArrayEncodingMemberName(*encoding)));
  }
  return Status::OK();
}

const arrow::DataTypePtr& LegacyBlobDescriptionType() {
  static const arrow::DataTypePtr kType = [] {
    Field blob = Field::NewArrow("blob", arrow::LargeBinary(), true).value();
    blob.metadata["quarn-encoding:blob"] = "true";
    return blob.UnloadBlob(false).DataType().value();
  }();
  return kType;
}

}  // namespace decode_stream_detail

namespace dsd = decode_stream_detail;

// ---- the cursor ---------------------------------------------------------------

Result<ColumnInfoPtr> ColumnInfoCursor::TakeNext(SourceLocation location) {
  ASSIGN_OR_RETURN(ColumnInfoPtr column, Peek(location));
  ++column_pos_;
  return column;
}

Result<ColumnInfoPtr> ColumnInfoCursor::Peek(SourceLocation location) const {
  if (column_pos_ >= columns_.size() || columns_[column_pos_] == nullptr) {
    return Error::InvalidInputMessage(
        "there were more fields in the schema than provided column indices / infos", location);
  }
  return columns_[column_pos_];
}

void ColumnInfoCursor::NextListed() {
  ++list_pos_;
  column_pos_ = list_pos_ < indices_.size() ? indices_[list_pos_] : columns_.size();
}

// ---- the tree -------------------------------------------------------------------

Result<LegacyFieldSchedulerPtr> BuildLegacyScheduler(const Field& field, ColumnInfoCursor& cursor,
                                                     bool should_validate) {
  using arrow::Type;
  ASSIGN_OR_RETURN(arrow::DataTypePtr type, field.DataType());
  if (dsd::IsLegacyPrimitive(*type)) {
    ASSIGN_OR_RETURN(ColumnInfoPtr column, cursor.TakeNext());
    return dsd::BuildPrimitive(field.name, type, *column, should_validate);
  }
  switch (type->id()) {
    case Type::kBinary:
    case Type::kLargeBinary:
    case Type::kUtf8:
    case Type::kLargeUtf8: {
      ASSIGN_OR_RETURN(ColumnInfoPtr column, cursor.TakeNext());
      ASSIGN_OR_RETURN(ColumnInfoPtr unwrapped, dsd::UnwrapBlob(*column));
      if (unwrapped != nullptr) {
        ASSIGN_OR_RETURN(LegacyFieldSchedulerPtr descriptions,
                         dsd::BuildPrimitive(field.name, dsd::LegacyBlobDescriptionType(),
                                             *unwrapped, should_validate));
        return MakeBlobFieldScheduler(std::move(descriptions));
      }
      const encodings::ArrayEncoding* first = dsd::FirstLegacyPage(*column);
      if (first != nullptr && std::holds_alternative<encodings::List>(first->array_encoding)) {
        arrow::FieldPtr item = arrow::MakeField("item", arrow::UInt8(), false);
        arrow::DataTypePtr list_type =
            type->has_large_offsets() ? arrow::LargeList(item) : arrow::List(item);
        ASSIGN_OR_RETURN(Field list_field, Field::NewArrow(field.name, list_type, field.nullable));
        ASSIGN_OR_RETURN(LegacyFieldSchedulerPtr varbin,
                         dsd::BuildList(list_field, list_type, cursor, *column, should_validate));
        return MakeBinaryFieldScheduler(std::move(varbin), type);
      }
      return dsd::BuildPrimitive(field.name, type, *column, should_validate);
    }
    case Type::kDictionary: {
      const arrow::DataType& value = *type->value_type();
      if (!dsd::IsLegacyPrimitive(value) && !value.is_var_binary()) {
        return Error::NotSupported(TextError::Box(
            StrFormat("No way to decode into a dictionary field of type {}", value.ToString())));
      }
      ASSIGN_OR_RETURN(ColumnInfoPtr column, cursor.TakeNext());
      return dsd::BuildPrimitive(field.name, type, *column, should_validate);
    }
    case Type::kList:
    case Type::kLargeList: {
      ASSIGN_OR_RETURN(ColumnInfoPtr offsets, cursor.TakeNext());
      cursor.NextListed();
      return dsd::BuildList(field, type, cursor, *offsets, should_validate);
    }
    case Type::kStruct: {
      ASSIGN_OR_RETURN(ColumnInfoPtr column, cursor.TakeNext());
      ASSIGN_OR_RETURN(ColumnInfoPtr unwrapped, dsd::UnwrapBlob(*column));
      if (unwrapped != nullptr)
        return dsd::BuildPrimitive(field.name, type, *unwrapped, should_validate);
      const encodings::ArrayEncoding* first = dsd::FirstLegacyPage(*column);
      if (first != nullptr &&
          std::holds_alternative<encodings::PackedStruct>(first->array_encoding)) {
        return dsd::BuildPrimitive(field.name, type, *column, should_validate);
      }
      TRY(dsd::CheckPlainStruct(field.name, *column));
      uint64_t rows = 0;
      for (const PageInfo& page : *column->page_infos) rows += page.num_rows;
      std::vector<LegacyFieldSchedulerPtr> children;
      children.reserve(field.children.size());
      for (const Field& child : field.children) {
        cursor.NextListed();
        ASSIGN_OR_RETURN(LegacyFieldSchedulerPtr built,
                         BuildLegacyScheduler(child, cursor, should_validate));
        children.push_back(std::move(built));
      }
      return MakeSimpleStructScheduler(std::move(children), type->fields(), rows);
    }
    default:
      return dsd::NotYetImplemented(*type);
  }
}

Result<ColumnInfoPtr> LegacyRootColumn(uint64_t num_rows) {
  const uint64_t pages = num_rows == 0 ? 0 : (num_rows - 1) / dsd::kMaxRootPageRows + 1;
  if (pages > 1) {
    return Error::InvalidInputMessage(
        StrFormat("Due to schema we expected a struct column but we received a column with {} "
                  "pages and right now we only support struct columns with 1 page",
                  pages));
  }
  auto column = std::make_shared<ColumnInfo>();
  column->index = dsd::kRootColumnIndex;
  column->encoding = encodings::ColumnEncoding{encodings::Empty{}};
  std::vector<PageInfo> page_infos;
  if (pages == 1) {
    PageInfo page;
    page.num_rows = num_rows;
    page.encoding = PageDescription(encodings::ArrayEncoding{encodings::SimpleStruct{}});
    page_infos.push_back(std::move(page));
  }
  column->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(page_infos));
  return ColumnInfoPtr(std::move(column));
}

bool IsStructuralRead(const std::vector<ColumnInfoPtr>& column_infos) {
  if (column_infos.empty() || column_infos.front() == nullptr) return true;
  return column_infos.front()->is_structural();
}

std::vector<RowRange> IndicesToRanges(const std::vector<uint64_t>& indices) {
  std::vector<RowRange> ranges;
  for (uint64_t i : indices) {
    if (!ranges.empty() && ranges.back().end == i && i != std::numeric_limits<uint64_t>::max()) {
      ranges.back().end = i + 1;
    } else if (i == std::numeric_limits<uint64_t>::max()) {
      // No row can have this number; an empty range makes the read fail
      // past the column's end instead of wrapping around.
      ranges.push_back({i, i});
    } else {
      ranges.push_back({i, i + 1});
    }
  }
  return ranges;
}

// ---- the root batch scheduler -----------------------------------------------------

Result<std::unique_ptr<RootBatchScheduler>> RootBatchScheduler::TryNew(
    const Schema& target_schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoPtr>& column_infos, uint64_t num_rows, const DecoderConfig& config,
    std::shared_ptr<EncodingsIo> io, std::shared_ptr<QuarnCache> cache, const std::string& filter) {
  if (num_rows == 0) return Error::Internal("assertion failed: num_rows > 0");
  Field root;
  root.name = "root";
  root.logical_type = LogicalType("struct");
  root.nullable = true;
  root.children = target_schema.fields;
  root.metadata["__quarn_decoder_root"] = "true";
  ASSIGN_OR_RETURN(arrow::DataTypePtr root_type, root.DataType());
  if (IsStructuralRead(column_infos)) {
    return Error::NotSupported(
        TextError::Box("reading data files of version 2.1 or later (structural encodings) is not "
                       "supported yet"));
  }
  std::vector<ColumnInfoPtr> columns;
  columns.reserve(column_infos.size() + 1);
  ASSIGN_OR_RETURN(ColumnInfoPtr root_column, LegacyRootColumn(num_rows));
  columns.push_back(std::move(root_column));
  columns.insert(columns.end(), column_infos.begin(), column_infos.end());
  std::vector<uint32_t> indices;
  indices.reserve(column_indices.size() + 1);
  indices.push_back(0);
  for (uint32_t i : column_indices) indices.push_back(i == dsd::kRootColumnIndex ? i : i + 1);
  ColumnInfoCursor cursor(std::move(columns), std::move(indices));
  ASSIGN_OR_RETURN(LegacyFieldSchedulerPtr scheduler,
                   BuildLegacyScheduler(root, cursor, config.validate_on_decode));
  SchedulerContext context(io, cache);
  TRY(scheduler->Initialize(filter, context));
  return std::unique_ptr<RootBatchScheduler>(
      new RootBatchScheduler(std::move(scheduler), root_type->fields(), std::move(cache)));
}

Result<std::unique_ptr<LegacyScheduleRun>> RootBatchScheduler::ScheduleRanges(
    const std::vector<RowRange>& ranges, const std::string& filter, std::shared_ptr<EncodingsIo> io,
    std::unique_ptr<PriorityRange> priority) const {
  if (!ranges.empty() && LogEnabled(LogLevel::kTrace)) {
    uint64_t total = 0;
    for (const RowRange& r : ranges) total += r.size();
    Log(LogLevel::kTrace, dsd::kDecoderTarget,
        StrFormat("Scheduling {} ranges across {}..{} ({} rows){}", ranges.size(),
                  ranges.front().start, ranges.back().end, total,
                  priority ? StrCat(" (priority=", priority->DebugString(), ")") : std::string()));
  }
  return LegacyScheduleRun::Start(*root_, ranges, filter, SchedulerContext(std::move(io), cache_),
                                  std::move(priority));
}

// ---- the stream -------------------------------------------------------------------

namespace decode_stream_detail {

class EmptyPendingBatchStream final : public PendingBatchStream {
 public:
  std::optional<Result<PendingBatch>> Next() override { return std::nullopt; }
};

// One zero-row item whose batch yields `error`, then the end.
class ErrorPendingBatchStream final : public PendingBatchStream {
 public:
  explicit ErrorPendingBatchStream(Status error) : error_(std::move(error)) {}
  std::optional<Result<PendingBatch>> Next() override {
    if (done_) return std::nullopt;
    done_ = true;
    Status error = error_;
    return Result<PendingBatch>(
        PendingBatch{0, [error]() -> Result<arrow::RecordBatchPtr> { return error; }});
  }

 private:
  Status error_;
  bool done_ = false;
};

PendingBatch ErrorBatch(Status error) {
  return PendingBatch{0, [error]() -> Result<arrow::RecordBatchPtr> { return error; }};
}

// Runs a drained root task once and turns its struct array into a batch.
Result<arrow::RecordBatchPtr> TaskToBatch(std::unique_ptr<DecodeArrayTask> task,
                                          const std::shared_ptr<std::atomic<bool>>& warned) {
  Result<arrow::ArrayPtr> decoded = std::move(*task).Decode();
  if (!decoded.ok()) {
    return Error::Internal(StrCat("Error decoding batch: ", decoded.status().ToString()));
  }
  Result<arrow::RecordBatchPtr> batch = arrow::RecordBatch::FromStructArray(**decoded);
  if (!batch.ok()) return FromArrowError(batch.status());
  int64_t bytes = 0;
  for (const arrow::ArrayPtr& column : (*batch)->columns()) bytes += column->MemorySize();
  if (bytes > kLargeBatchBytes && !warned->exchange(true)) {
    LOG_EVENT(LogLevel::kDebug, kDecoderTarget,
              StrFormat("Quarn read in a single batch that contained more than {}MiB of data.  "
                        "You may want to consider reducing the batch size.",
                        bytes / (1024 * 1024)));
  }
  return batch;
}

class LegacyDecodeStream final : public PendingBatchStream {
 public:
  LegacyDecodeStream(std::vector<ColumnInfoPtr> column_infos, RowRequest request,
                     std::string filter, std::vector<uint32_t> column_indices,
                     std::shared_ptr<const Schema> target_schema, DecodeStreamConfig config,
                     std::unique_ptr<LegacyFieldDecoder> root_decoder, uint64_t num_rows)
      : column_infos_(std::move(column_infos)),
        request_(std::move(request)),
        filter_(std::move(filter)),
        column_indices_(std::move(column_indices)),
        target_schema_(std::move(target_schema)),
        config_(std::move(config)),
        root_decoder_(std::move(root_decoder)),
        num_rows_(num_rows),
        rows_remaining_(num_rows),
        warned_(std::make_shared<std::atomic<bool>>(false)) {}

  std::optional<Result<PendingBatch>> Next() override {
    if (ended_) return std::nullopt;
    if (failed_) {
      End();
      return std::nullopt;
    }
    Result<std::optional<NextDecodeTask>> task = NextBatchTask();
    if (!task.ok()) {
      // A failed hand-over, load or drain can leave the children of the root
      // decoder at different rows; later batches could then pair rows that
      // do not belong together, so the stream ends after the error.
      failed_ = true;
      return Result<PendingBatch>(ErrorBatch(task.status()));
    }
    if (!task->has_value()) {
      End();
      return std::nullopt;
    }
    NextDecodeTask drained = std::move(**task);
    auto slot = std::make_shared<Slot>();
    slot->task = std::move(drained.task);
    std::shared_ptr<std::atomic<bool>> warned = warned_;
    return Result<PendingBatch>(
        PendingBatch{drained.num_rows, [slot, warned]() -> Result<arrow::RecordBatchPtr> {
                       std::unique_ptr<DecodeArrayTask> task;
                       {
                         std::lock_guard<std::mutex> lock(slot->mu);
                         task = std::move(slot->task);
                       }
                       if (task == nullptr) return Error::Internal("the batch was decoded before");
                       return TaskToBatch(std::move(task), warned);
                     }});
  }

 private:
  struct Slot {
    std::mutex mu;
    std::unique_ptr<DecodeArrayTask> task;
  };

  // Releases everything the read holds, the I/O handle included.
  void End() {
    ended_ = true;
    run_.reset();
    scheduler_.reset();
    root_decoder_.reset();
    column_infos_.clear();
    config_.io.reset();
    config_.cache.reset();
  }

  // Builds the scheduler and starts the run. A failure is the run's only
  // message.
  Status StartScheduling() {
    ASSIGN_OR_RETURN(scheduler_, RootBatchScheduler::TryNew(
                                     *target_schema_, column_indices_, column_infos_, num_rows_,
                                     config_.decoder_config, config_.io, config_.cache, filter_));
    std::vector<RowRange> ranges;
    if (const auto* r = std::get_if<std::vector<RowRange>>(&request_.rows)) {
      ranges = *r;
    } else {
      const auto& indices = std::get<std::vector<uint64_t>>(request_.rows);
      LOG_EVENT(LogLevel::kTrace, kDecoderTarget,
                StrFormat("Scheduling take of {} rows", indices.size()));
      ranges = IndicesToRanges(indices);
    }
    ASSIGN_OR_RETURN(run_, scheduler_->ScheduleRanges(ranges, filter_, config_.io));
    return Status::OK();
  }

  // The next scan line; std::nullopt once scheduling has ended.
  Result<std::optional<ScanLineMessage>> NextMessage() {
    if (scheduling_ended_) return std::optional<ScanLineMessage>();
    if (!scheduling_started_) {
      scheduling_started_ = true;
      Status started = StartScheduling();
      if (!started.ok()) {
        scheduling_ended_ = true;
        return started;
      }
    }
    if (run_->done()) {
      scheduling_ended_ = true;
      LOG_EVENT(LogLevel::kTrace, kDecoderTarget, "Finished scheduling ranges");
      return std::optional<ScanLineMessage>();
    }
    Result<ScanLineMessage> line = run_->Next();
    if (!line.ok()) {
      scheduling_ended_ = true;
      return line.status();
    }
    return std::optional<ScanLineMessage>(std::move(*line));
  }

  Result<uint64_t> AwaitScheduledRows(uint64_t desired) {
    if (scheduling_done_) return rows_scheduled_;
    while (rows_scheduled_ < desired) {
      ASSIGN_OR_RETURN(std::optional<ScanLineMessage> message, NextMessage());
      if (!message) {
        scheduling_done_ = true;
        return rows_scheduled_;
      }
      rows_scheduled_ = message->total_scheduled;
      for (DecoderReady& d : message->decoders) {
        if (d.path.empty()) continue;
        TRY(root_decoder_->AddChildDecoder(std::move(d)));
      }
    }
    return desired;
  }

  Result<std::optional<NextDecodeTask>> NextBatchTask() {
    if (rows_remaining_ == 0) return std::optional<NextDecodeTask>();
    uint64_t to_take = std::min<uint64_t>(rows_remaining_, config_.batch_size);
    rows_remaining_ -= to_take;
    const uint64_t wanted = rows_drained_ + to_take;
    const uint64_t scheduled_need = wanted > rows_scheduled_ ? wanted - rows_scheduled_ : 0;
    if (scheduled_need > 0) {
      const uint64_t desired = rows_scheduled_ + scheduled_need;
      ASSIGN_OR_RETURN(uint64_t actual, AwaitScheduledRows(desired));
      if (actual < desired) to_take -= std::min(to_take, desired - actual);
    }
    if (to_take == 0) return std::optional<NextDecodeTask>();
    TRY(root_decoder_->AwaitRowsLoaded(rows_drained_ + to_take - 1));
    ASSIGN_OR_RETURN(NextDecodeTask task, root_decoder_->Drain(to_take));
    rows_drained_ += to_take;
    return std::optional<NextDecodeTask>(std::move(task));
  }

  std::vector<ColumnInfoPtr> column_infos_;
  RowRequest request_;
  std::string filter_;
  std::vector<uint32_t> column_indices_;
  std::shared_ptr<const Schema> target_schema_;
  DecodeStreamConfig config_;
  std::unique_ptr<RootBatchScheduler> scheduler_;
  // Declared after the scheduler it borrows, so it goes first.
  std::unique_ptr<LegacyScheduleRun> run_;
  std::unique_ptr<LegacyFieldDecoder> root_decoder_;
  uint64_t num_rows_;
  uint64_t rows_remaining_;
  uint64_t rows_scheduled_ = 0;
  uint64_t rows_drained_ = 0;
  bool scheduling_started_ = false;
  bool scheduling_ended_ = false;
  bool scheduling_done_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::shared_ptr<std::atomic<bool>> warned_;
};

}  // namespace decode_stream_detail

uint64_t RowRequest::num_rows() const {
  if (const auto* ranges = std::get_if<std::vector<RowRange>>(&rows)) {
    uint64_t total = 0;
    for (const RowRange& r : *ranges) total += r.end > r.start ? r.size() : 0;
    return total;
  }
  return std::get<std::vector<uint64_t>>(rows).size();
}

std::unique_ptr<PendingBatchStream> OpenDecodeStream(std::vector<ColumnInfoPtr> column_infos,
                                                     RowRequest request, std::string filter,
                                                     std::vector<uint32_t> column_indices,
                                                     std::shared_ptr<const Schema> target_schema,
                                                     DecodeStreamConfig config) {
  if (auto* ranges = std::get_if<std::vector<RowRange>>(&request.rows)) {
    std::erase_if(*ranges, [](const RowRange& r) { return r.start >= r.end; });
  }
  const uint64_t num_rows = request.num_rows();
  if (num_rows == 0) return std::make_unique<dsd::EmptyPendingBatchStream>();
  if (column_infos.empty()) {
    return std::make_unique<dsd::ErrorPendingBatchStream>(
        Error::InvalidInputMessage("a read needs at least one column description"));
  }
  if (target_schema == nullptr || config.io == nullptr) {
    return std::make_unique<dsd::ErrorPendingBatchStream>(
        Error::InvalidInputMessage("a read needs a target schema and an I/O handle"));
  }
  if (IsStructuralRead(column_infos)) {
    return std::make_unique<dsd::ErrorPendingBatchStream>(Error::NotSupported(
        TextError::Box("reading data files of version 2.1 or later (structural encodings) is not "
                       "supported yet")));
  }
  Result<arrow::SchemaPtr> arrow_schema = target_schema->ToArrow();
  if (!arrow_schema.ok()) {
    return std::make_unique<dsd::ErrorPendingBatchStream>(arrow_schema.status());
  }
  std::unique_ptr<LegacyFieldDecoder> root =
      MakeSimpleStructDecoder((*arrow_schema)->fields(), num_rows);
  return std::make_unique<dsd::LegacyDecodeStream>(
      std::move(column_infos), std::move(request), std::move(filter), std::move(column_indices),
      std::move(target_schema), std::move(config), std::move(root), num_rows);
}

}  // namespace vantri::quarn
