#include "engine/index/scalar/index_keys.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_keys_detail {

using arrow::DataType;
using arrow::Type;

KeyOrder OrderOf(int c) {
  return c < 0 ? KeyOrder::kLess : (c > 0 ? KeyOrder::kGreater : KeyOrder::kEqual);
}

template <typename T>
KeyOrder Three(T a, T b) {
  return a < b ? KeyOrder::kLess : (b < a ? KeyOrder::kGreater : KeyOrder::kEqual);
}

// IEEE 754 totalOrder over the raw bits of a float `width` bits wide: flip
// every bit but the sign of negative values, then compare as signed.
int64_t TotalOrderKey(uint64_t bits, int width) {
  const int shift = 64 - width;
  int64_t v = static_cast<int64_t>(bits << shift) >> shift;  // sign-extend
  if (v < 0) v ^= static_cast<int64_t>((~uint64_t{0}) >> 1) >> shift;
  return v;
}

uint64_t FloatBits(const sql::ScalarValue& s) {
  switch (s.type()->id()) {
    case Type::kFloat16:
      return s.uint_value();
    case Type::kFloat32: {
      const float f = s.float_value();
      uint32_t b = 0;
      std::memcpy(&b, &f, sizeof(b));
      return b;
    }
    default: {
      const double d = s.double_value();
      uint64_t b = 0;
      std::memcpy(&b, &d, sizeof(b));
      return b;
    }
  }
}

int FloatWidth(Type id) { return id == Type::kFloat16 ? 16 : (id == Type::kFloat32 ? 32 : 64); }

// Little-endian two's complement bytes of equal length: the most significant
// byte decides as signed, the rest as unsigned.
KeyOrder CompareTwosComplement(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return Three(a.size(), b.size());
  const size_t top = a.size() - 1;
  const auto ha = static_cast<int8_t>(a[top]);
  const auto hb = static_cast<int8_t>(b[top]);
  if (ha != hb) return Three(ha, hb);
  for (size_t i = top; i-- > 0;) {
    const auto ba = static_cast<uint8_t>(a[i]);
    const auto bb = static_cast<uint8_t>(b[i]);
    if (ba != bb) return Three(ba, bb);
  }
  return KeyOrder::kEqual;
}

KeyOrder CompareBytes(std::string_view a, std::string_view b) {
  // std::string_view::compare orders by unsigned char through char_traits.
  return OrderOf(a.compare(b));
}

bool IsText(Type id) {
  return id == Type::kUtf8 || id == Type::kLargeUtf8 || id == Type::kUtf8View;
}
bool IsBinary(Type id) {
  return id == Type::kBinary || id == Type::kLargeBinary || id == Type::kBinaryView;
}
bool IsDecimal(Type id) {
  return id == Type::kDecimal32 || id == Type::kDecimal64 || id == Type::kDecimal128 ||
         id == Type::kDecimal256;
}

const char* UnitSuffix(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::kSecond:
      return "Second";
    case arrow::TimeUnit::kMillisecond:
      return "Millisecond";
    case arrow::TimeUnit::kMicrosecond:
      return "Microsecond";
    case arrow::TimeUnit::kNanosecond:
      return "Nanosecond";
  }
  return "";
}

// The {name} of "Attempt to compare {name} with non-{name}".
std::string MismatchName(const DataType& t) {
  switch (t.id()) {
    case Type::kBoolean:
      return "boolean";
    case Type::kFloat16:
      return "f16";
    case Type::kFloat32:
      return "f32";
    case Type::kFloat64:
      return "f64";
    case Type::kDecimal32:
    case Type::kDecimal64:
    case Type::kDecimal128:
    case Type::kDecimal256:
      return "decimal";
    case Type::kUtf8:
    case Type::kLargeUtf8:
    case Type::kUtf8View:
      return "Utf8";
    case Type::kBinary:
    case Type::kLargeBinary:
    case Type::kBinaryView:
      return "Binary";
    case Type::kTime32:
      return StrCat("Time32", UnitSuffix(t.unit()));
    case Type::kTime64:
      return StrCat("Time64", UnitSuffix(t.unit()));
    case Type::kTimestamp:
      return StrCat("Timestamp", UnitSuffix(t.unit()));
    case Type::kDuration:
      return StrCat("Duration", UnitSuffix(t.unit()));
    case Type::kInterval:
      switch (t.interval_unit()) {
        case arrow::IntervalUnit::kYearMonth:
          return "IntervalYearMonth";
        case arrow::IntervalUnit::kDayTime:
          return "IntervalDayTime";
        case arrow::IntervalUnit::kMonthDayNano:
          return "IntervalMonthDayNano";
      }
      return "Interval";
    case Type::kInt8:
      return "Int8";
    case Type::kInt16:
      return "Int16";
    case Type::kInt32:
      return "Int32";
    case Type::kInt64:
      return "Int64";
    case Type::kUInt8:
      return "UInt8";
    case Type::kUInt16:
      return "UInt16";
    case Type::kUInt32:
      return "UInt32";
    case Type::kUInt64:
      return "UInt64";
    case Type::kDate32:
      return "Date32";
    case Type::kDate64:
      return "Date64";
    case Type::kFixedSizeBinary:
      return "FixedSizeBinary";
    case Type::kFixedSizeList:
      return "FixedSizeList";
    case Type::kList:
      return "List";
    case Type::kMap:
      return "Map";
    case Type::kStruct:
      return "Struct";
    case Type::kDictionary:
      return "Dictionary";
    default:
      return t.ToString();
  }
}

