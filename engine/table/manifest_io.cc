#include "engine/table/manifest_io.h"

#include <cstring>

#include "engine/core/error.h"
#include "engine/io/messages.h"
#include "engine/table/schema_codec.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace manifest_io_detail {

constexpr size_t kLengthPrefix = 4;
constexpr std::string_view kDictionaryTypePrefix = "dict:";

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

Result<Manifest> ReadManifestOnce(const ObjectStore& store, const ObjectPath& path,
                                  std::optional<uint64_t> known_size, bool may_retry) {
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
  const bool short_tail = n < kManifestFooterSize;
  const bool bad_magic =
      !short_tail && tail.view().substr(n - kManifestMagic.size()) != kManifestMagic;
  if (short_tail || bad_magic) {
    // A stale or wrong size: ask the store once.
    if (may_retry) return ReadManifestOnce(store, path, std::nullopt, false);
    return Error::CorruptFileMessage(
        path.str(), short_tail ? "Invalid format: file size is smaller than 16 bytes"
                               : "Invalid format: magic number does not match");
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
  if (manifest.data_storage_format.version == FileVersionResolvedText(QuarnFileVersion::kLegacy)) {
    for (const pb::Field& field : FieldsToProtobuf(manifest.schema.fields)) {
      if (field.logical_type.rfind(manifest_io_detail::kDictionaryTypePrefix, 0) == 0) {
        return Error::NotSupported(TextError::Box(StrFormat(
            "Writing the dictionary values of field {} in a legacy manifest is not supported",
            field.name)));
      }
    }
  }
  ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> writer, store.create(path));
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

Result<std::vector<IndexMetadata>> ReadManifestIndexes(const ObjectStore& store,
                                                       const ManifestLocation& location,
                                                       const Manifest& manifest) {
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
