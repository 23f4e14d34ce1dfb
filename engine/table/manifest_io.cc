#include "engine/table/manifest_io.h"

#include <cstring>
#include <map>

#include "engine/core/error.h"
#include "engine/io/field_dictionary.h"
#include "engine/io/messages.h"
#include "engine/table/schema_codec.h"
#include "lib/arrow/array.h"
#include "lib/arrow/buffer.h"
#include "lib/arrow/type.h"
#include "lib/base/debug_format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace manifest_io_detail {

constexpr size_t kLengthPrefix = 4;

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | static_cast<uint64_t>(LoadLe32(p + 4)) << 32;
}

// Writes one framed message; returns its position.
Result<uint64_t> WriteFramed(Writer& writer, const std::string& message) {
  TRY(CheckFramedLength(message.size()));
  return WriteMessageBytes(writer, message);
}

constexpr std::string_view kManifestTarget = "quarn_table::io::manifest";

// The text form of an object path: Path { raw: "..." }.
std::string PathDebugText(const ObjectPath& path) {
  return StrCat("Path { raw: ", ToDebugString(path.str()), " }");
}

bool IsLegacy(const Manifest& manifest) {
  return manifest.data_storage_format.version == FileVersionResolvedText(QuarnFileVersion::kLegacy);
}

void AppendLe64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

Status WriterError(const Status& status) { return Error::IO(status); }

// Legacy plain page: the values back to back; its position is where they start.
Result<uint64_t> WritePlainValues(Writer& writer, const arrow::Array& values) {
  const auto width = static_cast<size_t>(values.type()->byte_width());
  ASSIGN_OR_RETURN_WITH(uint64_t position, writer.Tell(), WriterError);
  const size_t size = width * static_cast<size_t>(values.length());
  if (size > 0) {
    const uint8_t* data = values.buffer(1)->data() + width * static_cast<size_t>(values.offset());
    TRY_WITH(writer.Write(std::string_view(reinterpret_cast<const char*>(data), size)),
             WriterError);
  }
  return position;
}

// Legacy binary page: the value bytes back to back, then length + 1 absolute
// value positions (u64 little-endian); its position is that of the positions.
// A null value is stored empty.
Result<uint64_t> WriteBinaryValues(Writer& writer, const arrow::Array& values) {
  const bool large = values.type()->id() == arrow::Type::kLargeUtf8 ||
                     values.type()->id() == arrow::Type::kLargeBinary;
  const uint8_t* offsets = values.buffer(1)->data();
  const uint8_t* data = values.buffer(2) == nullptr ? nullptr : values.buffer(2)->data();
  const auto offset_at = [&](int64_t i) -> int64_t {
    const auto at = static_cast<size_t>(values.offset() + i);
    if (large) {
      int64_t v = 0;
      std::memcpy(&v, offsets + at * 8, sizeof(v));
      return v;
    }
    int32_t v = 0;
    std::memcpy(&v, offsets + at * 4, sizeof(v));
    return v;
  };
  ASSIGN_OR_RETURN_WITH(uint64_t start, writer.Tell(), WriterError);
  std::string positions;
  positions.reserve(static_cast<size_t>(values.length() + 1) * 8);
  uint64_t at = start;
  AppendLe64(&positions, at);
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.IsValid(i)) {
      const int64_t begin = offset_at(i);
      const auto size = static_cast<size_t>(offset_at(i + 1) - begin);
      if (size > 0) {
        TRY_WITH(writer.Write(std::string_view(reinterpret_cast<const char*>(data) + begin, size)),
                 WriterError);
      }
      at += size;
    }
    AppendLe64(&positions, at);
  }
  TRY_WITH(writer.Write(positions), WriterError);
  return at;
}

// The fields by id: top-level fields first, then the descendants of each
// top-level field depth-first; the first field met with an id keeps it.
void CollectFieldsById(Field& field, std::map<int32_t, Field*>* by_id) {
  for (Field& child : field.children) {
    by_id->emplace(child.id, &child);
    CollectFieldsById(child, by_id);
  }
}

