// Tokenizers of the full-text index: a base tokenizer and a fixed chain of
// token filters (`TokenPipeline`), read either as plain text or as JSON
// documents. Documents and queries go through the same rules so that their
// tokens meet.
//
// Thread safety: a tokenizer and its streams are used by one thread at a time;
// parallel users each take a copy with `CloneBox`. Copies share only read-only
// data (the stop-word set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/inverted/params.h"
#include "lib/base/status.h"

namespace vantri::quarn {

enum class DocumentKind : uint8_t { kText = 0, kJson = 1 };

struct Token {
  std::string text;         // as the filters left it
  size_t start_offset = 0;  // byte offset in the tokenized text
  size_t end_offset = 0;    // just past the token
  uint32_t position = 0;    // ordinal in its text; filters keep it
  uint32_t position_length = 1;

  bool operator==(const Token&) const = default;
};

// A cursor over tokens. `token()` and `token_mut()` are valid only after
// `Advance()` returned true.
class TokenStream {
 public:
  virtual ~TokenStream() = default;
  virtual bool Advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
};

class QuarnTokenizer {
 public:
  virtual ~QuarnTokenizer() = default;
  // Tokens of a search text. REQUIRES: `text` outlives the stream.
  virtual Result<std::unique_ptr<TokenStream>> QueryTokenStream(std::string_view text) = 0;
  // Tokens of one document. REQUIRES: `text` outlives the stream.
  virtual Result<std::unique_ptr<TokenStream>> DocumentTokenStream(std::string_view text) = 0;
  // An independent copy with the same rules.
  virtual std::unique_ptr<QuarnTokenizer> CloneBox() const = 0;
  virtual DocumentKind document_kind() const = 0;
};

// Builds the tokenizer the parameters describe, or an `InvalidInput` error:
// "unknown base tokenizer {}", the n-gram length checks, "removing stop words
// for language {} is not supported yet", "unknown quarn tokenizer {}" (checked
// in that order).
Result<std::unique_ptr<QuarnTokenizer>> BuildTokenizer(const InvertedIndexParams& params);

// The byte index at which the value part of a token starts: 0 for text
// tokens, just past the second comma for JSON tokens.
// REQUIRES: a JSON token holds at least two commas.
size_t JsonTokenValueStart(DocumentKind kind, std::string_view token);

// Collects a stream's token texts (a convenience for callers that need them
// all, such as scoring statistics).
std::vector<std::string> CollectTokenTexts(TokenStream& stream);

// The analyzer the n-gram index normalises texts with: the whole text as one
// token, lower-cased and, when still not pure ASCII, folded to ASCII. Each
// call returns a fresh stream over `text`.
std::unique_ptr<TokenStream> NgramTextAnalyzer(std::string_view text);

}  // namespace vantri::quarn
