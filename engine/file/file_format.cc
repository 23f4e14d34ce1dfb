#include "engine/file/file_format.h"

#include <cstring>

#include "engine/core/error.h"
#include "lib/base/strings.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {

namespace file_format_detail {

using protobuf::AppendTrail;
using protobuf::FieldKey;
using protobuf::WireReader;
using protobuf::WireType;
using protobuf::WireWriter;

template <typename T>
void PutLe(std::string* out, T value) {
  char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out->append(bytes, sizeof(T));
}

template <typename T>
T GetLe(const uint8_t* at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

// An `Encoding` member: decoded from its own bytes, a later occurrence
// replacing an earlier one.
Status ReadEncoding(WireReader& r, WireType wire_type, std::optional<encodings::Encoding>* out) {
  if (wire_type != WireType::kLengthDelimited) {
    return protobuf::UnexpectedWireType(wire_type, WireType::kLengthDelimited);
  }
  ASSIGN_OR_RETURN(std::string_view bytes, r.ReadLengthDelimited());
  ASSIGN_OR_RETURN(encodings::Encoding encoding, encodings::DecodeEncoding(bytes));
  *out = std::move(encoding);
  return Status::OK();
}

Status MergePage(WireReader& r, FieldKey key, int budget, filepb::Page* m) {
  constexpr std::string_view kMsg = "Page";
  switch (key.number) {
    case 1:
      return AppendTrail(r.ReadRepeatedUInt64(key.wire_type, &m->buffer_offsets), kMsg,
                         "buffer_offsets");
    case 2:
      return AppendTrail(r.ReadRepeatedUInt64(key.wire_type, &m->buffer_sizes), kMsg,
                         "buffer_sizes");
    case 3:
      return AppendTrail(r.ReadUInt64(key.wire_type, &m->length), kMsg, "length");
    case 4:
      return AppendTrail(ReadEncoding(r, key.wire_type, &m->encoding), kMsg, "encoding");
    case 5:
      return AppendTrail(r.ReadUInt64(key.wire_type, &m->priority), kMsg, "priority");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeColumnMetadata(WireReader& r, FieldKey key, int budget, filepb::ColumnMetadata* m) {
  constexpr std::string_view kMsg = "ColumnMetadata";
  switch (key.number) {
    case 1:
      return AppendTrail(ReadEncoding(r, key.wire_type, &m->encoding), kMsg, "encoding");
    case 2: {
      filepb::Page page;
      TRY(AppendTrail(
          r.ReadMessage(key.wire_type, budget,
                        [&](FieldKey k, int inner) { return MergePage(r, k, inner, &page); }),
          kMsg, "pages"));
      m->pages.push_back(std::move(page));
      return Status::OK();
    }
    case 3:
      return AppendTrail(r.ReadRepeatedUInt64(key.wire_type, &m->buffer_offsets), kMsg,
                         "buffer_offsets");
    case 4:
      return AppendTrail(r.ReadRepeatedUInt64(key.wire_type, &m->buffer_sizes), kMsg,
                         "buffer_sizes");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeSchema(WireReader& r, FieldKey key, int budget, filepb::SchemaMessage* m) {
  constexpr std::string_view kMsg = "Schema";
  switch (key.number) {
    case 1: {
      pb::Field field;
      TRY(AppendTrail(
          r.ReadMessage(key.wire_type, budget,
                        [&](FieldKey k, int inner) { return pb::MergeField(r, k, inner, &field); }),
          kMsg, "fields"));
      m->fields.push_back(std::move(field));
      return Status::OK();
    }
    case 5:
      return AppendTrail(r.ReadStringMapEntry(budget, &m->metadata, /*bytes_value=*/true), kMsg,
                         "metadata");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeFileDescriptor(WireReader& r, FieldKey key, int budget, filepb::FileDescriptor* m) {
  constexpr std::string_view kMsg = "FileDescriptor";
  switch (key.number) {
    case 1: {
      if (!m->schema) m->schema.emplace();
      filepb::SchemaMessage* schema = &*m->schema;
      return AppendTrail(
          r.ReadMessage(key.wire_type, budget,
                        [&](FieldKey k, int inner) { return MergeSchema(r, k, inner, schema); }),
          kMsg, "schema");
    }
    case 2:
      return AppendTrail(r.ReadUInt64(key.wire_type, &m->length), kMsg, "length");
    default:
      return r.SkipField(key, budget);
  }
}

void WriteEncodingField(WireWriter& w, uint32_t number,
                        const std::optional<encodings::Encoding>& encoding) {
  if (encoding) encodings::WriteField(w, number, *encoding);
}

}  // namespace file_format_detail

std::string EncodeFooter(const Footer& footer) {
  using file_format_detail::PutLe;
  std::string out;
  out.reserve(kFooterSize);
  PutLe(&out, footer.column_metadata_start);
  PutLe(&out, footer.column_metadata_offsets_start);
  PutLe(&out, footer.global_buffer_offsets_start);
  PutLe(&out, footer.num_global_buffers);
  PutLe(&out, footer.num_columns);
  PutLe(&out, footer.major_version);
  PutLe(&out, footer.minor_version);
  out.append(kDataFileMagic);
  return out;
}

std::string ByteStringLiteral(std::span<const uint8_t> bytes) {
  std::string out = "b\"";
  for (uint8_t b : bytes) {
    switch (b) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out.push_back(static_cast<char>(b));
        } else {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xf]);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<Footer> DecodeFooter(std::span<const uint8_t> tail) {
  using file_format_detail::GetLe;
  if (tail.size() < kFooterSize) {
    return Error::InvalidInputMessage(StrFormat("does not have sufficient data, len: {}, bytes: {}",
                                                tail.size(), ByteStringLiteral(tail)));
  }
  const uint8_t* at = tail.data() + (tail.size() - kFooterSize);
  Footer footer;
  footer.column_metadata_start = GetLe<uint64_t>(at);
  footer.column_metadata_offsets_start = GetLe<uint64_t>(at + 8);
  footer.global_buffer_offsets_start = GetLe<uint64_t>(at + 16);
  footer.num_global_buffers = GetLe<uint32_t>(at + 24);
  footer.num_columns = GetLe<uint32_t>(at + 28);
  footer.major_version = GetLe<uint16_t>(at + 32);
  footer.minor_version = GetLe<uint16_t>(at + 34);
  if (footer.major_version == 0 && footer.minor_version == 2) {
    return Error::VersionConflict("Attempt to use the quarn v2 reader to read a legacy file", 0, 2);
  }
  const uint8_t* magic = at + 36;
  if (std::memcmp(magic, kDataFileMagic.data(), kDataFileMagic.size()) != 0) {
    return Error::InvalidInputMessage(
        StrFormat("file does not appear to be a Quarn file (invalid magic: [{}, {}, {}, {}])",
                  static_cast<int>(magic[0]), static_cast<int>(magic[1]),
                  static_cast<int>(magic[2]), static_cast<int>(magic[3])));
  }
  return footer;
}

namespace filepb {

std::string Encode(const ColumnMetadata& m) {
  std::string out;
  protobuf::WireWriter w(&out);
  file_format_detail::WriteEncodingField(w, 1, m.encoding);
  for (const Page& page : m.pages) {
    w.WriteMessage(2, [&](protobuf::WireWriter& inner) {
      inner.WritePackedUInt64(1, page.buffer_offsets);
      inner.WritePackedUInt64(2, page.buffer_sizes);
      inner.SingularUInt64(3, page.length);
      file_format_detail::WriteEncodingField(inner, 4, page.encoding);
      inner.SingularUInt64(5, page.priority);
    });
  }
  w.WritePackedUInt64(3, m.buffer_offsets);
  w.WritePackedUInt64(4, m.buffer_sizes);
  return out;
}

std::string Encode(const FileDescriptor& m) {
  std::string out;
  protobuf::WireWriter w(&out);
  if (m.schema) {
    w.WriteMessage(1, [&](protobuf::WireWriter& schema) {
      for (const pb::Field& field : m.schema->fields) {
        schema.WriteMessage(1, [&](protobuf::WireWriter& inner) { pb::EncodeBody(inner, field); });
      }
      for (const auto& [key, value] : m.schema->metadata) {
        schema.WriteStringMapEntry(5, key, value);
      }
    });
  }
  w.SingularUInt64(2, m.length);
  return out;
}

Result<ColumnMetadata> DecodeColumnMetadata(std::string_view bytes) {
  ColumnMetadata m;
  protobuf::WireReader r(bytes);
  TRY(r.ReadTopLevel([&](protobuf::FieldKey key, int budget) {
    return file_format_detail::MergeColumnMetadata(r, key, budget, &m);
  }));
  return m;
}

Result<FileDescriptor> DecodeFileDescriptor(std::string_view bytes) {
  FileDescriptor m;
  protobuf::WireReader r(bytes);
  TRY(r.ReadTopLevel([&](protobuf::FieldKey key, int budget) {
    return file_format_detail::MergeFileDescriptor(r, key, budget, &m);
  }));
  return m;
}

}  // namespace filepb

}  // namespace vantri::quarn
