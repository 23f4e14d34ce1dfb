#include "lib/json/json.h"

#include <charconv>
#include <utility>

#include "lib/base/strings.h"

namespace vantri::json {

namespace {

const char* JsonCodeName(int code) {
  switch (static_cast<JsonCode>(code)) {
    case JsonCode::kSyntax:
      return "syntax";
    case JsonCode::kData:
      return "data";
    case JsonCode::kWrite:
      return "write";
  }
  return "unknown";
}

constexpr int kMaxDepth = 128;

}  // namespace

const ErrorDomain& ErrorDomainOf(JsonCode) {
  static const ErrorDomain domain{"json", &JsonCodeName};
  return domain;
}

JsonError::JsonError(JsonCode code, std::string message, std::optional<Position> position,
                     SourceLocation location)
    : ErrorBase(ErrorDomainOf(code), static_cast<int>(code), std::move(message), location),
      position_(position) {}

std::string JsonError::Display() const {
  if (!position_) return message();
  return StrFormat("{} at line {} column {}", message(), position_->line, position_->column);
}

Status MakeError(JsonCode code, std::string message, std::optional<Position> position,
                 SourceLocation location) {
  return Status::FromError<JsonError>(code, std::move(message), position, location);
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}
Value Value::UInt(uint64_t n) { return NumberText(StrCat(n)); }
Value Value::Int(int64_t n) { return NumberText(StrCat(n)); }
Value Value::NumberText(std::string text) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(text);
  return v;
}
Value Value::Array() {
  Value v;
  v.type_ = Type::kArray;
  return v;
}
Value Value::Object() {
  Value v;
  v.type_ = Type::kObject;
  return v;
}
Value Value::OptString(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }
Value Value::OptUInt(const std::optional<uint64_t>& n) { return n ? UInt(*n) : Null(); }
Value Value::StringList(const std::vector<std::string>& items) {
  Value v = Array();
  for (const auto& item : items) v.Push(String(item));
  return v;
}

Value& Value::Push(Value v) {
  array_.push_back(std::move(v));
  return array_.back();
}
Value& Value::Add(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v), Position{}});
  return members_.back().value;
}

