#include "engine/index/scalar/shared_columns.h"

#include "engine/core/system_fields.h"

namespace vantri::quarn {

const arrow::FieldPtr& PostingListField() {
  static const arrow::FieldPtr field = arrow::MakeField("posting_list", arrow::Binary(), false);
  return field;
}

const arrow::FieldPtr& TokensField() {
  static const arrow::FieldPtr field = arrow::MakeField("tokens", arrow::UInt32(), true);
  return field;
}

const arrow::FieldPtr& IvfPartIdField() {
  static const arrow::FieldPtr field = arrow::MakeField("__ivf_part_id", arrow::UInt32(), true);
  return field;
}

const arrow::FieldPtr& SearchScoreField() {
  static const arrow::FieldPtr field = arrow::MakeField("_score", arrow::Float32(), true);
  return field;
}

const arrow::SchemaPtr& FtsResultSchema() {
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({SystemFieldRowId(), SearchScoreField()});
  return schema;
}

const arrow::SchemaPtr& RtreeNullsSchema() {
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("nulls", arrow::Binary(), false)});
  return schema;
}

}  // namespace vantri::quarn
