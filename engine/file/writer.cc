#include "engine/file/writer.h"

#include <atomic>
#include <map>
#include <string_view>

#include "engine/core/error.h"
#include "engine/file/file_format.h"
#include "engine/file/schema_fields.h"
#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace file_writer_detail {

constexpr std::string_view kLogTarget = "quarn_file::writer";
constexpr std::string_view kMaxPageBytesVar = "QUARN_FILE_WRITER_MAX_PAGE_BYTES";
constexpr uint64_t kDefaultCacheBytesPerColumn = 8ull << 20;
constexpr uint64_t kDefaultMaxPageBytes = 32ull << 20;
constexpr uint64_t kMaxRowsPerBatch = 1ull << 32;

std::atomic<bool> unstable_warning_claimed{false};

constexpr char kPadding[kPageBufferAlignment] = {
#define VANTRI_H8 'H', 'H', 'H', 'H', 'H', 'H', 'H', 'H'
    VANTRI_H8, VANTRI_H8, VANTRI_H8, VANTRI_H8, VANTRI_H8, VANTRI_H8, VANTRI_H8, VANTRI_H8,
#undef VANTRI_H8
};
static_assert(kPagePaddingByte == 'H');

// Parses an unsigned 64-bit decimal with an optional leading '+'; the error
// texts are those the warning shows.
Result<uint64_t> ParseU64(std::string_view text) {
  if (text.empty()) return Error::InvalidInputMessage("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::InvalidInputMessage("invalid digit found in string");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::InvalidInputMessage("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return Error::InvalidInputMessage("number too large to fit in target type");
  return value;
}

std::string ErrorText(const Status& status) {
  if (const Error* e = AsQuarnError(status); e != nullptr && !e->source().ok()) {
    return e->source().ToString();
  }
  return status.ToString();
}

// The first nulls found in a non-nullable field, depth first.
Status VerifyNullability(const arrow::Array& array, const Field& field) {
  if (!field.nullable && array.validity() != nullptr && array.null_count() > 0) {
    return Error::InvalidInputMessage(StrFormat(
        "The field `{}` contained null values even though the field is marked non-null in the "
        "schema",
        field.name));
  }
  const size_t n = std::min(static_cast<size_t>(array.num_children()), field.children.size());
  for (size_t i = 0; i < n; ++i) {
    const arrow::ArrayPtr& child = array.child(static_cast<int>(i));
    if (child == nullptr) continue;
    TRY(VerifyNullability(*child, field.children[i]));
  }
  return Status::OK();
}

uint64_t ArrowMemorySize(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (const arrow::ArrayPtr& column : batch.columns()) {
    if (column != nullptr) total += static_cast<uint64_t>(column->MemorySize());
  }
  return total;
}

}  // namespace file_writer_detail

struct FileWriter::Impl {
  FileWriterOptions options;
  std::unique_ptr<ObjectWriter> object_writer;
  std::vector<std::unique_ptr<FieldPageEncoder>> column_writers;
  std::vector<filepb::ColumnMetadata> column_metadata;
  std::vector<std::pair<int32_t, uint32_t>> field_id_to_column_index;
  std::vector<std::pair<uint64_t, uint64_t>> global_buffers;
  std::optional<Schema> schema;
  std::map<std::string, std::string> schema_metadata;
  uint64_t rows_written = 0;
  uint32_t num_columns = 0;
  // Bytes accepted by the object writer so far.
  uint64_t position = 0;
  bool finished = false;

  QuarnFileVersion version() const { return options.format_version.value_or(kDefaultFileVersion); }

  Status WritePlain(std::string_view bytes) {
    if (bytes.empty()) return Status::OK();
    Status st = object_writer->Write(bytes);
    if (!st.ok()) return Error::IO(std::move(st));
    position += bytes.size();
    return Status::OK();
  }

  Status WriteAligned(std::string_view bytes) {
    TRY(WritePlain(bytes));
    return WritePlain(std::string_view(file_writer_detail::kPadding, PaddingFor(bytes.size())));
  }

  // Writes the buffers the encoders placed in `sink`, each at the position
  // it was promised.
  Status WriteExternal(ExternalBufferSink& sink) {
    for (auto& [at, buffer] : sink.Take()) {
      if (at != position) {
        return Error::Internal(StrFormat(
            "An out-of-line buffer was promised position {} but the file is at {}", at, position));
      }
      TRY(WriteAligned(buffer.view()));
    }
    return Status::OK();
  }

