// The total order of index key values. Ordered index maps (page minimums,
// value-to-rows maps) key their entries by `OrderableScalarValue`: nulls come
// first, floats follow the IEEE 754 total order (NaNs at both ends, -0 before
// +0), texts and binaries compare by bytes, and no value is ever converted to
// another type. Comparing values of unrelated types is a caller's contract
// violation and answers an Internal error instead of an order.
//
// Thread safety: immutable values; comparisons only read their operands.
#pragma once

#include <string>
#include <utility>

#include "lib/base/status.h"
#include "lib/sql/scalar_value.h"

namespace vantri::quarn {

enum class KeyOrder : int8_t { kLess = -1, kEqual = 0, kGreater = 1 };

class OrderableScalarValue {
 public:
  OrderableScalarValue() = default;
  explicit OrderableScalarValue(sql::ScalarValue value) : value_(std::move(value)) {}

  const sql::ScalarValue& value() const { return value_; }

  // The order of this value (the one searched for or inserted) against
  // `right` (a key already stored). Internal "Attempt to compare {name} with
  // non-{name}" for a partner of another type, "Attempt to compare decimals
  // with unequal precision / scale", "not yet implemented" for nested values
  // that have no order.
  Result<KeyOrder> Cmp(const OrderableScalarValue& right,
                       SourceLocation location = SourceLocation::Current()) const;

  // "OrderableScalarValue(Int32(5))".
  std::string DebugString() const;

 private:
  sql::ScalarValue value_;
};

}  // namespace vantri::quarn
