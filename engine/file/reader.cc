#include "engine/file/reader.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "engine/core/error.h"
#include "engine/file/schema_fields.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace file_reader_detail {

constexpr std::string_view kLogTarget = "quarn_file::reader";
constexpr uint64_t kFallbackBlockSize = 4096;

Status Corrupt(const std::string& path, std::string message,
               SourceLocation location = SourceLocation::Current()) {
  return Error::CorruptFileMessage(path, std::move(message), location);
}

// A decode failure of the file's own bytes: the file is named, the cause kept.
Status CorruptWith(const std::string& path, Status cause,
                   SourceLocation location = SourceLocation::Current()) {
  return Error::CorruptFile(path, BoxedError(std::move(cause)), location);
}

uint64_t GetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return v;
}

QuarnBuffer ToQuarn(const ByteBuffer& bytes) { return QuarnBuffer::EnsureAligned(bytes, 1); }

// The file's bytes [start, file_size), from the tail where it reaches and one
// read of the missing front part otherwise. REQUIRES: start <= file_size,
// tail holds the last tail.size() bytes of the file.
Result<ByteBuffer> FetchMetaBytes(const ByteBuffer& tail, const FileScheduler& scheduler,
                                  uint64_t start, uint64_t file_size) {
  const uint64_t wanted = file_size - start;
  if (tail.size() >= wanted) return tail.Slice(tail.size() - wanted, wanted);
  ASSIGN_OR_RETURN(ByteBuffer front,
                   scheduler.ReadSingle(ByteRange{start, file_size - tail.size()}, 0));
  if (front.size() != wanted - tail.size()) {
    return Error::IOMessage(StrFormat("short read of {} bytes where {} were asked for",
                                      front.size(), wanted - tail.size()));
  }
  const ByteBuffer parts[2] = {front, tail};
  return Concatenate(parts, 2);
}

// The schema of a file and its column count in the file's layout.
struct DecodedSchema {
  std::shared_ptr<const Schema> schema;
  std::shared_ptr<const ReaderProjection> layout_projection;
};

// Decoded schemas by the bytes of their schema message. The files of one
// table nearly always carry the same schema, and a process opening many small
// files would otherwise decode and hold one copy per file. Only successful
// decodes are kept; a full cache starts over, it is small.
class SchemaDecodeCache {
 public:
  static SchemaDecodeCache& Get() {
    static SchemaDecodeCache* const instance = new SchemaDecodeCache();  // NOLINT: process-wide
    return *instance;
  }
  std::optional<DecodedSchema> Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Put(std::string key, DecodedSchema value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), std::move(value));
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  std::mutex mu_;
  std::unordered_map<std::string, DecodedSchema> entries_;
};

// The bytes of the one schema message of a file descriptor and the row
// count; nothing when the descriptor does not parse or holds the schema
// other than once (the full decode then reports or merges it).
std::optional<std::pair<std::string_view, uint64_t>> SplitDescriptor(std::string_view bytes) {
  std::optional<std::string_view> schema;
  int schemas = 0;
  uint64_t length = 0;
  protobuf::WireReader r(bytes);
  Status parsed = r.ReadTopLevel([&](protobuf::FieldKey key, int budget) -> Status {
    if (key.number == 1 && key.wire_type == protobuf::WireType::kLengthDelimited) {
      ++schemas;
      ASSIGN_OR_RETURN(schema, r.ReadLengthDelimited());
      return Status::OK();
    }
    if (key.number == 2) return r.ReadUInt64(key.wire_type, &length);
    return r.SkipField(key, budget);
  });
  if (!parsed.ok() || schemas != 1) return std::nullopt;
  return std::make_pair(*schema, length);
}

// The file's schema and row count from its descriptor; a schema is decoded
// once per distinct schema in the process.
Result<std::pair<DecodedSchema, uint64_t>> DecodeFileSchema(std::string_view descriptor_bytes,
                                                            QuarnFileVersion version,
                                                            const std::string& path) {
  const bool structural = IsStructuralVersion(version);
  std::optional<std::pair<std::string_view, uint64_t>> parts = SplitDescriptor(descriptor_bytes);
  std::string key;
  DecodedSchema decoded;
  uint64_t length = 0;
  std::optional<DecodedSchema> cached;
  if (parts.has_value()) {
    key.reserve(parts->first.size() + 1);
    key.push_back(structural ? 's' : 'e');
    key.append(parts->first);
    cached = SchemaDecodeCache::Get().Find(key);
  }
  if (cached.has_value()) {
    decoded = std::move(*cached);
    length = parts->second;
  } else {
    Result<filepb::FileDescriptor> descriptor_or = filepb::DecodeFileDescriptor(descriptor_bytes);
    if (!descriptor_or.ok()) return CorruptWith(path, Error::IO(descriptor_or.status()));
    filepb::FileDescriptor descriptor = std::move(descriptor_or).value();
    if (!descriptor.schema.has_value()) return Corrupt(path, "the file descriptor holds no schema");
    Result<Schema> schema_or =
        SchemaFromProtobufFields(descriptor.schema->fields, descriptor.schema->metadata);
    if (!schema_or.ok()) return CorruptWith(path, schema_or.status());
    decoded.layout_projection = std::make_shared<const ReaderProjection>(ColumnIndicesForFileLayout(
        *schema_or, structural ? FileColumnLayout::kLeafFields : FileColumnLayout::kEveryField));
    decoded.schema = std::make_shared<const Schema>(std::move(schema_or).value());
    length = descriptor.length;
    if (!key.empty()) SchemaDecodeCache::Get().Put(std::move(key), decoded);
  }
  return std::make_pair(std::move(decoded), length);
}

