#include "engine/core/logical_type.h"

#include <vector>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace logical_type_detail {

struct FixedText {
  std::string_view text;
  arrow::DataTypePtr (*make)();
};

arrow::DataTypePtr MakeTime32S() { return arrow::Time32(arrow::TimeUnit::kSecond); }
arrow::DataTypePtr MakeTime32Ms() { return arrow::Time32(arrow::TimeUnit::kMillisecond); }
arrow::DataTypePtr MakeTime64Us() { return arrow::Time64(arrow::TimeUnit::kMicrosecond); }
arrow::DataTypePtr MakeTime64Ns() { return arrow::Time64(arrow::TimeUnit::kNanosecond); }
arrow::DataTypePtr MakeDurationS() { return arrow::Duration(arrow::TimeUnit::kSecond); }
arrow::DataTypePtr MakeDurationMs() { return arrow::Duration(arrow::TimeUnit::kMillisecond); }
arrow::DataTypePtr MakeDurationUs() { return arrow::Duration(arrow::TimeUnit::kMicrosecond); }
arrow::DataTypePtr MakeDurationNs() { return arrow::Duration(arrow::TimeUnit::kNanosecond); }

const FixedText kFixedTexts[] = {
    {"null", arrow::Null},
    {"bool", arrow::Boolean},
    {"int8", arrow::Int8},
    {"int16", arrow::Int16},
    {"int32", arrow::Int32},
    {"int64", arrow::Int64},
    {"uint8", arrow::UInt8},
    {"uint16", arrow::UInt16},
    {"uint32", arrow::UInt32},
    {"uint64", arrow::UInt64},
    {"halffloat", arrow::Float16},
    {"float", arrow::Float32},
    {"double", arrow::Float64},
    {"string", arrow::Utf8},
    {"large_string", arrow::LargeUtf8},
    {"binary", arrow::Binary},
    {"large_binary", arrow::LargeBinary},
    {"blob", arrow::LargeBinary},
    {"json", arrow::LargeBinary},
    {"date32:day", arrow::Date32},
    {"date64:ms", arrow::Date64},
    {"time32:s", MakeTime32S},
    {"time32:ms", MakeTime32Ms},
    {"time64:us", MakeTime64Us},
    {"time64:ns", MakeTime64Ns},
    {"duration:s", MakeDurationS},
    {"duration:ms", MakeDurationMs},
    {"duration:us", MakeDurationUs},
    {"duration:ns", MakeDurationNs},
};

std::vector<std::string_view> SplitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string JoinColons(const std::vector<std::string_view>& parts, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back(':');
    out.append(parts[i]);
  }
  return out;
}

Result<int64_t> ParseNumber(std::string_view text, int64_t min, int64_t max,
                            SourceLocation location) {
  int64_t value = 0;
  if (const char* message = ParseBoundedInteger(text, min, max, &value)) {
    return Error::Schema(message, location);
  }
  return value;
}

