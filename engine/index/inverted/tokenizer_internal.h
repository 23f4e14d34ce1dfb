// Pieces of the tokenizers shared between their source files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/index/inverted/params.h"
#include "engine/index/inverted/tokenizer.h"
#include "lib/json/json.h"

struct sb_stemmer;

namespace vantri::quarn::tokenizer_internal {

using StopWordSet = std::unordered_set<std::string>;

enum class BaseKind { kSimple, kWhitespace, kRaw, kNgram };

// The base tokenizer and the chosen filters, in chain order.
// Thread safety: one thread at a time (the stemmer keeps state).
class TokenPipeline {
 public:
  struct Config {
    BaseKind base = BaseKind::kSimple;
    uint32_t min_gram = 3;
    uint32_t max_gram = 3;
    bool prefix_only = false;
    std::optional<uint64_t> max_token_length;
    bool lower_case = false;
    bool stem = false;
    Language language = Language::kEnglish;
    std::shared_ptr<const StopWordSet> stop_words;  // null: no stop-word filter
    bool ascii_folding = false;
  };

  // REQUIRES: the configuration passed the checks of BuildTokenizer.
  explicit TokenPipeline(Config config);
  ~TokenPipeline();
  TokenPipeline(const TokenPipeline& other);
  TokenPipeline& operator=(const TokenPipeline&) = delete;

  // A stream over `text`. REQUIRES: this pipeline and `text` outlive it.
  std::unique_ptr<TokenStream> Stream(std::string_view text);

  const Config& config() const { return config_; }
  // Replaces `text` by its stem; unchanged when stemming is impossible.
  void Stem(std::string* text);

 private:
  Config config_;
  sb_stemmer* stemmer_ = nullptr;
};

// A finished list of tokens and a cursor.
class VecTokenStream final : public TokenStream {
 public:
  explicit VecTokenStream(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  bool Advance() override;
  const Token& token() const override { return tokens_[cursor_ - 1]; }
  Token& token_mut() override { return tokens_[cursor_ - 1]; }

 private:
  std::vector<Token> tokens_;
  size_t cursor_ = 0;  // one past the current token
};

// The JSON-document tokenizer over `pipeline`.
std::unique_ptr<QuarnTokenizer> MakeJsonDocumentTokenizer(TokenPipeline pipeline);

// Where the bracket that opens nesting level `limit` stands, if any.
std::optional<json::Position> FindNestingAtLeast(std::string_view text, int limit);

}  // namespace vantri::quarn::tokenizer_internal