// Unwraps the Direct encoding of a page or a column.
Result<std::string_view> DirectBytes(const std::optional<encodings::Encoding>& encoding,
                                     const std::string& path, std::string_view what) {
  if (!encoding.has_value()) return Corrupt(path, StrCat("the ", what, " has no encoding"));
  const auto* direct = std::get_if<encodings::DirectEncoding>(&encoding->location);
  if (direct == nullptr) {
    return Corrupt(path,
                   StrCat("the ", what, " encoding is not stored inline, which is not supported"));
  }
  return std::string_view(direct->encoding);
}

// Pairs offsets with sizes and checks that every buffer lies in the data
// region [0, data_end).
Result<std::vector<BufferLocation>> PairBuffers(const std::vector<uint64_t>& offsets,
                                                const std::vector<uint64_t>& sizes,
                                                uint64_t data_end, bool check_alignment,
                                                const std::string& path, std::string_view what) {
  const size_t n = std::min(offsets.size(), sizes.size());
  std::vector<BufferLocation> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const uint64_t position = offsets[k];
    const uint64_t size = sizes[k];
    if (check_alignment && position % kPageBufferAlignment != 0) {
      return Corrupt(path, StrFormat("a {} buffer at position {} is not aligned to {} bytes", what,
                                     position, kPageBufferAlignment));
    }
    if (position > data_end || size > data_end - position) {
      return Corrupt(path, StrFormat("a {} buffer of {} bytes at position {} lies outside the data "
                                     "region of {} bytes",
                                     what, size, position, data_end));
    }
    out.push_back(BufferLocation{position, size});
  }
  return out;
}

Result<std::vector<ColumnInfoPtr>> BuildColumnInfos(
    const std::vector<filepb::ColumnMetadata>& metadatas, QuarnFileVersion version,
    uint64_t data_end, const std::string& path) {
  const bool structural = IsStructuralVersion(version);
  std::vector<ColumnInfoPtr> out;
  out.reserve(metadatas.size());
  for (size_t i = 0; i < metadatas.size(); ++i) {
    const filepb::ColumnMetadata& meta = metadatas[i];
    std::vector<PageInfo> pages;
    pages.reserve(meta.pages.size());
    for (const filepb::Page& page : meta.pages) {
      ASSIGN_OR_RETURN(std::string_view bytes, DirectBytes(page.encoding, path, "page"));
      PageInfo info;
      if (structural) {
        Result<encodings21::PageLayout> layout = encodings::UnpackPageLayout(bytes);
        if (!layout.ok()) return CorruptWith(path, layout.status());
        info.encoding = PageDescription(std::move(layout).value());
      } else {
        Result<encodings::ArrayEncoding> legacy = encodings::UnpackArrayEncoding(bytes);
        if (!legacy.ok()) return CorruptWith(path, legacy.status());
        info.encoding = PageDescription(std::move(legacy).value());
      }
      ASSIGN_OR_RETURN(
          info.buffer_offsets_and_sizes,
          PairBuffers(page.buffer_offsets, page.buffer_sizes, data_end, structural, path, "page"));
      info.num_rows = page.length;
      info.priority = page.priority;
      pages.push_back(std::move(info));
    }
    ASSIGN_OR_RETURN(
        std::vector<BufferLocation> column_buffers,
        PairBuffers(meta.buffer_offsets, meta.buffer_sizes, data_end, false, path, "column"));
    ASSIGN_OR_RETURN(std::string_view bytes, DirectBytes(meta.encoding, path, "column"));
    Result<encodings::ColumnEncoding> encoding = encodings::UnpackColumnEncoding(bytes);
    if (!encoding.ok()) return CorruptWith(path, encoding.status());
    auto info = std::make_shared<ColumnInfo>();
    info->index = static_cast<uint32_t>(i);
    info->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
    info->buffer_offsets_and_sizes =
        std::make_shared<const std::vector<BufferLocation>>(std::move(column_buffers));
    info->encoding = std::move(encoding).value();
    out.push_back(std::move(info));
  }
  return out;
}

