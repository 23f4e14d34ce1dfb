// Codecs of the manifest, fragment, field and index-entry messages.
#include <cmath>

#include "engine/table/codec_internal.h"

namespace vantri::quarn::pb {

void WriteStringMap(WireWriter& w, uint32_t number, const std::map<std::string, std::string>& map) {
  for (const auto& [key, value] : map) w.WriteStringMapEntry(number, key, value);
}

// ---------------------------------------------------------------- Timestamp

Status MergeField(WireReader& r, FieldKey key, int budget, Timestamp* m) {
  switch (key.number) {
    case 1:
      return Trail(r.ReadInt64(key.wire_type, &m->seconds), "Timestamp", "seconds");
    case 2:
      return Trail(r.ReadInt32(key.wire_type, &m->nanos), "Timestamp", "nanos");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Timestamp& m) {
  w.SingularInt64(1, m.seconds);
  w.SingularInt32(2, m.nanos);
}

// ---------------------------------------------------------------- WriterVersion

Status MergeField(WireReader& r, FieldKey key, int budget, WriterVersion* m) {
  constexpr std::string_view kMsg = "WriterVersion";
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->library), kMsg, "library");
    case 2:
      return Trail(r.ReadString(key.wire_type, &m->version), kMsg, "version");
    case 3:
      return Trail(r.ReadString(key.wire_type, &m->prerelease.emplace()), kMsg, "prerelease");
    case 4:
      return Trail(r.ReadString(key.wire_type, &m->build_metadata.emplace()), kMsg,
                   "build_metadata");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const WriterVersion& m) {
  w.SingularString(1, m.library);
  w.SingularString(2, m.version);
  w.OptionalString(3, m.prerelease);
  w.OptionalString(4, m.build_metadata);
}

// ---------------------------------------------------------------- DataStorageFormat

Status MergeField(WireReader& r, FieldKey key, int budget, DataStorageFormat* m) {
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->file_format), "DataStorageFormat",
                   "file_format");
    case 2:
      return Trail(r.ReadString(key.wire_type, &m->version), "DataStorageFormat", "version");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const DataStorageFormat& m) {
  w.SingularString(1, m.file_format);
  w.SingularString(2, m.version);
}

// ---------------------------------------------------------------- BasePath

Status MergeField(WireReader& r, FieldKey key, int budget, BasePath* m) {
  constexpr std::string_view kMsg = "BasePath";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt32(key.wire_type, &m->id), kMsg, "id");
    case 2:
      return Trail(r.ReadString(key.wire_type, &m->name.emplace()), kMsg, "name");
    case 3:
      return Trail(r.ReadBool(key.wire_type, &m->is_dataset_root), kMsg, "is_dataset_root");
    case 4:
      return Trail(r.ReadString(key.wire_type, &m->path), kMsg, "path");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const BasePath& m) {
  w.SingularUInt32(1, m.id);
  w.OptionalString(2, m.name);
  w.SingularBool(3, m.is_dataset_root);
  w.SingularString(4, m.path);
}

// ---------------------------------------------------------------- ExternalFile

Status MergeField(WireReader& r, FieldKey key, int budget, ExternalFile* m) {
  constexpr std::string_view kMsg = "ExternalFile";
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->path), kMsg, "path");
    case 2:
      return Trail(r.ReadUInt64(key.wire_type, &m->offset), kMsg, "offset");
    case 3:
      return Trail(r.ReadUInt64(key.wire_type, &m->size), kMsg, "size");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const ExternalFile& m) {
  w.SingularString(1, m.path);
  w.SingularUInt64(2, m.offset);
  w.SingularUInt64(3, m.size);
}

// ---------------------------------------------------------------- DataFile