// Writes the value array of every dictionary field, in ascending field id, and
// records where it went in the field's dictionary record.
Status WriteDictionaryArrays(Writer& writer, Schema& schema) {
  std::map<int32_t, Field*> by_id;
  for (Field& field : schema.fields) by_id.emplace(field.id, &field);
  for (Field& field : schema.fields) CollectFieldsById(field, &by_id);
  for (auto& [id, field] : by_id) {
    if (id < 0) continue;
    ASSIGN_OR_RETURN(arrow::DataTypePtr type, field->DataType());
    if (type->id() != arrow::Type::kDictionary) continue;
    if (!field->dictionary) {
      return Error::IOMessage(StrFormat("Quarn field {} misses dictionary info", field->name));
    }
    if (field->dictionary->values == nullptr) {
      return Error::IOMessage(
          StrFormat("Quarn field {}: is dictionary type, but misses the dictionary value array",
                    field->name));
    }
    const arrow::Array& values = *field->dictionary->values;
    const arrow::DataType& value_type = *values.type();
    uint64_t position = 0;
    switch (value_type.id()) {
      case arrow::Type::kInt8:
      case arrow::Type::kInt16:
      case arrow::Type::kInt32:
      case arrow::Type::kInt64:
      case arrow::Type::kUInt8:
      case arrow::Type::kUInt16:
      case arrow::Type::kUInt32:
      case arrow::Type::kUInt64:
      case arrow::Type::kFloat16:
      case arrow::Type::kFloat32:
      case arrow::Type::kFloat64:
      case arrow::Type::kDecimal32:
      case arrow::Type::kDecimal64:
      case arrow::Type::kDecimal128:
      case arrow::Type::kDecimal256: {
        ASSIGN_OR_RETURN(position, WritePlainValues(writer, values));
        break;
      }
      case arrow::Type::kBinary:
      case arrow::Type::kLargeBinary:
      case arrow::Type::kUtf8:
      case arrow::Type::kLargeUtf8: {
        ASSIGN_OR_RETURN(position, WriteBinaryValues(writer, values));
        break;
      }
      default:
        return Error::Schema(
            StrFormat("Does not support {} as dictionary value type", value_type.ToString()));
    }
    field->dictionary->offset = position;
    field->dictionary->length = static_cast<uint64_t>(values.length());
  }
  return Status::OK();
}