uint64_t FieldDeepSize(const Field& field) {
  uint64_t total = field.name.capacity() + field.logical_type.ToString().size();
  for (const auto& [key, value] : field.metadata) {
    total += key.capacity() + value.capacity() + sizeof(std::pair<std::string, std::string>);
  }
  total += field.children.capacity() * sizeof(Field);
  for (const Field& child : field.children) total += FieldDeepSize(child);
  return total;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Yields the decoded batches of a pending stream, in order.
class DecodedBatchStream final : public arrow::RecordBatchStream {
 public:
  DecodedBatchStream(arrow::SchemaPtr schema, std::unique_ptr<PendingBatchStream> pending)
      : schema_(std::move(schema)), pending_(std::move(pending)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (done_) return std::nullopt;
    std::optional<Result<PendingBatch>> next = pending_->Next();
    if (!next.has_value()) {
      done_ = true;
      return std::nullopt;
    }
    if (!next->ok()) {
      done_ = true;
      return Result<arrow::RecordBatchPtr>(next->status());
    }
    Result<arrow::RecordBatchPtr> batch = (*next)->decode();
    if (!batch.ok()) done_ = true;
    return batch;
  }

 private:
  arrow::SchemaPtr schema_;
  std::unique_ptr<PendingBatchStream> pending_;
  bool done_ = false;
};

std::string ColumnList(const std::vector<ColumnInfoPtr>& columns) {
  std::vector<uint32_t> indices;
  indices.reserve(columns.size());
  for (const ColumnInfoPtr& c : columns) indices.push_back(c->index);
  return StrCat("[", StrJoin(indices, ", "), "]");
}

size_t ProjectedFieldCount(const ReaderProjection& projection) {
  return projection.schema == nullptr ? 0 : projection.schema->fields.size();
}

// Rows asked for in an order the decoders cannot read (a smaller row after a
// larger one): the distinct rows are read in ascending order, once, and the
// caller's order, duplicates included, is restored by a take.
class ReorderedIndicesStream final : public PendingBatchStream {
 public:
  ReorderedIndicesStream(std::unique_ptr<PendingBatchStream> sorted_rows,
                         std::vector<uint64_t> positions, uint32_t batch_size)
      : sorted_rows_(std::move(sorted_rows)),
        positions_(std::move(positions)),
        batch_size_(batch_size == 0 ? 1 : batch_size) {}

  std::optional<Result<PendingBatch>> Next() override {
    if (failed_ || next_ >= positions_.size()) return std::nullopt;
    if (rows_ == nullptr) {
      Status st = LoadAll();
      if (!st.ok()) {
        failed_ = true;
        return Result<PendingBatch>(std::move(st));
      }
    }
    const size_t begin = next_;
    const size_t end = std::min(positions_.size(), begin + batch_size_);
    next_ = end;
    arrow::NumericBuilder<uint64_t> take(arrow::UInt64());
    take.AppendValues(positions_.data() + begin, static_cast<int64_t>(end - begin));
    PendingBatch batch;
    batch.num_rows = end - begin;
    batch.decode = [rows = rows_, indices = take.Finish()]() -> Result<arrow::RecordBatchPtr> {
      if (!indices.ok()) return indices.status();
      return arrow::Take(*rows, **indices);
    };
    return Result<PendingBatch>(std::move(batch));
  }

 private:
  Status LoadAll() {
    std::vector<arrow::RecordBatchPtr> batches;
    while (std::optional<Result<PendingBatch>> item = sorted_rows_->Next()) {
      if (!item->ok()) return item->status();
      ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, (*item)->decode());
      batches.push_back(std::move(batch));
    }
    if (batches.empty()) return Error::Internal("a take read no rows");
    ASSIGN_OR_RETURN(rows_, arrow::ConcatBatches(batches.front()->schema(), batches));
    return Status::OK();
  }

  std::unique_ptr<PendingBatchStream> sorted_rows_;
  std::vector<uint64_t> positions_;
  size_t batch_size_;
  size_t next_ = 0;
  bool failed_ = false;
  arrow::RecordBatchPtr rows_;
};

}  // namespace file_reader_detail

using file_reader_detail::Corrupt;
using file_reader_detail::CorruptWith;

bool IsStructuralVersion(QuarnFileVersion version) { return version >= QuarnFileVersion::kV2_1; }

uint64_t SchemaDeepSize(const Schema& schema) {
  uint64_t total = sizeof(Schema) + schema.fields.capacity() * sizeof(Field);
  for (const Field& field : schema.fields) total += file_reader_detail::FieldDeepSize(field);
  for (const auto& [key, value] : schema.metadata) {
    total += key.capacity() + value.capacity() + sizeof(std::pair<std::string, std::string>);
  }
  return total;
}

uint64_t CachedFileMetadata::DeepSizeOfChildren(DeepSizeContext& context) const {
  if (file_schema == nullptr || !context.FirstVisit(file_schema.get())) return 0;
  return SchemaDeepSize(*file_schema);
}

