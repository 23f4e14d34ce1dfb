// UTF-8 validation.
//
// Valid means well-formed by the Unicode standard: no overlong forms, no
// surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF, no truncated
// sequence at the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantri {

// Length of the well-formed sequence starting at byte `pos` of `text` (1 to 4),
// or 0 when the bytes there do not start one. REQUIRES: pos < text.size().
size_t Utf8SequenceLength(std::string_view text, size_t pos) noexcept;

// `text` with each maximal ill-formed subsequence replaced by one U+FFFD (the
// lead byte and those following bytes that could still have continued a valid
// sequence count as one), as Unicode recommends. Valid text is returned as is.
std::string LossyUtf8(std::string_view text);

// True when `text` is entirely valid UTF-8.
bool IsValidUtf8(std::string_view text) noexcept;

// The offset of the first byte that does not start a valid sequence, or
// `std::string_view::npos` when the whole text is valid.
size_t FindInvalidUtf8(std::string_view text) noexcept;

}  // namespace vantri
