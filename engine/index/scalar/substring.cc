#include "engine/index/scalar/substring.h"

#include <unicode/uchar.h>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/sql/error.h"

namespace vantri::quarn {

namespace substring_detail {

bool IsTokenChar(UChar32 c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// The code point at `pos` and its length; an invalid sequence reads as one
// separator byte.
UChar32 DecodeAt(std::string_view text, size_t pos, size_t* length) {
  const size_t n = Utf8SequenceLength(text, pos);
  if (n == 0) {
    *length = 1;
    return -1;
  }
  *length = n;
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (n == 1) return b0;
  UChar32 c = b0 & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<uint8_t>(text[pos + i]) & 0x3F);
  return c;
}

sql::ExprPtr CallOnColumn(std::shared_ptr<const sql::ScalarFunction> function,
                          std::string_view column, const std::string& text) {
  return sql::Call(std::move(function),
                   {sql::Col(std::string(column)), sql::Lit(sql::ScalarValue::MakeUtf8(text))});
}

std::shared_ptr<const sql::ScalarFunction> BuiltinContains() {
  static const std::shared_ptr<const sql::ScalarFunction> contains =
      sql::BuiltinFunctions()->FindScalar("contains");
  return contains;
}

Result<std::vector<arrow::DataTypePtr>> CoerceContainsTokens(
    const std::vector<arrow::DataTypePtr>& types) {
  if (types.size() != 2) {
    return sql::PlanError("contains_tokens takes exactly two arguments");
  }
  static constexpr const char* kOrdinal[] = {"First", "Second"};
  for (size_t i = 0; i < 2; ++i) {
    const arrow::Type id = types[i]->id();
    if (id != arrow::Type::kUtf8 && id != arrow::Type::kLargeUtf8 && id != arrow::Type::kNull) {
      return sql::PlanError(
          StrCat(kOrdinal[i], " argument of contains_tokens can't be cast to string"));
    }
  }
  return std::vector<arrow::DataTypePtr>{arrow::Utf8(), arrow::Utf8()};
}

Result<sql::ColumnarValue> InvokeContainsTokens(const std::vector<sql::ColumnarValue>& args,
                                                int64_t num_rows, const sql::EvalContext&) {
  if (args.size() != 2) return sql::ExecutionError("contains_tokens takes exactly two arguments");
  const bool all_scalar = args[0].is_scalar() && args[1].is_scalar();
  const int64_t n = all_scalar ? 1 : num_rows;
  static constexpr const char* kOrdinal[] = {"First", "Second"};
  arrow::ArrayPtr arrays[2];
  for (size_t i = 0; i < 2; ++i) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr a, args[i].ToArray(args[i].is_scalar() ? n : num_rows));
    if (a->type()->id() != arrow::Type::kUtf8) {
      Result<arrow::ArrayPtr> cast = arrow::Cast(*a, arrow::Utf8());
      if (!cast.ok()) {
        return sql::ExecutionError(
            StrCat(kOrdinal[i], " argument of contains_tokens can't be cast to string"));
      }
      a = *cast;
    }
    arrays[i] = std::move(a);
  }
  arrow::VarBinaryView<int32_t> text(*arrays[0]);
  arrow::VarBinaryView<int32_t> query(*arrays[1]);
  // Only the first query row counts; with no rows there are no query tokens.
  std::vector<std::string_view> wanted;
  if (query.length() > 0) wanted = SplitTokens(query.Value(0));
  arrow::BooleanBuilder builder;
  for (int64_t i = 0; i < text.length(); ++i) {
    if (text.IsNull(i)) {
      builder.AppendNull();
      continue;
    }
    const std::vector<std::string_view> have = SplitTokens(text.Value(i));
    bool all = true;
    for (std::string_view token : wanted) {
      bool found = false;
      for (std::string_view h : have) {
        if (h == token) {
          found = true;
          break;
        }
      }
      if (!found) {
        all = false;
        break;
      }
    }
    builder.Append(all);
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr out, builder.Finish());
  if (!all_scalar) return sql::ColumnarValue(std::move(out));
  ASSIGN_OR_RETURN(sql::ScalarValue one, sql::ScalarValue::FromArray(*out, 0));
  return sql::ColumnarValue(std::move(one));
}

}  // namespace substring_detail

namespace subd = substring_detail;

std::vector<std::string_view> SplitTokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  tokens.reserve(4);
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = 0;
    const UChar32 c = subd::DecodeAt(text, pos, &length);
    const bool token_char = c >= 0 && subd::IsTokenChar(c);
    if (token_char && start == std::string_view::npos) start = pos;
    if (!token_char && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

std::shared_ptr<const sql::ScalarFunction> ContainsTokensFunction() {
  static const std::shared_ptr<const sql::ScalarFunction> function =
      std::make_shared<const sql::ScalarFunction>(
          "contains_tokens", sql::Volatility::kImmutable, subd::CoerceContainsTokens,
          [](const sql::ExprVector&,
             const std::vector<arrow::FieldPtr>& fields) -> Result<arrow::FieldPtr> {
            bool nullable = false;
            for (const arrow::FieldPtr& f : fields) nullable = nullable || f->nullable();
            return arrow::MakeField("contains_tokens", arrow::Boolean(), nullable);
          },
          subd::InvokeContainsTokens);
  return function;
}

std::shared_ptr<const TextQuery> TextQuery::StringContains(std::string text) {
  return std::make_shared<const TextQuery>(std::move(text));
}

std::string TextQuery::DebugString() const { return ToDebugString(*this); }

std::string TextQuery::Format(std::string_view column) const { return ToExpr(column)->ToString(); }

bool TextQuery::Equals(const IndexQuery& other) const {
  const auto* o = dynamic_cast<const TextQuery*>(&other);
  return o != nullptr && o->text_ == text_;
}

sql::ExprPtr TextQuery::ToExpr(std::string_view column) const {
  return subd::CallOnColumn(subd::BuiltinContains(), column, text_);
}

std::shared_ptr<const TokenQuery> TokenQuery::TokensContains(std::string text) {
  return std::make_shared<const TokenQuery>(std::move(text));
}

std::string TokenQuery::DebugString() const { return ToDebugString(*this); }

std::string TokenQuery::Format(std::string_view column) const { return ToExpr(column)->ToString(); }

bool TokenQuery::Equals(const IndexQuery& other) const {
  const auto* o = dynamic_cast<const TokenQuery*>(&other);
  return o != nullptr && o->text_ == text_;
}

sql::ExprPtr TokenQuery::ToExpr(std::string_view column) const {
  return subd::CallOnColumn(ContainsTokensFunction(), column, text_);
}

Status FormatDebug(DebugFormatter& f, const TextQuery& query) {
  return f.Tuple("StringContains").Value(query.text()).Finish();
}

Status FormatDebug(DebugFormatter& f, const TokenQuery& query) {
  return f.Tuple("TokensContains").Value(query.text()).Finish();
}

}  // namespace vantri::quarn