ReaderProjection ProjectionFromSchema(
    QuarnFileVersion version, const Schema& schema,
    const std::map<uint32_t, uint32_t>& field_id_to_column_index) {
  std::unordered_map<int32_t, uint32_t> by_id;
  for (const auto& [id, column] : field_id_to_column_index) {
    by_id.emplace(static_cast<int32_t>(id), column);
  }
  ReaderProjection out;
  CollectColumnIndices(
      schema.fields,
      IsStructuralVersion(version) ? FileColumnLayout::kLeafFields : FileColumnLayout::kEveryField,
      by_id, &out.column_indices);
  out.schema = std::make_shared<const Schema>(schema);
  return out;
}

// --- QuarnEncodingsIo ----------------------------------------------------------

QuarnEncodingsIo::QuarnEncodingsIo(FileScheduler scheduler, uint64_t read_chunk_size,
                                   uint64_t file_size)
    : scheduler_(std::move(scheduler)),
      read_chunk_size_(std::max<uint64_t>(1, read_chunk_size)),
      file_size_(file_size) {}

Result<std::vector<QuarnBuffer>> QuarnEncodingsIo::SubmitRequest(std::vector<RowRange> ranges,
                                                                 uint64_t priority) {
  for (const RowRange& r : ranges) {
    if (r.start > r.end || r.end > file_size_) {
      return Corrupt(scheduler_.reader()->path().str(),
                     StrFormat("a read of bytes {}..{} lies outside the file of {} bytes", r.start,
                               r.end, file_size_));
    }
  }
  // The scheduler takes ascending, disjoint ranges: read the union of the
  // non-empty ranges and cut every range out of it.
  std::vector<size_t> order;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].end > ranges[i].start) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<ByteRange> merged;
  std::vector<size_t> group(ranges.size(), 0);
  for (size_t i : order) {
    if (merged.empty() || ranges[i].start >= merged.back().end) {
      merged.push_back(ByteRange{ranges[i].start, ranges[i].end});
    } else {
      merged.back().end = std::max(merged.back().end, ranges[i].end);
    }
    group[i] = merged.size() - 1;
  }
  std::vector<ByteBuffer> pieces;
  if (!merged.empty()) {
    ASSIGN_OR_RETURN(ChunkedRequest request,
                     ChunkedRequest::Submit(scheduler_, merged, priority, read_chunk_size_));
    ASSIGN_OR_RETURN(pieces, request.Wait());
    if (pieces.size() != merged.size()) {
      return Error::IOMessage("the scheduler returned the wrong number of buffers");
    }
    for (size_t k = 0; k < merged.size(); ++k) {
      if (pieces[k].size() != merged[k].size()) {
        return Error::IOMessage(StrFormat("short read of {} bytes where {} were asked for",
                                          pieces[k].size(), merged[k].size()));
      }
    }
  }
  std::vector<QuarnBuffer> out;
  out.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const RowRange& r = ranges[i];
    if (r.end == r.start) {
      out.emplace_back();
      continue;
    }
    const ByteRange& whole = merged[group[i]];
    const ByteBuffer& bytes = pieces[group[i]];
    out.push_back(file_reader_detail::ToQuarn(bytes.Slice(r.start - whole.start, r.size())));
  }
  return out;
}

// --- Metadata ------------------------------------------------------------------

