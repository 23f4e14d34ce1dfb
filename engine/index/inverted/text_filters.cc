#include "engine/index/inverted/text_filters.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vantri::quarn {

namespace text_filters_detail {

// Letters and signs that have no decomposition into ASCII but a customary
// ASCII spelling. Everything that decomposes (compatibility decomposition,
// marks removed) into ASCII is folded that way and need not be listed.
constexpr std::pair<char32_t, const char*> kExtraFoldings[] = {
    {U'Æ', "AE"}, {U'æ', "ae"}, {U'Ð', "D"},  {U'ð', "d"},  {U'Ø', "O"},  {U'ø', "o"},
    {U'Þ', "TH"}, {U'þ', "th"}, {U'ß', "ss"}, {U'Đ', "D"},  {U'đ', "d"},  {U'Ħ', "H"},
    {U'ħ', "h"},  {U'ı', "i"},  {U'ĸ', "q"},  {U'Ł', "L"},  {U'ł', "l"},  {U'Ŋ', "N"},
    {U'ŋ', "n"},  {U'Œ', "OE"}, {U'œ', "oe"}, {U'Ŧ', "T"},  {U'ŧ', "t"},  {U'ƀ', "b"},
    {U'Ɓ', "B"},  {U'Ƃ', "B"},  {U'ƃ', "b"},  {U'Ƈ', "C"},  {U'ƈ', "c"},  {U'Ɖ', "D"},
    {U'Ɗ', "D"},  {U'Ƌ', "D"},  {U'ƌ', "d"},  {U'Ǝ', "E"},  {U'Ɛ', "E"},  {U'Ƒ', "F"},
    {U'ƒ', "f"},  {U'Ɠ', "G"},  {U'Ɨ', "I"},  {U'Ƙ', "K"},  {U'ƙ', "k"},  {U'ƚ', "l"},
    {U'Ɲ', "N"},  {U'ƞ', "n"},  {U'Ƥ', "P"},  {U'ƥ', "p"},  {U'ƫ', "t"},  {U'Ƭ', "T"},
    {U'ƭ', "t"},  {U'Ʈ', "T"},  {U'Ʋ', "V"},  {U'Ƴ', "Y"},  {U'ƴ', "y"},  {U'Ƶ', "Z"},
    {U'ƶ', "z"},  {U'ȡ', "d"},  {U'ȴ', "l"},  {U'ȵ', "n"},  {U'ȶ', "t"},  {U'ȷ', "j"},
    {U'ȸ', "db"}, {U'ȹ', "qp"}, {U'Ⱥ', "A"},  {U'Ȼ', "C"},  {U'ȼ', "c"},  {U'Ƚ', "L"},
    {U'Ⱦ', "T"},  {U'ȿ', "s"},  {U'ɀ', "z"},  {U'Ƀ', "B"},  {U'Ʉ', "U"},  {U'Ɇ', "E"},
    {U'ɇ', "e"},  {U'Ɉ', "J"},  {U'ɉ', "j"},  {U'Ɋ', "Q"},  {U'ɋ', "q"},  {U'Ɍ', "R"},
    {U'ɍ', "r"},  {U'Ɏ', "Y"},  {U'ɏ', "y"},  {U'ɓ', "b"},  {U'ɕ', "c"},  {U'ɖ', "d"},
    {U'ɗ', "d"},  {U'ɛ', "e"},  {U'ɟ', "j"},  {U'ɠ', "g"},  {U'ɡ', "g"},  {U'ɢ', "G"},
    {U'ɦ', "h"},  {U'ɧ', "h"},  {U'ɨ', "i"},  {U'ɪ', "I"},  {U'ɫ', "l"},  {U'ɬ', "l"},
    {U'ɭ', "l"},  {U'ɱ', "m"},  {U'ɲ', "n"},  {U'ɳ', "n"},  {U'ɴ', "N"},  {U'ɶ', "OE"},
    {U'ɼ', "r"},  {U'ɽ', "r"},  {U'ɾ', "r"},  {U'ʀ', "R"},  {U'ʂ', "s"},  {U'ʈ', "t"},
    {U'ʉ', "u"},  {U'ʋ', "v"},  {U'ʏ', "Y"},  {U'ʐ', "z"},  {U'ʑ', "z"},  {U'ʙ', "B"},
    {U'ʛ', "G"},  {U'ʜ', "H"},  {U'ʝ', "j"},  {U'ʟ', "L"},  {U'ʠ', "q"},  {U'ʣ', "dz"},
    {U'ʥ', "dz"}, {U'ʦ', "ts"}, {U'ʪ', "ls"}, {U'ʫ', "lz"}, {U'ᴀ', "A"},  {U'ᴁ', "AE"},
    {U'ᴃ', "B"},  {U'ᴄ', "C"},  {U'ᴅ', "D"},  {U'ᴆ', "D"},  {U'ᴇ', "E"},  {U'ᴊ', "J"},
    {U'ᴋ', "K"},  {U'ᴌ', "L"},  {U'ᴍ', "M"},  {U'ᴏ', "O"},  {U'ᴘ', "P"},  {U'ᴛ', "T"},
    {U'ᴜ', "U"},  {U'ᴠ', "V"},  {U'ᴡ', "W"},  {U'ᴢ', "Z"},  {U'‘', "'"},  {U'’', "'"},
    {U'‚', "'"},  {U'‛', "'"},  {U'′', "'"},  {U'‹', "'"},  {U'›', "'"},  {U'“', "\""},
    {U'”', "\""}, {U'„', "\""}, {U'‟', "\""}, {U'″', "\""}, {U'«', "\""}, {U'»', "\""},
    {U'‐', "-"},  {U'‑', "-"},  {U'‒', "-"},  {U'–', "-"},  {U'—', "-"},  {U'―', "-"},
    {U'⁄', "/"},  {U'‸', "^"},  {U'⁎', "*"},  {U'⁏', ";"},  {U'⁓', "~"},  {U'⸨', "(("},
    {U'⸩', "))"}, {U'⁅', "["},  {U'⁆', "]"},  {U'❛', "'"},  {U'❜', "'"},  {U'❝', "\""},
    {U'❞', "\""}, {U'❨', "("},  {U'❩', ")"},  {U'❪', "("},  {U'❫', ")"},  {U'❬', "<"},
    {U'❭', ">"},  {U'❮', "\""}, {U'❯', "\""}, {U'❰', "<"},  {U'❱', ">"},  {U'❲', "["},
    {U'❳', "]"},  {U'❴', "{"},  {U'❵', "}"},  {U'−', "-"},
};

// Code-point ranges scanned for foldings: Latin, letter-like signs, number
// forms, enclosed forms, punctuation, full-width forms and mathematical
// alphanumerics.
constexpr std::pair<char32_t, char32_t> kFoldedRanges[] = {
    {0x0080, 0x024F}, {0x0250, 0x02FF}, {0x1D00, 0x1DBF},   {0x1E00, 0x1EFF},
    {0x2000, 0x2BFF}, {0x2C60, 0x2C7F}, {0x2E00, 0x2E7F},   {0xA720, 0xA7FF},
    {0xFB00, 0xFB4F}, {0xFF00, 0xFFEF}, {0x1D400, 0x1D7FF}, {0x1F100, 0x1F1FF},
};

bool FoldableCategory(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

class FoldingTable {
 public:
  FoldingTable() {
    for (const auto& [c, s] : kExtraFoldings) table_.emplace(c, s);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfkd = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status)) return;
    for (const auto& [lo, hi] : kFoldedRanges) {
      for (char32_t c = lo; c <= hi; ++c) {
        if (table_.count(c) != 0 || !FoldableCategory(c)) continue;
        std::string folded = Decompose(nfkd, c);
        if (!folded.empty()) table_.emplace(c, std::move(folded));
      }
    }
  }

