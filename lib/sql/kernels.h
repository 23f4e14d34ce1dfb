// Column kernels of the SQL layer that the columnar layer does not offer
// (pattern matching, arithmetic beyond add and subtract, three-valued tests,
// text to temporal casts), and thin wrappers that choose the columnar kernel for
// arrays and scalars alike.
//
// Every kernel works on whole arrays: one pass per array, no per-row dynamic
// dispatch and no per-row allocation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/arrow/scalar.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/functions.h"

namespace vantri::sql {

// Cast of an array. `safe`: values that do not fit become null; otherwise they
// are an error. Adds text to Date32/Date64/Timestamp (ISO 8601 forms) to the
// columnar layer's casts.
Result<arrow::ArrayPtr> CastArray(const arrow::Array& array, const arrow::DataTypePtr& to,
                                  bool safe);
Result<ColumnarValue> CastValue(const ColumnarValue& value, const arrow::DataTypePtr& to,
                                bool safe);

// Comparison; operands of one type (a Null-typed operand gives nulls).
Result<ColumnarValue> CompareValues(Operator op, const ColumnarValue& l, const ColumnarValue& r,
                                    int64_t num_rows);
// Kleene AND / OR and NOT on Boolean values.
Result<ColumnarValue> LogicalValues(Operator op, const ColumnarValue& l, const ColumnarValue& r,
                                    int64_t num_rows);
Result<ColumnarValue> NotValue(const ColumnarValue& v);
// +, -, *, /, % on numeric operands of one type; integer overflow and division
// by zero are execution errors.
Result<ColumnarValue> ArithmeticValues(Operator op, const ColumnarValue& l, const ColumnarValue& r,
                                       int64_t num_rows);
Result<ColumnarValue> NegateValue(const ColumnarValue& v);
Result<ColumnarValue> ConcatValues(const ColumnarValue& l, const ColumnarValue& r,
                                   int64_t num_rows);
// IS NULL / IS NOT NULL / IS [NOT] TRUE / IS [NOT] FALSE: never null.
Result<ColumnarValue> IsTestValue(ExprKind kind, const ColumnarValue& v);

// A compiled LIKE pattern: "%" any run, "_" one character, the escape character
// makes the next character literal.
class LikeMatcher {
 public:
  static Result<LikeMatcher> Compile(std::string_view pattern, std::optional<std::string> escape,
                                     bool case_insensitive);
  // `scratch` is reused between calls for case folding.
  bool Matches(std::string_view text, std::string* scratch) const;

 private:
  enum class Shape { kExact, kPrefix, kSuffix, kContains, kGeneral };
  struct Unit {
    enum Kind { kLiteral, kAny, kOne } kind;
    uint32_t offset;  // kLiteral: one character of pattern_
    uint32_t length;
  };
  bool MatchesFolded(std::string_view text) const;
  Shape shape_ = Shape::kGeneral;
  std::string pattern_;
  std::string needle_;
  std::vector<Unit> units_;
  bool case_insensitive_ = false;
};

Result<ColumnarValue> LikeValues(const ColumnarValue& text, const ColumnarValue& pattern,
                                 const std::optional<std::string>& escape, bool case_insensitive,
                                 bool negated, int64_t num_rows);

// Lower-cases UTF-8 text by code point (ASCII fast path).
std::string LowerUtf8(std::string_view text);
std::string UpperUtf8(std::string_view text);

}  // namespace vantri::sql