Result<CachedFileMetadata> FileReader::ReadAllMetadata(const FileScheduler& scheduler) {
  using file_reader_detail::FetchMetaBytes;
  using file_reader_detail::GetU64;
  const std::string path = scheduler.reader()->path().str();
  Result<uint64_t> size_or = scheduler.reader()->Size();
  if (!size_or.ok()) return Error::IO(size_or.status());
  const uint64_t file_size = *size_or;

  uint64_t block = scheduler.block_size();
  if (block == 0) block = file_reader_detail::kFallbackBlockSize;
  const uint64_t tail_start = file_size < block ? 0 : file_size - block;
  ByteBuffer tail;
  if (file_size > 0) {
    ASSIGN_OR_RETURN(tail, scheduler.ReadSingle(ByteRange{tail_start, file_size}, 0));
  }
  if (tail.size() != file_size - tail_start) {
    return Error::IOMessage(StrFormat("short read of {} bytes where {} were asked for", tail.size(),
                                      file_size - tail_start));
  }

  Result<Footer> footer_or = DecodeFooter(std::span<const uint8_t>(tail.data(), tail.size()));
  if (!footer_or.ok()) {
    const Error* e = AsQuarnError(footer_or.status());
    if (e != nullptr && e->kind() == ErrorKind::kVersionConflict) return footer_or.status();
    return CorruptWith(path, footer_or.status());
  }
  const Footer footer = *footer_or;
  Result<QuarnFileVersion> version_or =
      FileVersionTryFromMajorMinor(footer.major_version, footer.minor_version);
  if (!version_or.ok()) return CorruptWith(path, version_or.status());
  const QuarnFileVersion version = *version_or;

  // The tables and the footer must fit the file, in their order.
  const uint64_t tables_end = file_size - kFooterSize;
  const uint64_t global_table_size =
      static_cast<uint64_t>(footer.num_global_buffers) * kOffsetTableEntrySize;
  const uint64_t column_table_size =
      static_cast<uint64_t>(footer.num_columns) * kOffsetTableEntrySize;
  if (footer.global_buffer_offsets_start > tables_end ||
      global_table_size > tables_end - footer.global_buffer_offsets_start) {
    return Corrupt(
        path, StrFormat("the global buffer table ({} entries at {}) does not fit the "
                        "file of {} bytes",
                        footer.num_global_buffers, footer.global_buffer_offsets_start, file_size));
  }
  if (footer.column_metadata_start > footer.global_buffer_offsets_start ||
      column_table_size > footer.global_buffer_offsets_start - footer.column_metadata_start) {
    return Corrupt(path, StrFormat("the column metadata ({} columns from {}) does not fit before "
                                   "the global buffer table at {}",
                                   footer.num_columns, footer.column_metadata_start,
                                   footer.global_buffer_offsets_start));
  }

  if (footer.column_metadata_offsets_start !=
      footer.global_buffer_offsets_start - column_table_size) {
    return Corrupt(
        path, StrFormat("the column metadata offset table at {} does not end at the "
                        "global buffer table at {}",
                        footer.column_metadata_offsets_start, footer.global_buffer_offsets_start));
  }

  std::vector<BufferDescriptor> buffers;
  {
    ASSIGN_OR_RETURN(
        ByteBuffer table_bytes,
        FetchMetaBytes(tail, scheduler, footer.global_buffer_offsets_start, file_size));
    buffers.reserve(footer.num_global_buffers);
    for (uint32_t i = 0; i < footer.num_global_buffers; ++i) {
      const uint8_t* at = table_bytes.data() + i * kOffsetTableEntrySize;
      BufferDescriptor d{GetU64(at), GetU64(at + 8)};
      if (IsStructuralVersion(version) && d.position % kPageBufferAlignment != 0) {
        return Corrupt(path, StrFormat("global buffer {} at position {} is not aligned to {} bytes",
                                       i, d.position, kPageBufferAlignment));
      }
      buffers.push_back(d);
    }
  }
  if (buffers.empty()) {
    return Error::Internal("File did not contain any global buffers, schema expected");
  }
  const BufferDescriptor schema_buffer = buffers.front();
  if (schema_buffer.position > footer.column_metadata_start ||
      schema_buffer.size > footer.column_metadata_start - schema_buffer.position) {
    return Corrupt(
        path, StrFormat("the schema buffer ({} bytes at {}) does not end before the "
                        "column metadata at {}",
                        schema_buffer.size, schema_buffer.position, footer.column_metadata_start));
  }
  const uint64_t data_end = schema_buffer.position;
  uint64_t global_bytes = 0;
  for (size_t i = 1; i < buffers.size(); ++i) {
    if (buffers[i].position > data_end || buffers[i].size > data_end - buffers[i].position) {
      return Corrupt(path, StrFormat("global buffer {} ({} bytes at {}) lies outside the data "
                                     "region of {} bytes",
                                     i, buffers[i].size, buffers[i].position, data_end));
    }
  }
  for (const BufferDescriptor& d : buffers) {
    global_bytes = file_reader_detail::SaturatingAdd(global_bytes, d.size);
  }

  ASSIGN_OR_RETURN(ByteBuffer meta, FetchMetaBytes(tail, scheduler, data_end, file_size));
  tail = ByteBuffer();

  ASSIGN_OR_RETURN(auto schema_and_length,
                   file_reader_detail::DecodeFileSchema(meta.Slice(0, schema_buffer.size).view(),
                                                        version, path));

  // Column metadata: messages, then their offset table, all before the
  // global buffer table.
  const uint64_t region_start = footer.column_metadata_start - data_end;
  const uint64_t table_at = footer.global_buffer_offsets_start - column_table_size - data_end;
  std::vector<filepb::ColumnMetadata> column_metadatas;
  column_metadatas.reserve(footer.num_columns);
  for (uint32_t i = 0; i < footer.num_columns; ++i) {
    const uint8_t* at = meta.data() + table_at + i * kOffsetTableEntrySize;
    const uint64_t position = GetU64(at);
    const uint64_t size = GetU64(at + 8);
    const uint64_t region_end = footer.global_buffer_offsets_start - column_table_size;
    if (position < footer.column_metadata_start || position > region_end ||
        size > region_end - position) {
      return Corrupt(path, StrFormat("the metadata of column {} ({} bytes at {}) lies outside "
                                     "the column metadata region {}..{}",
                                     i, size, position, footer.column_metadata_start, region_end));
    }
    Result<filepb::ColumnMetadata> column =
        filepb::DecodeColumnMetadata(meta.Slice(position - data_end, size).view());
    if (!column.ok()) return CorruptWith(path, Error::IO(column.status()));
    column_metadatas.push_back(std::move(column).value());
  }
  (void)region_start;

  const size_t expected = schema_and_length.first.layout_projection->column_indices.size();
  if (version != QuarnFileVersion::kLegacy && expected != footer.num_columns) {
    return Corrupt(path, StrFormat("the file has {} columns but its schema describes {}",
                                   footer.num_columns, expected));
  }
  ASSIGN_OR_RETURN(std::vector<ColumnInfoPtr> infos,
                   file_reader_detail::BuildColumnInfos(column_metadatas, version, data_end, path));

  CachedFileMetadata out;
  out.file_schema = std::move(schema_and_length.first.schema);
  out.layout_projection = std::move(schema_and_length.first.layout_projection);
  out.column_page_bytes.reserve(column_metadatas.size());
  for (const filepb::ColumnMetadata& column : column_metadatas) {
    uint64_t bytes = 0;
    for (const filepb::Page& page : column.pages) {
      for (uint64_t size : page.buffer_sizes) bytes += size;
    }
    out.column_page_bytes.push_back(bytes);
  }
  out.column_infos = std::move(infos);
  out.num_rows = schema_and_length.second;
  out.file_buffers = std::move(buffers);
  out.num_global_buffer_bytes = global_bytes;
  out.num_data_bytes =
      footer.column_metadata_start > global_bytes ? footer.column_metadata_start - global_bytes : 0;
  out.num_column_metadata_bytes = footer.global_buffer_offsets_start - footer.column_metadata_start;
  out.num_footer_bytes = file_size - data_end;
  out.major_version = footer.major_version;
  out.minor_version = footer.minor_version;
  out.file_size = file_size;
  return out;
}