  Status WritePage(const FinishedPage& page) {
    if (page.column_index >= column_metadata.size()) {
      return Error::Internal(StrFormat("A page names column {} but the file has {} columns",
                                       page.column_index, column_metadata.size()));
    }
    filepb::Page entry;
    for (const QuarnBuffer& buffer : page.data) {
      entry.buffer_offsets.push_back(position);
      entry.buffer_sizes.push_back(buffer.size());
      TRY(WriteAligned(buffer.view()));
    }
    if (page.description.is_structural()) {
      ASSIGN_OR_RETURN(const encodings21::PageLayout* layout, page.description.structural_layout());
      entry.encoding = encodings::PackDirect(*layout);
    } else {
      ASSIGN_OR_RETURN(const encodings::ArrayEncoding* legacy, page.description.legacy_encoding());
      entry.encoding = encodings::PackDirect(*legacy);
    }
    entry.length = page.num_rows;
    entry.priority = page.row_number;
    column_metadata[page.column_index].pages.push_back(std::move(entry));
    return Status::OK();
  }

  // Takes the results strictly in queue order; the tasks themselves run
  // concurrently.
  Status WritePages(std::vector<PageEncodeTask> tasks) {
    for (PageEncodeTask& task : tasks) {
      ASSIGN_OR_RETURN(FinishedPage page, task.Get());
      TRY(WritePage(page));
    }
    Status st = object_writer->Flush();
    if (!st.ok()) return Error::IO(std::move(st));
    return Status::OK();
  }

