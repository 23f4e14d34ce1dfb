#include "engine/core/json_binary.h"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace vantri::quarn {

namespace json_binary_detail {

constexpr uint32_t kHeaderArray = 0x80000000U;
constexpr uint32_t kHeaderObject = 0x40000000U;
constexpr uint32_t kHeaderScalar = 0x20000000U;
constexpr uint32_t kMaxCount = (1U << 29) - 1;
constexpr uint32_t kMaxLength = (1U << 28) - 1;

enum EntryKind : uint32_t {
  kNull = 0,
  kString = 1,
  kNumber = 2,
  kFalse = 3,
  kTrue = 4,
  kContainer = 5,
};

constexpr uint8_t kNumZero = 0x00;
constexpr uint8_t kNumNaN = 0x10;
constexpr uint8_t kNumPosInf = 0x20;
constexpr uint8_t kNumNegInf = 0x30;
constexpr uint8_t kNumSigned = 0x40;
constexpr uint8_t kNumUnsigned = 0x50;
constexpr uint8_t kNumFloat = 0x60;

// Deeper documents are refused when read from text; stored ones deeper than
// this are not decoded (they come back as raw text).
constexpr int kMaxDepth = 128;

void PutU32BE(std::string* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutBE(std::string* out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32BE(std::string_view b, size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + pos);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t GetBE(std::string_view b, size_t pos, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
  return v;
}

// One encoded value: its entry kind and its data.
struct Encoded {
  EntryKind kind;
  std::string data;
};

std::string HexUpper(uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), kDigits[v & 0xF]);
    v >>= 4;
  }
  return out;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at `p`, or 0 when the bytes there do not
// start one; `*bad` receives the length of the maximal invalid prefix (>= 1).
size_t Utf8SequenceLength(const uint8_t* p, size_t avail, size_t* bad) {
  *bad = 1;
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= avail) {
      *bad = i;
      return 0;
    }
    const uint8_t b = p[i];
    const uint8_t l = i == 1 ? lo : 0x80;
    const uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = i;
      return 0;
    }
  }
  return need;
}