Status MergeField(WireReader& r, FieldKey key, int budget, DataFile* m) {
  constexpr std::string_view kMsg = "DataFile";
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->path), kMsg, "path");
    case 2:
      return Trail(r.ReadRepeatedInt32(key.wire_type, &m->fields), kMsg, "fields");
    case 3:
      return Trail(r.ReadRepeatedInt32(key.wire_type, &m->column_indices), kMsg, "column_indices");
    case 4:
      return Trail(r.ReadUInt32(key.wire_type, &m->file_major_version), kMsg, "file_major_version");
    case 5:
      return Trail(r.ReadUInt32(key.wire_type, &m->file_minor_version), kMsg, "file_minor_version");
    case 6:
      return Trail(r.ReadUInt64(key.wire_type, &m->file_size_bytes), kMsg, "file_size_bytes");
    case 7:
      return Trail(r.ReadUInt32(key.wire_type, &m->base_id.emplace()), kMsg, "base_id");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const DataFile& m) {
  w.SingularString(1, m.path);
  w.WritePackedInt32(2, m.fields);
  w.WritePackedInt32(3, m.column_indices);
  w.SingularUInt32(4, m.file_major_version);
  w.SingularUInt32(5, m.file_minor_version);
  w.SingularUInt64(6, m.file_size_bytes);
  w.OptionalUInt32(7, m.base_id);
}

// ---------------------------------------------------------------- DeletionFile

Status MergeField(WireReader& r, FieldKey key, int budget, DeletionFile* m) {
  constexpr std::string_view kMsg = "DeletionFile";
  switch (key.number) {
    case 1:
      return Trail(r.ReadInt32(key.wire_type, &m->file_type), kMsg, "file_type");
    case 2:
      return Trail(r.ReadUInt64(key.wire_type, &m->read_version), kMsg, "read_version");
    case 3:
      return Trail(r.ReadUInt64(key.wire_type, &m->id), kMsg, "id");
    case 4:
      return Trail(r.ReadUInt64(key.wire_type, &m->num_deleted_rows), kMsg, "num_deleted_rows");
    case 7:
      return Trail(r.ReadUInt32(key.wire_type, &m->base_id.emplace()), kMsg, "base_id");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const DeletionFile& m) {
  w.SingularInt32(1, m.file_type);
  w.SingularUInt64(2, m.read_version);
  w.SingularUInt64(3, m.id);
  w.SingularUInt64(4, m.num_deleted_rows);
  w.OptionalUInt32(7, m.base_id);
}

// ---------------------------------------------------------------- DataFragment

namespace format_codec_detail {

// One member of a sequence oneof: `inline_member` true for the bytes form.
Status ReadSequenceMember(WireReader& r, FieldKey key, int budget, bool inline_member,
                          Sequence* oneof) {
  if (inline_member) {
    return protobuf::ReadOneofMember<1>(
        oneof, [&](std::string* bytes) { return r.ReadBytes(key.wire_type, bytes); });
  }
  return protobuf::ReadOneofMember<2>(
      oneof, [&](ExternalFile* file) { return ReadInto(r, key.wire_type, budget, file); });
}

void WriteSequence(WireWriter& w, uint32_t inline_number, const Sequence& oneof) {
  if (const auto* bytes = std::get_if<std::string>(&oneof)) {
    w.WriteBytes(inline_number, std::string_view(*bytes));
  } else if (const auto* file = std::get_if<ExternalFile>(&oneof)) {
    WriteNested(w, inline_number + 1, *file);
  }
}

}  // namespace format_codec_detail

Status MergeField(WireReader& r, FieldKey key, int budget, DataFragment* m) {
  using format_codec_detail::ReadSequenceMember;
  constexpr std::string_view kMsg = "DataFragment";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt64(key.wire_type, &m->id), kMsg, "id");
    case 2:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->files), kMsg, "files");
    case 3:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->deletion_file), kMsg,
                   "deletion_file");
    case 4:
      return Trail(r.ReadUInt64(key.wire_type, &m->physical_rows), kMsg, "physical_rows");
    case 5:
    case 6:
      return Trail(ReadSequenceMember(r, key, budget, key.number == 5, &m->row_id_sequence), kMsg,
                   "row_id_sequence");
    case 7:
    case 8:
      return Trail(
          ReadSequenceMember(r, key, budget, key.number == 7, &m->last_updated_at_version_sequence),
          kMsg, "last_updated_at_version_sequence");
    case 9:
    case 10:
      return Trail(
          ReadSequenceMember(r, key, budget, key.number == 9, &m->created_at_version_sequence),
          kMsg, "created_at_version_sequence");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const DataFragment& m) {
  using format_codec_detail::WriteSequence;
  w.SingularUInt64(1, m.id);
  WriteEach(w, 2, m.files);
  WriteNestedIfPresent(w, 3, m.deletion_file);
  w.SingularUInt64(4, m.physical_rows);
  WriteSequence(w, 5, m.row_id_sequence);
  WriteSequence(w, 7, m.last_updated_at_version_sequence);
  WriteSequence(w, 9, m.created_at_version_sequence);
}