Result<arrow::DataTypePtr> ReadText(std::string_view text, SourceLocation location) {
  for (const FixedText& fixed : kFixedTexts) {
    if (fixed.text == text) return fixed.make();
  }
  std::vector<std::string_view> parts = SplitColons(text);
  std::string_view form = parts[0];
  if (form == "dict") {
    if (parts.size() != 4) {
      return Error::Schema(StrCat("Unsupported dictionary type: ", text), location);
    }
    ASSIGN_OR_RETURN(arrow::DataTypePtr value, ReadText(parts[1], location));
    ASSIGN_OR_RETURN(arrow::DataTypePtr key, ReadText(parts[2], location));
    return arrow::Dictionary(std::move(key), std::move(value));
  }
  if (form == "decimal") {
    if (parts.size() != 4) {
      return Error::Schema(StrCat("Unsupported decimal type: ", text), location);
    }
    ASSIGN_OR_RETURN(int64_t width, ParseNumber(parts[1], INT16_MIN, INT16_MAX, location));
    ASSIGN_OR_RETURN(int64_t precision, ParseNumber(parts[2], 0, UINT8_MAX, location));
    ASSIGN_OR_RETURN(int64_t scale, ParseNumber(parts[3], INT8_MIN, INT8_MAX, location));
    if (width == 128) {
      return arrow::Decimal128(static_cast<int32_t>(precision), static_cast<int32_t>(scale));
    }
    if (width == 256) {
      return arrow::Decimal256(static_cast<int32_t>(precision), static_cast<int32_t>(scale));
    }
    return Error::Schema(StrCat("Only Decimal128 and Decimal256 is supported. Found ", width),
                         location);
  }
  if (form == "timestamp") {
    if (parts.size() != 3) {
      return Error::Schema(StrCat("Unsupported timestamp type: ", text), location);
    }
    ASSIGN_OR_RETURN(arrow::TimeUnit unit, ParseTimeUnit(parts[1], location));
    std::optional<std::string> zone;
    if (parts[2] != "-") zone = std::string(parts[2]);
    return arrow::Timestamp(unit, std::move(zone));
  }
  if (form == "fixed_size_list" && parts.size() >= 3) {
    ASSIGN_OR_RETURN(int64_t size, ParseNumber(parts.back(), INT32_MIN, INT32_MAX, location));
    std::string item_text = JoinColons(parts, 1, parts.size() - 1);
    if (item_text == kBfloat16ExtensionName) {
      return arrow::FixedSizeList(Bfloat16ItemField(), static_cast<int32_t>(size));
    }
    ASSIGN_OR_RETURN(arrow::DataTypePtr item, ReadText(item_text, location));
    return arrow::FixedSizeList(arrow::MakeField("item", std::move(item), true),
                                static_cast<int32_t>(size));
  }
  if (form == "fixed_size_binary" && parts.size() == 2) {
    ASSIGN_OR_RETURN(int64_t width, ParseNumber(parts[1], INT32_MIN, INT32_MAX, location));
    return arrow::FixedSizeBinary(static_cast<int32_t>(width));
  }
  return Error::Schema(StrCat("Unsupported logical type: ", text), location);
}

bool IsBfloat16Item(const arrow::Field& item) {
  if (!item.type()->Equals(*arrow::FixedSizeBinary(2))) return false;
  auto it = item.metadata().find(std::string(kArrowExtensionNameKey));
  return it != item.metadata().end() && it->second == kBfloat16ExtensionName;
}

Status Unsupported(const arrow::DataType& type, SourceLocation location) {
  return Error::Schema(StrCat("Unsupported data type: ", type.ToString()), location);
}

