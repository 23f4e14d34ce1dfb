#include "engine/index/inverted/shared_schemas.h"

#include "engine/core/system_fields.h"
#include "engine/index/scalar/shared_columns.h"

namespace vantri::quarn {

const arrow::SchemaPtr& SubindexSearchSchema() {
  static const arrow::SchemaPtr schema = arrow::MakeSchema(
      {arrow::MakeField("_distance", arrow::Float32(), false), SystemFieldRowId()});
  return schema;
}

const arrow::SchemaPtr& FlatSearchSchema() {
  static const arrow::SchemaPtr schema = arrow::MakeSchema(
      {arrow::MakeField("_distance", arrow::Float32(), true), SystemFieldRowId()});
  return schema;
}

const arrow::SchemaPtr& ScalarIndexSearchSchema() {
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("result", arrow::Binary(), true),
                         arrow::MakeField("discriminant", arrow::UInt32(), true),
                         arrow::MakeField("fragments_covered", arrow::Binary(), true)});
  return schema;
}

const arrow::SchemaPtr& NgramPostingSchema() {
  static const arrow::SchemaPtr schema = arrow::MakeSchema({TokensField(), PostingListField()});
  return schema;
}

arrow::FieldPtr ScaleFactorsField() {
  static const arrow::FieldPtr field = arrow::MakeField("__scale_factors", arrow::Float32(), true);
  return field;
}

arrow::FieldPtr HilbertReturnField() {
  static const arrow::FieldPtr field = arrow::MakeField("hilbert", arrow::UInt32(), true);
  return field;
}

}  // namespace vantri::quarn