// The Field and Dictionary codecs are engine/file's (schema_fields.h).

// ---------------------------------------------------------------- Manifest

Status MergeField(WireReader& r, FieldKey key, int budget, Manifest* m) {
  constexpr std::string_view kMsg = "Manifest";
  const WireType wt = key.wire_type;
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, wt, budget, &m->fields), kMsg, "fields");
    case 2:
      return Trail(ReadAppend(r, wt, budget, &m->fragments), kMsg, "fragments");
    case 3:
      return Trail(r.ReadUInt64(wt, &m->version), kMsg, "version");
    case 4:
      return Trail(r.ReadUInt64(wt, &m->version_aux_data), kMsg, "version_aux_data");
    case 5:
      return Trail(r.ReadStringMapEntry(budget, &m->schema_metadata, /*bytes_value=*/true), kMsg,
                   "schema_metadata");
    case 6:
      return Trail(r.ReadUInt64(wt, &m->index_section.emplace()), kMsg, "index_section");
    case 7:
      return Trail(ReadOptional(r, wt, budget, &m->timestamp), kMsg, "timestamp");
    case 8:
      return Trail(r.ReadString(wt, &m->tag), kMsg, "tag");
    case 9:
      return Trail(r.ReadUInt64(wt, &m->reader_feature_flags), kMsg, "reader_feature_flags");
    case 10:
      return Trail(r.ReadUInt64(wt, &m->writer_feature_flags), kMsg, "writer_feature_flags");
    case 11:
      return Trail(r.ReadUInt32(wt, &m->max_fragment_id.emplace()), kMsg, "max_fragment_id");
    case 12:
      return Trail(r.ReadString(wt, &m->transaction_file), kMsg, "transaction_file");
    case 13:
      return Trail(ReadOptional(r, wt, budget, &m->writer_version), kMsg, "writer_version");
    case 14:
      return Trail(r.ReadUInt64(wt, &m->next_row_id), kMsg, "next_row_id");
    case 15:
      return Trail(ReadOptional(r, wt, budget, &m->data_format), kMsg, "data_format");
    case 16:
      return Trail(r.ReadStringMapEntry(budget, &m->config), kMsg, "config");
    case 18:
      return Trail(ReadAppend(r, wt, budget, &m->base_paths), kMsg, "base_paths");
    case 19:
      return Trail(r.ReadStringMapEntry(budget, &m->table_metadata), kMsg, "table_metadata");
    case 20:
      return Trail(r.ReadString(wt, &m->branch.emplace()), kMsg, "branch");
    case 21:
      return Trail(r.ReadUInt64(wt, &m->transaction_section.emplace()), kMsg,
                   "transaction_section");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Manifest& m) {
  WriteEach(w, 1, m.fields);
  WriteEach(w, 2, m.fragments);
  w.SingularUInt64(3, m.version);
  w.SingularUInt64(4, m.version_aux_data);
  WriteStringMap(w, 5, m.schema_metadata);
  w.OptionalUInt64(6, m.index_section);
  WriteNestedIfPresent(w, 7, m.timestamp);
  w.SingularString(8, m.tag);
  w.SingularUInt64(9, m.reader_feature_flags);
  w.SingularUInt64(10, m.writer_feature_flags);
  w.OptionalUInt32(11, m.max_fragment_id);
  w.SingularString(12, m.transaction_file);
  WriteNestedIfPresent(w, 13, m.writer_version);
  w.SingularUInt64(14, m.next_row_id);
  WriteNestedIfPresent(w, 15, m.data_format);
  WriteStringMap(w, 16, m.config);
  WriteEach(w, 18, m.base_paths);
  WriteStringMap(w, 19, m.table_metadata);
  w.OptionalString(20, m.branch);
  w.OptionalUInt64(21, m.transaction_section);
}