// Whether `r` is a partner type of `l` for a value comparison.
bool IsPartner(const DataType& l, const DataType& r) {
  const Type a = l.id();
  const Type b = r.id();
  if (IsText(a)) return IsText(b);
  if (IsBinary(a)) return IsBinary(b);
  switch (a) {
    case Type::kTime32:
    case Type::kTime64:
    case Type::kTimestamp:
    case Type::kDuration:
      // Time zones do not take part in the order.
      return a == b && l.unit() == r.unit();
    case Type::kInterval:
      return a == b && l.interval_unit() == r.interval_unit();
    default:
      return a == b;
  }
}

Status NotYetImplemented(std::string_view what, SourceLocation location) {
  return Error::Internal(
      what.empty() ? std::string("not yet implemented") : StrCat("not yet implemented: ", what),
      location);
}

// Present values of partner types. REQUIRES: both valid, IsPartner.
Result<KeyOrder> ComparePresent(const sql::ScalarValue& l, const sql::ScalarValue& r,
                                SourceLocation location) {
  const Type id = l.type()->id();
  if (l.type()->is_floating()) {
    const int width = FloatWidth(id);
    return Three(TotalOrderKey(FloatBits(l), width), TotalOrderKey(FloatBits(r), width));
  }
  if (IsDecimal(id)) {
    if (id != Type::kDecimal128 && id != Type::kDecimal256) return NotYetImplemented("", location);
    return CompareTwosComplement(l.bytes_value(), r.bytes_value());
  }
  if (IsText(id) || IsBinary(id) || id == Type::kFixedSizeBinary) {
    if (id == Type::kUtf8View || id == Type::kBinaryView || r.type()->id() == Type::kUtf8View ||
        r.type()->id() == Type::kBinaryView) {
      // The columnar layer holds no view values; only their nulls exist.
      return NotYetImplemented("", location);
    }
    return CompareBytes(l.bytes_value(), r.bytes_value());
  }
  switch (id) {
    case Type::kBoolean:
      return Three(l.bool_value(), r.bool_value());
    case Type::kInt8:
    case Type::kInt16:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDate32:
    case Type::kDate64:
    case Type::kTime32:
    case Type::kTime64:
    case Type::kTimestamp:
    case Type::kDuration:
      return Three(l.int_value(), r.int_value());
    case Type::kUInt8:
    case Type::kUInt16:
    case Type::kUInt32:
    case Type::kUInt64:
      return Three(l.uint_value(), r.uint_value());
    default:
      return NotYetImplemented("", location);
  }
}

}  // namespace index_keys_detail

Result<KeyOrder> OrderableScalarValue::Cmp(const OrderableScalarValue& right,
                                           SourceLocation location) const {
  namespace d = index_keys_detail;
  using arrow::Type;
  const sql::ScalarValue& l = value_;
  const sql::ScalarValue& r = right.value_;
  const arrow::DataType& lt = *l.type();
  const arrow::DataType& rt = *r.type();
  const bool right_untyped_null = rt.id() == Type::kNull;

  switch (lt.id()) {
    case Type::kNull:
      if (right_untyped_null) return KeyOrder::kEqual;
      return d::NotYetImplemented("", location);
    case Type::kLargeList:
    case Type::kLargeListView:
      return d::NotYetImplemented("", location);
    case Type::kUnion:
      return d::NotYetImplemented("Support for union scalars", location);
    case Type::kList:
    case Type::kMap:
    case Type::kStruct:
    case Type::kDictionary:
      // A nested value against the untyped null: Equal only when the value
      // itself is null. Two nested values have no order.
      if (right_untyped_null) return l.is_null() ? KeyOrder::kEqual : KeyOrder::kGreater;
      if (rt.id() != lt.id()) {
        const std::string name = d::MismatchName(lt);
        return Error::Internal(StrFormat("Attempt to compare {} with non-{}", name, name),
                               location);
      }
      return d::NotYetImplemented("", location);
    case Type::kFixedSizeList:
      if (right_untyped_null) return l.is_null() ? KeyOrder::kEqual : KeyOrder::kGreater;
      if (rt.id() != lt.id()) {
        return Error::Internal("Attempt to compare FixedSizeList with non-FixedSizeList", location);
      }
      if (lt.Equals(rt) && l.Equals(r)) return d::NotYetImplemented("", location);
      return Error::Internal(
          "Attempt to compare fixed size list elements with different widths/fields", location);
    default:
      break;
  }

  if (right_untyped_null) return l.is_null() ? KeyOrder::kEqual : KeyOrder::kGreater;
  if (!d::IsPartner(lt, rt)) {
    const std::string name = d::MismatchName(lt);
    return Error::Internal(StrFormat("Attempt to compare {} with non-{}", name, name), location);
  }
  if (d::IsDecimal(lt.id()) && (lt.precision() != rt.precision() || lt.scale() != rt.scale())) {
    return Error::Internal("Attempt to compare decimals with unequal precision / scale", location);
  }
  if (l.is_null() || r.is_null()) {
    if (l.is_null() && r.is_null()) return KeyOrder::kEqual;
    return l.is_null() ? KeyOrder::kLess : KeyOrder::kGreater;
  }
  return d::ComparePresent(l, r, location);
}

std::string OrderableScalarValue::DebugString() const {
  return StrCat("OrderableScalarValue(", sql::ScalarDebugString(value_), ")");
}

}  // namespace vantri::quarn
