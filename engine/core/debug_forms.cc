#include "engine/core/debug_forms.h"

namespace vantri::quarn {

Status FormatDebug(DebugFormatter& f, const LogicalType& type) {
  return f.Tuple("LogicalType").Value(type.text()).Finish();
}

Status FormatDebug(DebugFormatter& f, Encoding encoding) {
  return f.WriteText(EncodingName(encoding));
}

Status FormatDebug(DebugFormatter& f, const Dictionary& dictionary) {
  return f.Record("Dictionary")
      .Field("offset", dictionary.offset)
      .Field("length", dictionary.length)
      .FinishNonExhaustive();
}

Status FormatDebug(DebugFormatter& f, const Field& field) {
  return f.Record("Field")
      .Field("name", field.name)
      .Field("id", field.id)
      .Field("parent_id", field.parent_id)
      .Field("logical_type", field.logical_type)
      .Field("metadata", field.metadata)
      .Field("encoding", field.encoding)
      .Field("nullable", field.nullable)
      .Field("children", field.children)
      .Field("dictionary", field.dictionary)
      .Field("unenforced_primary_key_position", field.unenforced_primary_key_position)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const Schema& schema) {
  return f.Record("Schema")
      .Field("fields", schema.fields)
      .Field("metadata", schema.metadata)
      .Finish();
}

}  // namespace vantri::quarn
