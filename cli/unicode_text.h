// Unicode helpers for command-line and file texts: validation, trimming of the
// White_Space characters and counting of scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/utf8.h"

namespace vantri::cli {

// Decodes the scalar value starting at `*pos` and advances `*pos`.
// REQUIRES: `text` is valid UTF-8 and `*pos < text.size()`.
uint32_t DecodeUtf8(std::string_view text, size_t* pos);

// True for the characters with the Unicode White_Space property.
bool IsUnicodeWhiteSpace(uint32_t cp);

// True for the control characters (general category Cc).
inline bool IsControl(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// `text` without White_Space characters at either end. REQUIRES: valid UTF-8.
std::string_view TrimUnicode(std::string_view text);

// Number of Unicode scalar values. REQUIRES: valid UTF-8.
size_t CountScalars(std::string_view text);

}  // namespace vantri::cli
