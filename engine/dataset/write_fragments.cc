#include "engine/dataset/write_fragments.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/core/error.h"
#include "engine/file/writer.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

std::string_view DatasetWriteModeText(DatasetWriteMode mode) {
  switch (mode) {
    case DatasetWriteMode::kCreate:
      return "Create";
    case DatasetWriteMode::kAppend:
      return "Append";
    case DatasetWriteMode::kOverwrite:
      return "Overwrite";
  }
  return "Create";
}

Status WriteParams::Validate() const {
  if (max_rows_per_file == 0)
    return Error::InvalidInputMessage("max_rows_per_file must be at least 1");
  if (max_rows_per_group == 0)
    return Error::InvalidInputMessage("max_rows_per_group must be at least 1");
  return Status::OK();
}

FileWriterSink::FileWriterSink(std::unique_ptr<FileWriter> writer, std::string file_name,
                               std::optional<uint32_t> base_id, QuarnFileVersion version)
    : writer_(std::move(writer)),
      file_name_(std::move(file_name)),
      base_id_(base_id),
      version_(version) {}

FileWriterSink::~FileWriterSink() = default;

Status FileWriterSink::Write(const std::vector<arrow::RecordBatchPtr>& batches) {
  for (const arrow::RecordBatchPtr& batch : batches) TRY(writer_->WriteBatch(*batch));
  return Status::OK();
}

Result<uint64_t> FileWriterSink::Tell() { return writer_->Tell(); }

Result<std::pair<uint32_t, DataFile>> FileWriterSink::Finish() {
  DataFile file;
  for (const auto& [field_id, column] : writer_->field_id_to_column_index()) {
    file.fields.push_back(field_id);
    file.column_indices.push_back(static_cast<int32_t>(column));
  }
  auto [major, minor] = FileVersionResolveNumbers(version_);
  file.file_major_version = major;
  file.file_minor_version = minor;
  ASSIGN_OR_RETURN(uint64_t rows, writer_->Finish());
  file.path = std::move(file_name_);
  file_name_.clear();
  file.file_size_bytes = writer_->Tell();
  file.base_id = base_id_;
  // The file writer refuses more than 2^32 rows, so this fits.
  return std::make_pair(static_cast<uint32_t>(rows), std::move(file));
}

Result<std::string> NewDataFileKey() {
  std::array<uint8_t, 16> random{};
  TRY(OsRandomBytes(random.data(), random.size()));
  std::string uuid = UuidV4FromBytes(random);
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex.push_back(c);
  }
  std::string key;
  key.reserve(50);
  for (size_t i = 0; i < 3; ++i) {
    const int byte = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    for (int bit = 7; bit >= 0; --bit) key.push_back(((byte >> bit) & 1) != 0 ? '1' : '0');
  }
  key += hex.substr(6);
  return key;
}

Result<std::unique_ptr<DataFileSink>> OpenDataFile(const ObjectStore& store, const Schema& schema,
                                                   const ObjectPath& base_dir,
                                                   QuarnFileVersion version, bool add_data_dir,
                                                   std::optional<uint32_t> base_id) {
  if (version == QuarnFileVersion::kLegacy) {
    return Error::NotSupported(TextError::Box("Writing legacy-format data files is not supported"));
  }
  for (const Field& field : schema.fields) {
    if (field.IsBlobV2()) {
      return Error::NotSupported(TextError::Box(
          StrCat("Writing blob V2 column ", QuoteString(field.name), " is not supported")));
    }
  }
  ASSIGN_OR_RETURN(std::string key, NewDataFileKey());
  std::string file_name = StrCat(key, ".quarn");
  ObjectPath dir = add_data_dir ? base_dir.Child("data") : base_dir;
  ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> out, store.create(dir.Child(file_name)));
  FileWriterOptions options;
  options.format_version = version;
  auto writer =
      std::make_unique<FileWriter>(FileWriter::NewLazy(std::move(out), std::move(options)));
  TRY(writer->Initialize(schema));
  return std::unique_ptr<DataFileSink>(
      std::make_unique<FileWriterSink>(std::move(writer), std::move(file_name), base_id, version));
}

