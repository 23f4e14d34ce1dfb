// Columnar field descriptions of the system columns and of stored blob
// descriptions. Each is built once on first use and shared read-only.
#pragma once

#include <string_view>

#include "lib/arrow/type.h"

namespace vantri::quarn {

inline constexpr std::string_view kBlobMetaKey = "quarn-encoding:blob";
inline constexpr std::string_view kPackedStructMetaKey = "quarn-encoding:packed";
inline constexpr std::string_view kPackedStructLegacyMetaKey = "packed";
inline constexpr std::string_view kBlobV2ExtensionName = "quarn.blob.v2";
inline constexpr std::string_view kQuarnJsonExtensionName = "quarn.json";
inline constexpr std::string_view kArrowJsonExtensionName = "arrow.json";
inline constexpr std::string_view kPrimaryKeyPositionMetaKey =
    "quarn-schema:unenforced-primary-key:position";
inline constexpr std::string_view kPrimaryKeyMetaKey = "quarn-schema:unenforced-primary-key";

// UInt64, nullable, no metadata; named like the column.
const arrow::FieldPtr& SystemFieldRowId();
const arrow::FieldPtr& SystemFieldRowAddr();
const arrow::FieldPtr& SystemFieldRowOffset();
const arrow::FieldPtr& SystemFieldRowCreatedAtVersion();
const arrow::FieldPtr& SystemFieldRowLastUpdatedAtVersion();

// Version 1 blob description: struct of nullable UInt64 "position" and "size".
const arrow::FieldVector& BlobV1DescriptionFields();
const arrow::DataTypePtr& BlobV1DescriptionType();
// "description", nullable, {"quarn-encoding:blob": "true"}.
const arrow::FieldPtr& BlobV1DescriptionField();

// Version 2 blob description: struct of non-nullable kind (UInt8), position,
// size (UInt64), blob_id (UInt32) and blob_uri (Utf8).
const arrow::FieldVector& BlobV2DescriptionFields();
const arrow::DataTypePtr& BlobV2DescriptionType();
// "description", not nullable, blob and packed markers both "true".
const arrow::FieldPtr& BlobV2DescriptionField();

}  // namespace vantri::quarn
