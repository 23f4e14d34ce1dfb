// `Scalar`: one typed, nullable value, for literals and single values taken out
// of arrays.
//
// Integers, temporal values and booleans are held by value, floats as float or
// double, Float16 as its 16 bits, var-binary, fixed-size binary and decimal
// values as their bytes. Nested and dictionary values are held as a one-row
// array of the scalar's type.
//
// Thread safety: scalars are immutable values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/arrow/array.h"

namespace vantri::arrow {

class Scalar {
 public:
  // The untyped null (type Null).
  Scalar();

  static Scalar MakeNull(DataTypePtr type);
  static Scalar MakeBool(bool value);
  // Signed integers, Date32/64, Time32/64, Timestamp, Duration. REQUIRES: such a
  // type; the value is truncated to the type's width.
  static Scalar MakeInt(DataTypePtr type, int64_t value);
  // Unsigned integers; Float16 takes its 16 bits here.
  static Scalar MakeUInt(DataTypePtr type, uint64_t value);
  static Scalar MakeFloat32(float value);
  static Scalar MakeFloat64(double value);
  // Utf8, LargeUtf8, Binary, LargeBinary, FixedSizeBinary, Decimal128/256 (the
  // little-endian two's complement bytes). Checks UTF-8 and widths.
  static Result<Scalar> MakeBytes(DataTypePtr type, std::string_view bytes);
  static Scalar MakeUtf8(std::string_view text);  // REQUIRES: valid UTF-8.
  // Row `i` of `array` (logically null rows give a null scalar).
  static Result<Scalar> FromArray(const Array& array, int64_t i);

  const DataTypePtr& type() const { return type_; }
  bool is_valid() const { return valid_; }
  bool is_null() const { return !valid_; }

  // Typed access. REQUIRES: is_valid() and a matching type.
  bool bool_value() const { return std::get<bool>(value_); }
  int64_t int_value() const { return std::get<int64_t>(value_); }
  uint64_t uint_value() const { return std::get<uint64_t>(value_); }
  float float_value() const { return std::get<float>(value_); }
  double double_value() const { return std::get<double>(value_); }
  std::string_view bytes_value() const { return std::get<std::string>(value_); }
  // Nested and dictionary types: the one-row array holding the value.
  const ArrayPtr& array_value() const { return std::get<ArrayPtr>(value_); }

  // An array of `length` copies of this value.
  Result<ArrayPtr> ToArray(int64_t length = 1) const;

  // Total order: first by type (display text) when types differ, then nulls
  // first, then values as `CompareValues` orders them.
  int Compare(const Scalar& other) const;
  bool Equals(const Scalar& other) const { return Compare(other) == 0; }
  bool operator==(const Scalar& other) const { return Equals(other); }
  bool operator<(const Scalar& other) const { return Compare(other) < 0; }

  // The value as text ("null", "42", "\"abc\"", "[1, 2]", ...).
  std::string ToString() const;

 private:
  using Value =
      std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, ArrayPtr>;
  Scalar(DataTypePtr type, bool valid, Value value)
      : type_(std::move(type)), valid_(valid), value_(std::move(value)) {}

  DataTypePtr type_;
  bool valid_ = false;
  Value value_;
};

}  // namespace vantri::arrow