namespace write_fragments_detail {

// Finishes the open sink into the last fragment of `fragments`.
Status CloseFile(std::unique_ptr<DataFileSink>& sink, std::vector<Fragment>& fragments,
                 FragmentWriteProgress* progress_or_null) {
  std::unique_ptr<DataFileSink> open = std::move(sink);
  ASSIGN_OR_RETURN(auto finished, open->Finish());
  LOG_EVENT(LogLevel::kInfo, "quarn::file_audit", "data file written", {"mode", "create"},
            {"type", "data"}, {"path", finished.second.path});
  if (progress_or_null != nullptr) TRY(progress_or_null->Complete(fragments.back()));
  fragments.back().physical_rows = finished.first;
  fragments.back().files.push_back(std::move(finished.second));
  return Status::OK();
}

}  // namespace write_fragments_detail

Result<WrittenFragments> WriteFragments(std::shared_ptr<ObjectStore> store,
                                        const ObjectPath& base_dir, Schema schema,
                                        Stream<arrow::RecordBatchPtr>& data, WriteParams params,
                                        const std::vector<WriteTargetBase>& target_bases) {
  TRY(params.Validate());
  params.max_rows_per_group = std::min(params.max_rows_per_group, params.max_rows_per_file);
  const QuarnFileVersion version = params.data_storage_version.value_or(kDefaultFileVersion);
  if (version == QuarnFileVersion::kLegacy) {
    return Error::NotSupported(TextError::Box("Writing legacy-format data files is not supported"));
  }
  const uint32_t max_rows = static_cast<uint32_t>(params.max_rows_per_file);
  const uint64_t rows_per_file = params.max_rows_per_file;

  std::vector<Fragment> fragments;
  std::unique_ptr<DataFileSink> sink;
  uint32_t rows_in_file = 0;
  // Rows since the start of the stream modulo rows_per_file: pieces end
  // exactly at its multiples.
  uint64_t stream_offset = 0;
  size_t next_base = 0;

  while (true) {
    std::optional<Result<arrow::RecordBatchPtr>> item = data.Next();
    if (!item) break;
    if (!item->ok()) return item->status();
    arrow::RecordBatchPtr batch = std::move(item->value());
    int64_t start = 0;
    const int64_t total = batch->num_rows();
    while (start < total) {
      const uint64_t room = rows_per_file - stream_offset;
      const int64_t len =
          static_cast<int64_t>(std::min<uint64_t>(room, static_cast<uint64_t>(total - start)));
      arrow::RecordBatchPtr piece = (start == 0 && len == total) ? batch : batch->Slice(start, len);
      start += len;
      stream_offset = (stream_offset + static_cast<uint64_t>(len)) % rows_per_file;

      if (sink == nullptr) {
        std::unique_ptr<DataFileSink> opened;
        if (target_bases.empty()) {
          ASSIGN_OR_RETURN(opened,
                           OpenDataFile(*store, schema, base_dir, version, true, std::nullopt));
        } else {
          const WriteTargetBase& target = target_bases[next_base++ % target_bases.size()];
          ASSIGN_OR_RETURN(opened, OpenDataFile(*target.store, schema, target.path, version,
                                                target.is_dataset_root, target.base_id));
        }
        Fragment fragment;
        TRY(params.progress->Begin(fragment));
        sink = std::move(opened);
        fragments.push_back(std::move(fragment));
      }
      TRY(sink->Write({piece}));
      rows_in_file += static_cast<uint32_t>(len);
      bool close = rows_in_file >= max_rows;
      if (!close) {
        ASSIGN_OR_RETURN(uint64_t size, sink->Tell());
        close = size >= params.max_bytes_per_file;
      }
      if (close) {
        TRY(write_fragments_detail::CloseFile(sink, fragments, params.progress.get()));
        rows_in_file = 0;
      }
    }
  }
  if (sink != nullptr) TRY(write_fragments_detail::CloseFile(sink, fragments, nullptr));
  return WrittenFragments{std::move(fragments), std::move(schema)};
}

}  // namespace vantri::quarn