// --- Opening -------------------------------------------------------------------

FileReader::FileReader(Passkey, std::shared_ptr<EncodingsIo> io, std::string path,
                       ReaderProjection base_projection,
                       std::shared_ptr<const CachedFileMetadata> metadata, QuarnFileVersion version,
                       std::shared_ptr<QuarnCache> cache, FileReaderOptions options)
    : io_(std::move(io)),
      path_(std::move(path)),
      base_projection_(std::move(base_projection)),
      metadata_(std::move(metadata)),
      version_(version),
      cache_(std::move(cache)),
      options_(options) {}

Result<std::shared_ptr<const FileReader>> FileReader::TryOpen(
    FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
    const QuarnCache* cache, FileReaderOptions options) {
  ASSIGN_OR_RETURN(CachedFileMetadata metadata, ReadAllMetadata(scheduler));
  auto shared = std::make_shared<const CachedFileMetadata>(std::move(metadata));
  std::string path = scheduler.reader()->path().str();
  auto io = std::make_shared<QuarnEncodingsIo>(std::move(scheduler), options.read_chunk_size,
                                               shared->file_size);
  return TryOpenWithFileMetadata(std::move(io), std::move(path), std::move(base_projection),
                                 std::move(shared), cache, options);
}

Result<std::shared_ptr<const FileReader>> FileReader::TryOpenWithFileMetadata(
    std::shared_ptr<EncodingsIo> io, std::string path,
    std::optional<ReaderProjection> base_projection,
    std::shared_ptr<const CachedFileMetadata> metadata, const QuarnCache* cache,
    FileReaderOptions options) {
  std::shared_ptr<QuarnCache> reader_cache;
  if (cache != nullptr) reader_cache = std::make_shared<QuarnCache>(cache->WithKeyPrefix(path));
  if (base_projection) TRY(CheckProjection(*base_projection, *metadata));
  Result<QuarnFileVersion> version_or =
      FileVersionTryFromMajorMinor(metadata->major_version, metadata->minor_version);
  if (!version_or.ok()) return CorruptWith(path, version_or.status());
  if (*version_or == QuarnFileVersion::kLegacy) {
    return Error::NotSupported(TextError::Box(
        StrFormat("{} is a data file of the older format {}.{}, which this reader does not read",
                  path, metadata->major_version, metadata->minor_version)));
  }
  ReaderProjection projection;
  if (base_projection) {
    projection = std::move(*base_projection);
  } else if (metadata->layout_projection != nullptr) {
    projection = *metadata->layout_projection;
  } else {
    projection = ColumnIndicesForFileLayout(
        *metadata->file_schema, IsStructuralVersion(*version_or) ? FileColumnLayout::kLeafFields
                                                                 : FileColumnLayout::kEveryField);
  }
  return std::make_shared<const FileReader>(Passkey{}, std::move(io), std::move(path),
                                            std::move(projection), std::move(metadata), *version_or,
                                            std::move(reader_cache), options);
}

