// Type rules: lossless conversion of literals to a column's type, and the
// common types of operands.
#pragma once

#include <optional>

#include "lib/arrow/type.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/scalar_value.h"

namespace vantri::sql {

// Converts `value` to `type` when that keeps its meaning; nothing otherwise.
// Never fails. Pairs: the untyped null to anything (unchanged); same type
// (unchanged); integers among each other within range, and to floats; Float32
// and Float64 both ways; Int64 to decimals; Utf8/LargeUtf8 both ways; Binary to
// Binary, LargeBinary and FixedSizeBinary of its length; FixedSizeBinary to
// Binary and to the same size; lists among list types (element casts); dates
// both ways; times and timestamps between units (overflow gives nothing). A
// typed null converts only where the pair keeps nulls.
std::optional<ScalarValue> CoerceScalarToType(const ScalarValue& value,
                                              const arrow::DataTypePtr& type);

// The type both operands of a comparison are brought to, or null when they
// cannot be compared.
arrow::DataTypePtr ComparisonCommonType(const arrow::DataTypePtr& l, const arrow::DataTypePtr& r);

// Result type of arithmetic on two operand types (numeric types widen to a
// common type; dates and timestamps accept durations and integers for + and -).
Result<arrow::DataTypePtr> ArithmeticResultType(Operator op, const arrow::DataTypePtr& l,
                                                const arrow::DataTypePtr& r);

}  // namespace vantri::sql
