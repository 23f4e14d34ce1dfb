// Text (debug) forms of the engine's schema records, by the rules of
// lib/base/debug_format.h: `Schema` prints as the record "Schema" with
// `fields` and `metadata`; `Field` as the record "Field" with `name`, `id`,
// `parent_id`, `logical_type`, `metadata`, `encoding`, `nullable`, `children`,
// `dictionary` and `unenforced_primary_key_position`, in that order.
#pragma once

#include "engine/core/field.h"
#include "engine/core/logical_type.h"
#include "engine/core/schema.h"
#include "lib/base/debug_format.h"

namespace vantri::quarn {

// LogicalType("int32").
Status FormatDebug(DebugFormatter& f, const LogicalType& type);
// Plain, VarBinary, Dictionary, RLE.
Status FormatDebug(DebugFormatter& f, Encoding encoding);
// Dictionary { offset: 0, length: 0, .. }: the value array is never shown.
Status FormatDebug(DebugFormatter& f, const Dictionary& dictionary);
Status FormatDebug(DebugFormatter& f, const Field& field);
Status FormatDebug(DebugFormatter& f, const Schema& schema);

}  // namespace vantri::quarn
