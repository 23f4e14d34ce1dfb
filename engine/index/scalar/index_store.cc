#include "engine/index/scalar/index_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/core/column_indices.h"
#include "engine/core/error.h"
#include "engine/file/reader.h"
#include "engine/file/writer.h"
#include "engine/io/read_batch_params.h"
#include "engine/io/scheduler.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_store_detail {

Status ArrowToEngine(Status error) { return FromArrowError(error); }

FileColumnLayout LayoutOf(QuarnFileVersion version) {
  return IsStructuralVersion(version) ? FileColumnLayout::kLeafFields
                                      : FileColumnLayout::kEveryField;
}

// A data file of format 2.x seen as an index file.
class DataIndexFileReader final : public IndexFileReader {
 public:
  explicit DataIndexFileReader(std::shared_ptr<const FileReader> reader)
      : reader_(std::move(reader)) {}

  Result<arrow::RecordBatchPtr> ReadRecordBatch(uint64_t n, uint64_t batch_size) const override {
    const uint64_t rows = NumRows();
    // Clamped so that neither product nor sum can wrap past the row count.
    if (batch_size == 0 || n >= rows / batch_size + 1) return ReadRange(0, 0, std::nullopt);
    const uint64_t start = std::min(rows, n * batch_size);
    const uint64_t end = std::min(rows, start + std::min(batch_size, rows - start));
    return ReadRange(start, end, std::nullopt);
  }

  Result<arrow::RecordBatchPtr> ReadRange(
      uint64_t start, uint64_t end,
      const std::optional<std::vector<std::string>>& columns) const override {
    const Schema& file_schema = schema();
    if (start >= end) {
      ASSIGN_OR_RETURN_WITH(arrow::SchemaPtr arrow_schema, file_schema.ToArrow(), ArrowToEngine);
      return EmptyBatch(arrow_schema);
    }
    const FileColumnLayout layout = LayoutOf(reader_->version());
    ReaderProjection projection;
    if (columns.has_value()) {
      ASSIGN_OR_RETURN(projection, ReaderProjectionFromColumnNames(layout, file_schema, *columns));
    } else {
      projection = ColumnIndicesForFileLayout(file_schema, layout);
    }
    ASSIGN_OR_RETURN_WITH(arrow::SchemaPtr arrow_schema, projection.schema->ToArrow(),
                          ArrowToEngine);
    ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchStream> stream,
                     reader_->ReadStreamWithProjection(ReadBatchParams::Range(start, end),
                                                       std::numeric_limits<uint32_t>::max(),
                                                       std::move(projection)));
    ASSIGN_OR_RETURN(std::vector<arrow::RecordBatchPtr> batches, arrow::CollectStream(*stream));
    if (batches.size() == 1) return batches.front();
    // Ranges wider than one decode batch come back in pieces; callers get one.
    ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr joined, arrow::ConcatBatches(arrow_schema, batches),
                          ArrowToEngine);
    return joined;
  }

  uint32_t NumBatches(uint64_t batch_size) const override {
    if (batch_size == 0) return 0;
    const uint64_t rows = NumRows();
    const uint64_t count = rows / batch_size + (rows % batch_size == 0 ? 0 : 1);
    return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  }

  uint64_t NumRows() const override { return reader_->num_rows(); }
  const Schema& schema() const override { return *reader_->metadata().file_schema; }

 private:
  static Result<arrow::RecordBatchPtr> EmptyBatch(const arrow::SchemaPtr& schema) {
    arrow::ArrayVector columns;
    columns.reserve(static_cast<size_t>(schema->num_fields()));
    for (const arrow::FieldPtr& field : schema->fields()) {
      ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr empty, arrow::MakeEmptyArray(field->type()),
                            ArrowToEngine);
      columns.push_back(std::move(empty));
    }
    return arrow::RecordBatch::MakeUnchecked(schema, std::move(columns), 0);
  }

  std::shared_ptr<const FileReader> reader_;
};

