#include "cli/core_rules.h"

#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {

const char* CoreCodeName(int code) {
  static const char* const kNames[] = {"missing_required_field",
                                       "empty_field",
                                       "field_too_long",
                                       "field_out_of_range",
                                       "unsupported_char",
                                       "reserved_value",
                                       "backend_capability_unavailable"};
  if (code < 0 || code > 6) return "unknown";
  return kNames[code];
}

}  // namespace

const ErrorDomain& ErrorDomainOf(CoreCode) {
  static const ErrorDomain domain{"core", &CoreCodeName};
  return domain;
}

Status MissingRequiredField(std::string_view field, SourceLocation location) {
  return Status::Make(CoreCode::kMissingRequiredField,
                      StrFormat("missing required field `{}`", field), location);
}
Status EmptyField(std::string_view field, SourceLocation location) {
  return Status::Make(CoreCode::kEmptyField, StrFormat("field `{}` cannot be empty", field),
                      location);
}
Status FieldTooLong(std::string_view field, uint64_t maximum, uint64_t actual,
                    SourceLocation location) {
  return Status::Make(
      CoreCode::kFieldTooLong,
      StrFormat("field `{}` exceeds maximum length of {} (actual: {})", field, maximum, actual),
      location);
}
Status FieldOutOfRange(std::string_view field, uint64_t minimum, uint64_t maximum, uint64_t actual,
                       SourceLocation location) {
  return Status::Make(CoreCode::kFieldOutOfRange,
                      StrFormat("field `{}` must be between {} and {} inclusive (actual: {})",
                                field, minimum, maximum, actual),
                      location);
}
Status UnsupportedCharacter(std::string_view field, std::string_view character,
                            SourceLocation location) {
  return Status::Make(CoreCode::kUnsupportedCharacter,
                      StrFormat("field `{}` contains unsupported character `{}`", field, character),
                      location);
}
Status ReservedValue(std::string_view field, std::string_view value, SourceLocation location) {
  return Status::Make(CoreCode::kReservedValue,
                      StrFormat("field `{}` uses reserved value `{}`", field, value), location);
}
Status BackendCapabilityUnavailable(std::string_view capability, SourceLocation location) {
  return Status::Make(CoreCode::kBackendCapabilityUnavailable,
                      StrFormat("backend capability `{}` is not available", capability), location);
}

Status ValidateTextField(std::string_view field, std::string_view value, size_t max_chars) {
  std::string_view trimmed = TrimUnicode(value);
  if (trimmed.empty()) return EmptyField(field);
  size_t count = CountScalars(trimmed);
  if (count > max_chars) return FieldTooLong(field, max_chars, count);
  size_t pos = 0;
  while (pos < trimmed.size()) {
    size_t start = pos;
    uint32_t cp = DecodeUtf8(trimmed, &pos);
    if (IsControl(cp)) return UnsupportedCharacter(field, trimmed.substr(start, pos - start));
  }
  return Status::OK();
}

Result<std::string> ValidateBranchName(std::string_view value) {
  constexpr std::string_view kField = "branch_name";
  std::string_view name = TrimUnicode(value);
  if (name.empty()) return EmptyField(kField);
  size_t count = CountScalars(name);
  if (count > kMaxIdentifierChars) return FieldTooLong(kField, kMaxIdentifierChars, count);
  if (name == "main") return ReservedValue(kField, "main");
  if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos) {
    return UnsupportedCharacter(kField, "/");
  }
  if (name.find("..") != std::string_view::npos) return UnsupportedCharacter(kField, ".");
  if (name.find('\\') != std::string_view::npos) return UnsupportedCharacter(kField, "\\");
  std::string_view segment;
  for (std::string_view part : StrSplit(name, '/')) {
    if (part != ".") segment = part;
  }
  size_t dot = segment.rfind('.');
  if (dot != std::string_view::npos && dot != 0 &&
      EqualsIgnoreAsciiCase(segment.substr(dot + 1), "lock")) {
    return UnsupportedCharacter(kField, ".");
  }
  size_t pos = 0;
  while (pos < name.size()) {
    size_t start = pos;
    uint32_t cp = DecodeUtf8(name, &pos);
    bool ok = cp == '-' || cp == '_' || cp == '.' || cp == '/';
    if (cp < 0x80) {
      ok = ok || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    } else {
      // Outside ASCII every letter or number passes; white space, controls and
      // the common punctuation blocks do not.
      ok = !IsUnicodeWhiteSpace(cp) && !IsControl(cp) && !(cp >= 0x2000 && cp <= 0x206F) &&
           !(cp >= 0x3000 && cp <= 0x303F) && cp != 0xA0 && !(cp >= 0xA1 && cp <= 0xBF) &&
           cp != 0xD7 && cp != 0xF7;
    }
    if (!ok) return UnsupportedCharacter(kField, name.substr(start, pos - start));
  }
  return std::string(name);
}

namespace {

Result<std::string> ParseField(std::string_view field, std::string_view value, size_t max) {
  TRY(ValidateTextField(field, value, max));
  return std::string(TrimUnicode(value));
}

}  // namespace

Result<std::string> ParseScopeId(std::string_view v) {
  return ParseField("scope_id", v, kMaxIdentifierChars);
}
Result<std::string> ParseMemoryId(std::string_view v) {
  return ParseField("memory_id", v, kMaxIdentifierChars);
}
Result<std::string> ParseTagName(std::string_view v) {
  return ParseField("tag_name", v, kMaxIdentifierChars);
}
Result<std::string> ParseEntityName(std::string_view v) {
  return ParseField("entity_name", v, kMaxIdentifierChars);
}
Result<std::string> ParseSessionId(std::string_view v) {
  return ParseField("session_id", v, kMaxIdentifierChars);
}
Result<std::string> ParseToolName(std::string_view v) {
  return ParseField("tool_name", v, kMaxIdentifierChars);
}
Result<std::string> ParseSourceRef(std::string_view v) {
  return ParseField("source_ref", v, kMaxSourceRefChars);
}
Result<std::string> ParseCheckpointName(std::string_view v) {
  return ParseField("checkpoint_name", v, kMaxIdentifierChars);
}

Result<std::string> RequireText(std::string_view field, std::string_view value) {
  std::string_view trimmed = TrimUnicode(value);
  if (trimmed.empty()) return EmptyField(field);
  return std::string(trimmed);
}

Result<std::string> CheckLongText(std::string_view field, std::string_view value) {
  std::string_view trimmed = TrimUnicode(value);
  if (trimmed.empty()) return EmptyField(field);
  size_t count = CountScalars(trimmed);
  if (count > kMaxLongTextChars) return FieldTooLong(field, kMaxLongTextChars, count);
  return std::string(trimmed);
}

Result<std::string> CheckPinReason(std::string_view value) {
  return CheckLongText("pin_reason", value);
}

}  // namespace vantri::cli
