// Tokenizer of the SQL dialect of filter and expression texts.
//
// Dialect rules: an unquoted identifier starts with an ASCII letter, a
// character at or above U+00AA that Unicode classes as alphabetic, "_", "#" or
// "@", and continues with those, the ASCII digits and "$". The backtick is the
// only identifier quote; double quotes delimit string literals like single
// quotes. A quote inside a literal is written twice; the backslash is an
// ordinary character. X'..' is a hexadecimal literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

namespace vantri::sql {

enum class TokenKind {
  kEof,
  kWord,          // identifier or keyword; `backtick` says whether it was quoted
  kNumber,        // text as written
  kSingleQuoted,  // text: the value
  kDoubleQuoted,
  kHex,  // text: characters between the quotes
  kNationalString,
  kEscapedString,
  kDollarQuoted,
  kPlaceholder,
  kSymbol,  // operators and punctuation; text: the symbol ("=", "<>", "(", ...)
};

struct Token {
  TokenKind kind = TokenKind::kEof;
  std::string text;
  bool backtick = false;
  // Whitespace or a comment came directly before this token.
  bool space_before = false;
  uint32_t begin = 0;  // byte range in the text
  uint32_t end = 0;
};

// Splits `text` into tokens; the last token is kEof. Fails (SqlCode::kParse, a
// description with line and column) on an unterminated literal, identifier or
// comment, and on bytes that are not UTF-8.
Result<std::vector<Token>> Tokenize(std::string_view text);

// Drops every "=" token that directly follows another "=" token, so that "=="
// reads as "=". Tokens separated by whitespace are both kept.
void MergeDoubleEquals(std::vector<Token>* tokens);

}  // namespace vantri::sql