Result<std::string> WriteText(const arrow::DataType& type, SourceLocation location) {
  using arrow::Type;
  switch (type.id()) {
    case Type::kNull:
      return std::string("null");
    case Type::kBoolean:
      return std::string("bool");
    case Type::kInt8:
      return std::string("int8");
    case Type::kInt16:
      return std::string("int16");
    case Type::kInt32:
      return std::string("int32");
    case Type::kInt64:
      return std::string("int64");
    case Type::kUInt8:
      return std::string("uint8");
    case Type::kUInt16:
      return std::string("uint16");
    case Type::kUInt32:
      return std::string("uint32");
    case Type::kUInt64:
      return std::string("uint64");
    case Type::kFloat16:
      return std::string("halffloat");
    case Type::kFloat32:
      return std::string("float");
    case Type::kFloat64:
      return std::string("double");
    case Type::kTimestamp: {
      const std::optional<std::string>& zone = type.timezone();
      if (zone.has_value() && zone->find(':') != std::string::npos) {
        // The stored text is split at ':' when read, so this zone could never
        // be read back and the table could not be reopened.
        return Error::Schema(StrCat("Unsupported data type: ", type.ToString(),
                                    ": a time zone containing ':' cannot be stored"),
                             location);
      }
      return StrCat("timestamp:", arrow::TimeUnitText(type.unit()), ":",
                    zone.has_value() ? *zone : std::string("-"));
    }
    case Type::kDate32:
      return std::string("date32:day");
    case Type::kDate64:
      return std::string("date64:ms");
    case Type::kTime32:
      return StrCat("time32:", arrow::TimeUnitText(type.unit()));
    case Type::kTime64:
      return StrCat("time64:", arrow::TimeUnitText(type.unit()));
    case Type::kDuration:
      return StrCat("duration:", arrow::TimeUnitText(type.unit()));
    case Type::kBinary:
      return std::string("binary");
    case Type::kFixedSizeBinary:
      return StrCat("fixed_size_binary:", type.fixed_size());
    case Type::kLargeBinary:
      return std::string("large_binary");
    case Type::kUtf8:
      return std::string("string");
    case Type::kLargeUtf8:
      return std::string("large_string");
    case Type::kList:
      return std::string(type.item_field()->type()->id() == Type::kStruct ? "list.struct" : "list");
    case Type::kLargeList:
      return std::string(type.item_field()->type()->id() == Type::kStruct ? "large_list.struct"
                                                                          : "large_list");
    case Type::kFixedSizeList: {
      const arrow::Field& item = *type.item_field();
      if (IsBfloat16Item(item)) {
        return StrCat("fixed_size_list:", kBfloat16ExtensionName, ":", type.fixed_size());
      }
      ASSIGN_OR_RETURN(std::string inner, WriteText(*item.type(), location));
      return StrCat("fixed_size_list:", inner, ":", type.fixed_size());
    }
    case Type::kStruct:
      return std::string("struct");
    case Type::kDictionary: {
      ASSIGN_OR_RETURN(std::string value, WriteText(*type.value_type(), location));
      ASSIGN_OR_RETURN(std::string key, WriteText(*type.index_type(), location));
      if (value.find(':') != std::string::npos || key.find(':') != std::string::npos) {
        // Read back as exactly four ':'-separated segments: a ':' inside the
        // value or key text could never be read back.
        return Error::Schema(StrCat("Unsupported data type: ", type.ToString(),
                                    ": a dictionary whose value or key type text contains ':' "
                                    "cannot be stored"),
                             location);
      }
      return StrCat("dict:", value, ":", key, ":false");
    }
    case Type::kDecimal128:
      return StrCat("decimal:128:", type.precision(), ":", type.scale());
    case Type::kDecimal256:
      return StrCat("decimal:256:", type.precision(), ":", type.scale());
    case Type::kMap:
      if (type.keys_sorted()) {
        return Error::Schema(
            StrCat("Unsupported map data type with keys_sorted=true: ", type.ToString()), location);
      }
      return std::string("map");
    default:
      return Unsupported(type, location);
  }
}

}  // namespace logical_type_detail

const char* ParseBoundedInteger(std::string_view text, int64_t min, int64_t max, int64_t* value) {
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  size_t pos = 0;
  if (text[0] == '+') {
    pos = 1;
  } else if (text[0] == '-' && min < 0) {
    negative = true;
    pos = 1;
  }
  if (pos == text.size()) return "invalid digit found in string";
  // Accumulate towards the sign so that the minimum of the range is reachable.
  int64_t result = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return "invalid digit found in string";
    int digit = c - '0';
    if (negative) {
      if (result < (min + digit) / 10) return "number too small to fit in target type";
      result = result * 10 - digit;
      if (result < min) return "number too small to fit in target type";
    } else {
      if (result > (max - digit) / 10) return "number too large to fit in target type";
      result = result * 10 + digit;
      if (result > max) return "number too large to fit in target type";
    }
  }
  *value = result;
  return nullptr;
}

Result<arrow::TimeUnit> ParseTimeUnit(std::string_view text, SourceLocation location) {
  if (text == "s") return arrow::TimeUnit::kSecond;
  if (text == "ms") return arrow::TimeUnit::kMillisecond;
  if (text == "us") return arrow::TimeUnit::kMicrosecond;
  if (text == "ns") return arrow::TimeUnit::kNanosecond;
  return Error::Arrow(StrCat("Unsupported TimeUnit: ", text), location);
}

arrow::FieldPtr Bfloat16ItemField() {
  static const arrow::FieldPtr kField = arrow::MakeField(
      "item", arrow::FixedSizeBinary(2), true,
      arrow::Metadata{{std::string(kArrowExtensionNameKey), std::string(kBfloat16ExtensionName)},
                      {std::string(kArrowExtensionMetadataKey), ""}});
  return kField;
}

Result<LogicalType> LogicalType::TryFromDataType(const arrow::DataType& type,
                                                 SourceLocation location) {
  ASSIGN_OR_RETURN(std::string text, logical_type_detail::WriteText(type, location));
  return LogicalType(std::move(text));
}

Result<arrow::DataTypePtr> LogicalType::ToDataType(SourceLocation location) const {
  return logical_type_detail::ReadText(text_, location);
}

}  // namespace vantri::quarn
