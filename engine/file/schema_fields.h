// The stored form of a schema: a flat list of field records in depth-first
// pre-order, each naming its parent by id, plus a schema metadata map whose
// values are bytes. Data files, manifests and transaction records all store
// schemas this way, so the records and their wire codec live here, below the
// table layer.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/field.h"
#include "engine/core/schema.h"
#include "lib/base/status.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {

namespace pb {

struct Dictionary {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const Dictionary&) const = default;
};

// One schema field; a schema is a flat list of these in depth-first pre-order.
struct Field {
  int32_t type = 0;
  std::string name;
  int32_t id = 0;
  int32_t parent_id = 0;
  std::string logical_type;
  bool nullable = false;
  int32_t encoding = 0;
  std::optional<Dictionary> dictionary;
  std::string extension_name;
  std::map<std::string, std::string> metadata;  // values are bytes
  bool unenforced_primary_key = false;
  uint32_t unenforced_primary_key_position = 0;
  bool operator==(const Field&) const = default;
};

// Wire codec: `MergeField` reads one field whose key was just read (`budget`
// is the message's own nesting budget); `EncodeBody` writes the fields in
// ascending number.
Status MergeField(protobuf::WireReader& r, protobuf::FieldKey key, int budget, Dictionary* m);
void EncodeBody(protobuf::WireWriter& w, const Dictionary& m);
Status MergeField(protobuf::WireReader& r, protobuf::FieldKey key, int budget, Field* m);
void EncodeBody(protobuf::WireWriter& w, const Field& m);

}  // namespace pb

// A field with no children. Metadata values are read lossily as UTF-8; a
// non-empty extension name becomes the "ARROW:extension:name" entry; encoding
// codes 1 to 4 map to the four encodings, any other code to none; the stored
// type code is ignored.
Field FieldFromProtobuf(const pb::Field& message);
// The message of one field (its children are not included).
pb::Field FieldToProtobuf(const Field& field);

// Rebuilds the tree: a message with parent -1 becomes the next top-level
// field, any other the next child of the earlier field with that id.
// InvalidInput when a parent is not among the fields before its child, or a
// field lies more than 64 levels deep.
Result<Schema> SchemaFromProtobufFields(const std::vector<pb::Field>& messages,
                                        const std::map<std::string, std::string>& metadata,
                                        SourceLocation location = SourceLocation::Current());
// Every field, depth-first pre-order.
std::vector<pb::Field> FieldsToProtobuf(const std::vector<Field>& fields);

}  // namespace vantri::quarn