std::optional<uint64_t> AsUInt64(const Value& value) {
  if (value.type() != Type::kNumber) return std::nullopt;
  const std::string& t = value.number_text();
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------------------
// Reader.

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Value> ParseDocument() {
    SkipSpace();
    ASSIGN_OR_RETURN(Value v, ParseValue(0));
    SkipSpace();
    if (pos_ < text_.size()) {
      Advance();
      return Fail("trailing characters");
    }
    return v;
  }

 private:
  Status Fail(std::string message) {
    return MakeError(JsonCode::kSyntax, std::move(message), Position{line_, column_});
  }

  void Advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      Advance();
    }
  }

  Result<Value> ParseValue(int depth) {
    if (pos_ >= text_.size()) return Fail("EOF while parsing a value");
    char c = text_[pos_];
    Value v;
    switch (c) {
      case 'n':
        TRY(ExpectWord("null"));
        break;
      case 't':
        TRY(ExpectWord("true"));
        v = Value::Bool(true);
        break;
      case 'f':
        TRY(ExpectWord("false"));
        v = Value::Bool(false);
        break;
      case '"': {
        ASSIGN_OR_RETURN(std::string s, ParseString());
        v = Value::String(std::move(s));
        break;
      }
      case '[': {
        if (depth >= kMaxDepth) return Fail("recursion limit exceeded");
        ASSIGN_OR_RETURN(v, ParseArray(depth + 1));
        break;
      }
      case '{': {
        if (depth >= kMaxDepth) return Fail("recursion limit exceeded");
        ASSIGN_OR_RETURN(v, ParseObject(depth + 1));
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ASSIGN_OR_RETURN(v, ParseNumber());
          break;
        }
        Advance();
        return Fail("expected value");
    }
    v.set_end(Position{line_, column_});
    return v;
  }

  Status ExpectWord(std::string_view word) {
    for (char expected : word) {
      if (pos_ >= text_.size()) return Fail("EOF while parsing a value");
      char c = text_[pos_];
      Advance();
      if (c != expected) return Fail("expected ident");
    }
    return Status::OK();
  }

  Result<Value> ParseNumber() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') Advance();
    if (!digit()) {
      if (pos_ < text_.size()) Advance();
      return Fail("invalid number");
    }
    if (text_[pos_] == '0') {
      Advance();
      if (digit()) {
        Advance();
        return Fail("invalid number");
      }
    } else {
      while (digit()) Advance();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      Advance();
      if (!digit()) {
        if (pos_ < text_.size()) Advance();
        return Fail("invalid number");
      }
      while (digit()) Advance();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      Advance();
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) Advance();
      if (!digit()) {
        if (pos_ < text_.size()) Advance();
        return Fail("invalid number");
      }
      while (digit()) Advance();
    }
    return Value::NumberText(std::string(text_.substr(start, pos_ - start)));
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<uint32_t> ParseHex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return Fail("EOF while parsing a string");
      int h = HexValue(text_[pos_]);
      Advance();
      if (h < 0) return Fail("invalid escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
  }

  static void AppendUtf8(std::string* out, uint32_t cp) {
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

  // Length of the valid UTF-8 sequence at `pos_`, or 0.
  size_t Utf8SequenceLength() const {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    size_t left = text_.size() - pos_;
    unsigned char b0 = byte(0);
    auto cont = [&](size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (b0 == 0xE0 && byte(1) < 0xA0) return 0;
      if (b0 == 0xED && byte(1) > 0x9F) return 0;
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b0 == 0xF0 && byte(1) < 0x90) return 0;
      if (b0 == 0xF4 && byte(1) > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  Result<std::string> ParseString() {
    Advance();  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return Fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        Advance();
        return out;
      }
      if (c < 0x20) {
        Advance();
        return Fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        Advance();
        if (pos_ >= text_.size()) return Fail("EOF while parsing a string");
        char e = text_[pos_];
        Advance();
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            ASSIGN_OR_RETURN(uint32_t cp, ParseHex4());
            if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return Fail("unexpected end of hex escape");
              }
              Advance();
              Advance();
              ASSIGN_OR_RETURN(uint32_t low, ParseHex4());
              if (low < 0xDC00 || low > 0xDFFF) return Fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            AppendUtf8(&out, cp);
            break;
          }
          default:
            return Fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        Advance();
        continue;
      }
      size_t n = Utf8SequenceLength();
      if (n == 0) {
        Advance();
        return Fail("invalid unicode code point");
      }
      out.append(text_.substr(pos_, n));
      for (size_t i = 0; i < n; ++i) Advance();
    }
  }

  Result<Value> ParseArray(int depth) {
    Advance();  // [
    Value arr = Value::Array();
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      Advance();
      return arr;
    }
    while (true) {
      SkipSpace();
      ASSIGN_OR_RETURN(Value v, ParseValue(depth));
      arr.Push(std::move(v));
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("EOF while parsing a list");
      char c = text_[pos_];
      Advance();
      if (c == ']') return arr;
      if (c != ',') return Fail("expected `,` or `]`");
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        Advance();
        return Fail("trailing comma");
      }
    }
  }

  Result<Value> ParseObject(int depth) {
    Advance();  // {
    Value obj = Value::Object();
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      Advance();
      return obj;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("EOF while parsing an object");
      if (text_[pos_] != '"') {
        Advance();
        return Fail("key must be a string");
      }
      ASSIGN_OR_RETURN(std::string key, ParseString());
      Position key_end{line_, column_};
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("EOF while parsing an object");
      if (text_[pos_] != ':') {
        Advance();
        return Fail("expected `:`");
      }
      Advance();
      SkipSpace();
      ASSIGN_OR_RETURN(Value v, ParseValue(depth));
      obj.members().push_back(Member{std::move(key), std::move(v), key_end});
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("EOF while parsing an object");
      char c = text_[pos_];
      Advance();
      if (c == '}') return obj;
      if (c != ',') return Fail("expected `,` or `}`");
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        Advance();
        return Fail("trailing comma");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 0;
};

// ---------------------------------------------------------------------------
// Writer.

void WriteValue(std::string* out, const Value& v, int level, bool pretty) {
  auto newline = [&](int lvl) {
    if (!pretty) return;
    out->push_back('\n');
    out->append(static_cast<size_t>(lvl) * 2, ' ');
  };
  switch (v.type()) {
    case Type::kNull:
      out->append("null");
      return;
    case Type::kBool:
      out->append(v.bool_value() ? "true" : "false");
      return;
    case Type::kNumber:
      out->append(v.number_text());
      return;
    case Type::kString:
      AppendQuoted(out, v.string_value());
      return;
    case Type::kArray: {
      if (v.array().empty()) {
        out->append("[]");
        return;
      }
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.array()) {
        if (!first) out->push_back(',');
        first = false;
        newline(level + 1);
        WriteValue(out, e, level + 1, pretty);
      }
      newline(level);
      out->push_back(']');
      return;
    }
    case Type::kObject: {
      if (v.members().empty()) {
        out->append("{}");
        return;
      }
      out->push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out->push_back(',');
        first = false;
        newline(level + 1);
        AppendQuoted(out, m.key);
        out->append(pretty ? ": " : ":");
        WriteValue(out, m.value, level + 1, pretty);
      }
      newline(level);
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Reader(text).ParseDocument(); }

void AppendQuoted(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

std::string WritePretty(const Value& value) {
  std::string out;
  out.reserve(128);
  WriteValue(&out, value, 0, true);
  return out;
}

std::string WriteCompact(const Value& value) {
  std::string out;
  WriteValue(&out, value, 0, false);
  return out;
}

}  // namespace vantri::json
