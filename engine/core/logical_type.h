// Logical type texts: the stored name of a field's type, and its conversions
// to and from columnar data types.
//
// The text is a storage format: what one version writes the next must read.
// Nested kinds ("list", "struct", "map", ...) name only the kind; the field
// builds their data types from its children. Both conversions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The extension name of a two-byte fixed-size binary holding one bfloat16.
inline constexpr std::string_view kBfloat16ExtensionName = "quarn.bfloat16";
inline constexpr std::string_view kArrowExtensionNameKey = "ARROW:extension:name";
inline constexpr std::string_view kArrowExtensionMetadataKey = "ARROW:extension:metadata";

class LogicalType {
 public:
  LogicalType() = default;
  explicit LogicalType(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // The display text is the text itself.
  const std::string& ToString() const { return text_; }
  bool operator==(const LogicalType& other) const { return text_ == other.text_; }
  bool operator==(std::string_view other) const { return text_ == other; }

  // The text stored for `type`. Fails with a Schema error for types that have
  // no text, for sorted-key maps, and for a time zone or dictionary whose text
  // would contain ':' (such a text could not be read back).
  static Result<LogicalType> TryFromDataType(const arrow::DataType& type,
                                             SourceLocation location = SourceLocation::Current());

  // The data type of a non-nested text. Fails with a Schema error for texts it
  // does not read (nested kinds included), or an Arrow error for a bad unit.
  Result<arrow::DataTypePtr> ToDataType(SourceLocation location = SourceLocation::Current()) const;

 private:
  std::string text_;
};

// "s", "ms", "us", "ns"; anything else fails with an Arrow error.
Result<arrow::TimeUnit> ParseTimeUnit(std::string_view text,
                                      SourceLocation location = SourceLocation::Current());

// Parses a decimal integer of the range [min, max]: an optional "+" (and "-"
// when min < 0) then digits only. Returns null on success, otherwise one of
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target
// type".
const char* ParseBoundedInteger(std::string_view text, int64_t min, int64_t max, int64_t* value);

// The two-byte bfloat16 item field of a fixed-size list.
arrow::FieldPtr Bfloat16ItemField();

}  // namespace vantri::quarn