  EncoderSettings MakeSettings(const Schema& s) const {
    EncoderSettings settings;
    settings.page_accumulation_bytes =
        options.data_cache_bytes
            ? *options.data_cache_bytes / std::max<uint64_t>(1, s.fields.size())
            : file_writer_detail::kDefaultCacheBytesPerColumn;
    settings.max_page_size_bytes =
        options.max_page_bytes ? *options.max_page_bytes : FileWriter::MaxPageBytesFromEnv();
    settings.page_buffer_alignment = kPageBufferAlignment;
    settings.version = version();
    settings.retain_source_arrays = options.keep_original_array.value_or(false);
    return settings;
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

FileWriter FileWriter::NewLazy(std::unique_ptr<ObjectWriter> object_writer,
                               FileWriterOptions options) {
  if (options.format_version && IsUnstableFileVersion(*options.format_version)) {
    bool expected = false;
    if (file_writer_detail::unstable_warning_claimed.compare_exchange_strong(expected, true)) {
      LOG_EVENT(LogLevel::kWarn, file_writer_detail::kLogTarget,
                "You have requested an unstable format version.  Files written with this format "
                "version may not be readable in the future!  This is a development feature and "
                "should only be used for experimentation and never for production data.");
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->object_writer = std::move(object_writer);
  return FileWriter(std::move(impl));
}

Result<FileWriter> FileWriter::TryNew(std::unique_ptr<ObjectWriter> object_writer, Schema schema,
                                      FileWriterOptions options) {
  FileWriter writer = NewLazy(std::move(object_writer), std::move(options));
  TRY(writer.Initialize(std::move(schema)));
  return writer;
}

uint64_t FileWriter::MaxPageBytesFromEnv() {
  EnvLookup env = LookupEnv(file_writer_detail::kMaxPageBytesVar.data());
  if (env.state == EnvLookup::State::kUnset || env.state == EnvLookup::State::kInvalidUtf8) {
    return file_writer_detail::kDefaultMaxPageBytes;
  }
  Result<uint64_t> parsed = file_writer_detail::ParseU64(env.value);
  if (!parsed.ok()) {
    LOG_EVENT(
        LogLevel::kWarn, file_writer_detail::kLogTarget,
        StrFormat("Failed to parse {}: {}, using default", file_writer_detail::kMaxPageBytesVar,
                  file_writer_detail::ErrorText(parsed.status())));
    return file_writer_detail::kDefaultMaxPageBytes;
  }
  return *parsed;
}

std::pair<uint16_t, uint16_t> FileWriter::FileVersionNumbers(QuarnFileVersion version) {
  switch (version) {
    case QuarnFileVersion::kV2_1:
    case QuarnFileVersion::kNext:
      return {2, 1};
    case QuarnFileVersion::kV2_2:
      return {2, 2};
    default:
      return {0, 3};
  }
}

Status FileWriter::Initialize(Schema schema) {
  Impl& s = *impl_;
  if (s.version() == QuarnFileVersion::kLegacy) {
    return Error::Internal(StrFormat("Unsupported version: {}", FileVersionText(s.version())));
  }
  const EncoderSettings settings = s.MakeSettings(schema);
  TRY(schema.Validate());
  std::shared_ptr<const FieldEncoderFactory> strategy = s.options.encoding_strategy;
  if (strategy == nullptr) {
    ASSIGN_OR_RETURN(strategy, StrategyForVersion(s.version()));
  }
  ASSIGN_OR_RETURN(SchemaEncoders encoders, BuildSchemaEncoders(schema, *strategy, settings));
  uint64_t num_columns = 0;
  for (const auto& encoder : encoders.encoders) num_columns += encoder->column_count();
  if (num_columns > UINT32_MAX) {
    return Error::InvalidInputMessage("the schema needs more than 2^32 columns");
  }
  s.column_writers = std::move(encoders.encoders);
  s.num_columns = static_cast<uint32_t>(num_columns);
  s.column_metadata.assign(s.num_columns, filepb::ColumnMetadata{});
  s.field_id_to_column_index = std::move(encoders.column_pairs);
  for (auto& [key, value] : schema.metadata) s.schema_metadata[key] = value;
  schema.metadata.clear();
  s.schema = std::move(schema);
  return Status::OK();
}

Status FileWriter::WriteBatch(const arrow::RecordBatch& batch) {
  Impl& s = *impl_;
  if (s.finished) return Error::Internal("write_batch called on a finished writer");
  LOG_EVENT(
      LogLevel::kDebug, file_writer_detail::kLogTarget,
      StrFormat("write_batch called with {} rows, {} columns, and {} bytes of data",
                batch.num_rows(), batch.num_columns(), file_writer_detail::ArrowMemorySize(batch)));
  if (!s.schema) {
    ASSIGN_OR_RETURN(Schema schema, Schema::TryFromArrow(*batch.schema()));
    TRY(Initialize(std::move(schema)));
  }
  const Schema& schema = *s.schema;
  const size_t pairs = std::min(static_cast<size_t>(batch.num_columns()), schema.fields.size());
  for (size_t i = 0; i < pairs; ++i) {
    const arrow::ArrayPtr& column = batch.column(static_cast<int>(i));
    if (column != nullptr) TRY(file_writer_detail::VerifyNullability(*column, schema.fields[i]));
  }
  const uint64_t n = static_cast<uint64_t>(batch.num_rows());
  if (n == 0) return Status::OK();
  if (n >= file_writer_detail::kMaxRowsPerBatch) {
    return Error::InvalidInputMessage("cannot write Quarn files with more than 2^32 rows");
  }
  // Find every column before handing any to an encoder, so that a refused
  // batch leaves the encoders untouched.
  std::vector<arrow::ArrayPtr> columns;
  columns.reserve(schema.fields.size());
  for (const Field& field : schema.fields) {
    const int index = batch.schema()->GetFieldIndex(field.name);
    if (index < 0 || batch.column(index) == nullptr) {
      return Error::InvalidInputMessage(
          StrFormat("Cannot write batch.  The batch was missing the column `{}`", field.name));
    }
    columns.push_back(batch.column(index));
  }
  if (s.rows_written > UINT64_MAX - n) {
    return Error::InvalidInputMessage(
        StrFormat("cannot write batch with {} rows because {} rows have already been written and "
                  "Quarn files cannot contain more than 2^64 rows",
                  n, s.rows_written));
  }
  ExternalBufferSink sink(s.position, kPageBufferAlignment);
  std::vector<PageEncodeTask> queue;
  for (size_t i = 0; i < columns.size(); ++i) {
    ASSIGN_OR_RETURN(
        std::vector<PageEncodeTask> tasks,
        s.column_writers[i]->AcceptArray(columns[i], sink, RepDefLevels{}, s.rows_written, n));
    for (PageEncodeTask& task : tasks) queue.push_back(std::move(task));
  }
  TRY(s.WriteExternal(sink));
  s.rows_written += n;
  return s.WritePages(std::move(queue));
}

Result<uint32_t> FileWriter::AddGlobalBuffer(QuarnBuffer buffer) {
  Impl& s = *impl_;
  const uint64_t at = s.position;
  TRY(s.WriteAligned(buffer.view()));
  s.global_buffers.emplace_back(at, buffer.size());
  return static_cast<uint32_t>(s.global_buffers.size());
}

void FileWriter::AddSchemaMetadata(std::string key, std::string value) {
  impl_->schema_metadata.insert_or_assign(std::move(key), std::move(value));
}

uint64_t FileWriter::Tell() const { return impl_->position; }

Result<uint64_t> FileWriter::Finish() {
  Impl& s = *impl_;
  if (s.finished) return Error::Internal("finish called twice on a file writer");
  if (!s.schema) {
    return Error::InvalidInputMessage(
        "No schema provided on writer open and no data provided.  Schema is unknown and file "
        "cannot be created");
  }
  s.finished = true;
  // 1. Whatever the encoders still hold.
  {
    ExternalBufferSink sink(s.position, kPageBufferAlignment);
    std::vector<PageEncodeTask> queue;
    for (auto& encoder : s.column_writers) {
      ASSIGN_OR_RETURN(std::vector<PageEncodeTask> tasks, encoder->FlushPending(sink));
      for (PageEncodeTask& task : tasks) queue.push_back(std::move(task));
    }
    TRY(s.WriteExternal(sink));
    TRY(s.WritePages(std::move(queue)));
  }
  // 2. Final pages, column buffers and column encodings.
  size_t column_counter = 0;
  std::vector<std::unique_ptr<FieldPageEncoder>> encoders = std::move(s.column_writers);
  s.column_writers.clear();
  for (auto& encoder : encoders) {
    ExternalBufferSink sink(s.position, kPageBufferAlignment);
    ASSIGN_OR_RETURN(std::vector<FinishedColumn> columns, encoder->FinishColumns(sink));
    TRY(s.WriteExternal(sink));
    for (FinishedColumn& column : columns) {
      for (const FinishedPage& page : column.final_pages) TRY(s.WritePage(page));
      if (column_counter >= s.column_metadata.size()) {
        return Error::Internal(
            StrFormat("Column writers finished with {} columns but we expected {}",
                      column_counter + 1, s.column_metadata.size()));
      }
      filepb::ColumnMetadata& entry = s.column_metadata[column_counter];
      for (const QuarnBuffer& buffer : column.column_buffers) {
        entry.buffer_offsets.push_back(s.position);
        TRY(s.WriteAligned(buffer.view()));
        entry.buffer_sizes.push_back(buffer.size());
      }
      entry.encoding = encodings::PackDirect(column.encoding);
      ++column_counter;
    }
    encoder.reset();
  }
  if (column_counter != s.column_metadata.size()) {
    return Error::Internal(StrFormat("Column writers finished with {} columns but we expected {}",
                                     column_counter, s.column_metadata.size()));
  }
  // 3. The schema buffer.
  Schema schema = std::move(*s.schema);
  schema.metadata.clear();
  for (auto& [key, value] : s.schema_metadata) schema.metadata[key] = std::move(value);
  s.schema_metadata.clear();
  for (Field& field : schema.fields) {
    if (field.IsBlobV2()) field.ConvertToBlobDescription();
  }
  filepb::FileDescriptor descriptor;
  descriptor.schema.emplace();
  descriptor.schema->fields = FieldsToProtobuf(schema.fields);
  for (const auto& [key, value] : schema.metadata) descriptor.schema->metadata[key] = value;
  descriptor.length = s.rows_written;
  const std::string descriptor_bytes = filepb::Encode(descriptor);
  std::vector<std::pair<uint64_t, uint64_t>> global_table;
  global_table.emplace_back(s.position, descriptor_bytes.size());
  TRY(s.WritePlain(descriptor_bytes));
  for (const auto& entry : s.global_buffers) global_table.push_back(entry);
  s.global_buffers.clear();
  // 4-5. Column metadata.
  Footer footer;
  footer.column_metadata_start = s.position;
  std::vector<std::pair<uint64_t, uint64_t>> column_table;
  for (const filepb::ColumnMetadata& entry : s.column_metadata) {
    const std::string bytes = filepb::Encode(entry);
    column_table.emplace_back(s.position, bytes.size());
    TRY(s.WritePlain(bytes));
  }
  s.column_metadata.clear();
  // 6-7. Offset tables.
  auto write_table = [&](const std::vector<std::pair<uint64_t, uint64_t>>& table) -> Status {
    std::string bytes;
    bytes.reserve(table.size() * kOffsetTableEntrySize);
    for (const auto& [position, size] : table) {
      for (uint64_t v : {position, size}) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      }
    }
    return s.WritePlain(bytes);
  };
  footer.column_metadata_offsets_start = s.position;
  TRY(write_table(column_table));
  footer.global_buffer_offsets_start = s.position;
  TRY(write_table(global_table));
  // 8. Footer.
  footer.num_global_buffers = static_cast<uint32_t>(global_table.size());
  footer.num_columns = s.num_columns;
  std::tie(footer.major_version, footer.minor_version) = FileVersionNumbers(s.version());
  TRY(s.WritePlain(EncodeFooter(footer)));
  // 9. Complete the object.
  ASSIGN_OR_RETURN(WriteResult written, s.object_writer->Shutdown());
  (void)written;
  return s.rows_written;
}

const std::vector<std::pair<int32_t, uint32_t>>& FileWriter::field_id_to_column_index() const {
  return impl_->field_id_to_column_index;
}
const Schema* FileWriter::schema() const { return impl_->schema ? &*impl_->schema : nullptr; }
uint64_t FileWriter::rows_written() const { return impl_->rows_written; }
uint32_t FileWriter::num_columns() const { return impl_->num_columns; }

}  // namespace vantri::quarn