// ---------------------------------------------------------------- Index entries

Status MergeField(WireReader& r, FieldKey key, int budget, Uuid* m) {
  if (key.number == 1) return Trail(r.ReadBytes(key.wire_type, &m->uuid), "Uuid", "uuid");
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const Uuid& m) { w.SingularBytes(1, m.uuid); }

Status MergeField(WireReader& r, FieldKey key, int budget, Any* m) {
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->type_url), "Any", "type_url");
    case 2:
      return Trail(r.ReadBytes(key.wire_type, &m->value), "Any", "value");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Any& m) {
  w.SingularString(1, m.type_url);
  w.SingularBytes(2, m.value);
}

Status MergeField(WireReader& r, FieldKey key, int budget, IndexMetadata* m) {
  constexpr std::string_view kMsg = "IndexMetadata";
  const WireType wt = key.wire_type;
  switch (key.number) {
    case 1:
      return Trail(ReadOptional(r, wt, budget, &m->uuid), kMsg, "uuid");
    case 2:
      return Trail(r.ReadRepeatedInt32(wt, &m->fields), kMsg, "fields");
    case 3:
      return Trail(r.ReadString(wt, &m->name), kMsg, "name");
    case 4:
      return Trail(r.ReadUInt64(wt, &m->dataset_version), kMsg, "dataset_version");
    case 5:
      return Trail(r.ReadBytes(wt, &m->fragment_bitmap), kMsg, "fragment_bitmap");
    case 6:
      return Trail(ReadOptional(r, wt, budget, &m->index_details), kMsg, "index_details");
    case 7:
      return Trail(r.ReadInt32(wt, &m->index_version.emplace()), kMsg, "index_version");
    case 8:
      return Trail(r.ReadUInt64(wt, &m->created_at.emplace()), kMsg, "created_at");
    case 9:
      return Trail(r.ReadUInt32(wt, &m->base_id.emplace()), kMsg, "base_id");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const IndexMetadata& m) {
  WriteNestedIfPresent(w, 1, m.uuid);
  w.WritePackedInt32(2, m.fields);
  w.SingularString(3, m.name);
  w.SingularUInt64(4, m.dataset_version);
  w.SingularBytes(5, m.fragment_bitmap);
  WriteNestedIfPresent(w, 6, m.index_details);
  w.OptionalInt32(7, m.index_version);
  w.OptionalUInt64(8, m.created_at);
  w.OptionalUInt32(9, m.base_id);
}

// ---------------------------------------------------------------- Data-file metadata

Status MergeField(WireReader& r, FieldKey key, int budget, StatisticsMetadata* m) {
  constexpr std::string_view kMsg = "StatisticsMetadata";
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->schema), kMsg, "schema");
    case 2:
      return Trail(r.ReadRepeatedInt32(key.wire_type, &m->fields), kMsg, "fields");
    case 3:
      return Trail(r.ReadUInt64(key.wire_type, &m->page_table_position), kMsg,
                   "page_table_position");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const StatisticsMetadata& m) {
  WriteEach(w, 1, m.schema);
  w.WritePackedInt32(2, m.fields);
  w.SingularUInt64(3, m.page_table_position);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Metadata* m) {
  constexpr std::string_view kMsg = "Metadata";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt64(key.wire_type, &m->manifest_position), kMsg, "manifest_position");
    case 2:
      return Trail(r.ReadRepeatedInt32(key.wire_type, &m->batch_offsets), kMsg, "batch_offsets");
    case 3:
      return Trail(r.ReadUInt64(key.wire_type, &m->page_table_position), kMsg,
                   "page_table_position");
    case 5:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->statistics), kMsg, "statistics");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Metadata& m) {
  w.SingularUInt64(1, m.manifest_position);
  w.WritePackedInt32(2, m.batch_offsets);
  w.SingularUInt64(3, m.page_table_position);
  WriteNestedIfPresent(w, 5, m.statistics);
}

