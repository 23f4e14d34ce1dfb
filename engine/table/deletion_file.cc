#include "engine/table/deletion_file.h"

#include <unordered_set>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/ipc/ipc.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace deletion_file_detail {

constexpr std::string_view kDeletionsDir = "_deletions";
constexpr std::string_view kRowIdColumn = "row_id";

std::string_view Extension(DeletionFileType type) {
  return type == DeletionFileType::kBitmap ? "bin" : "arrow";
}

std::string DebugText(const DeletionFile& f) {
  auto opt = [](const auto& v) { return v ? StrCat("Some(", *v, ")") : std::string("None"); };
  return StrFormat(
      "DeletionFile {{ read_version: {}, id: {}, file_type: {}, num_deleted_rows: {}, base_id: {} "
      "}}",
      f.read_version, f.id, f.file_type == DeletionFileType::kBitmap ? "Bitmap" : "Array",
      opt(f.num_deleted_rows), opt(f.base_id));
}

Result<std::string> EncodeArrayFile(const std::unordered_set<uint32_t>& offsets) {
  arrow::NumericBuilder<uint32_t> builder(arrow::UInt32());
  // The set's own order: readers treat the column as a set.
  for (uint32_t offset : offsets) builder.Append(offset);
  ASSIGN_OR_RETURN(arrow::ArrayPtr column, builder.Finish());
  const arrow::SchemaPtr schema = DeletionFileSchema();
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, arrow::RecordBatch::Make(schema, {column}));
  arrow::ipc::IpcWriteOptions options;
  options.alignment = 64;
  options.compression = arrow::ipc::CompressionCodec::kZstd;
  return arrow::ipc::WriteIpcFile(schema, {batch}, options);
}

Status StoreAndAudit(const ObjectStore& store, const ObjectPath& path, std::string_view bytes) {
  ASSIGN_OR_RETURN(WriteResult written, store.put(path, bytes));
  (void)written;  // size and entity tag are not needed by the reference
  LOG_EVENT(LogLevel::kInfo, "quarn::file_audit", "", {"mode", "create"}, {"type", "deletion"},
            {"path", path.str()});
  return Status::OK();
}

Result<DeletionVector> ReadArrayFile(const ObjectPath& path, const ByteBuffer& bytes) {
  auto owner = std::make_shared<const ByteBuffer>(bytes);
  arrow::BufferPtr buffer =
      arrow::Buffer::Wrap(owner->data(), static_cast<int64_t>(owner->size()), owner);
  ASSIGN_OR_RETURN_WITH(auto reader, arrow::ipc::IpcFileReader::Open(buffer),
                        [](const Status& s) { return FromArrowError(s); });
  std::vector<arrow::RecordBatchPtr> batches;
  for (int i = 0; i < reader->num_record_batches(); ++i) {
    Result<arrow::RecordBatchPtr> batch = reader->ReadRecordBatch(i);
    if (!batch.ok()) return Error::CorruptFile(path.str(), batch.status());
    batches.push_back(std::move(batch).value());
  }
  if (batches.size() != 1) {
    return Error::CorruptFileMessage(
        path.str(),
        StrFormat("Expected exactly one batch in deletion file, got {}", batches.size()));
  }
  const arrow::SchemaPtr expected = DeletionFileSchema();
  const arrow::RecordBatch& batch = *batches[0];
  if (!batch.schema()->Equals(*expected)) {
    return Error::CorruptFileMessage(
        path.str(), StrFormat("Expected schema {} in deletion file, got {}", expected->ToString(),
                              batch.schema()->ToString()));
  }
  const arrow::PrimitiveView<uint32_t> values(*batch.column(0));
  std::unordered_set<uint32_t> set;
  set.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < values.length(); ++i) set.insert(values.Value(i));
  return DeletionVector::FromSet(std::move(set));
}

}  // namespace deletion_file_detail

