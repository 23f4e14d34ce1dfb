// Text transformations shared by the token filters and the n-gram analyzer:
// lower-casing and folding to ASCII.
//
// Thread safety: all functions may be called from many threads at once.
#pragma once

#include <string>
#include <string_view>

namespace vantri::quarn {

bool IsAscii(std::string_view text) noexcept;

// Lower-cases `text` in place: A-Z only when it is pure ASCII, full Unicode
// lower-casing otherwise. `scratch` is reused between calls.
void LowerCaseInPlace(std::string* text, std::string* scratch);

// Replaces letters, digits and symbols outside ASCII by their ASCII
// equivalents where one exists (e with an accent becomes e, sharp s becomes
// ss); anything without one is kept, as are invalid UTF-8 bytes. `scratch` is
// reused between calls.
void FoldToAsciiInPlace(std::string* text, std::string* scratch);

// The ASCII folding of one code point, or empty when it has none.
std::string_view AsciiFoldingOf(char32_t code_point);

}  // namespace vantri::quarn
