#include "engine/core/system_fields.h"

#include <string>

#include "engine/core/system_columns.h"

namespace vantri::quarn {

namespace system_fields_detail {
arrow::FieldPtr MakeSystemField(std::string_view name) {
  return arrow::MakeField(std::string(name), arrow::UInt64(), true);
}
}  // namespace system_fields_detail

const arrow::FieldPtr& SystemFieldRowId() {
  static const arrow::FieldPtr kField = system_fields_detail::MakeSystemField(kRowIdColumn);
  return kField;
}
const arrow::FieldPtr& SystemFieldRowAddr() {
  static const arrow::FieldPtr kField = system_fields_detail::MakeSystemField(kRowAddrColumn);
  return kField;
}
const arrow::FieldPtr& SystemFieldRowOffset() {
  static const arrow::FieldPtr kField = system_fields_detail::MakeSystemField(kRowOffsetColumn);
  return kField;
}
const arrow::FieldPtr& SystemFieldRowCreatedAtVersion() {
  static const arrow::FieldPtr kField =
      system_fields_detail::MakeSystemField(kRowCreatedAtVersionColumn);
  return kField;
}
const arrow::FieldPtr& SystemFieldRowLastUpdatedAtVersion() {
  static const arrow::FieldPtr kField =
      system_fields_detail::MakeSystemField(kRowLastUpdatedAtVersionColumn);
  return kField;
}

const arrow::FieldVector& BlobV1DescriptionFields() {
  static const arrow::FieldVector kFields = {
      arrow::MakeField("position", arrow::UInt64(), true),
      arrow::MakeField("size", arrow::UInt64(), true),
  };
  return kFields;
}
const arrow::DataTypePtr& BlobV1DescriptionType() {
  static const arrow::DataTypePtr kType = arrow::Struct(BlobV1DescriptionFields());
  return kType;
}
const arrow::FieldPtr& BlobV1DescriptionField() {
  static const arrow::FieldPtr kField =
      arrow::MakeField("description", BlobV1DescriptionType(), true,
                       arrow::Metadata{{std::string(kBlobMetaKey), "true"}});
  return kField;
}

const arrow::FieldVector& BlobV2DescriptionFields() {
  static const arrow::FieldVector kFields = {
      arrow::MakeField("kind", arrow::UInt8(), false),
      arrow::MakeField("position", arrow::UInt64(), false),
      arrow::MakeField("size", arrow::UInt64(), false),
      arrow::MakeField("blob_id", arrow::UInt32(), false),
      arrow::MakeField("blob_uri", arrow::Utf8(), false),
  };
  return kFields;
}
const arrow::DataTypePtr& BlobV2DescriptionType() {
  static const arrow::DataTypePtr kType = arrow::Struct(BlobV2DescriptionFields());
  return kType;
}
const arrow::FieldPtr& BlobV2DescriptionField() {
  static const arrow::FieldPtr kField =
      arrow::MakeField("description", BlobV2DescriptionType(), false,
                       arrow::Metadata{{std::string(kBlobMetaKey), "true"},
                                       {std::string(kPackedStructMetaKey), "true"}});
  return kField;
}

}  // namespace vantri::quarn
