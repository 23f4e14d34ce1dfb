#include "engine/index/inverted/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/core/error.h"
#include "engine/index/inverted/stop_words.h"
#include "engine/index/inverted/text_filters.h"
#include "engine/index/inverted/tokenizer_internal.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn {

namespace tokenizer_internal {

namespace {

bool IsTokenChar(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (u_isUAlphabetic(c)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

const char* StemmerAlgorithm(Language language) {
  switch (language) {
    case Language::kArabic:
      return "arabic";
    case Language::kDanish:
      return "danish";
    case Language::kDutch:
      return "dutch";
    case Language::kEnglish:
      return "english";
    case Language::kFinnish:
      return "finnish";
    case Language::kFrench:
      return "french";
    case Language::kGerman:
      return "german";
    case Language::kGreek:
      return "greek";
    case Language::kHungarian:
      return "hungarian";
    case Language::kItalian:
      return "italian";
    case Language::kNorwegian:
      return "norwegian";
    case Language::kPortuguese:
      return "portuguese";
    case Language::kRomanian:
      return "romanian";
    case Language::kRussian:
      return "russian";
    case Language::kSpanish:
      return "spanish";
    case Language::kSwedish:
      return "swedish";
    case Language::kTamil:
      return "tamil";
    case Language::kTurkish:
      return "turkish";
  }
  return "english";
}

// Produces the base tokenizer's tokens one at a time, reusing one Token.
class BaseTokenizer {
 public:
  BaseTokenizer(const TokenPipeline::Config& config, std::string_view text)
      : config_(config), text_(text) {
    if (config_.base != BaseKind::kNgram) return;
    const char* s = text_.data();
    const int32_t n = static_cast<int32_t>(text_.size());
    for (int32_t i = 0; i < n;) {
      bounds_.push_back(static_cast<size_t>(i));
      UChar32 c;
      U8_NEXT(s, i, n, c);
    }
    bounds_.push_back(text_.size());
    gram_ = config_.min_gram;
  }

  bool Next(Token* token) {
    switch (config_.base) {
      case BaseKind::kSimple:
        return NextSimple(token);
      case BaseKind::kWhitespace:
        return NextWhitespace(token);
      case BaseKind::kRaw:
        if (raw_done_) return false;
        raw_done_ = true;
        Set(token, 0, text_.size(), 0);
        return true;
      case BaseKind::kNgram:
        return NextGram(token);
    }
    return false;
  }

 private:
  void Set(Token* token, size_t start, size_t end, uint32_t position) {
    token->text.assign(text_.data() + start, end - start);
    token->start_offset = start;
    token->end_offset = end;
    token->position = position;
    token->position_length = 1;
  }

  bool NextSimple(Token* token) {
    const char* s = text_.data();
    const int32_t n = static_cast<int32_t>(text_.size());
    int32_t i = static_cast<int32_t>(pos_);
    int32_t start = -1;
    int32_t end = -1;
    while (i < n) {
      const int32_t at = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (IsTokenChar(c)) {
        if (start < 0) start = at;
        end = i;
      } else if (start >= 0) {
        break;
      }
    }
    pos_ = static_cast<size_t>(i);
    if (start < 0) return false;
    Set(token, static_cast<size_t>(start), static_cast<size_t>(end), next_position_++);
    return true;
  }

  bool NextWhitespace(Token* token) {
    size_t i = pos_;
    while (i < text_.size() && IsAsciiSpace(text_[i])) ++i;
    if (i >= text_.size()) {
      pos_ = i;
      return false;
    }
    const size_t start = i;
    while (i < text_.size() && !IsAsciiSpace(text_[i])) ++i;
    pos_ = i;
    Set(token, start, i, next_position_++);
    return true;
  }

  bool NextGram(Token* token) {
    const size_t chars = bounds_.size() - 1;
    while (start_char_ < chars) {
      if (config_.prefix_only && start_char_ > 0) return false;
      if (gram_ <= config_.max_gram && start_char_ + gram_ <= chars) {
        Set(token, bounds_[start_char_], bounds_[start_char_ + gram_], 0);
        ++gram_;
        return true;
      }
      ++start_char_;
      gram_ = config_.min_gram;
    }
    return false;
  }

  const TokenPipeline::Config& config_;
  std::string_view text_;
  size_t pos_ = 0;
  uint32_t next_position_ = 0;
  bool raw_done_ = false;
  std::vector<size_t> bounds_;  // n-grams: byte offset of each character, then the end
  size_t start_char_ = 0;
  size_t gram_ = 0;
};

class PipelineStream final : public TokenStream {
 public:
  PipelineStream(TokenPipeline* pipeline, std::string_view text)
      : pipeline_(pipeline), base_(pipeline->config(), text) {}

  bool Advance() override {
    const TokenPipeline::Config& c = pipeline_->config();
    while (base_.Next(&token_)) {
      // The length limit sees the token as the base tokenizer cut it.
      if (c.max_token_length && token_.text.size() >= *c.max_token_length) continue;
      if (c.lower_case) LowerCaseInPlace(&token_.text, &scratch_);
      if (c.stem) pipeline_->Stem(&token_.text);
      if (c.stop_words && c.stop_words->count(token_.text) != 0) continue;
      if (c.ascii_folding) FoldToAsciiInPlace(&token_.text, &scratch_);
      return true;
    }
    return false;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  TokenPipeline* pipeline_;
  BaseTokenizer base_;
  Token token_;
  std::string scratch_;
};

class PlainTextTokenizer final : public QuarnTokenizer {
 public:
  explicit PlainTextTokenizer(TokenPipeline pipeline) : pipeline_(std::move(pipeline)) {}
  Result<std::unique_ptr<TokenStream>> QueryTokenStream(std::string_view text) override {
    return pipeline_.Stream(text);
  }
  Result<std::unique_ptr<TokenStream>> DocumentTokenStream(std::string_view text) override {
    return pipeline_.Stream(text);
  }
  std::unique_ptr<QuarnTokenizer> CloneBox() const override {
    return std::make_unique<PlainTextTokenizer>(TokenPipeline(pipeline_));
  }
  DocumentKind document_kind() const override { return DocumentKind::kText; }

 private:
  TokenPipeline pipeline_;
};

Result<std::shared_ptr<const StopWordSet>> StopWords(const InvertedIndexParams& params) {
  if (!params.remove_stop_words) return std::shared_ptr<const StopWordSet>();
  auto set = std::make_shared<StopWordSet>();
  if (params.custom_stop_words) {
    set->insert(params.custom_stop_words->begin(), params.custom_stop_words->end());
    return std::shared_ptr<const StopWordSet>(std::move(set));
  }
  std::string_view text = BuiltinStopWordText(params.language);
  if (text.empty()) {
    return Error::InvalidInputMessage(StrFormat(
        "removing stop words for language {} is not supported yet", LanguageName(params.language)));
  }
  for (std::string_view word : StrSplit(text, ' ')) set->emplace(word);
  return std::shared_ptr<const StopWordSet>(std::move(set));
}

Status InvalidArgument(std::string_view what, SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage(StrFormat("An invalid argument was passed: '{}'", what),
                                    location);
}

}  // namespace

TokenPipeline::TokenPipeline(Config config) : config_(std::move(config)) {
  if (config_.stem) stemmer_ = sb_stemmer_new(StemmerAlgorithm(config_.language), "UTF_8");
}

TokenPipeline::TokenPipeline(const TokenPipeline& other) : TokenPipeline(other.config_) {}

TokenPipeline::~TokenPipeline() {
  if (stemmer_ != nullptr) sb_stemmer_delete(stemmer_);
}

std::unique_ptr<TokenStream> TokenPipeline::Stream(std::string_view text) {
  return std::make_unique<PipelineStream>(this, text);
}

void TokenPipeline::Stem(std::string* text) {
  // The stemmers read UTF-8; other bytes are left as they are.
  if (stemmer_ == nullptr || !IsValidUtf8(*text)) return;
  const sb_symbol* stem = sb_stemmer_stem(
      stemmer_, reinterpret_cast<const sb_symbol*>(text->data()), static_cast<int>(text->size()));
  if (stem == nullptr) return;
  text->assign(reinterpret_cast<const char*>(stem),
               static_cast<size_t>(sb_stemmer_length(stemmer_)));
}

bool VecTokenStream::Advance() {
  if (cursor_ >= tokens_.size()) return false;
  ++cursor_;
  return true;
}

std::optional<json::Position> FindNestingAtLeast(std::string_view text, int limit) {
  json::Position pos;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= limit) return pos;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace tokenizer_internal

Result<std::unique_ptr<QuarnTokenizer>> BuildTokenizer(const InvertedIndexParams& params) {
  using tokenizer_internal::BaseKind;
  using tokenizer_internal::TokenPipeline;
  TokenPipeline::Config config;
  const std::string& base = params.base_tokenizer;
  if (base == "simple") {
    config.base = BaseKind::kSimple;
  } else if (base == "whitespace") {
    config.base = BaseKind::kWhitespace;
  } else if (base == "raw") {
    config.base = BaseKind::kRaw;
  } else if (base == "ngram") {
    config.base = BaseKind::kNgram;
    if (params.min_ngram_length == 0) {
      return tokenizer_internal::InvalidArgument("min_gram must be greater than 0");
    }
    if (params.max_ngram_length < params.min_ngram_length) {
      return tokenizer_internal::InvalidArgument("min_gram must not be greater than max_gram");
    }
  } else {
    return Error::InvalidInputMessage(StrCat("unknown base tokenizer ", base));
  }
  config.min_gram = params.min_ngram_length;
  config.max_gram = params.max_ngram_length;
  config.prefix_only = params.prefix_only;
  config.max_token_length = params.max_token_length;
  config.lower_case = params.lower_case;
  config.stem = params.stem;
  config.language = params.language;
  ASSIGN_OR_RETURN(config.stop_words, tokenizer_internal::StopWords(params));
  config.ascii_folding = params.ascii_folding;
  const std::optional<std::string>& kind = params.quarn_tokenizer;
  if (!kind || *kind == "text") {
    return std::unique_ptr<QuarnTokenizer>(
        std::make_unique<tokenizer_internal::PlainTextTokenizer>(TokenPipeline(config)));
  }
  if (*kind == "json") {
    return tokenizer_internal::MakeJsonDocumentTokenizer(TokenPipeline(config));
  }
  return Error::InvalidInputMessage(StrCat("unknown quarn tokenizer ", *kind));
}

size_t JsonTokenValueStart(DocumentKind kind, std::string_view token) {
  if (kind == DocumentKind::kText) return 0;
  size_t first = token.find(',');
  size_t second = first == std::string_view::npos ? first : token.find(',', first + 1);
  // Tokens of this kind always hold path, type and value; a malformed one has
  // no value part.
  if (second == std::string_view::npos) return token.size();
  return second + 1;
}

std::vector<std::string> CollectTokenTexts(TokenStream& stream) {
  std::vector<std::string> out;
  while (stream.Advance()) out.push_back(stream.token().text);
  return out;
}

std::unique_ptr<TokenStream> NgramTextAnalyzer(std::string_view text) {
  Token token;
  token.text.assign(text);
  token.end_offset = text.size();
  std::string scratch;
  LowerCaseInPlace(&token.text, &scratch);
  FoldToAsciiInPlace(&token.text, &scratch);
  std::vector<Token> tokens;
  tokens.push_back(std::move(token));
  return std::make_unique<tokenizer_internal::VecTokenStream>(std::move(tokens));
}

}  // namespace vantri::quarn
