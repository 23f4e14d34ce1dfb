#include "lib/sql/tokenizer.h"

#include <unicode/uchar.h>

#include "lib/base/strings.h"
#include "lib/sql/error.h"

namespace vantri::sql {

namespace tokenizer_detail {

// Decodes one UTF-8 code point at `pos`; returns its length, 0 when malformed.
size_t DecodeUtf8(std::string_view s, size_t pos, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    bool space = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
        space = true;
        continue;
      }
      if (c == '-' && Peek(1) == '-') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        space = true;
        continue;
      }
      if (c == '/' && Peek(1) == '*') {
        TRY(SkipBlockComment());
        space = true;
        continue;
      }
      Token tok;
      tok.begin = static_cast<uint32_t>(pos_);
      tok.space_before = space;
      space = false;
      TRY(Next(&tok, out));
      tok.end = static_cast<uint32_t>(pos_);
      out.push_back(std::move(tok));
    }
    Token eof;
    eof.begin = eof.end = static_cast<uint32_t>(text_.size());
    eof.space_before = space;
    out.push_back(std::move(eof));
    return out;
  }

 private:
  char Peek(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  Status ErrorAt(std::string_view what, size_t at) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return ParseError(StrFormat("{} at Line: {}, Column: {}", what, line, col));
  }

  Status SkipBlockComment() {
    const size_t start = pos_;
    pos_ += 2;
    int depth = 1;
    while (pos_ < text_.size()) {
      if (text_[pos_] == '/' && Peek(1) == '*') {
        ++depth;
        pos_ += 2;
      } else if (text_[pos_] == '*' && Peek(1) == '/') {
        pos_ += 2;
        if (--depth == 0) return Status::OK();
      } else {
        ++pos_;
      }
    }
    return ErrorAt("Unexpected EOF while in a multi-line comment", start);
  }

  // Reads a literal delimited by `quote` starting at pos_ (on the opening
  // quote); a doubled quote stands for one.
  Status ReadQuoted(char quote, std::string* value, std::string_view what) {
    const size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == quote) {
        if (Peek(1) == quote) {
          value->push_back(quote);
          pos_ += 2;
          continue;
        }
        ++pos_;
        return Status::OK();
      }
      char32_t cp;
      const size_t len = DecodeUtf8(text_, pos_, &cp);
      if (len == 0) return ErrorAt("Invalid UTF-8", pos_);
      value->append(text_.substr(pos_, len));
      pos_ += len;
    }
    return ErrorAt(what, start);
  }

  bool IsIdentStartAt(size_t at, size_t* len) const {
    const char c = text_[at];
    if (IsAsciiLetter(c) || c == '_' || c == '#' || c == '@') {
      *len = 1;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x80) return false;
    char32_t cp;
    const size_t n = DecodeUtf8(text_, at, &cp);
    if (n == 0 || cp < 0xAA || !u_isUAlphabetic(static_cast<UChar32>(cp))) return false;
    *len = n;
    return true;
  }

  bool IsIdentPartAt(size_t at, size_t* len) const {
    const char c = text_[at];
    if (IsDigit(c) || c == '$') {
      *len = 1;
      return true;
    }
    return IsIdentStartAt(at, len);
  }

  Status Next(Token* tok, const std::vector<Token>& prev) {
    const char c = text_[pos_];
    size_t len = 0;
    // Prefixed literals: X'..', N'..', E'..'.
    if (Peek(1) == '\'' && (c == 'x' || c == 'X' || c == 'n' || c == 'N' || c == 'e' || c == 'E')) {
      ++pos_;
      tok->kind = (c == 'x' || c == 'X')   ? TokenKind::kHex
                  : (c == 'n' || c == 'N') ? TokenKind::kNationalString
                                           : TokenKind::kEscapedString;
      return ReadQuoted('\'', &tok->text, "Unterminated string literal");
    }
    if (IsIdentStartAt(pos_, &len)) {
      const size_t start = pos_;
      pos_ += len;
      while (pos_ < text_.size() && IsIdentPartAt(pos_, &len)) pos_ += len;
      tok->kind = TokenKind::kWord;
      tok->text = std::string(text_.substr(start, pos_ - start));
      return Status::OK();
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t cp;
      const size_t n = DecodeUtf8(text_, pos_, &cp);
      if (n == 0) return ErrorAt("Invalid UTF-8", pos_);
      tok->kind = TokenKind::kSymbol;
      tok->text = std::string(text_.substr(pos_, n));
      pos_ += n;
      return Status::OK();
    }
    const bool after_value = !prev.empty() && (prev.back().kind == TokenKind::kWord ||
                                               prev.back().text == ")" || prev.back().text == "]");
    if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)) && !after_value)) {
      ReadNumber(tok);
      return Status::OK();
    }
    switch (c) {
      case '\'':
        tok->kind = TokenKind::kSingleQuoted;
        return ReadQuoted('\'', &tok->text, "Unterminated string literal");
      case '"':
        tok->kind = TokenKind::kDoubleQuoted;
        return ReadQuoted('"', &tok->text, "Unterminated string literal");
      case '`':
        tok->kind = TokenKind::kWord;
        tok->backtick = true;
        return ReadQuoted('`', &tok->text, "Expected close delimiter '`' before EOF");
      case '$':
        return ReadDollar(tok);
      case '?':
        ++pos_;
        while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
        tok->kind = TokenKind::kPlaceholder;
        tok->text = std::string(text_.substr(tok->begin, pos_ - tok->begin));
        return Status::OK();
      default:
        break;
    }
    static constexpr std::string_view kSymbols[] = {
        "<=>", "->>", "::", "=>", "<=", "<>", "<<", ">=", ">>", "!=", "||", "->", "!~",
        "~*",  "=",   "<",  ">",  "+",  "-",  "*",  "/",  "%",  "|",  "&",  "^",  "~",
        "(",   ")",   "[",  "]",  ",",  ".",  ";",  ":",  "{",  "}",  "!"};
    for (std::string_view sym : kSymbols) {
      if (text_.substr(pos_, sym.size()) == sym) {
        tok->kind = TokenKind::kSymbol;
        tok->text = std::string(sym);
        pos_ += sym.size();
        return Status::OK();
      }
    }
    tok->kind = TokenKind::kSymbol;
    tok->text = std::string(1, c);
    ++pos_;
    return Status::OK();
  }

  void ReadNumber(Token* tok) {
    const size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    if (Peek(0) == '.') {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (Peek(0) == 'e' || Peek(0) == 'E') {
      size_t k = 1;
      if (Peek(1) == '+' || Peek(1) == '-') k = 2;
      if (IsDigit(Peek(k))) {
        pos_ += k;
        while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      }
    }
    tok->kind = TokenKind::kNumber;
    tok->text = std::string(text_.substr(start, pos_ - start));
  }

  Status ReadDollar(Token* tok) {
    const size_t start = pos_;
    ++pos_;
    if (IsDigit(Peek(0))) {
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      tok->kind = TokenKind::kPlaceholder;
      tok->text = std::string(text_.substr(start, pos_ - start));
      return Status::OK();
    }
    // $tag$ ... $tag$
    size_t tag_end = pos_;
    while (tag_end < text_.size() &&
           (IsAsciiLetter(text_[tag_end]) || IsDigit(text_[tag_end]) || text_[tag_end] == '_')) {
      ++tag_end;
    }
    if (tag_end < text_.size() && text_[tag_end] == '$') {
      const std::string_view delim = text_.substr(start, tag_end + 1 - start);
      const size_t body = tag_end + 1;
      const size_t close = text_.find(delim, body);
      if (close == std::string_view::npos) {
        return ErrorAt("Unterminated dollar-quoted string", start);
      }
      tok->kind = TokenKind::kDollarQuoted;
      tok->text = std::string(text_.substr(body, close - body));
      pos_ = close + delim.size();
      return Status::OK();
    }
    if (tag_end > pos_) {
      pos_ = tag_end;
      tok->kind = TokenKind::kPlaceholder;
      tok->text = std::string(text_.substr(start, pos_ - start));
      return Status::OK();
    }
    tok->kind = TokenKind::kSymbol;
    tok->text = "$";
    return Status::OK();
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace tokenizer_detail

Result<std::vector<Token>> Tokenize(std::string_view text) {
  return tokenizer_detail::Lexer(text).Run();
}

void MergeDoubleEquals(std::vector<Token>* tokens) {
  // In place: long texts (an IN list of many ids) must not be copied.
  size_t kept = 0;
  for (size_t i = 0; i < tokens->size(); ++i) {
    Token& t = (*tokens)[i];
    const bool is_eq = t.kind == TokenKind::kSymbol && t.text == "=";
    if (is_eq && !t.space_before && kept > 0) {
      Token& prev = (*tokens)[kept - 1];
      if (prev.kind == TokenKind::kSymbol && prev.text == "=") {
        prev.end = t.end;
        continue;
      }
    }
    if (kept != i) (*tokens)[kept] = std::move(t);
    ++kept;
  }
  tokens->resize(kept);
}

}  // namespace vantri::sql