Status MergeField(WireReader& r, FieldKey key, int budget, DeferredEncoding* m) {
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt64(key.wire_type, &m->buffer_location), "DeferredEncoding",
                   "buffer_location");
    case 2:
      return Trail(r.ReadUInt64(key.wire_type, &m->buffer_length), "DeferredEncoding",
                   "buffer_length");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const DeferredEncoding& m) {
  w.SingularUInt64(1, m.buffer_location);
  w.SingularUInt64(2, m.buffer_length);
}

Status MergeField(WireReader& r, FieldKey key, int budget, DirectEncoding* m) {
  if (key.number == 1) {
    return Trail(r.ReadBytes(key.wire_type, &m->encoding), "DirectEncoding", "encoding");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const DirectEncoding& m) { w.SingularBytes(1, m.encoding); }

Status MergeField(WireReader& r, FieldKey key, int budget, NoEncoding*) {
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter&, const NoEncoding&) {}

Status MergeField(WireReader& r, FieldKey key, int budget, Encoding* m) {
  const WireType wt = key.wire_type;
  switch (key.number) {
    case 1:
      return Trail(
          protobuf::ReadOneofMember<1>(
              &m->location, [&](DeferredEncoding* e) { return ReadInto(r, wt, budget, e); }),
          "Encoding", "location");
    case 2:
      return Trail(protobuf::ReadOneofMember<2>(
                       &m->location, [&](DirectEncoding* e) { return ReadInto(r, wt, budget, e); }),
                   "Encoding", "location");
    case 3:
      return Trail(protobuf::ReadOneofMember<3>(
                       &m->location, [&](NoEncoding* e) { return ReadInto(r, wt, budget, e); }),
                   "Encoding", "location");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Encoding& m) {
  if (const auto* e = std::get_if<DeferredEncoding>(&m.location)) WriteNested(w, 1, *e);
  if (const auto* e = std::get_if<DirectEncoding>(&m.location)) WriteNested(w, 2, *e);
  if (const auto* e = std::get_if<NoEncoding>(&m.location)) WriteNested(w, 3, *e);
}

Result<Metadata> DecodeLegacyFileMetadata(std::string_view bytes) {
  return DecodeTopLevel<Metadata>(bytes);
}

void EncodeLegacyFileMetadata(const Metadata& message, std::string* out) {
  WireWriter w(out);
  EncodeBody(w, message);
}

Result<Encoding> DecodeEncoding(std::string_view bytes) { return DecodeTopLevel<Encoding>(bytes); }

void EncodeEncodingField(uint32_t number, const std::optional<Encoding>& encoding,
                         std::string* out) {
  WireWriter w(out);
  WriteNestedIfPresent(w, number, encoding);
}

// ---------------------------------------------------------------- Top level

Result<Manifest> DecodeManifest(std::string_view bytes) { return DecodeTopLevel<Manifest>(bytes); }

void EncodeManifest(const Manifest& message, std::string* out) {
  WireWriter w(out);
  EncodeBody(w, message);
}

std::string EncodeManifest(const Manifest& message) {
  std::string out;
  EncodeManifest(message, &out);
  return out;
}

Result<std::vector<IndexMetadata>> DecodeIndexSection(std::string_view bytes) {
  std::vector<IndexMetadata> indices;
  WireReader r(bytes);
  TRY(r.ReadTopLevel([&](FieldKey key, int budget) -> Status {
    if (key.number != 1) return r.SkipField(key, budget);
    return Trail(ReadAppend(r, key.wire_type, budget, &indices), "IndexSection", "indices");
  }));
  return indices;
}

void EncodeIndexSection(const std::vector<IndexMetadata>& indices, std::string* out) {
  WireWriter w(out);
  WriteEach(w, 1, indices);
}

}  // namespace vantri::quarn::pb