// ---------------------------------------------------------------------------
// Text -> binary

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::string> Document() {
    SkipWhitespace();
    Encoded root;
    if (Status s = Value(&root, 0); !s.ok()) return s;
    SkipWhitespace();
    if (pos_ != text_.size()) return Fail("trailing characters");
    std::string out;
    if (root.kind == kContainer) return std::move(root.data);
    PutU32BE(&out, kHeaderScalar);
    if (Status s = AppendEntryWord(&out, root.kind, root.data.size()); !s.ok()) return s;
    out.append(root.data);
    return out;
  }

 private:
  Status Fail(std::string_view what) const { return FailAt(what, pos_); }
  Status FailAt(std::string_view what, size_t at) const {
    return InvalidArgument(StrCat(what, ", pos ", at));
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  void SkipWhitespace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  Status AppendEntryWord(std::string* out, EntryKind kind, size_t length) const {
    if (length > kMaxLength) return Fail("value too large for the binary form");
    PutU32BE(out, (uint32_t{kind} << 28) | static_cast<uint32_t>(length));
    return Status::OK();
  }

  Status Value(Encoded* out, int depth) {
    if (AtEnd()) return Fail("EOF while parsing a value");
    const char c = Peek();
    switch (c) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"':
        out->kind = kString;
        out->data.clear();
        return String(&out->data);
      case 't':
        out->kind = kTrue;
        return Ident("true");
      case 'f':
        out->kind = kFalse;
        return Ident("false");
      case 'n':
        out->kind = kNull;
        return Ident("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          out->kind = kNumber;
          out->data.clear();
          return Number(&out->data);
        }
        return Fail("expected value");
    }
  }

  Status Ident(std::string_view word) {
    for (char w : word) {
      if (AtEnd()) return Fail("EOF while parsing a value");
      if (Peek() != w) return Fail("expected ident");
      ++pos_;
    }
    return Status::OK();
  }

  Status Number(std::string* out) {
    const size_t start = pos_;
    bool negative = false;
    if (Peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (AtEnd()) return Fail("EOF while parsing a value");
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return Fail("invalid number");
    }
    bool integral = true;
    if (!AtEnd() && Peek() == '.') {
      integral = false;
      ++pos_;
      if (AtEnd() || Peek() < '0' || Peek() > '9') return Fail("invalid number");
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || Peek() < '0' || Peek() > '9') return Fail("invalid number");
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    if (integral) {
      const std::string_view digits = negative ? literal.substr(1) : literal;
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        if (magnitude == 0) {
          out->push_back(static_cast<char>(kNumZero));
          return Status::OK();
        }
        if (!negative) {
          out->push_back(static_cast<char>(kNumUnsigned));
          const int width = magnitude <= 0xFF            ? 1
                            : magnitude <= 0xFFFF        ? 2
                            : magnitude <= 0xFFFFFFFFULL ? 4
                                                         : 8;
          PutBE(out, magnitude, width);
          return Status::OK();
        }
        if (magnitude <= (uint64_t{1} << 63)) {
          const int64_t v =
              magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
          out->push_back(static_cast<char>(kNumSigned));
          const int width = v >= INT8_MIN ? 1 : v >= INT16_MIN ? 2 : v >= INT32_MIN ? 4 : 8;
          PutBE(out, static_cast<uint64_t>(v), width);
          return Status::OK();
        }
      }
    }
    const double value = ParseDouble(literal);
    if (std::isinf(value)) {
      out->push_back(static_cast<char>(value > 0 ? kNumPosInf : kNumNegInf));
      return Status::OK();
    }
    out->push_back(static_cast<char>(kNumFloat));
    PutBE(out, std::bit_cast<uint64_t>(value), 8);
    return Status::OK();
  }

  // Correctly rounded; overflow gives an infinity, underflow a zero.
  static double ParseDouble(std::string_view literal) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(literal);
    return strtod_l(copy.c_str(), nullptr, c_locale);
  }

  Status Hex4(uint32_t* unit) {
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Fail("unexpected end of hex escape");
      const char h = Peek();
      uint32_t d;
      if (h >= '0' && h <= '9') {
        d = static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return Fail(StrCat("invalid hex '", HexUpper(static_cast<uint8_t>(h)), "'"));
      }
      *unit = (*unit << 4) | d;
      ++pos_;
    }
    return Status::OK();
  }

  // REQUIRES: Peek() == '"'.
  Status String(std::string* out) {
    ++pos_;
    while (true) {
      if (AtEnd()) return Fail("EOF while parsing a value");
      const auto c = static_cast<uint8_t>(Peek());
      if (c == '"') {
        ++pos_;
        return Status::OK();
      }
      if (c < 0x20) return Fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail("EOF while parsing a value");
        const char e = Peek();
        ++pos_;
        switch (e) {
          case '"':
            out->push_back('"');
            break;
          case '\\':
            out->push_back('\\');
            break;
          case '/':
            out->push_back('/');
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            uint32_t unit;
            TRY(Hex4(&unit));
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
              return Fail(StrCat("invalid surrogate in hex escape '", HexUpper(unit), "'"));
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") {
                return Fail(StrCat("lone leading surrogate in hex escape '", HexUpper(unit), "'"));
              }
              pos_ += 2;
              uint32_t low;
              TRY(Hex4(&low));
              if (low < 0xDC00 || low > 0xDFFF) {
                return Fail(StrCat("invalid surrogate in hex escape '", HexUpper(low), "'"));
              }
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            AppendUtf8(out, unit);
            break;
          }
          default:
            return FailAt(StrCat("invalid escaped '", HexUpper(static_cast<uint8_t>(e)), "'"),
                          pos_ - 1);
        }
        continue;
      }
      size_t bad;
      const size_t n = Utf8SequenceLength(reinterpret_cast<const uint8_t*>(text_.data() + pos_),
                                          text_.size() - pos_, &bad);
      if (n == 0) return Fail("invalid string");
      out->append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  Status Array(Encoded* out, int depth) {
    if (depth > kMaxDepth) return Fail("recursion limit exceeded");
    ++pos_;
    std::vector<Encoded> items;
    SkipWhitespace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
    } else {
      while (true) {
        SkipWhitespace();
        items.emplace_back();
        TRY(Value(&items.back(), depth));
        SkipWhitespace();
        if (AtEnd()) return Fail("EOF while parsing a value");
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() == ']') {
          ++pos_;
          break;
        }
        return Fail("expected `,` or `]`");
      }
    }
    if (items.size() > kMaxCount) return Fail("too many elements for the binary form");
    out->kind = kContainer;
    out->data.clear();
    PutU32BE(&out->data, kHeaderArray | static_cast<uint32_t>(items.size()));
    for (const Encoded& item : items) TRY(AppendEntryWord(&out->data, item.kind, item.data.size()));
    for (const Encoded& item : items) out->data.append(item.data);
    return Status::OK();
  }

  Status Object(Encoded* out, int depth) {
    if (depth > kMaxDepth) return Fail("recursion limit exceeded");
    ++pos_;
    struct Member {
      std::string key;
      size_t key_pos;
      Encoded value;
    };
    std::vector<Member> members;
    SkipWhitespace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        SkipWhitespace();
        if (AtEnd()) return Fail("EOF while parsing a value");
        if (Peek() != '"') return Fail("key must be a string");
        members.emplace_back();
        members.back().key_pos = pos_;
        TRY(String(&members.back().key));
        SkipWhitespace();
        if (AtEnd()) return Fail("EOF while parsing a value");
        if (Peek() != ':') return Fail("expected `:`");
        ++pos_;
        SkipWhitespace();
        TRY(Value(&members.back().value, depth));
        SkipWhitespace();
        if (AtEnd()) return Fail("EOF while parsing a value");
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() == '}') {
          ++pos_;
          break;
        }
        return Fail("expected `,` or `}`");
      }
    }
    if (members.size() > kMaxCount) return Fail("too many members for the binary form");
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    for (size_t i = 1; i < members.size(); ++i) {
      if (members[i].key == members[i - 1].key) {
        return FailAt(StrCat("duplicate object attribute \"", members[i].key, "\""),
                      std::max(members[i].key_pos, members[i - 1].key_pos));
      }
    }
    out->kind = kContainer;
    out->data.clear();
    PutU32BE(&out->data, kHeaderObject | static_cast<uint32_t>(members.size()));
    for (const Member& m : members) TRY(AppendEntryWord(&out->data, kString, m.key.size()));
    for (const Member& m : members) {
      TRY(AppendEntryWord(&out->data, m.value.kind, m.value.data.size()));
    }
    for (const Member& m : members) out->data.append(m.key);
    for (const Member& m : members) out->data.append(m.value.data);
    return Status::OK();
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Binary -> text

