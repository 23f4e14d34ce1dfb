#include "lib/sql/coercion.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/kernels.h"

namespace vantri::sql {

namespace coercion_detail {

using arrow::DataTypePtr;
using arrow::Type;

bool IsSignedInt(Type id) { return id >= Type::kInt8 && id <= Type::kInt64; }
bool IsUnsignedInt(Type id) { return id >= Type::kUInt8 && id <= Type::kUInt64; }
bool IsInt(Type id) { return IsSignedInt(id) || IsUnsignedInt(id); }

int IntBits(Type id) {
  switch (id) {
    case Type::kInt8:
    case Type::kUInt8:
      return 8;
    case Type::kInt16:
    case Type::kUInt16:
      return 16;
    case Type::kInt32:
    case Type::kUInt32:
      return 32;
    default:
      return 64;
  }
}

DataTypePtr SignedOfBits(int bits) {
  switch (bits) {
    case 8:
      return arrow::Int8();
    case 16:
      return arrow::Int16();
    case 32:
      return arrow::Int32();
    default:
      return arrow::Int64();
  }
}

DataTypePtr UnsignedOfBits(int bits) {
  switch (bits) {
    case 8:
      return arrow::UInt8();
    case 16:
      return arrow::UInt16();
    case 32:
      return arrow::UInt32();
    default:
      return arrow::UInt64();
  }
}

// Range of an integer type as [min, max] in 128-bit arithmetic.
void IntRange(Type id, __int128* lo, __int128* hi) {
  const int bits = IntBits(id);
  if (IsSignedInt(id)) {
    *hi = (static_cast<__int128>(1) << (bits - 1)) - 1;
    *lo = -*hi - 1;
  } else {
    *lo = 0;
    *hi = (static_cast<__int128>(1) << bits) - 1;
  }
}

__int128 IntValue(const ScalarValue& v) {
  return IsSignedInt(v.type()->id()) ? static_cast<__int128>(v.int_value())
                                     : static_cast<__int128>(v.uint_value());
}

ScalarValue MakeIntScalar(const DataTypePtr& type, __int128 value) {
  if (IsSignedInt(type->id())) return ScalarValue::MakeInt(type, static_cast<int64_t>(value));
  return ScalarValue::MakeUInt(type, static_cast<uint64_t>(value));
}

int UnitIndex(arrow::TimeUnit u) { return static_cast<int>(u); }

std::optional<ScalarValue> Bytes(const DataTypePtr& type, const ScalarValue& v) {
  if (v.is_null()) return ScalarValue::MakeNull(type);
  auto r = ScalarValue::MakeBytes(type, v.bytes_value());
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// Little-endian two's complement bytes of `value`, sign-extended to `width`.
std::string DecimalBytes(__int128 value, int width) {
  std::string out(static_cast<size_t>(width), value < 0 ? '\xff' : '\0');
  std::memcpy(out.data(), &value, sizeof(value));
  return out;
}

std::optional<ScalarValue> Int64ToDecimal(const ScalarValue& v, const DataTypePtr& type) {
  if (v.is_null()) return ScalarValue::MakeNull(type);
  const int scale = type->scale();
  if (scale < 0 || scale > 18) return std::nullopt;
  __int128 x = v.int_value();
  for (int i = 0; i < scale; ++i) x *= 10;
  if (type->precision() <= 38) {
    __int128 limit = 1;
    for (int i = 0; i < type->precision(); ++i) limit *= 10;
    if (x >= limit || x <= -limit) return std::nullopt;
  }
  const int width = type->id() == Type::kDecimal128 ? 16 : 32;
  auto r = ScalarValue::MakeBytes(type, DecimalBytes(x, width));
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

bool IsTime(Type id) { return id == Type::kTime32 || id == Type::kTime64; }
bool IsList(Type id) {
  return id == Type::kList || id == Type::kLargeList || id == Type::kFixedSizeList;
}

}  // namespace coercion_detail

std::optional<ScalarValue> CoerceScalarToType(const ScalarValue& value,
                                              const arrow::DataTypePtr& type) {
  using namespace coercion_detail;  // NOLINT
  const DataTypePtr& src = value.type();
  const Type s = src->id();
  const Type t = type->id();
  if (s == Type::kNull) return value;
  if (IsInt(s)) {
    if (s == t) return value;
    if (value.is_null()) return std::nullopt;
    if (IsInt(t)) {
      __int128 lo, hi;
      IntRange(t, &lo, &hi);
      const __int128 x = IntValue(value);
      if (x < lo || x > hi) return std::nullopt;
      return MakeIntScalar(type, x);
    }
    if (t == Type::kFloat32) return ScalarValue::MakeFloat32(static_cast<float>(IntValue(value)));
    if (t == Type::kFloat64) {
      return ScalarValue::MakeFloat64(static_cast<double>(IntValue(value)));
    }
    if (s == Type::kInt64 && (t == Type::kDecimal128 || t == Type::kDecimal256)) {
      return Int64ToDecimal(value, type);
    }
    return std::nullopt;
  }
  switch (s) {
    case Type::kBoolean:
      if (t == Type::kBoolean) return value;
      return std::nullopt;
    case Type::kFloat32:
      if (t == Type::kFloat32) return value;
      if (t == Type::kFloat64 && value.is_valid()) {
        return ScalarValue::MakeFloat64(static_cast<double>(value.float_value()));
      }
      return std::nullopt;
    case Type::kFloat64:
      if (t == Type::kFloat64) return value;
      if (t == Type::kFloat32 && value.is_valid()) {
        return ScalarValue::MakeFloat32(static_cast<float>(value.double_value()));
      }
      return std::nullopt;
    case Type::kUtf8:
    case Type::kLargeUtf8:
      if (t == s) return value;
      if (t == Type::kUtf8 || t == Type::kLargeUtf8) return Bytes(type, value);
      return std::nullopt;
    case Type::kBinary:
      if (t == Type::kBinary) return value;
      if (t == Type::kLargeBinary) return Bytes(type, value);
      if (t == Type::kFixedSizeBinary && value.is_valid() &&
          value.bytes_value().size() == static_cast<size_t>(type->fixed_size())) {
        return Bytes(type, value);
      }
      return std::nullopt;
    case Type::kFixedSizeBinary:
      if (t == Type::kBinary) return Bytes(type, value);
      if (t == Type::kFixedSizeBinary && type->fixed_size() == src->fixed_size()) {
        return Bytes(type, value);
      }
      return std::nullopt;
    case Type::kList:
    case Type::kLargeList:
    case Type::kFixedSizeList: {
      if (!IsList(t)) return std::nullopt;
      auto array = value.ToArray(1);
      if (!array.ok()) return std::nullopt;
      auto cast = CastArray(**array, type, /*safe=*/false);
      if (!cast.ok()) return std::nullopt;
      auto out = ScalarValue::FromArray(**cast, 0);
      if (!out.ok()) return std::nullopt;
      return std::move(out).value();
    }
    case Type::kDate32:
      if (t == Type::kDate32) return value;
      if (t == Type::kDate64) {
        if (value.is_null()) return ScalarValue::MakeNull(type);
        return ScalarValue::MakeInt(type, value.int_value() * 86400000LL);
      }
      return std::nullopt;
    case Type::kDate64:
      if (t == Type::kDate64) return value;
      if (t == Type::kDate32) {
        if (value.is_null()) return ScalarValue::MakeNull(type);
        return ScalarValue::MakeInt(type, value.int_value() / 86400000LL);
      }
      return std::nullopt;
    case Type::kTime32:
    case Type::kTime64: {
      if (!IsTime(t)) return std::nullopt;
      if (src->unit() == type->unit()) return value;
      if (value.is_null()) return std::nullopt;
      const int diff = UnitIndex(type->unit()) - UnitIndex(src->unit());
      int64_t ratio = 1;
      for (int i = 0; i < std::abs(diff); ++i) ratio *= 1000;
      const int64_t x = value.int_value();
      return ScalarValue::MakeInt(type, diff > 0 ? x * ratio : x / ratio);
    }
    case Type::kTimestamp: {
      if (t != Type::kTimestamp) return std::nullopt;
      if (src->unit() == type->unit()) return value;
      if (value.is_null()) return std::nullopt;
      const int diff = UnitIndex(type->unit()) - UnitIndex(src->unit());
      int64_t ratio = 1;
      for (int i = 0; i < std::abs(diff); ++i) ratio *= 1000;
      const int64_t x = value.int_value();
      int64_t y;
      if (diff > 0) {
        if (__builtin_mul_overflow(x, ratio, &y)) return std::nullopt;
      } else {
        y = x / ratio;
      }
      return ScalarValue::MakeInt(type, y);
    }
    default:
      return std::nullopt;
  }
}

namespace coercion_detail {

DataTypePtr NumericCommonType(const DataTypePtr& l, const DataTypePtr& r) {
  const Type a = l->id(), b = r->id();
  if (a == b) return l;
  const bool af = a == Type::kFloat32 || a == Type::kFloat64;
  const bool bf = b == Type::kFloat32 || b == Type::kFloat64;
  if (af || bf) {
    if (a == Type::kFloat64 || b == Type::kFloat64) return arrow::Float64();
    const Type other = af ? b : a;
    if (IsInt(other) && IntBits(other) > 16) return arrow::Float64();
    return arrow::Float32();
  }
  if (IsSignedInt(a) == IsSignedInt(b)) {
    const int bits = std::max(IntBits(a), IntBits(b));
    return IsSignedInt(a) ? SignedOfBits(bits) : UnsignedOfBits(bits);
  }
  const Type u = IsUnsignedInt(a) ? a : b;
  const Type sgn = IsSignedInt(a) ? a : b;
  if (IntBits(sgn) > IntBits(u)) return SignedOfBits(IntBits(sgn));
  if (IntBits(u) < 64) return SignedOfBits(IntBits(u) * 2);
  return arrow::Decimal128(20, 0);
}

bool IsNumeric(Type id) { return IsInt(id) || id == Type::kFloat32 || id == Type::kFloat64; }
bool IsStringType(Type id) { return id == Type::kUtf8 || id == Type::kLargeUtf8; }
bool IsBinaryType(Type id) {
  return id == Type::kBinary || id == Type::kLargeBinary || id == Type::kFixedSizeBinary;
}
bool IsTemporal(Type id) {
  return id == Type::kDate32 || id == Type::kDate64 || id == Type::kTimestamp || IsTime(id);
}

}  // namespace coercion_detail

arrow::DataTypePtr ComparisonCommonType(const arrow::DataTypePtr& l, const arrow::DataTypePtr& r) {
  using namespace coercion_detail;  // NOLINT
  const Type a = l->id(), b = r->id();
  if (l->Equals(*r)) return l;
  if (a == Type::kNull) return r;
  if (b == Type::kNull) return l;
  if (a == Type::kDictionary) return ComparisonCommonType(l->value_type(), r);
  if (b == Type::kDictionary) return ComparisonCommonType(l, r->value_type());
  if (IsNumeric(a) && IsNumeric(b)) return NumericCommonType(l, r);
  if ((a == Type::kDecimal128 && IsInt(b)) || (b == Type::kDecimal128 && IsInt(a))) {
    return a == Type::kDecimal128 ? l : r;
  }
  if (IsStringType(a) && IsStringType(b)) {
    return (a == Type::kLargeUtf8 || b == Type::kLargeUtf8) ? arrow::LargeUtf8() : arrow::Utf8();
  }
  if (IsBinaryType(a) && IsBinaryType(b)) {
    return (a == Type::kLargeBinary || b == Type::kLargeBinary) ? arrow::LargeBinary()
                                                                : arrow::Binary();
  }
  if (IsTemporal(a) && IsStringType(b)) return l;
  if (IsTemporal(b) && IsStringType(a)) return r;
  if ((a == Type::kDate32 || a == Type::kDate64) && (b == Type::kDate32 || b == Type::kDate64)) {
    return arrow::Date64();
  }
  if (a == Type::kTimestamp && b == Type::kTimestamp) {
    return l->unit() >= r->unit() ? l : arrow::Timestamp(r->unit(), l->timezone());
  }
  if (a == Type::kTimestamp && (b == Type::kDate32 || b == Type::kDate64)) return l;
  if (b == Type::kTimestamp && (a == Type::kDate32 || a == Type::kDate64)) return r;
  if (a == Type::kTime32 || a == Type::kTime64) {
    if (b == Type::kTime32 || b == Type::kTime64) return l->unit() >= r->unit() ? l : r;
  }
  return nullptr;
}

Result<arrow::DataTypePtr> ArithmeticResultType(Operator op, const arrow::DataTypePtr& l,
                                                const arrow::DataTypePtr& r) {
  using namespace coercion_detail;  // NOLINT
  const Type a = l->id(), b = r->id();
  if (a == Type::kNull && b == Type::kNull) return arrow::Int64();
  if (a == Type::kNull && IsNumeric(b)) return r;
  if (b == Type::kNull && IsNumeric(a)) return l;
  if (IsNumeric(a) && IsNumeric(b)) {
    DataTypePtr common = NumericCommonType(l, r);
    if (common->id() != Type::kDecimal128) return common;
  }
  return PlanError(StrFormat("Cannot coerce arithmetic expression {} {} {} to valid types",
                             l->ToString(), OperatorText(op), r->ToString()));
}

}  // namespace vantri::sql
