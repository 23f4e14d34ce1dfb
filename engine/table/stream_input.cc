#include "engine/table/stream_input.h"

#include <optional>
#include <utility>

#include "engine/core/error.h"
#include "lib/arrow/ipc/ipc.h"
#include "lib/base/strings.h"
#include "lib/sql/chunker.h"

namespace vantri::quarn {
namespace stream_input_detail {

// Yields `first` (when present) once, then the items of `rest`.
class PrependedStream final : public arrow::RecordBatchStream {
 public:
  PrependedStream(arrow::SchemaPtr schema, std::optional<arrow::RecordBatchPtr> first,
                  RecordBatchStreamPtr rest)
      : schema_(std::move(schema)), first_(std::move(first)), rest_(std::move(rest)) {}

  arrow::SchemaPtr schema() const override { return schema_; }

  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (first_.has_value()) {
      arrow::RecordBatchPtr batch = std::move(*first_);
      first_.reset();
      return Result<arrow::RecordBatchPtr>(std::move(batch));
    }
    return rest_->Next();
  }

 private:
  arrow::SchemaPtr schema_;
  std::optional<arrow::RecordBatchPtr> first_;
  RecordBatchStreamPtr rest_;
};

// Fills the dictionary values of `schema`'s top-level fields from the columns
// of `batch` with the same names.
Status FillDictionaries(Schema& schema, const arrow::RecordBatch& batch) {
  for (Field& field : schema.fields) {
    arrow::ArrayPtr column = batch.GetColumnByName(field.name);
    if (column == nullptr) {
      return Error::Schema(StrFormat("column '{}' does not exist in the record batch", field.name));
    }
    ASSIGN_OR_RETURN(arrow::DataTypePtr type, field.DataType());
    // Setting dictionary values requires a column of the field's own type; a
    // reader whose batches stray from its schema is refused instead.
    if (!type->Equals(column->type())) {
      return Error::Schema(StrFormat("column '{}' of the record batch has type {}, expected {}",
                                     field.name, column->type()->ToString(), type->ToString()));
    }
    TRY(field.SetDictionaryValues(*column));
  }
  return Status::OK();
}

}  // namespace stream_input_detail

RecordBatchStreamPtr TableCreationInput::IntoStream() && {
  struct Visitor {
    RecordBatchStreamPtr operator()(BatchReader& input) const {
      return sql::ReaderToStream(std::move(input.reader));
    }
    // The database API's errors are foreign to the query engine, which passes
    // such errors on unchanged as its external errors: nothing to convert.
    RecordBatchStreamPtr operator()(BatchStream& input) const { return std::move(input.stream); }
    RecordBatchStreamPtr operator()(EmptyTable& input) const {
      return std::make_unique<arrow::MemoryRecordBatchStream>(std::move(input.schema),
                                                              std::vector<arrow::RecordBatchPtr>{});
    }
  };
  return std::visit(Visitor{}, source_);
}

Result<ReaderStream> StreamFromReader(RecordBatchStreamPtr reader) {
  arrow::SchemaPtr arrow_schema = reader->schema();
  // Fused, so that a reader seen to end is never pulled again.
  RecordBatchStreamPtr stream = sql::ReaderToStream(std::move(reader));
  ASSIGN_OR_RETURN(Schema schema, Schema::TryFromArrow(*arrow_schema));

  std::optional<arrow::RecordBatchPtr> first;
  std::optional<Result<arrow::RecordBatchPtr>> item = stream->Next();
  if (item.has_value()) {
    if (!item->ok()) return FromQueryEngineError(item->status());
    first = std::move(**item);
    TRY(stream_input_detail::FillDictionaries(schema, **first));
  }
  TRY(schema.Validate());

  ReaderStream out{std::make_unique<stream_input_detail::PrependedStream>(
                       std::move(arrow_schema), std::move(first), std::move(stream)),
                   std::move(schema)};
  return out;
}

SpillState::SpillState(std::unique_ptr<arrow::ipc::IpcStreamWriter> writer)
    : writer_(std::move(writer)) {}

SpillState::~SpillState() = default;

Result<std::shared_ptr<SpillState>> SpillState::Open(arrow::SchemaPtr schema,
                                                     std::function<Status(std::string_view)> sink) {
  ASSIGN_OR_RETURN(std::unique_ptr<arrow::ipc::IpcStreamWriter> writer,
                   arrow::ipc::IpcStreamWriter::Open(std::move(schema), std::move(sink)));
  return std::shared_ptr<SpillState>(new SpillState(std::move(writer)));
}

Status SpillState::WriteBatch(const arrow::RecordBatch& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  return writer_->Write(batch);
}

Status SpillState::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writer_->Finish();
}

Status SpillWriter::WriteBatch(arrow::RecordBatchPtr batch) {
  // The job owns its own handle of the state and the batch, released with it.
  std::shared_ptr<SpillState> state = state_;
  arrow::RecordBatchPtr owned = std::move(batch);
  return state->WriteBatch(*owned);
}

}  // namespace vantri::quarn