  std::string_view Find(char32_t c) const {
    auto it = table_.find(c);
    return it == table_.end() ? std::string_view() : std::string_view(it->second);
  }

 private:
  // The compatibility decomposition without marks, with listed signs folded,
  // when all of it is ASCII; else empty.
  std::string Decompose(const UNormalizer2* nfkd, char32_t c) const {
    UChar src[2];
    int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
    if (error) return {};
    UChar dest[32];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = unorm2_normalize(nfkd, src, src_len, dest, 32, &status);
    if (U_FAILURE(status)) return {};
    std::string out;
    for (int32_t i = 0; i < n;) {
      UChar32 d;
      U16_NEXT(dest, i, n, d);
      int8_t type = u_charType(d);
      if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK) continue;
      if (d < 0x80) {
        out.push_back(static_cast<char>(d));
        continue;
      }
      auto it = table_.find(static_cast<char32_t>(d));
      if (it == table_.end()) return {};
      out += it->second;
    }
    // A sign that decomposes to itself or to marks alone has no folding.
    return out;
  }

  std::unordered_map<char32_t, std::string> table_;
};

const FoldingTable& Table() {
  static const FoldingTable table;
  return table;
}

UCaseMap* RootCaseMap() {
  static UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_FAILURE(status) ? nullptr : m;
  }();
  return map;
}

}  // namespace text_filters_detail

bool IsAscii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void LowerCaseInPlace(std::string* text, std::string* scratch) {
  if (IsAscii(*text)) {
    for (char& c : *text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  UCaseMap* map = text_filters_detail::RootCaseMap();
  if (map == nullptr) return;
  // Lower-casing may lengthen a text; retry once with the size ICU asks for.
  scratch->resize(text->size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, scratch->data(), static_cast<int32_t>(scratch->size()),
                                     text->data(), static_cast<int32_t>(text->size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      scratch->resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return;
    scratch->resize(static_cast<size_t>(n));
    text->swap(*scratch);
    return;
  }
}

std::string_view AsciiFoldingOf(char32_t code_point) {
  if (code_point < 0x80) return {};
  return text_filters_detail::Table().Find(code_point);
}

void FoldToAsciiInPlace(std::string* text, std::string* scratch) {
  if (IsAscii(*text)) return;
  const auto& table = text_filters_detail::Table();
  scratch->clear();
  const char* s = text->data();
  const int32_t n = static_cast<int32_t>(text->size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      scratch->append(s + start, static_cast<size_t>(i - start));
      continue;
    }
    std::string_view folded = c < 0x80 ? std::string_view() : table.Find(static_cast<char32_t>(c));
    if (folded.empty()) {
      scratch->append(s + start, static_cast<size_t>(i - start));
    } else {
      scratch->append(folded);
    }
  }
  text->swap(*scratch);
}

}  // namespace vantri::quarn
