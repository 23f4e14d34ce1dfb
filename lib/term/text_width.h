// Display width of text in terminal cells, from our own table of East Asian
// wide and fullwidth characters and of zero-width marks, so the result does not
// depend on the process locale.
//
// Control characters (C0, DEL, C1) and ill-formed UTF-8 are never written to a
// terminal: `SanitizeChar` turns them into U+FFFD, which takes one cell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantri::term {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Cells taken by `c`: 0 for combining and other zero-width marks, 2 for wide
// and fullwidth characters, else 1. Control characters count as the U+FFFD
// they are drawn as (1).
int CharWidth(char32_t c) noexcept;

// True for zero-width format characters (zero-width space and joiners,
// direction marks and overrides, the byte-order mark, tag characters): they
// are dropped from drawn text rather than attached to a cell.
bool IsDroppedFormatChar(char32_t c) noexcept;

// `c`, or U+FFFD for a C0 control, DEL or a C1 control.
char32_t SanitizeChar(char32_t c) noexcept;

// Decodes the character at byte `*pos` of `text` and advances `*pos` past it.
// An ill-formed sequence yields one U+FFFD and advances past its lead byte and
// the continuation bytes that follow it (at least one byte). REQUIRES: *pos < text.size().
char32_t DecodeUtf8(std::string_view text, size_t* pos) noexcept;

// Appends the UTF-8 form of `c`. REQUIRES: `c` is a Unicode scalar value.
void AppendUtf8(std::string* out, char32_t c);

// Sum of `CharWidth` over the characters of `text` (as they are drawn: control
// characters as U+FFFD, dropped format characters as 0).
size_t TextWidth(std::string_view text) noexcept;

}  // namespace vantri::term
