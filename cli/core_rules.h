// The validation rules that free and identifier-like texts pass before they are
// used, and the one error type that reports a broken rule. Every message names
// the field in backticks and is shown to the user unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::cli {

// Kinds of a broken rule; the error's message is the full text of its kind.
enum class CoreCode : int {
  kMissingRequiredField = 0,
  kEmptyField = 1,
  kFieldTooLong = 2,
  kFieldOutOfRange = 3,
  kUnsupportedCharacter = 4,
  kReservedValue = 5,
  kBackendCapabilityUnavailable = 6,
};
const ErrorDomain& ErrorDomainOf(CoreCode);

Status MissingRequiredField(std::string_view field,
                            SourceLocation location = SourceLocation::Current());
Status EmptyField(std::string_view field, SourceLocation location = SourceLocation::Current());
Status FieldTooLong(std::string_view field, uint64_t maximum, uint64_t actual,
                    SourceLocation location = SourceLocation::Current());
Status FieldOutOfRange(std::string_view field, uint64_t minimum, uint64_t maximum, uint64_t actual,
                       SourceLocation location = SourceLocation::Current());
Status UnsupportedCharacter(std::string_view field, std::string_view character,
                            SourceLocation location = SourceLocation::Current());
Status ReservedValue(std::string_view field, std::string_view value,
                     SourceLocation location = SourceLocation::Current());
Status BackendCapabilityUnavailable(std::string_view capability,
                                    SourceLocation location = SourceLocation::Current());

// Checks one identifier-like text: trimmed of Unicode white space it must not be
// empty, must hold at most `max_chars` scalar values and no control character.
// REQUIRES: `value` is valid UTF-8.
Status ValidateTextField(std::string_view field, std::string_view value, size_t max_chars);

// A checked branch name, trimmed.
Result<std::string> ValidateBranchName(std::string_view value);

// The identifier field parsers: ValidateTextField under their field name and
// maximum, then the trimmed copy.
Result<std::string> ParseScopeId(std::string_view value);
Result<std::string> ParseMemoryId(std::string_view value);
Result<std::string> ParseTagName(std::string_view value);
Result<std::string> ParseEntityName(std::string_view value);
Result<std::string> ParseSessionId(std::string_view value);
Result<std::string> ParseToolName(std::string_view value);
Result<std::string> ParseSourceRef(std::string_view value);
Result<std::string> ParseCheckpointName(std::string_view value);

// Free-text checks: the trimmed text, not empty (and for the long texts at most
// 4096 scalar values).
Result<std::string> RequireText(std::string_view field, std::string_view value);
Result<std::string> CheckLongText(std::string_view field, std::string_view value);
Result<std::string> CheckPinReason(std::string_view value);

inline constexpr size_t kMaxIdentifierChars = 128;
inline constexpr size_t kMaxSourceRefChars = 256;
inline constexpr size_t kMaxLongTextChars = 4096;

}  // namespace vantri::cli
