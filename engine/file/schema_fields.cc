#include "engine/file/schema_fields.h"

#include <cstdint>
#include <unordered_map>

#include "engine/core/error.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn {

namespace pb {

using protobuf::AppendTrail;
using protobuf::FieldKey;
using protobuf::WireReader;
using protobuf::WireWriter;

Status MergeField(WireReader& r, FieldKey key, int budget, Dictionary* m) {
  switch (key.number) {
    case 1:
      return AppendTrail(r.ReadUInt64(key.wire_type, &m->offset), "Dictionary", "offset");
    case 2:
      return AppendTrail(r.ReadUInt64(key.wire_type, &m->length), "Dictionary", "length");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Dictionary& m) {
  w.SingularUInt64(1, m.offset);
  w.SingularUInt64(2, m.length);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Field* m) {
  constexpr std::string_view kMsg = "Field";
  switch (key.number) {
    case 1:
      return AppendTrail(r.ReadInt32(key.wire_type, &m->type), kMsg, "r#type");
    case 2:
      return AppendTrail(r.ReadString(key.wire_type, &m->name), kMsg, "name");
    case 3:
      return AppendTrail(r.ReadInt32(key.wire_type, &m->id), kMsg, "id");
    case 4:
      return AppendTrail(r.ReadInt32(key.wire_type, &m->parent_id), kMsg, "parent_id");
    case 5:
      return AppendTrail(r.ReadString(key.wire_type, &m->logical_type), kMsg, "logical_type");
    case 6:
      return AppendTrail(r.ReadBool(key.wire_type, &m->nullable), kMsg, "nullable");
    case 7:
      return AppendTrail(r.ReadInt32(key.wire_type, &m->encoding), kMsg, "encoding");
    case 8: {
      if (!m->dictionary) m->dictionary.emplace();
      Dictionary* d = &*m->dictionary;
      return AppendTrail(
          r.ReadMessage(key.wire_type, budget,
                        [&](FieldKey k, int inner) { return MergeField(r, k, inner, d); }),
          kMsg, "dictionary");
    }
    case 9:
      return AppendTrail(r.ReadString(key.wire_type, &m->extension_name), kMsg, "extension_name");
    case 10:
      return AppendTrail(r.ReadStringMapEntry(budget, &m->metadata, /*bytes_value=*/true), kMsg,
                         "metadata");
    case 12:
      return AppendTrail(r.ReadBool(key.wire_type, &m->unenforced_primary_key), kMsg,
                         "unenforced_primary_key");
    case 13:
      return AppendTrail(r.ReadUInt32(key.wire_type, &m->unenforced_primary_key_position), kMsg,
                         "unenforced_primary_key_position");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Field& m) {
  w.SingularInt32(1, m.type);
  w.SingularString(2, m.name);
  w.SingularInt32(3, m.id);
  w.SingularInt32(4, m.parent_id);
  w.SingularString(5, m.logical_type);
  w.SingularBool(6, m.nullable);
  w.SingularInt32(7, m.encoding);
  if (m.dictionary) {
    w.WriteMessage(8, [&](WireWriter& inner) { EncodeBody(inner, *m.dictionary); });
  }
  w.SingularString(9, m.extension_name);
  for (const auto& [key, value] : m.metadata) w.WriteStringMapEntry(10, key, value);
  w.SingularBool(12, m.unenforced_primary_key);
  w.SingularUInt32(13, m.unenforced_primary_key_position);
}

}  // namespace pb

namespace schema_codec_detail {
constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
// As deep as the columnar layer nests types; a bound on the recursion of every
// tree walk over a schema read from disk.
constexpr size_t kMaxFieldDepth = 64;

void AppendFieldMessages(const Field& field, std::vector<pb::Field>* out) {
  out->push_back(FieldToProtobuf(field));
  for (const Field& child : field.children) AppendFieldMessages(child, out);
}

}  // namespace schema_codec_detail

Field FieldFromProtobuf(const pb::Field& message) {
  Field field;
  field.name = message.name;
  field.id = message.id;
  field.parent_id = message.parent_id;
  field.nullable = message.nullable;
  field.logical_type = LogicalType(message.logical_type);
  for (const auto& [key, value] : message.metadata) field.metadata[key] = LossyUtf8(value);
  if (!message.extension_name.empty()) {
    field.metadata[std::string(schema_codec_detail::kExtensionNameKey)] = message.extension_name;
  }
  switch (message.encoding) {
    case 1:
      field.encoding = Encoding::kPlain;
      break;
    case 2:
      field.encoding = Encoding::kVarBinary;
      break;
    case 3:
      field.encoding = Encoding::kDictionary;
      break;
    case 4:
      field.encoding = Encoding::kRle;
      break;
    default:
      break;
  }
  if (message.dictionary) {
    field.dictionary = Dictionary{message.dictionary->offset, message.dictionary->length, nullptr};
  }
  if (message.unenforced_primary_key_position != 0 || message.unenforced_primary_key) {
    field.unenforced_primary_key_position = message.unenforced_primary_key_position;
  }
  return field;
}

pb::Field FieldToProtobuf(const Field& field) {
  pb::Field message;
  message.name = field.name;
  message.id = field.id;
  message.parent_id = field.parent_id;
  message.nullable = field.nullable;
  message.logical_type = field.logical_type.ToString();
  message.metadata = field.metadata;
  if (auto ext = field.ExtensionName()) message.extension_name = std::string(*ext);
  if (field.encoding) {
    switch (*field.encoding) {
      case Encoding::kPlain:
        message.encoding = 1;
        break;
      case Encoding::kVarBinary:
        message.encoding = 2;
        break;
      case Encoding::kDictionary:
        message.encoding = 3;
        break;
      case Encoding::kRle:
        message.encoding = 4;
        break;
    }
  }
  if (field.dictionary) {
    message.dictionary = pb::Dictionary{field.dictionary->offset, field.dictionary->length};
  }
  if (field.unenforced_primary_key_position) {
    message.unenforced_primary_key = true;
    message.unenforced_primary_key_position = *field.unenforced_primary_key_position;
  }
  return message;
}

Result<Schema> SchemaFromProtobufFields(const std::vector<pb::Field>& messages,
                                        const std::map<std::string, std::string>& metadata,
                                        SourceLocation location) {
  Schema schema;
  // A path of child indexes from the top level to each placed field: stable
  // while later fields are appended, unlike pointers into the vectors.
  std::unordered_map<int32_t, std::vector<size_t>> paths;
  for (const pb::Field& message : messages) {
    std::vector<size_t> path;
    if (message.parent_id == -1) {
      path.push_back(schema.fields.size());
      schema.fields.push_back(FieldFromProtobuf(message));
    } else {
      auto it = paths.find(message.parent_id);
      if (it == paths.end()) {
        return Error::InvalidInputMessage(
            StrFormat("Field '{}' (id {}) names parent {}, which is not among the fields before it",
                      message.name, message.id, message.parent_id),
            location);
      }
      path = it->second;
      if (path.size() >= schema_codec_detail::kMaxFieldDepth) {
        return Error::InvalidInputMessage(
            StrFormat("Field '{}' (id {}) is nested more than {} levels deep", message.name,
                      message.id, schema_codec_detail::kMaxFieldDepth),
            location);
      }
      Field* parent = &schema.fields[path[0]];
      for (size_t i = 1; i < path.size(); ++i) parent = &parent->children[path[i]];
      path.push_back(parent->children.size());
      parent->children.push_back(FieldFromProtobuf(message));
    }
    // With a repeated id the first field in pre-order is the one found.
    paths.emplace(message.id, std::move(path));
  }
  for (const auto& [key, value] : metadata) schema.metadata[key] = LossyUtf8(value);
  return schema;
}

std::vector<pb::Field> FieldsToProtobuf(const std::vector<Field>& fields) {
  std::vector<pb::Field> out;
  for (const Field& field : fields) schema_codec_detail::AppendFieldMessages(field, &out);
  return out;
}

}  // namespace vantri::quarn
