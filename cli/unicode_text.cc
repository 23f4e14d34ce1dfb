#include "cli/unicode_text.h"

namespace vantri::cli {

uint32_t DecodeUtf8(std::string_view text, size_t* pos) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
  size_t p = *pos;
  uint32_t b0 = b(p);
  if (b0 < 0x80) {
    *pos = p + 1;
    return b0;
  }
  if (b0 < 0xE0) {
    *pos = p + 2;
    return ((b0 & 0x1F) << 6) | (b(p + 1) & 0x3F);
  }
  if (b0 < 0xF0) {
    *pos = p + 3;
    return ((b0 & 0x0F) << 12) | ((b(p + 1) & 0x3F) << 6) | (b(p + 2) & 0x3F);
  }
  *pos = p + 4;
  return ((b0 & 0x07) << 18) | ((b(p + 1) & 0x3F) << 12) | ((b(p + 2) & 0x3F) << 6) |
         (b(p + 3) & 0x3F);
}

bool IsUnicodeWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view TrimUnicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!IsUnicodeWhiteSpace(DecodeUtf8(text, &next))) break;
    start = next;
  }
  size_t end = start;
  size_t last_non_space_end = start;
  while (end < text.size()) {
    size_t next = end;
    uint32_t cp = DecodeUtf8(text, &next);
    if (!IsUnicodeWhiteSpace(cp)) last_non_space_end = next;
    end = next;
  }
  return text.substr(start, last_non_space_end - start);
}

size_t CountScalars(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace vantri::cli