Result<Manifest> ReadManifestOnce(const ObjectStore& store, const ObjectPath& path,
                                  std::optional<uint64_t> known_size, bool may_retry) {
  // Our logging has no spans: the span's opening is one debug event with its
  // fields; the repeat without a size records its own.
  LOG_EVENT(LogLevel::kDebug, kManifestTarget, "read_manifest", {"path", PathDebugText(path)},
            {"known_size", ToDebugString(known_size)});
  uint64_t size = 0;
  if (known_size) {
    size = *known_size;
  } else {
    Result<ObjectMeta> meta = store.inner->Head(path);
    if (!meta.ok()) return Error::IO(meta.status());
    size = meta->size;
  }
  const uint64_t tail_start = size > kManifestTailRead ? size - kManifestTailRead : 0;
  ByteBuffer tail;
  if (size > 0) {
    Result<ByteBuffer> got = store.inner->GetRange(path, tail_start, size);
    if (!got.ok()) return Error::IO(got.status());
    tail = std::move(got).value();
  }
  const size_t n = tail.size();
  if (Status footer = CheckManifestFooter(path, tail.view()); !footer.ok()) {
    // A stale or wrong size: ask the store once.
    if (may_retry) return ReadManifestOnce(store, path, std::nullopt, false);
    return footer;
  }
  const uint64_t position = LoadLe64(tail.data() + n - kManifestFooterSize);
  const uint64_t min_region = kLengthPrefix + kManifestFooterSize;
  if (position > size || size - position < min_region) {
    return Error::InvalidInputMessage(StrFormat(
        "Invalid format: manifest position {} leaves no room for a manifest in a file of {} bytes",
        position, size));
  }
  const uint64_t region_len = size - position;
  ByteBuffer region;
  if (n >= region_len) {
    region = tail.Slice(n - region_len, region_len);
  } else if (position >= tail_start) {
    return Error::IOMessage(StrFormat("short read of manifest {}: expected {} bytes, got {}",
                                      path.str(), size - tail_start, n));
  } else {
    Result<ByteBuffer> head = store.inner->GetRange(path, position, tail_start);
    if (!head.ok()) return Error::IO(head.status());
    const ByteBuffer parts[2] = {std::move(head).value(), tail};
    region = Concatenate(parts, 2);
  }
  // A store that answers with fewer bytes than asked must not be read past.
  if (region.size() != region_len) {
    return Error::IOMessage(StrFormat("short read of manifest {}: expected {} bytes, got {}",
                                      path.str(), region_len, region.size()));
  }
  const uint32_t declared = LoadLe32(region.data());
  const uint64_t actual = region_len - min_region;
  if (declared != actual) {
    return Error::InvalidInputMessage(StrFormat(
        "Invalid format: manifest length does not match. Expected {}, got {}", declared, actual));
  }
  Result<pb::Manifest> message =
      pb::DecodeManifest(region.view().substr(kLengthPrefix, static_cast<size_t>(actual)));
  if (!message.ok()) return Error::IO(message.status());
  return Manifest::FromProtobuf(std::move(message).value());
}

Result<std::unique_ptr<Reader>> OpenLocation(const ObjectStore& store,
                                             const ManifestLocation& location) {
  if (location.size) return store.open_with_size(location.path, *location.size);
  return store.open(location.path);
}

}  // namespace manifest_io_detail

Status CheckManifestFooter(const ObjectPath& path, std::string_view tail) {
  if (tail.size() < kManifestFooterSize) {
    return Error::CorruptFileMessage(path.str(),
                                     "Invalid format: file size is smaller than 16 bytes");
  }
  if (tail.substr(tail.size() - kManifestMagic.size()) != kManifestMagic) {
    return Error::CorruptFileMessage(path.str(), "Invalid format: magic number does not match");
  }
  return Status::OK();
}

Status CheckFramedLength(uint64_t length) {
  if (length > UINT32_MAX) {
    return Error::InvalidInputMessage(StrFormat(
        "A message of {} bytes exceeds the 4,294,967,295 bytes that its 32-bit length can frame",
        length));
  }
  return Status::OK();
}

Result<uint64_t> WriteManifestRegions(Writer& writer, Manifest& manifest,
                                      const std::optional<std::vector<IndexMetadata>>& indices,
                                      const std::optional<pb::Transaction>& transaction) {
  using manifest_io_detail::WriteFramed;
  if (indices) {
    std::vector<pb::IndexMetadata> messages;
    messages.reserve(indices->size());
    for (const IndexMetadata& entry : *indices) messages.push_back(entry.ToProtobuf());
    std::string section;
    pb::EncodeIndexSection(messages, &section);
    ASSIGN_OR_RETURN(manifest.index_section, WriteFramed(writer, section));
  }
  if (transaction) {
    ASSIGN_OR_RETURN(manifest.transaction_section,
                     WriteFramed(writer, pb::EncodeTransaction(*transaction)));
  }
  return WriteFramed(writer, pb::EncodeManifest(manifest.ToProtobuf()));
}

