// Conversions between the engine schema (`Schema`, `Field`) and its stored
// form: a flat list of field messages in depth-first pre-order, each naming
// its parent by id, plus a schema metadata map whose values are bytes.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/field.h"
#include "engine/core/schema.h"
#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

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
