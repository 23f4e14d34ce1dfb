#include "engine/table/schema_codec.h"

#include <cstdint>
#include <unordered_map>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace schema_codec_detail {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
// As deep as the columnar layer nests types; a bound on the recursion of every
// tree walk over a schema read from disk.
constexpr size_t kMaxFieldDepth = 64;

struct LeadInfo {
  size_t length;        // 0: the byte starts no sequence
  uint8_t second_low;   // allowed range of the second byte
  uint8_t second_high;  // (later bytes are always 0x80..0xBF)
};

LeadInfo Lead(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

void AppendFieldMessages(const Field& field, std::vector<pb::Field>* out) {
  out->push_back(FieldToProtobuf(field));
  for (const Field& child : field.children) AppendFieldMessages(child, out);
}

}  // namespace schema_codec_detail

std::string Utf8Lossy(std::string_view bytes) {
  using schema_codec_detail::Lead;
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto lead = Lead(static_cast<uint8_t>(bytes[pos]));
    if (lead.length == 0) {
      out += schema_codec_detail::kReplacementCharacter;
      ++pos;
      continue;
    }
    // The longest prefix of a well-formed sequence is replaced as one unit.
    size_t taken = 1;
    while (taken < lead.length && pos + taken < bytes.size()) {
      const auto b = static_cast<uint8_t>(bytes[pos + taken]);
      const uint8_t low = taken == 1 ? lead.second_low : 0x80;
      const uint8_t high = taken == 1 ? lead.second_high : 0xBF;
      if (b < low || b > high) break;
      ++taken;
    }
    if (taken == lead.length) {
      out.append(bytes.substr(pos, taken));
    } else {
      out += schema_codec_detail::kReplacementCharacter;
    }
    pos += taken;
  }
  return out;
}

Field FieldFromProtobuf(const pb::Field& message) {
  Field field;
  field.name = message.name;
  field.id = message.id;
  field.parent_id = message.parent_id;
  field.nullable = message.nullable;
  field.logical_type = LogicalType(message.logical_type);
  for (const auto& [key, value] : message.metadata) field.metadata[key] = Utf8Lossy(value);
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
  for (const auto& [key, value] : metadata) schema.metadata[key] = Utf8Lossy(value);
  return schema;
}

std::vector<pb::Field> FieldsToProtobuf(const std::vector<Field>& fields) {
  std::vector<pb::Field> out;
  for (const Field& field : fields) schema_codec_detail::AppendFieldMessages(field, &out);
  return out;
}

}  // namespace vantri::quarn
