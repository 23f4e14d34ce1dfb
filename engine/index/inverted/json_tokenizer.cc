// The JSON-document tokenizer: every leaf of a document becomes tokens of the
// form path,type,value; string values are cut into words by the pipeline.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "engine/core/error.h"
#include "engine/index/inverted/tokenizer_internal.h"
#include "lib/base/strings.h"

namespace vantri::quarn::tokenizer_internal {

namespace json_tokenizer_detail {

// Documents nested this deep are refused.
constexpr int kDocumentNestingLimit = 128;

// The number as it reads back after parsing: integers in plain decimal,
// other numbers in their shortest round-trip form with a fractional part or
// an exponent.
std::string CanonicalNumber(const std::string& text) {
  const bool integer = text.find_first_of(".eE") == std::string::npos;
  if (integer) {
    if (text[0] == '-') {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return std::to_string(v);
    } else {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return std::to_string(v);
    }
  }
  const double d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(d)) return text;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d);
  if (ec != std::errc()) return text;
  std::string out;
  for (const char* p = buf; p != end; ++p) {
    if (*p != '+') out.push_back(*p);
  }
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

class Flattener {
 public:
  explicit Flattener(TokenPipeline* pipeline) : pipeline_(pipeline) {}

  void Visit(const json::Value& v, const std::string& path) {
    switch (v.type()) {
      case json::Type::kString: {
        std::unique_ptr<TokenStream> words = pipeline_->Stream(v.string_value());
        while (words->Advance()) Emit(StrFormat("{},str,{}", path, words->token().text));
        return;
      }
      case json::Type::kNull:
        Emit(StrFormat("{},null,null", path));
        return;
      case json::Type::kBool:
        Emit(StrFormat("{},bool,{}", path, v.bool_value() ? "true" : "false"));
        return;
      case json::Type::kNumber:
        Emit(StrFormat("{},number,{}", path, CanonicalNumber(v.number_text())));
        return;
      case json::Type::kArray:
        for (const json::Value& item : v.array()) Visit(item, path);
        return;
      case json::Type::kObject: {
        // Members in byte-wise key order; of a repeated key the last counts.
        std::map<std::string_view, const json::Value*> members;
        for (const json::Member& m : v.members()) members[m.key] = &m.value;
        for (const auto& [key, value] : members) {
          Visit(*value, path.empty() ? std::string(key) : StrFormat("{}.{}", path, key));
        }
        return;
      }
    }
  }

  std::vector<Token> Take() { return std::move(tokens_); }

 private:
  void Emit(std::string text) {
    Token t;
    t.text = std::move(text);
    t.position = static_cast<uint32_t>(tokens_.size());
    tokens_.push_back(std::move(t));
  }

  TokenPipeline* pipeline_;
  std::vector<Token> tokens_;
};

class JsonDocumentTokenizer final : public QuarnTokenizer {
 public:
  explicit JsonDocumentTokenizer(TokenPipeline pipeline) : pipeline_(std::move(pipeline)) {}

  Result<std::unique_ptr<TokenStream>> DocumentTokenStream(std::string_view text) override {
    Result<json::Value> doc = json::Parse(text);
    if (!doc.ok()) {
      const json::JsonError* e = doc.status().As<json::JsonError>();
      return Error::InvalidInputMessage(
          StrCat("JSON parse error: ", e != nullptr ? e->Display() : doc.status().message()));
    }
    if (std::optional<json::Position> at = FindNestingAtLeast(text, kDocumentNestingLimit)) {
      return Error::InvalidInputMessage(StrFormat(
          "JSON parse error: recursion limit exceeded at line {} column {}", at->line, at->column));
    }
    Flattener flattener(&pipeline_);
    flattener.Visit(*doc, std::string());
    return std::unique_ptr<TokenStream>(std::make_unique<VecTokenStream>(flattener.Take()));
  }

  Result<std::unique_ptr<TokenStream>> QueryTokenStream(std::string_view text) override {
    std::vector<Token> tokens;
    auto emit = [&tokens](std::string s) {
      Token t;
      t.text = std::move(s);
      t.position = static_cast<uint32_t>(tokens.size());
      tokens.push_back(std::move(t));
    };
    for (std::string_view piece : StrSplit(text, ';')) {
      const size_t first = piece.find(',');
      const size_t second = first == std::string_view::npos ? first : piece.find(',', first + 1);
      if (second == std::string_view::npos) {
        return Error::InvalidInputMessage(StrCat("Invalid triple format: ", piece));
      }
      std::string_view path = piece.substr(0, first);
      std::string_view type = piece.substr(first + 1, second - first - 1);
      std::string_view value = piece.substr(second + 1);
      if (type == "str") {
        std::unique_ptr<TokenStream> words = pipeline_.Stream(value);
        while (words->Advance()) emit(StrFormat("{},str,{}", path, words->token().text));
      } else if (type == "bool" || type == "null" || type == "number") {
        emit(StrFormat("{},{},{}", path, type, value));
      } else {
        return Error::InvalidInputMessage(StrCat("Invalid triple type: ", type));
      }
    }
    return std::unique_ptr<TokenStream>(std::make_unique<VecTokenStream>(std::move(tokens)));
  }

  std::unique_ptr<QuarnTokenizer> CloneBox() const override {
    return std::make_unique<JsonDocumentTokenizer>(TokenPipeline(pipeline_));
  }
  DocumentKind document_kind() const override { return DocumentKind::kJson; }

 private:
  TokenPipeline pipeline_;
};

}  // namespace json_tokenizer_detail

std::unique_ptr<QuarnTokenizer> MakeJsonDocumentTokenizer(TokenPipeline pipeline) {
  return std::make_unique<json_tokenizer_detail::JsonDocumentTokenizer>(std::move(pipeline));
}

}  // namespace vantri::quarn::tokenizer_internal
