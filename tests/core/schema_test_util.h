// Helpers shared by the schema and projection tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "lib/arrow/type.h"
#include "lib/base/strings.h"

namespace vantri::quarn::testing_schema {

// The engine error's message, "ok", or a foreign error's text.
inline std::string Message(const Status& status) {
  if (status.ok()) return "ok";
  const Error* error = AsQuarnError(status);
  return error == nullptr ? status.ToString() : error->text();
}

// "name(id)" of every field, children in brackets.
inline std::string Shape(const std::vector<Field>& fields) {
  std::vector<std::string> parts;
  for (const Field& field : fields) {
    std::string part = StrCat(field.name, "(", field.id, ")");
    if (!field.children.empty()) StrAppend(&part, "[", Shape(field.children), "]");
    parts.push_back(part);
  }
  return StrJoin(parts, ",");
}

inline arrow::FieldPtr F(std::string name, arrow::DataTypePtr type, bool nullable = true,
                         arrow::Metadata meta = {}) {
  return arrow::MakeField(std::move(name), std::move(type), nullable, std::move(meta));
}

}  // namespace vantri::quarn::testing_schema
