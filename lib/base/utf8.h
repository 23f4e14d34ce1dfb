// UTF-8 validation.
//
// Valid means well-formed by the Unicode standard: no overlong forms, no
// surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF, no truncated
// sequence at the end.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantri {

// True when `text` is entirely valid UTF-8.
bool IsValidUtf8(std::string_view text) noexcept;

// The offset of the first byte that does not start a valid sequence, or
// `std::string_view::npos` when the whole text is valid.
size_t FindInvalidUtf8(std::string_view text) noexcept;

}  // namespace vantri
