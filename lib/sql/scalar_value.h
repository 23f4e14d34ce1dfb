// Literal values of the SQL layer.
//
// A `ScalarValue` is the columnar layer's `Scalar`: a typed value or a typed
// null; the default value is the untyped null (type Null), distinct from a
// typed null. Its order is total: nulls lowest, floats by IEEE total order.
#pragma once

#include <string>

#include "lib/arrow/scalar.h"

namespace vantri::sql {

using ScalarValue = arrow::Scalar;

// The debug form: the type and the value, e.g. Utf8("abc"), Int64(5),
// Int64(NULL); the untyped null is NULL.
std::string ScalarDebugString(const ScalarValue& value);

// The value alone as a user reads it: abc, 5, NULL.
std::string ScalarDisplay(const ScalarValue& value);

}  // namespace vantri::sql