// A data-file writer seen as an index-file writer.
class DataIndexFileWriter final : public IndexFileWriter {
 public:
  explicit DataIndexFileWriter(FileWriter writer) : writer_(std::move(writer)) {}

  Result<uint64_t> WriteRecordBatch(const arrow::RecordBatch& batch) override {
    const uint64_t position = writer_.Tell();
    TRY(writer_.WriteBatch(batch));
    return position;
  }

  Status Finish() override {
    ASSIGN_OR_RETURN(uint64_t rows, writer_.Finish());
    static_cast<void>(rows);  // the row count is the writer's business only
    return Status::OK();
  }

  Status FinishWithMetadata(std::map<std::string, std::string> metadata) override {
    for (auto& [key, value] : metadata) writer_.AddSchemaMetadata(key, std::move(value));
    return Finish();
  }

 private:
  FileWriter writer_;
};

}  // namespace index_store_detail

QuarnIndexStore::QuarnIndexStore(std::shared_ptr<ObjectStore> object_store, ObjectPath index_dir,
                                 QuarnCache metadata_cache,
                                 std::shared_ptr<ScanScheduler> scheduler)
    : object_store_(std::move(object_store)),
      index_dir_(std::move(index_dir)),
      metadata_cache_(std::move(metadata_cache)),
      scheduler_(std::move(scheduler)) {}

Result<std::shared_ptr<QuarnIndexStore>> QuarnIndexStore::New(
    std::shared_ptr<ObjectStore> object_store, ObjectPath index_dir, QuarnCache metadata_cache) {
  ASSIGN_OR_RETURN(uint64_t parallelism, object_store->io_parallelism());
  const uint64_t budget =
      parallelism > (std::numeric_limits<uint64_t>::max() / kSchedulerBytesPerIo)
          ? std::numeric_limits<uint64_t>::max()
          : parallelism * kSchedulerBytesPerIo;
  ASSIGN_OR_RETURN(std::shared_ptr<ScanScheduler> scheduler,
                   ScanScheduler::New(object_store, budget));
  return std::make_shared<QuarnIndexStore>(std::move(object_store), std::move(index_dir),
                                           std::move(metadata_cache), std::move(scheduler));
}

std::string QuarnIndexStore::DebugString() const {
  return StrFormat(
      "QuarnIndexStore {{ object_store: {}, index_dir: {}, metadata_cache: {}, scheduler: "
      "ScanScheduler }}",
      object_store_->DebugString(), QuoteString(index_dir_.str()),
      StrFormat("QuarnCache {{ prefix: {} }}", QuoteString(metadata_cache_.prefix())));
}

uint64_t QuarnIndexStore::DeepSizeOfChildren(DeepSizeContext& context) const {
  uint64_t total = 0;
  if (context.FirstVisit(object_store_.get())) {
    total += sizeof(ObjectStore) + object_store_->scheme.capacity() +
             object_store_->store_prefix.capacity();
  }
  total += metadata_cache_.prefix().capacity();
  return total;
}

Result<uint64_t> QuarnIndexStore::IoParallelism() const { return object_store_->io_parallelism(); }

ObjectPath QuarnIndexStore::FilePath(std::string_view name) const {
  return index_dir_.ChildEscaped(name);
}

Result<std::unique_ptr<IndexFileWriter>> QuarnIndexStore::NewIndexFile(
    std::string_view name, const arrow::SchemaPtr& schema) const {
  const ObjectPath path = FilePath(name);
  ASSIGN_OR_RETURN_WITH(Schema engine_schema, Schema::TryFromArrow(*schema),
                        index_store_detail::ArrowToEngine);
  ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> object_writer, object_store_->create(path));
  FileWriter writer = FileWriter::NewLazy(std::move(object_writer), FileWriterOptions{});
  TRY(writer.Initialize(std::move(engine_schema)));
  return std::unique_ptr<IndexFileWriter>(
      std::make_unique<index_store_detail::DataIndexFileWriter>(std::move(writer)));
}