Status FileReader::CheckProjection(const ReaderProjection& projection,
                                   const CachedFileMetadata& metadata) {
  if (projection.schema == nullptr || projection.schema->fields.empty()) {
    return Error::InvalidInputMessage(
        "Attempt to read zero columns from the file, at least one column must be specified");
  }
  std::vector<bool> seen(metadata.column_infos.size(), false);
  std::vector<uint32_t> seen_out_of_range;
  for (uint32_t index : projection.column_indices) {
    const bool in_range = index < metadata.column_infos.size();
    const bool repeated = in_range ? seen[index]
                                   : std::find(seen_out_of_range.begin(), seen_out_of_range.end(),
                                               index) != seen_out_of_range.end();
    if (repeated) {
      return Error::InvalidInputMessage(
          StrFormat("The projection specified the column index {} more than once", index));
    }
    if (!in_range) {
      return Error::InvalidInputMessage(
          StrFormat("The projection specified the column index {} but there are only {} columns "
                    "in the file",
                    index, metadata.column_infos.size()));
    }
    seen[index] = true;
  }
  return Status::OK();
}

Result<QuarnBuffer> FileReader::ReadGlobalBuffer(uint32_t index) const {
  if (index >= metadata_->file_buffers.size()) {
    return Error::InvalidInputMessage(
        StrFormat("request for global buffer at index {} but there were only {} global buffers "
                  "in the file",
                  index, metadata_->file_buffers.size()));
  }
  const BufferDescriptor& d = metadata_->file_buffers[index];
  ASSIGN_OR_RETURN(std::vector<QuarnBuffer> bytes,
                   io_->SubmitRequest({RowRange{d.position, d.position + d.size}}, 0));
  if (bytes.size() != 1) return Error::IOMessage("expected one buffer for one range");
  return std::move(bytes.front());
}

std::shared_ptr<const FileReader> FileReader::WithIo(std::shared_ptr<EncodingsIo> io) const {
  return std::make_shared<const FileReader>(Passkey{}, std::move(io), path_, base_projection_,
                                            metadata_, version_, cache_, options_);
}

// --- Reading rows --------------------------------------------------------------

Result<std::unique_ptr<PendingBatchStream>> FileReader::Open(
    RowRequest request, uint32_t batch_size, const std::optional<ReaderProjection>& projection,
    std::string filter) const {
  const ReaderProjection& p = projection ? *projection : base_projection_;
  TRY(CheckProjection(p, *metadata_));
  DecodeStreamConfig config;
  config.io = io_;
  config.cache = cache_;
  config.batch_size = batch_size;
  config.decoder_config = options_.decoder_config;
  return OpenDecodeStream(metadata_->column_infos, std::move(request), std::move(filter),
                          p.column_indices, p.schema, std::move(config));
}

Result<std::unique_ptr<PendingBatchStream>> FileReader::ReadRowRange(
    RowRange range, uint32_t batch_size, std::optional<ReaderProjection> projection,
    std::string filter) const {
  LOG_EVENT(
      LogLevel::kDebug, file_reader_detail::kLogTarget,
      StrFormat(
          "Reading range {}..{} with batch_size {} from file with {} rows and {} "
          "columns into schema with {} columns",
          range.start, range.end, batch_size, num_rows(), metadata_->column_infos.size(),
          file_reader_detail::ProjectedFieldCount(projection ? *projection : base_projection_)));
  RowRequest request;
  request.rows = std::vector<RowRange>{range};
  return Open(std::move(request), batch_size, projection, std::move(filter));
}

Result<std::unique_ptr<PendingBatchStream>> FileReader::ReadRowRanges(
    std::vector<RowRange> ranges, uint32_t batch_size, std::optional<ReaderProjection> projection,
    std::string filter) const {
  if (!ranges.empty()) {
    uint64_t total = 0;
    for (const RowRange& r : ranges) total += r.size();
    LOG_EVENT(LogLevel::kDebug, file_reader_detail::kLogTarget,
              StrFormat("Taking {} ranges ({} rows) spread across range {}..{} with batch_size {} "
                        "from columns {}",
                        ranges.size(), total, ranges.front().start, ranges.back().end, batch_size,
                        file_reader_detail::ColumnList(metadata_->column_infos)));
  }
  RowRequest request;
  request.rows = std::move(ranges);
  return Open(std::move(request), batch_size, projection, std::move(filter));
}

