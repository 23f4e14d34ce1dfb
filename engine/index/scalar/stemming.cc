#include "engine/index/scalar/stemming.h"

#include <string>

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace stemming_detail {

constexpr std::array<std::string_view, kStemmingLanguageCount> kNames = {
    "Arabic",   "Danish",  "Dutch",     "English", "Finnish",   "French",
    "German",   "Greek",   "Hungarian", "Italian", "Norwegian", "Portuguese",
    "Romanian", "Russian", "Spanish",   "Swedish", "Tamil",     "Turkish"};

std::string Expected() {
  std::string out = "one of ";
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (i != 0) out += ", ";
    StrAppend(&out, "`", kNames[i], "`");
  }
  return out;
}

std::string KindText(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return StrCat("boolean `", v.bool_value() ? "true" : "false", "`");
    case json::Type::kNumber:
      return StrCat("number `", v.number_text(), "`");
    case json::Type::kString:
      return StrCat("string ", QuoteString(v.string_value()));
    case json::Type::kArray:
      return "sequence";
    case json::Type::kObject:
      return "map";
  }
  return "value";
}

Status DataError(std::string message, const json::Value& at,
                 SourceLocation location = SourceLocation::Current()) {
  return json::MakeError(json::JsonCode::kData, std::move(message), at.end(), location);
}

Result<uint8_t> CodeOfName(const std::string& name, const json::Value& at,
                           SourceLocation location = SourceLocation::Current()) {
  std::optional<uint8_t> code = StemmingLanguageCode(name);
  if (!code.has_value()) {
    return DataError(StrFormat("unknown variant `{}`, expected {}", name, Expected()), at,
                     location);
  }
  return *code;
}

}  // namespace stemming_detail

namespace stmd = stemming_detail;

const std::array<std::string_view, kStemmingLanguageCount>& StemmingLanguageNames() {
  return stmd::kNames;
}

std::optional<uint8_t> StemmingLanguageCode(std::string_view name) {
  for (size_t i = 0; i < stmd::kNames.size(); ++i) {
    if (stmd::kNames[i] == name) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

json::Value StemmingLanguageToJson(uint8_t code) {
  return json::Value::String(std::string(stmd::kNames[code]));
}

Result<uint8_t> StemmingLanguageFromJson(const json::Value& value) {
  if (value.type() == json::Type::kString) return stmd::CodeOfName(value.string_value(), value);
  if (value.type() != json::Type::kObject) {
    return stmd::DataError(
        StrFormat("invalid type: {}, expected enum Language", stmd::KindText(value)), value);
  }
  const std::vector<json::Member>& members = value.members();
  if (members.size() != 1) {
    return stmd::DataError(members.empty()
                               ? std::string("invalid type: map, expected enum Language")
                               : std::string("invalid type: map, expected map with a single key"),
                           value);
  }
  ASSIGN_OR_RETURN(uint8_t code, stmd::CodeOfName(members[0].key, value));
  if (!members[0].value.is_null()) {
    return stmd::DataError(
        StrFormat("invalid type: {}, expected unit variant", stmd::KindText(members[0].value)),
        members[0].value);
  }
  return code;
}

}  // namespace vantri::quarn