Result<std::shared_ptr<const IndexFileReader>> QuarnIndexStore::OpenIndexFile(
    std::string_view name) const {
  const ObjectPath path = FilePath(name);
  ASSIGN_OR_RETURN(FileScheduler file,
                   ScanScheduler::OpenFileWithPriority(scheduler_, path, 0, nullptr));
  FileReaderOptions options;
  options.decoder_config.cache_repetition_index = false;
  options.decoder_config.validate_on_decode = false;
  options.read_chunk_size = 8ull << 20;
  Result<std::shared_ptr<const FileReader>> reader =
      FileReader::TryOpen(std::move(file), std::nullopt, &metadata_cache_, options);
  if (!reader.ok()) {
    const Error* error = AsQuarnError(reader.status());
    if (error != nullptr && error->kind() == ErrorKind::kVersionConflict) {
      // Index files of the oldest data-file layout are not read here; say so
      // rather than let the caller see a version mismatch.
      return Error::NotSupported(TextError::Box(
          StrFormat("index file {} is written in the legacy data-file format ({}.{}), which "
                    "cannot be read; rebuild the index",
                    path.str(), error->major_version(), error->minor_version())));
    }
    return std::move(reader).status();
  }
  return std::shared_ptr<const IndexFileReader>(
      std::make_shared<index_store_detail::DataIndexFileReader>(std::move(reader).value()));
}

Status CopyIndexFileByContent(const IndexStore& source, std::string_view name,
                              const IndexStore& dest) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> reader, source.OpenIndexFile(name));
  ASSIGN_OR_RETURN_WITH(arrow::SchemaPtr schema, reader->schema().ToArrow(),
                        index_store_detail::ArrowToEngine);
  ASSIGN_OR_RETURN(std::unique_ptr<IndexFileWriter> writer, dest.NewIndexFile(name, schema));
  const uint64_t rows = reader->NumRows();
  for (uint64_t start = 0; start < rows; start += QuarnIndexStore::kCopyChunkRows) {
    const uint64_t end = std::min(rows, start + QuarnIndexStore::kCopyChunkRows);
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, reader->ReadRange(start, end, std::nullopt));
    ASSIGN_OR_RETURN(uint64_t position, writer->WriteRecordBatch(*batch));
    static_cast<void>(position);
  }
  return writer->Finish();
}

Status QuarnIndexStore::CopyIndexFile(std::string_view name, const IndexStore& dest) const {
  const auto* other = dynamic_cast<const QuarnIndexStore*>(&dest);
  if (other != nullptr && SharesBackendWith(*other)) {
    return object_store_->copy(FilePath(name), other->FilePath(name));
  }
  return CopyIndexFileByContent(*this, name, dest);
}

bool QuarnIndexStore::SharesBackendWith(const QuarnIndexStore& other) const {
  const ObjectStore& mine = *object_store_;
  const ObjectStore& theirs = *other.object_store_;
  if (mine.scheme != theirs.scheme) return false;
  // Every local store reaches the same file system; other backends are one
  // only when they are the same client (two memory stores share nothing).
  return mine.scheme == "file" || &mine == &theirs || mine.inner == theirs.inner;
}

Status QuarnIndexStore::RenameIndexFile(std::string_view name, std::string_view new_name) const {
  const ObjectPath from = FilePath(name);
  const ObjectPath to = FilePath(new_name);
  // A copy onto itself followed by the delete would lose the file.
  if (from == to) return Status::OK();
  TRY(object_store_->copy(from, to));
  return object_store_->delete_object(from);
}

Status QuarnIndexStore::DeleteIndexFile(std::string_view name) const {
  return object_store_->delete_object(FilePath(name));
}

}  // namespace vantri::quarn
