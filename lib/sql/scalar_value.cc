#include "lib/sql/scalar_value.h"

#include "lib/base/strings.h"

namespace vantri::sql {

std::string ScalarDebugString(const ScalarValue& value) {
  if (value.type()->id() == arrow::Type::kNull) return "NULL";
  if (value.is_null()) return StrCat(value.type()->ToString(), "(NULL)");
  if (value.type()->is_string()) {
    return StrCat(value.type()->ToString(), "(", QuoteString(value.bytes_value()), ")");
  }
  return StrCat(value.type()->ToString(), "(", value.ToString(), ")");
}

std::string ScalarDisplay(const ScalarValue& value) {
  if (value.is_null()) return "NULL";
  if (value.type()->is_string()) return std::string(value.bytes_value());
  return value.ToString();
}

}  // namespace vantri::sql