void AppendJsonString(std::string* out, std::string_view bytes) {
  json::AppendQuoted(out, LossyUtf8(bytes));
}

void AppendDouble(std::string* out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out->append("null");
    return;
  }
  if (std::signbit(v)) out->push_back('-');
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out->append(digits);
        out->append(int_len - digits.size(), '0');
        out->append(".0");
      } else {
        out->append(digits.substr(0, int_len));
        out->push_back('.');
        out->append(digits.substr(int_len));
      }
    } else {
      out->append("0.");
      out->append(static_cast<size_t>(-exponent - 1), '0');
      out->append(digits);
    }
    return;
  }
  out->push_back(digits[0]);
  if (digits.size() > 1) {
    out->push_back('.');
    out->append(digits.substr(1));
  }
  out->push_back('e');
  out->push_back(exponent < 0 ? '-' : '+');
  StrAppend(out, exponent < 0 ? -exponent : exponent);
}

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  bool Document(std::string* out) {
    if (bytes_.size() < 4) return false;
    const uint32_t header = GetU32BE(bytes_, 0);
    if (header == kHeaderScalar) {
      if (bytes_.size() < 8) return false;
      const uint32_t word = GetU32BE(bytes_, 4);
      if ((word >> 31) != 0) return false;
      const size_t len = word & kMaxLength;
      if (bytes_.size() - 8 != len) return false;
      const auto kind = static_cast<EntryKind>((word >> 28) & 7);
      if (kind == kContainer) return false;
      return Entry(kind, bytes_.substr(8, len), 0, out);
    }
    return Container(bytes_, 0, out);
  }

 private:
  bool Entry(EntryKind kind, std::string_view data, int depth, std::string* out) {
    switch (kind) {
      case kNull:
        if (!data.empty()) return false;
        out->append("null");
        return true;
      case kFalse:
        if (!data.empty()) return false;
        out->append("false");
        return true;
      case kTrue:
        if (!data.empty()) return false;
        out->append("true");
        return true;
      case kString:
        AppendJsonString(out, data);
        return true;
      case kNumber:
        return Number(data, out);
      case kContainer:
        return Container(data, depth + 1, out);
      default:
        return false;
    }
  }

  static bool Number(std::string_view data, std::string* out) {
    if (data.empty()) return false;
    const auto type = static_cast<uint8_t>(data[0]);
    const size_t width = data.size() - 1;
    switch (type) {
      case kNumZero:
        if (width != 0) return false;
        out->push_back('0');
        return true;
      case kNumNaN:
      case kNumPosInf:
      case kNumNegInf:
        if (width != 0) return false;
        out->append("null");
        return true;
      case kNumSigned:
      case kNumUnsigned: {
        if (width != 1 && width != 2 && width != 4 && width != 8) return false;
        const uint64_t raw = GetBE(data, 1, width);
        if (type == kNumUnsigned) {
          StrAppend(out, raw);
        } else {
          const int shift = static_cast<int>(64 - 8 * width);
          const auto value = static_cast<int64_t>(raw << shift) >> shift;
          StrAppend(out, value);
        }
        return true;
      }
      case kNumFloat:
        if (width != 8) return false;
        AppendDouble(out, std::bit_cast<double>(GetBE(data, 1, 8)));
        return true;
      default:
        return false;
    }
  }

  // `data` is exactly one array or object.
  bool Container(std::string_view data, int depth, std::string* out) {
    if (depth > kMaxDepth || data.size() < 4) return false;
    const uint32_t header = GetU32BE(data, 0);
    const uint32_t root = header & ~kMaxCount;
    const uint64_t count = header & kMaxCount;
    if (root == kHeaderArray) {
      if ((data.size() - 4) / 4 < count) return false;
      size_t pos = 4 + 4 * count;
      out->push_back('[');
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t word = GetU32BE(data, 4 + 4 * i);
        if ((word >> 31) != 0) return false;
        const size_t len = word & kMaxLength;
        if (data.size() - pos < len) return false;
        if (i > 0) out->push_back(',');
        if (!Entry(static_cast<EntryKind>((word >> 28) & 7), data.substr(pos, len), depth, out)) {
          return false;
        }
        pos += len;
      }
      out->push_back(']');
      return pos == data.size();
    }
    if (root == kHeaderObject) {
      if ((data.size() - 4) / 8 < count) return false;
      size_t key_pos = 4 + 8 * count;
      size_t total_keys = 0;
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t word = GetU32BE(data, 4 + 4 * i);
        if ((word >> 28) != kString) return false;
        total_keys += word & kMaxLength;
      }
      if (data.size() - key_pos < total_keys) return false;
      size_t value_pos = key_pos + total_keys;
      out->push_back('{');
      for (uint64_t i = 0; i < count; ++i) {
        const size_t key_len = GetU32BE(data, 4 + 4 * i) & kMaxLength;
        const uint32_t word = GetU32BE(data, 4 + 4 * (count + i));
        if ((word >> 31) != 0) return false;
        const size_t len = word & kMaxLength;
        if (data.size() - value_pos < len) return false;
        if (i > 0) out->push_back(',');
        AppendJsonString(out, data.substr(key_pos, key_len));
        out->push_back(':');
        if (!Entry(static_cast<EntryKind>((word >> 28) & 7), data.substr(value_pos, len), depth,
                   out)) {
          return false;
        }
        key_pos += key_len;
        value_pos += len;
      }
      out->push_back('}');
      return value_pos == data.size();
    }
    return false;
  }

  std::string_view bytes_;
};

}  // namespace json_binary_detail

Result<std::string> EncodeJson(std::string_view text) {
  return json_binary_detail::Parser(text).Document();
}

std::string BinaryJsonToText(std::string_view bytes) {
  if (bytes.empty()) return "null";
  std::string out;
  if (json_binary_detail::Decoder(bytes).Document(&out)) return out;
  return LossyUtf8(bytes);
}

}  // namespace vantri::quarn
