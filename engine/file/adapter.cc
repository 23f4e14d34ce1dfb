#include "engine/file/adapter.h"

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace file_adapter_detail {
constexpr uint64_t kTakeReadChunkSize = 8ull << 20;
}  // namespace file_adapter_detail

FileReaderAdapter::FileReaderAdapter(
    std::shared_ptr<const FileReader> reader, std::shared_ptr<const Schema> projection,
    std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx,
    FileScheduler file_scheduler, uint32_t default_priority)
    : reader_(std::move(reader)),
      projection_(std::move(projection)),
      field_id_to_column_idx_(std::move(field_id_to_column_idx)),
      file_scheduler_(std::move(file_scheduler)),
      default_priority_(default_priority) {}

std::string FileReaderAdapter::DebugString() const {
  return StrFormat(
      "Reader {{ reader: {}, projection: {} fields, field_id_to_column_idx: {} entries, "
      "file_scheduler: {}, default_priority: {} }}",
      reader_->path(), projection_ ? projection_->fields.size() : 0,
      field_id_to_column_idx_ ? field_id_to_column_idx_->size() : 0,
      file_scheduler_.reader()->path().str(), default_priority_);
}

Result<std::unique_ptr<PendingBatchStream>> FileReaderAdapter::Read(
    const FileReader& reader, const ReadBatchParams& params, uint32_t batch_size,
    const Schema& projection) const {
  static const std::map<uint32_t, uint32_t> kEmpty;
  ReaderProjection p = ProjectionFromSchema(
      reader.version(), projection, field_id_to_column_idx_ ? *field_id_to_column_idx_ : kEmpty);
  return reader.ReadTaskStream(params, batch_size, std::move(p), std::string());
}

Result<std::unique_ptr<PendingBatchStream>> FileReaderAdapter::ReadRange(
    uint64_t start, uint64_t end, uint32_t batch_size,
    std::shared_ptr<const Schema> projection) const {
  return Read(*reader_, ReadBatchParams::Range(start, end), batch_size, *projection);
}

Result<std::unique_ptr<PendingBatchStream>> FileReaderAdapter::ReadRanges(
    std::vector<RowRange> ranges, uint32_t batch_size,
    std::shared_ptr<const Schema> projection) const {
  return Read(*reader_, ReadBatchParams::Ranges(std::move(ranges)), batch_size, *projection);
}

Result<std::unique_ptr<PendingBatchStream>> FileReaderAdapter::ReadAll(
    uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return Read(*reader_, ReadBatchParams::RangeFull(), batch_size, *projection);
}

Result<std::unique_ptr<PendingBatchStream>> FileReaderAdapter::Take(
    std::vector<uint32_t> offsets, uint32_t batch_size, std::shared_ptr<const Schema> projection,
    std::optional<uint32_t> priority) const {
  const ReadBatchParams params = ReadBatchParams::Indices(std::move(offsets));
  if (!priority) return Read(*reader_, params, batch_size, *projection);
  const uint64_t base = (static_cast<uint64_t>(*priority) << 32) | default_priority_;
  auto io = std::make_shared<QuarnEncodingsIo>(file_scheduler_.WithBasePriority(base),
                                               file_adapter_detail::kTakeReadChunkSize,
                                               reader_->metadata().file_size);
  std::shared_ptr<const FileReader> reader = reader_->WithIo(std::move(io));
  return Read(*reader, params, batch_size, *projection);
}

uint32_t FileReaderAdapter::num_rows() const {
  return static_cast<uint32_t>(reader_->metadata().num_rows);
}

void FileReaderAdapter::AddStorageSizes(std::map<uint32_t, FieldStorageStats>* stats) const {
  std::map<uint32_t, uint32_t> field_of_column;
  if (field_id_to_column_idx_) {
    for (const auto& [field, column] : *field_id_to_column_idx_) {
      auto [it, inserted] = field_of_column.emplace(column, field);
      if (!inserted && field > it->second) it->second = field;
    }
  }
  uint32_t current = 0;
  const std::vector<uint64_t>& columns = reader_->metadata().column_page_bytes;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (auto it = field_of_column.find(static_cast<uint32_t>(i)); it != field_of_column.end()) {
      current = it->second;
    }
    if (auto it = stats->find(current); it != stats->end()) it->second.stored_bytes += columns[i];
  }
}

std::unique_ptr<FileReaderAdapter> FileReaderAdapter::CloneBoxed() const {
  return std::make_unique<FileReaderAdapter>(*this);
}

}  // namespace vantri::quarn
