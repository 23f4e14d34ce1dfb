#include "lib/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace vantri {

namespace utf8_detail {

// Length of the valid sequence starting at `p` (at most `n` bytes available),
// or 0 when it is not valid.
size_t SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return n >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;  // continuation byte, C0/C1 or F5..FF
}

// Length of the maximal ill-formed subsequence at `p`. REQUIRES: the bytes at
// `p` do not start a valid sequence and n >= 1.
size_t IllFormedLength(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t taken = 1;
  while (taken < need && taken < n) {
    const unsigned char b = p[taken];
    const unsigned char l = taken == 1 ? lo : 0x80;
    const unsigned char h = taken == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++taken;
  }
  return taken;
}

}  // namespace utf8_detail

size_t FindInvalidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof(word));
      if ((word & kHighBits) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const size_t len = utf8_detail::SequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

size_t Utf8SequenceLength(std::string_view text, size_t pos) noexcept {
  return utf8_detail::SequenceLength(reinterpret_cast<const unsigned char*>(text.data()) + pos,
                                     text.size() - pos);
}

std::string LossyUtf8(std::string_view text) {
  size_t bad = FindInvalidUtf8(text);
  if (bad == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, bad));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = bad;
  while (i < text.size()) {
    const size_t len = utf8_detail::SequenceLength(p + i, text.size() - i);
    if (len != 0) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    i += utf8_detail::IllFormedLength(p + i, text.size() - i);
  }
  return out;
}

bool IsValidUtf8(std::string_view text) noexcept {
  return FindInvalidUtf8(text) == std::string_view::npos;
}

}  // namespace vantri