ObjectPath DeletionFilePath(const ObjectPath& base, uint64_t fragment_id,
                            const DeletionFile& file) {
  return base.Child(deletion_file_detail::kDeletionsDir)
      .Child(StrFormat("{}-{}-{}.{}", fragment_id, file.read_version, file.id,
                       deletion_file_detail::Extension(file.file_type)));
}

arrow::SchemaPtr DeletionFileSchema() {
  return arrow::MakeSchema(
      {arrow::MakeField(std::string(deletion_file_detail::kRowIdColumn), arrow::UInt32(), false)});
}

Result<std::optional<DeletionFile>> WriteDeletionFile(const ObjectPath& base, uint64_t fragment_id,
                                                      uint64_t read_version,
                                                      const DeletionVector& deletions,
                                                      const ObjectStore& store) {
  if (deletions.kind() == DeletionVector::Kind::kNoDeletions) return std::optional<DeletionFile>();
  ASSIGN_OR_RETURN(uint64_t id, OsRandomU64());
  DeletionFile file;
  file.read_version = read_version;
  file.id = id;
  file.num_deleted_rows = deletions.Count();
  std::string bytes;
  if (deletions.kind() == DeletionVector::Kind::kSet) {
    file.file_type = DeletionFileType::kArrowArray;
    ASSIGN_OR_RETURN_WITH(bytes, deletion_file_detail::EncodeArrayFile(*deletions.set()),
                          [](const Status& s) { return FromArrowError(s); });
  } else {
    file.file_type = DeletionFileType::kBitmap;
    deletions.bitmap()->SerializePortable(&bytes);
  }
  const ObjectPath path = DeletionFilePath(base, fragment_id, file);
  TRY(deletion_file_detail::StoreAndAudit(store, path, bytes));
  return std::optional<DeletionFile>(file);
}

Result<DeletionVector> ReadDeletionFile(uint64_t fragment_id, const DeletionFile& file,
                                        const ObjectStore& store, const ObjectPath& base) {
  const ObjectPath path = DeletionFilePath(base, fragment_id, file);
  ASSIGN_OR_RETURN(ByteBuffer bytes, store.read_all(path));
  LOG_EVENT(LogLevel::kDebug, "quarn_table::io::deletion", "read_deletion_file",
            {"fragment_id", fragment_id}, {"deletion_file", deletion_file_detail::DebugText(file)},
            {"base", base.str()}, {"bytes_read", bytes.size()});
  if (file.file_type == DeletionFileType::kArrowArray) {
    return deletion_file_detail::ReadArrayFile(path, bytes);
  }
  size_t consumed = 0;
  Result<Bitmap> bitmap = Bitmap::DeserializePortable(bytes.view(), &consumed);
  if (!bitmap.ok()) return Error::CorruptFile(path.str(), bitmap.status());
  return DeletionVector::FromBitmap(std::move(bitmap).value());
}

std::string DeletionVectorCacheKeyText(uint64_t fragment_id, const DeletionFile& file) {
  return DeletionVectorCacheKey{fragment_id, file.read_version, file.id, file.file_type}.KeyText();
}

Result<std::shared_ptr<const DeletionVector>> ReadCachedDeletionVector(const QuarnCache& cache,
                                                                       const ObjectStore& store,
                                                                       const ObjectPath& base,
                                                                       uint64_t fragment_id,
                                                                       const DeletionFile& file) {
  const std::string key = DeletionVectorCacheKeyText(fragment_id, file);
  if (std::shared_ptr<const DeletionVector> hit = cache.Get<DeletionVector>(key)) return hit;
  ASSIGN_OR_RETURN(DeletionVector loaded, ReadDeletionFile(fragment_id, file, store, base));
  auto shared = std::make_shared<const DeletionVector>(std::move(loaded));
  cache.Insert<DeletionVector>(key, shared);
  return shared;
}

}  // namespace vantri::quarn