Result<WrittenObject> WriteManifestObject(const ObjectStore& store, Manifest& manifest,
                                          const std::optional<std::vector<IndexMetadata>>& indices,
                                          const ObjectPath& path,
                                          const std::optional<pb::Transaction>& transaction) {
  ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> writer, store.create(path));
  if (manifest_io_detail::IsLegacy(manifest)) {
    TRY(manifest_io_detail::WriteDictionaryArrays(*writer, manifest.schema));
  }
  ASSIGN_OR_RETURN(uint64_t position,
                   WriteManifestRegions(*writer, manifest, indices, transaction));
  TRY(WriteFooter(*writer, position, kManifestMajorVersion, kManifestMinorVersion, kManifestMagic));
  ASSIGN_OR_RETURN(WriteResult written, writer->Shutdown());
  LOG_EVENT(LogLevel::kInfo, "quarn::file_audit", "", {"mode", "create"}, {"type", "manifest"},
            {"path", path.str()});
  return WrittenObject{written.size, std::move(written.e_tag)};
}

Result<Manifest> ReadManifest(const ObjectStore& store, const ObjectPath& path,
                              std::optional<uint64_t> known_size) {
  return manifest_io_detail::ReadManifestOnce(store, path, known_size, known_size.has_value());
}

Status LoadManifestDictionaries(const ObjectStore& store, const ManifestLocation& location,
                                Manifest& manifest) {
  if (!manifest_io_detail::IsLegacy(manifest)) return Status::OK();
  bool any = false;
  for (const Field& field : manifest.schema.fields) {
    ASSIGN_OR_RETURN(bool has, field.HasDictionaryTypes());
    any = any || has;
  }
  if (!any) return Status::OK();
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader,
                   manifest_io_detail::OpenLocation(store, location));
  for (Field& field : manifest.schema.fields) {
    Status loaded = LoadFieldDictionary(field, *reader);
    // The store's own failures reach the caller as engine IO errors.
    if (!loaded.ok() && AsQuarnError(loaded) == nullptr) return Error::IO(loaded);
    TRY(loaded);
  }
  return Status::OK();
}

Result<std::vector<IndexMetadata>> ReadManifestIndexes(const ObjectStore& store,
                                                       const ManifestLocation& location,
                                                       const Manifest& manifest) {
  LOG_EVENT(LogLevel::kDebug, manifest_io_detail::kManifestTarget, "read_manifest_indexes",
            {"location", location.DebugString()});
  if (!manifest.index_section) return std::vector<IndexMetadata>();
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader,
                   manifest_io_detail::OpenLocation(store, location));
  ASSIGN_OR_RETURN(std::vector<pb::IndexMetadata> messages,
                   ReadMessage<std::vector<pb::IndexMetadata>>(
                       *reader, *manifest.index_section,
                       [](const ByteBuffer& body) { return pb::DecodeIndexSection(body.view()); }));
  return IndexMetadataFromProtobuf(std::move(messages));
}

Result<std::optional<pb::Transaction>> ReadManifestTransaction(const ObjectStore& store,
                                                               const ManifestLocation& location,
                                                               const Manifest& manifest) {
  if (!manifest.transaction_section) return std::optional<pb::Transaction>();
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader,
                   manifest_io_detail::OpenLocation(store, location));
  ASSIGN_OR_RETURN(pb::Transaction transaction,
                   ReadMessage<pb::Transaction>(
                       *reader, *manifest.transaction_section,
                       [](const ByteBuffer& body) { return pb::DecodeTransaction(body.view()); }));
  return std::optional<pb::Transaction>(std::move(transaction));
}

Result<uint64_t> DataFileSize(const ObjectStore& store, const ObjectPath& base,
                              const DataFile& file) {
  if (file.file_size_bytes != 0) return file.file_size_bytes;
  // The recorded path lies under the data directory; a path that would leave
  // it ("..") or is otherwise malformed is refused by the parse.
  Result<ObjectPath> object = ObjectPath::Parse(StrCat(base.Child("data").str(), "/", file.path));
  if (!object.ok()) return Error::IO(object.status());
  ASSIGN_OR_RETURN(uint64_t size, store.size(*object));
  if (size == 0) return Error::Internal(StrFormat("File {} has size 0", file.path));
  return size;
}

}  // namespace vantri::quarn
