// Holds the UTF-8 validator (with its eight-bytes-at-a-time ASCII path) to a
// plain decoder written from the definition of well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/utf8.h"

namespace {

size_t ReferenceFirstInvalid(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint32_t cp = p[i];
    size_t len = 1;
    if (cp >= 0x80) {
      if ((cp & 0xE0) == 0xC0) {
        len = 2, cp &= 0x1F;
      } else if ((cp & 0xF0) == 0xE0) {
        len = 3, cp &= 0x0F;
      } else if ((cp & 0xF8) == 0xF0) {
        len = 4, cp &= 0x07;
      } else {
        return i;
      }
      if (i + len > n) return i;
      for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return i;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t want = ReferenceFirstInvalid(data, size);
  if (vantri::FindInvalidUtf8(text) != want) std::abort();
  if (vantri::IsValidUtf8(text) != (want == std::string_view::npos)) std::abort();
  return 0;
}