Result<std::unique_ptr<PendingBatchStream>> FileReader::ReadRowIndices(
    std::vector<uint64_t> indices, uint32_t batch_size,
    std::optional<ReaderProjection> projection) const {
  if (!indices.empty()) {
    LOG_EVENT(LogLevel::kDebug, file_reader_detail::kLogTarget,
              StrFormat("Taking {} rows spread across range {}..{} with batch_size {} from "
                        "columns {}",
                        indices.size(), indices.front(), indices.back(), batch_size,
                        file_reader_detail::ColumnList(metadata_->column_infos)));
  }
  if (!std::is_sorted(indices.begin(), indices.end())) {
    std::vector<uint64_t> rows = indices;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<uint64_t> positions;
    positions.reserve(indices.size());
    for (uint64_t index : indices) {
      positions.push_back(
          static_cast<uint64_t>(std::lower_bound(rows.begin(), rows.end(), index) - rows.begin()));
    }
    RowRequest request;
    request.rows = std::move(rows);
    ASSIGN_OR_RETURN(std::unique_ptr<PendingBatchStream> sorted,
                     Open(std::move(request), batch_size, projection, std::string()));
    return std::unique_ptr<PendingBatchStream>(
        std::make_unique<file_reader_detail::ReorderedIndicesStream>(
            std::move(sorted), std::move(positions), batch_size));
  }
  RowRequest request;
  request.rows = std::move(indices);
  return Open(std::move(request), batch_size, projection, std::string());
}

Result<std::unique_ptr<PendingBatchStream>> FileReader::ReadTaskStream(
    const ReadBatchParams& params, uint32_t batch_size, std::optional<ReaderProjection> projection,
    std::string filter) const {
  if (!projection) projection = base_projection_;
  TRY(CheckProjection(*projection, *metadata_));
  const uint64_t n = num_rows();
  auto out_of_bounds = [&]() {
    return Error::InvalidInputMessage(
        StrFormat("cannot read {} from file with {} rows", params.ToString(), n));
  };
  switch (params.kind()) {
    case ReadBatchParams::Kind::kRange:
      if (params.range().end > n) return out_of_bounds();
      return ReadRowRange(params.range(), batch_size, std::move(projection), std::move(filter));
    case ReadBatchParams::Kind::kRangeFull:
      return ReadRowRange(RowRange{0, n}, batch_size, std::move(projection), std::move(filter));
    case ReadBatchParams::Kind::kRangeTo:
      if (params.range().end > n) return out_of_bounds();
      return ReadRowRange(RowRange{0, params.range().end}, batch_size, std::move(projection),
                          std::move(filter));
    case ReadBatchParams::Kind::kRangeFrom:
      if (params.range().start >= n) return out_of_bounds();
      return ReadRowRange(RowRange{params.range().start, n}, batch_size, std::move(projection),
                          std::move(filter));
    case ReadBatchParams::Kind::kRanges: {
      ASSIGN_OR_RETURN(std::vector<RowRange> ranges, params.to_ranges());
      for (const RowRange& r : ranges) {
        if (r.end > n) return out_of_bounds();
      }
      return ReadRowRanges(std::move(ranges), batch_size, std::move(projection), std::move(filter));
    }
    case ReadBatchParams::Kind::kIndices: {
      ASSIGN_OR_RETURN(RowOffsets offsets, params.to_offsets());
      std::vector<uint64_t> indices;
      indices.reserve(offsets.values.size());
      for (size_t i = 0; i < offsets.values.size(); ++i) {
        if (offsets.IsNull(i)) return Error::InvalidInputMessage("Null value in indices array");
        if (offsets.values[i] >= n) return out_of_bounds();
        indices.push_back(offsets.values[i]);
      }
      return ReadRowIndices(std::move(indices), batch_size, std::move(projection));
    }
  }
  return Error::Internal("unknown row selection");
}

Result<std::unique_ptr<arrow::RecordBatchStream>> FileReader::ReadStream(
    const ReadBatchParams& params, uint32_t batch_size, std::string filter) const {
  return ReadStreamWithProjection(params, batch_size, base_projection_, std::move(filter));
}

Result<std::unique_ptr<arrow::RecordBatchStream>> FileReader::ReadStreamWithProjection(
    const ReadBatchParams& params, uint32_t batch_size, ReaderProjection projection,
    std::string filter) const {
  if (projection.schema == nullptr) TRY(CheckProjection(projection, *metadata_));
  ASSIGN_OR_RETURN(arrow::SchemaPtr arrow_schema, projection.schema->ToArrow());
  ASSIGN_OR_RETURN(std::unique_ptr<PendingBatchStream> pending,
                   ReadTaskStream(params, batch_size, std::move(projection), std::move(filter)));
  return std::unique_ptr<arrow::RecordBatchStream>(
      std::make_unique<file_reader_detail::DecodedBatchStream>(std::move(arrow_schema),
                                                               std::move(pending)));
}

// --- Session cache ---------------------------------------------------------------

Result<std::shared_ptr<const CachedFileMetadata>> CachedFileMetadataFor(
    const QuarnCache& dataset_cache, const FileScheduler& scheduler) {
  const QuarnCache handle = dataset_cache.WithKeyPrefix(scheduler.reader()->path().str());
  return handle.GetOrInsert<CachedFileMetadata>(
      "", [&]() -> Result<CachedFileMetadata> { return FileReader::ReadAllMetadata(scheduler); });
}

}  // namespace vantri::quarn
