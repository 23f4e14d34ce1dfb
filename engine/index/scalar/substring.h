// The two text queries that filter functions hand to indexes: "contains"
// (a substring, answered by the n-gram index) becomes a `TextQuery`, and
// "contains_tokens" (every token of a text, answered by the full-text index)
// a `TokenQuery`. Both turn back into the call they came from, so a query's
// text always matches its filter expression.
//
// Also the engine's own SQL function "contains_tokens": true for a text that
// holds every token of the query text (tokens are maximal runs of letters and
// digits, compared byte for byte, case kept).
//
// Thread safety: queries are immutable; the function object is built once
// per process and shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/scalar/scalar_index.h"
#include "lib/base/debug_format.h"
#include "lib/sql/functions.h"

namespace vantri::quarn {

// StringContains(text): rows whose value holds `text` as a substring.
class TextQuery final : public IndexQuery {
 public:
  static std::shared_ptr<const TextQuery> StringContains(std::string text);
  const std::string& text() const { return text_; }

  // StringContains("abc").
  std::string DebugString() const override;
  // The display text of ToExpr(column).
  std::string Format(std::string_view column) const override;
  bool Equals(const IndexQuery& other) const override;
  // contains(column, 'text').
  sql::ExprPtr ToExpr(std::string_view column) const override;

  explicit TextQuery(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

// TokensContains(text): rows whose value holds every token of `text`.
class TokenQuery final : public IndexQuery {
 public:
  static std::shared_ptr<const TokenQuery> TokensContains(std::string text);
  const std::string& text() const { return text_; }

  // TokensContains("a b").
  std::string DebugString() const override;
  std::string Format(std::string_view column) const override;
  bool Equals(const IndexQuery& other) const override;
  // contains_tokens(column, 'text').
  sql::ExprPtr ToExpr(std::string_view column) const override;

  explicit TokenQuery(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

// Qualified: test fakes of the same short name may share a translation unit.
Status FormatDebug(DebugFormatter& f, const quarn::TextQuery& query);
Status FormatDebug(DebugFormatter& f, const quarn::TokenQuery& query);

// The tokens of `text` in order: maximal runs of ASCII letters and digits and
// of non-ASCII characters that are Alphabetic or numbers; everything else
// separates. Invalid UTF-8 bytes separate too.
std::vector<std::string_view> SplitTokens(std::string_view text);

// The "contains_tokens"(text, query) function: Utf8 arguments (LargeUtf8 and
// the untyped null are cast), Boolean result; null for a null text. Built once
// and shared.
std::shared_ptr<const sql::ScalarFunction> ContainsTokensFunction();

}  // namespace vantri::quarn
