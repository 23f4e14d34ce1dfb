#include "lib/sql/kernels.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"

namespace vantri::sql {

namespace kernels_detail {

using arrow::Array;
using arrow::ArrayPtr;
using arrow::Buffer;
using arrow::BufferPtr;
using arrow::DataTypePtr;
using arrow::Type;

Result<ColumnarValue> ScalarOf(const ArrayPtr& one_row) {
  ASSIGN_OR_RETURN(ScalarValue s, ScalarValue::FromArray(*one_row, 0));
  return ColumnarValue(std::move(s));
}

ArrayPtr MakeBooleanArray(int64_t n, std::shared_ptr<Buffer> values, BufferPtr validity) {
  return Array::MakeUnchecked(arrow::Boolean(), n, {std::move(validity), std::move(values)});
}

// --- text to temporal --------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool ReadDigits(std::string_view s, size_t* pos, size_t n, int64_t* out) {
  if (*pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool ParseDate(std::string_view s, size_t* pos, int64_t* days) {
  int64_t y, m, d;
  if (!ReadDigits(s, pos, 4, &y) || *pos >= s.size() || s[*pos] != '-') return false;
  ++*pos;
  if (!ReadDigits(s, pos, 2, &m) || *pos >= s.size() || s[*pos] != '-') return false;
  ++*pos;
  if (!ReadDigits(s, pos, 2, &d)) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return false;
  *days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// "YYYY-MM-DD[( |T)HH:MM[:SS[.fff...]]][Z|(+|-)HH[:MM]]" to nanoseconds since
// the epoch (UTC when no offset is written).
bool ParseTimestampNs(std::string_view s, int64_t* ns) {
  s = StripAsciiWhitespace(s);
  size_t pos = 0;
  int64_t days;
  if (!ParseDate(s, &pos, &days)) return false;
  int64_t h = 0, mi = 0, sec = 0, frac = 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    if (!ReadDigits(s, &pos, 2, &h) || pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    if (!ReadDigits(s, &pos, 2, &mi)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadDigits(s, &pos, 2, &sec)) return false;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (digits < 9) {
            frac = frac * 10 + (s[pos] - '0');
            ++digits;
          }
          ++pos;
        }
        if (digits == 0) return false;
        for (; digits < 9; ++digits) frac *= 10;
      }
    }
    if (h > 23 || mi > 59 || sec > 60) return false;
  }
  int64_t offset_s = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int64_t oh, om = 0;
      if (!ReadDigits(s, &pos, 2, &oh)) return false;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && !ReadDigits(s, &pos, 2, &om)) return false;
      offset_s = sign * (oh * 3600 + om * 60);
    }
  }
  if (pos != s.size()) return false;
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_s;
  int64_t out;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &out) ||
      __builtin_add_overflow(out, frac, &out)) {
    return false;
  }
  *ns = out;
  return true;
}

Result<ArrayPtr> CastTextToTemporal(const Array& array, const DataTypePtr& to, bool safe) {
  auto cast_one = [&](std::string_view text, int64_t* out) {
    if (to->id() == Type::kDate32 || to->id() == Type::kDate64) {
      size_t pos = 0;
      int64_t days;
      const std::string_view t = StripAsciiWhitespace(text);
      if (!ParseDate(t, &pos, &days) || pos != t.size()) return false;
      *out = to->id() == Type::kDate32 ? days : days * 86400000;
      return true;
    }
    int64_t ns;
    if (!ParseTimestampNs(text, &ns)) return false;
    static constexpr int64_t kDiv[] = {1000000000, 1000000, 1000, 1};
    *out = ns / kDiv[static_cast<int>(to->unit())];
    return true;
  };
  const bool large = array.type_id() == Type::kLargeUtf8;
  const int64_t n = array.length();
  arrow::BitmapBuilder validity;
  arrow::BufferBuilder values;
  const bool wide = to->id() != Type::kDate32;
  values.Reserve(n * (wide ? 8 : 4));
  for (int64_t i = 0; i < n; ++i) {
    int64_t v = 0;
    bool valid = array.IsValid(i);
    if (valid) {
      const std::string_view text = large ? arrow::VarBinaryView<int64_t>(array).Value(i)
                                          : arrow::VarBinaryView<int32_t>(array).Value(i);
      if (!cast_one(text, &v)) {
        if (!safe) {
          return arrow::CastError(
              StrFormat("Cannot cast string '{}' to value of {} type", text, to->ToString()));
        }
        valid = false;
      }
    }
    validity.Append(valid);
    if (wide) {
      values.UnsafeAppend<int64_t>(v);
    } else {
      values.UnsafeAppend<int32_t>(static_cast<int32_t>(v));
    }
  }
  BufferPtr bitmap = validity.false_count() > 0 ? BufferPtr(validity.Finish()) : nullptr;
  return Array::MakeUnchecked(to, n, {std::move(bitmap), values.Finish()});
}

// --- arithmetic ----------------------------------------------------------------

template <typename T>
Result<ArrayPtr> ArithmeticTyped(Operator op, const Array& l, const Array& r) {
  const int64_t n = l.length();
  auto out = Buffer::Allocate(n * static_cast<int64_t>(sizeof(T)));
  T* dst = out->mutable_data_as<T>();
  const T* a = l.buffer(1)->data_as<T>() + l.offset();
  const T* b = r.buffer(1)->data_as<T>() + r.offset();
  BufferPtr validity = arrow::bits::And(l.validity(), l.offset(), r.validity(), r.offset(), n);
  const uint8_t* v = validity ? validity->data() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    if (v != nullptr && !arrow::bits::Get(v, i)) {
      dst[i] = T{};
      continue;
    }
    const T x = a[i], y = b[i];
    if constexpr (std::is_floating_point_v<T>) {
      switch (op) {
        case Operator::kPlus:
          dst[i] = x + y;
          break;
        case Operator::kMinus:
          dst[i] = x - y;
          break;
        case Operator::kMultiply:
          dst[i] = x * y;
          break;
        case Operator::kDivide:
          if (y == 0) return ExecutionError("Divide by zero error");
          dst[i] = x / y;
          break;
        default:
          if (y == 0) return ExecutionError("Divide by zero error");
          dst[i] = std::fmod(x, y);
          break;
      }
    } else {
      bool overflow = false;
      switch (op) {
        case Operator::kPlus:
          overflow = __builtin_add_overflow(x, y, &dst[i]);
          break;
        case Operator::kMinus:
          overflow = __builtin_sub_overflow(x, y, &dst[i]);
          break;
        case Operator::kMultiply:
          overflow = __builtin_mul_overflow(x, y, &dst[i]);
          break;
        case Operator::kDivide:
        case Operator::kModulo:
          if (y == 0) return ExecutionError("Divide by zero error");
          if constexpr (std::is_signed_v<T>) {
            if (x == std::numeric_limits<T>::min() && y == T(-1)) {
              if (op == Operator::kModulo) {
                dst[i] = 0;
                break;
              }
              overflow = true;
              break;
            }
          }
          dst[i] = op == Operator::kDivide ? static_cast<T>(x / y) : static_cast<T>(x % y);
          break;
        default:
          break;
      }
      if (overflow) {
        return arrow::ArithmeticOverflow(
            StrFormat("Overflow happened on: {} {} {}", x, OperatorText(op), y));
      }
    }
  }
  return Array::MakeUnchecked(l.type(), n, {std::move(validity), std::move(out)});
}

template <typename T>
ArrayPtr NegateTyped(const Array& a) {
  const int64_t n = a.length();
  auto out = Buffer::Allocate(n * static_cast<int64_t>(sizeof(T)));
  T* dst = out->mutable_data_as<T>();
  const T* src = a.buffer(1)->data_as<T>() + a.offset();
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
      // Wraps like two's complement for the minimum value instead of UB.
      dst[i] = static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(src[i]));
    } else {
      dst[i] = -src[i];
    }
  }
  BufferPtr validity =
      a.validity() == nullptr ? nullptr : arrow::bits::CopyToNew(a.validity(), a.offset(), n);
  return Array::MakeUnchecked(a.type(), n, {std::move(validity), std::move(out)});
}

// Dispatches on the physical width of a numeric type.
template <template <typename> class F, typename... Args>
auto DispatchNumeric(Type id, Args&&... args) {
  switch (id) {
    case Type::kInt8:
      return F<int8_t>()(std::forward<Args>(args)...);
    case Type::kInt16:
      return F<int16_t>()(std::forward<Args>(args)...);
    case Type::kInt32:
    case Type::kDate32:
      return F<int32_t>()(std::forward<Args>(args)...);
    case Type::kInt64:
    case Type::kDate64:
    case Type::kTimestamp:
    case Type::kDuration:
      return F<int64_t>()(std::forward<Args>(args)...);
    case Type::kUInt8:
      return F<uint8_t>()(std::forward<Args>(args)...);
    case Type::kUInt16:
      return F<uint16_t>()(std::forward<Args>(args)...);
    case Type::kUInt32:
      return F<uint32_t>()(std::forward<Args>(args)...);
    case Type::kUInt64:
      return F<uint64_t>()(std::forward<Args>(args)...);
    case Type::kFloat32:
      return F<float>()(std::forward<Args>(args)...);
    default:
      return F<double>()(std::forward<Args>(args)...);
  }
}

template <typename T>
struct ArithmeticFn {
  Result<ArrayPtr> operator()(Operator op, const Array& l, const Array& r) {
    return ArithmeticTyped<T>(op, l, r);
  }
};
template <typename T>
struct NegateFn {
  Result<ArrayPtr> operator()(const Array& a) { return NegateTyped<T>(a); }
};

bool IsNumericOrTemporalInt(Type id) {
  return (id >= Type::kInt8 && id <= Type::kUInt64) || id == Type::kFloat32 || id == Type::kFloat64;
}

// --- LIKE helpers ---------------------------------------------------------------

size_t Utf8Len(unsigned char b0) {
  return b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : 4;
}

std::string MapCase(std::string_view text, bool lower) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      char c = static_cast<char>(b0);
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
      ++i;
      continue;
    }
    const size_t n = std::min(Utf8Len(b0), text.size() - i);
    UChar32 cp = 0;
    bool ok = n > 1;
    cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    const UChar32 m = lower ? u_tolower(cp) : u_toupper(cp);
    char buf[4];
    size_t len;
    if (m < 0x80) {
      buf[0] = static_cast<char>(m);
      len = 1;
    } else if (m < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (m >> 6));
      buf[1] = static_cast<char>(0x80 | (m & 0x3F));
      len = 2;
    } else if (m < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (m >> 12));
      buf[1] = static_cast<char>(0x80 | ((m >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (m & 0x3F));
      len = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (m >> 18));
      buf[1] = static_cast<char>(0x80 | ((m >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((m >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (m & 0x3F));
      len = 4;
    }
    out.append(buf, len);
    i += n;
  }
  return out;
}

// Reads the string values of a Utf8 or LargeUtf8 array.
template <typename Fn>
void ForEachString(const Array& a, Fn&& fn) {
  if (a.type_id() == Type::kLargeUtf8 || a.type_id() == Type::kLargeBinary) {
    arrow::VarBinaryView<int64_t> v(a);
    for (int64_t i = 0; i < a.length(); ++i)
      fn(i, v.IsNull(i), v.IsNull(i) ? std::string_view() : v.Value(i));
  } else {
    arrow::VarBinaryView<int32_t> v(a);
    for (int64_t i = 0; i < a.length(); ++i)
      fn(i, v.IsNull(i), v.IsNull(i) ? std::string_view() : v.Value(i));
  }
}

}  // namespace kernels_detail

Result<arrow::ArrayPtr> CastArray(const arrow::Array& array, const arrow::DataTypePtr& to,
                                  bool safe) {
  using arrow::Type;
  if (array.type()->Equals(*to)) return arrow::ArrayPtr(std::make_shared<arrow::Array>(array));
  const Type from = array.type_id();
  if ((from == Type::kUtf8 || from == Type::kLargeUtf8) &&
      (to->id() == Type::kDate32 || to->id() == Type::kDate64 || to->id() == Type::kTimestamp)) {
    return kernels_detail::CastTextToTemporal(array, to, safe);
  }
  arrow::CastOptions options;
  options.safe = safe;
  return arrow::Cast(array, to, options);
}

Result<arrow::ArrayPtr> ColumnarValue::ToArray(int64_t num_rows) const {
  if (is_array()) return array();
  return scalar().ToArray(num_rows);
}

Result<ColumnarValue> CastValue(const ColumnarValue& value, const arrow::DataTypePtr& to,
                                bool safe) {
  if (value.type()->Equals(*to)) return value;
  if (value.is_array()) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr out, CastArray(*value.array(), to, safe));
    return ColumnarValue(std::move(out));
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr one, value.scalar().ToArray(1));
  ASSIGN_OR_RETURN(arrow::ArrayPtr out, CastArray(*one, to, safe));
  return kernels_detail::ScalarOf(out);
}

namespace kernels_detail {

arrow::CompareOp ToCompareOp(Operator op) {
  switch (op) {
    case Operator::kEq:
      return arrow::CompareOp::kEq;
    case Operator::kNotEq:
      return arrow::CompareOp::kNotEq;
    case Operator::kLt:
      return arrow::CompareOp::kLt;
    case Operator::kLtEq:
      return arrow::CompareOp::kLtEq;
    case Operator::kGt:
      return arrow::CompareOp::kGt;
    default:
      return arrow::CompareOp::kGtEq;
  }
}

Result<ColumnarValue> AllNullBoolean(const ColumnarValue& l, const ColumnarValue& r,
                                     int64_t num_rows) {
  if (l.is_scalar() && r.is_scalar()) return ColumnarValue(ScalarValue::MakeNull(arrow::Boolean()));
  ASSIGN_OR_RETURN(arrow::ArrayPtr a, arrow::MakeArrayOfNulls(arrow::Boolean(), num_rows));
  return ColumnarValue(std::move(a));
}

}  // namespace kernels_detail

Result<ColumnarValue> CompareValues(Operator op, const ColumnarValue& l, const ColumnarValue& r,
                                    int64_t num_rows) {
  using kernels_detail::ToCompareOp;
  if (l.type()->id() == arrow::Type::kNull || r.type()->id() == arrow::Type::kNull) {
    return kernels_detail::AllNullBoolean(l, r, num_rows);
  }
  if (l.is_array() && r.is_array()) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr out, arrow::Compare(ToCompareOp(op), *l.array(), *r.array()));
    return ColumnarValue(std::move(out));
  }
  if (l.is_array()) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr out, arrow::Compare(ToCompareOp(op), *l.array(), r.scalar()));
    return ColumnarValue(std::move(out));
  }
  if (r.is_array()) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr out,
                     arrow::Compare(ToCompareOp(SwapComparison(op)), *r.array(), l.scalar()));
    return ColumnarValue(std::move(out));
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr one, l.scalar().ToArray(1));
  ASSIGN_OR_RETURN(arrow::ArrayPtr out, arrow::Compare(ToCompareOp(op), *one, r.scalar()));
  return kernels_detail::ScalarOf(out);
}

namespace kernels_detail {

// Kleene value of a Boolean scalar: 1 true, 0 false, -1 null.
int Tri(const ScalarValue& s) {
  if (s.is_null() || s.type()->id() != Type::kBoolean) return -1;
  return s.bool_value() ? 1 : 0;
}

ScalarValue FromTri(int v) {
  return v < 0 ? ScalarValue::MakeNull(arrow::Boolean()) : ScalarValue::MakeBool(v == 1);
}

Result<ArrayPtr> AsBooleanArray(const ColumnarValue& v, int64_t num_rows) {
  if (v.type()->id() == Type::kNull) return arrow::MakeArrayOfNulls(arrow::Boolean(), num_rows);
  if (v.is_array()) return v.array();
  if (v.scalar().is_null()) return arrow::MakeArrayOfNulls(arrow::Boolean(), num_rows);
  return v.scalar().ToArray(num_rows);
}

}  // namespace kernels_detail

Result<ColumnarValue> LogicalValues(Operator op, const ColumnarValue& l, const ColumnarValue& r,
                                    int64_t num_rows) {
  using namespace kernels_detail;  // NOLINT
  const bool is_and = op == Operator::kAnd;
  if (l.is_scalar() && r.is_scalar()) {
    const int a = Tri(l.scalar()), b = Tri(r.scalar());
    if (is_and) {
      if (a == 0 || b == 0) return ColumnarValue(FromTri(0));
      if (a == -1 || b == -1) return ColumnarValue(FromTri(-1));
      return ColumnarValue(FromTri(1));
    }
    if (a == 1 || b == 1) return ColumnarValue(FromTri(1));
    if (a == -1 || b == -1) return ColumnarValue(FromTri(-1));
    return ColumnarValue(FromTri(0));
  }
  // A decisive scalar settles every row; a neutral one passes the other side on.
  for (int side = 0; side < 2; ++side) {
    const ColumnarValue& s = side == 0 ? l : r;
    const ColumnarValue& other = side == 0 ? r : l;
    if (!s.is_scalar()) continue;
    const int t = Tri(s.scalar());
    if (t == (is_and ? 0 : 1)) return ColumnarValue(FromTri(t));
    if (t == (is_and ? 1 : 0) && other.type()->id() == Type::kBoolean) return other;
  }
  ASSIGN_OR_RETURN(ArrayPtr a, AsBooleanArray(l, num_rows));
  ASSIGN_OR_RETURN(ArrayPtr b, AsBooleanArray(r, num_rows));
  ASSIGN_OR_RETURN(ArrayPtr out, is_and ? arrow::And(*a, *b) : arrow::Or(*a, *b));
  return ColumnarValue(std::move(out));
}

Result<ColumnarValue> NotValue(const ColumnarValue& v) {
  if (v.is_scalar()) {
    const int t = kernels_detail::Tri(v.scalar());
    return ColumnarValue(kernels_detail::FromTri(t < 0 ? -1 : 1 - t));
  }
  if (v.type()->id() == arrow::Type::kNull) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr a,
                     arrow::MakeArrayOfNulls(arrow::Boolean(), v.array()->length()));
    return ColumnarValue(std::move(a));
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr out, arrow::Not(*v.array()));
  return ColumnarValue(std::move(out));
}

Result<ColumnarValue> ArithmeticValues(Operator op, const ColumnarValue& l, const ColumnarValue& r,
                                       int64_t num_rows) {
  using namespace kernels_detail;  // NOLINT
  if (l.type()->id() == Type::kNull || r.type()->id() == Type::kNull) {
    const DataTypePtr& t = l.type()->id() == Type::kNull ? r.type() : l.type();
    if (l.is_scalar() && r.is_scalar()) return ColumnarValue(ScalarValue::MakeNull(t));
    ASSIGN_OR_RETURN(ArrayPtr a, arrow::MakeArrayOfNulls(t, num_rows));
    return ColumnarValue(std::move(a));
  }
  if (!l.type()->Equals(*r.type()) || !IsNumericOrTemporalInt(l.type()->id())) {
    return ExecutionError(StrFormat("Cannot apply {} to {} and {}", OperatorText(op),
                                    l.type()->ToString(), r.type()->ToString()));
  }
  const bool scalar = l.is_scalar() && r.is_scalar();
  const int64_t n = scalar ? 1 : num_rows;
  ASSIGN_OR_RETURN(ArrayPtr a, l.ToArray(n));
  ASSIGN_OR_RETURN(ArrayPtr b, r.ToArray(n));
  ASSIGN_OR_RETURN(ArrayPtr out, DispatchNumeric<ArithmeticFn>(l.type()->id(), op, *a, *b));
  if (scalar) return ScalarOf(out);
  return ColumnarValue(std::move(out));
}

Result<ColumnarValue> NegateValue(const ColumnarValue& v) {
  using namespace kernels_detail;  // NOLINT
  if (v.type()->id() == Type::kNull) return v;
  if (!IsNumericOrTemporalInt(v.type()->id())) {
    return ExecutionError(
        StrFormat("Negation only supports numeric types, got {}", v.type()->ToString()));
  }
  ASSIGN_OR_RETURN(ArrayPtr a, v.ToArray(1));
  ASSIGN_OR_RETURN(ArrayPtr out, DispatchNumeric<NegateFn>(v.type()->id(), *a));
  if (v.is_scalar()) return ScalarOf(out);
  return ColumnarValue(std::move(out));
}

Result<ColumnarValue> ConcatValues(const ColumnarValue& l, const ColumnarValue& r,
                                   int64_t num_rows) {
  using namespace kernels_detail;  // NOLINT
  const bool scalar = l.is_scalar() && r.is_scalar();
  const int64_t n = scalar ? 1 : num_rows;
  ASSIGN_OR_RETURN(ArrayPtr a, CastValue(l, arrow::Utf8(), false).ValueOr(l).ToArray(n));
  ASSIGN_OR_RETURN(ArrayPtr b, CastValue(r, arrow::Utf8(), false).ValueOr(r).ToArray(n));
  if (!a->type()->is_string() || !b->type()->is_string()) {
    return ExecutionError("String concatenation needs text operands");
  }
  std::vector<std::string_view> left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
  std::vector<bool> nulls(static_cast<size_t>(n));
  ForEachString(*a, [&](int64_t i, bool null, std::string_view s) {
    left[static_cast<size_t>(i)] = s;
    if (null) nulls[static_cast<size_t>(i)] = true;
  });
  ForEachString(*b, [&](int64_t i, bool null, std::string_view s) {
    right[static_cast<size_t>(i)] = s;
    if (null) nulls[static_cast<size_t>(i)] = true;
  });
  arrow::StringBuilder builder(arrow::Utf8());
  std::string buf;
  for (int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    if (nulls[k]) {
      builder.AppendNull();
      continue;
    }
    buf.assign(left[k]);
    buf.append(right[k]);
    builder.Append(buf);
  }
  ASSIGN_OR_RETURN(ArrayPtr out, builder.Finish());
  if (scalar) return ScalarOf(out);
  return ColumnarValue(std::move(out));
}

Result<ColumnarValue> IsTestValue(ExprKind kind, const ColumnarValue& v) {
  using namespace kernels_detail;  // NOLINT
  auto test = [kind](bool null, bool value) {
    switch (kind) {
      case ExprKind::kIsNull:
        return null;
      case ExprKind::kIsNotNull:
        return !null;
      case ExprKind::kIsTrue:
        return !null && value;
      case ExprKind::kIsFalse:
        return !null && !value;
      case ExprKind::kIsNotTrue:
        return null || !value;
      default:
        return null || value;
    }
  };
  const bool boolean = v.type()->id() == Type::kBoolean;
  if (v.is_scalar()) {
    const bool null = v.scalar().is_null();
    return ColumnarValue(
        ScalarValue::MakeBool(test(null, !null && boolean && v.scalar().bool_value())));
  }
  if (kind == ExprKind::kIsNull || kind == ExprKind::kIsNotNull) {
    ASSIGN_OR_RETURN(ArrayPtr out, kind == ExprKind::kIsNull ? arrow::IsNull(*v.array())
                                                             : arrow::IsNotNull(*v.array()));
    return ColumnarValue(std::move(out));
  }
  const Array& a = *v.array();
  if (!boolean && a.type_id() != Type::kNull) {
    return ExecutionError(
        StrFormat("IS TRUE/FALSE needs a Boolean operand, got {}", a.type()->ToString()));
  }
  const int64_t n = a.length();
  auto out = Buffer::Allocate(arrow::bits::BytesFor(n));
  uint8_t* bits = out->mutable_data();
  const uint8_t* values = boolean ? a.buffer(1)->data() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    const bool null = a.type_id() == Type::kNull || a.IsNull(i);
    const bool value = !null && arrow::bits::Get(values, a.offset() + i);
    if (test(null, value)) arrow::bits::Set(bits, i);
  }
  return ColumnarValue(MakeBooleanArray(n, std::move(out), nullptr));
}

std::string LowerUtf8(std::string_view text) { return kernels_detail::MapCase(text, true); }
std::string UpperUtf8(std::string_view text) { return kernels_detail::MapCase(text, false); }

Result<LikeMatcher> LikeMatcher::Compile(std::string_view pattern,
                                         std::optional<std::string> escape, bool case_insensitive) {
  LikeMatcher m;
  m.case_insensitive_ = case_insensitive;
  m.pattern_ = case_insensitive ? LowerUtf8(pattern) : std::string(pattern);
  const std::string esc = escape && case_insensitive ? LowerUtf8(*escape) : escape.value_or("");
  const std::string& p = m.pattern_;
  size_t i = 0;
  while (i < p.size()) {
    const size_t n =
        std::min(kernels_detail::Utf8Len(static_cast<unsigned char>(p[i])), p.size() - i);
    const std::string_view ch(p.data() + i, n);
    if (!esc.empty() && ch == esc) {
      if (i + n >= p.size()) {
        return ExecutionError("LIKE pattern must not end with escape character");
      }
      const size_t k =
          std::min(kernels_detail::Utf8Len(static_cast<unsigned char>(p[i + n])), p.size() - i - n);
      m.units_.push_back({Unit::kLiteral, static_cast<uint32_t>(i + n), static_cast<uint32_t>(k)});
      i += n + k;
      continue;
    }
    if (ch == "%") {
      if (m.units_.empty() || m.units_.back().kind != Unit::kAny) {
        m.units_.push_back({Unit::kAny, 0, 0});
      }
    } else if (ch == "_") {
      m.units_.push_back({Unit::kOne, 0, 0});
    } else {
      m.units_.push_back({Unit::kLiteral, static_cast<uint32_t>(i), static_cast<uint32_t>(n)});
    }
    i += n;
  }
  // Shapes with at most one literal run and "%" only at the ends.
  size_t first = 0, last = m.units_.size();
  const bool lead_any = !m.units_.empty() && m.units_.front().kind == Unit::kAny;
  const bool trail_any =
      m.units_.size() > (lead_any ? 1u : 0u) && m.units_.back().kind == Unit::kAny;
  if (lead_any) ++first;
  if (trail_any) --last;
  bool literal_run = true;
  for (size_t k = first; k < last; ++k) {
    if (m.units_[k].kind != Unit::kLiteral) {
      literal_run = false;
      break;
    }
    m.needle_.append(p, m.units_[k].offset, m.units_[k].length);
  }
  if (literal_run) {
    m.shape_ = lead_any && trail_any ? Shape::kContains
               : lead_any            ? Shape::kSuffix
               : trail_any           ? Shape::kPrefix
                                     : Shape::kExact;
  }
  return m;
}

bool LikeMatcher::MatchesFolded(std::string_view text) const {
  switch (shape_) {
    case Shape::kExact:
      return text == needle_;
    case Shape::kPrefix:
      return text.starts_with(needle_);
    case Shape::kSuffix:
      return text.ends_with(needle_);
    case Shape::kContains:
      return text.find(needle_) != std::string_view::npos;
    case Shape::kGeneral:
      break;
  }
  size_t p = 0, t = 0, star_t = 0;
  ptrdiff_t star_p = -1;
  auto char_len = [&](size_t at) {
    return std::min(kernels_detail::Utf8Len(static_cast<unsigned char>(text[at])),
                    text.size() - at);
  };
  while (t < text.size()) {
    if (p < units_.size() && units_[p].kind == Unit::kOne) {
      t += char_len(t);
      ++p;
    } else if (p < units_.size() && units_[p].kind == Unit::kLiteral &&
               text.substr(t, units_[p].length) ==
                   std::string_view(pattern_).substr(units_[p].offset, units_[p].length)) {
      t += units_[p].length;
      ++p;
    } else if (p < units_.size() && units_[p].kind == Unit::kAny) {
      star_p = static_cast<ptrdiff_t>(p++);
      star_t = t;
    } else if (star_p >= 0) {
      p = static_cast<size_t>(star_p) + 1;
      star_t += char_len(star_t);
      t = star_t;
    } else {
      return false;
    }
  }
  while (p < units_.size() && units_[p].kind == Unit::kAny) ++p;
  return p == units_.size();
}

bool LikeMatcher::Matches(std::string_view text, std::string* scratch) const {
  if (!case_insensitive_) return MatchesFolded(text);
  scratch->clear();
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      *scratch = LowerUtf8(text);
      return MatchesFolded(*scratch);
    }
    scratch->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return MatchesFolded(*scratch);
}

Result<ColumnarValue> LikeValues(const ColumnarValue& text, const ColumnarValue& pattern,
                                 const std::optional<std::string>& escape, bool case_insensitive,
                                 bool negated, int64_t num_rows) {
  using namespace kernels_detail;  // NOLINT
  if (text.type()->id() == Type::kNull || pattern.type()->id() == Type::kNull ||
      (pattern.is_scalar() && pattern.scalar().is_null())) {
    return AllNullBoolean(text, pattern, num_rows);
  }
  if (!text.type()->is_string() || !pattern.type()->is_string()) {
    return ExecutionError(StrFormat("LIKE needs text operands, got {} and {}",
                                    text.type()->ToString(), pattern.type()->ToString()));
  }
  const bool scalar = text.is_scalar() && pattern.is_scalar();
  const int64_t n = scalar ? 1 : num_rows;
  ASSIGN_OR_RETURN(ArrayPtr texts, text.ToArray(n));
  std::optional<LikeMatcher> fixed;
  ArrayPtr patterns;
  if (pattern.is_scalar()) {
    ASSIGN_OR_RETURN(LikeMatcher m, LikeMatcher::Compile(pattern.scalar().bytes_value(), escape,
                                                         case_insensitive));
    fixed = std::move(m);
  } else {
    patterns = pattern.array();
  }
  std::vector<std::string_view> pattern_values;
  std::vector<bool> pattern_nulls;
  if (patterns) {
    pattern_values.resize(static_cast<size_t>(n));
    pattern_nulls.resize(static_cast<size_t>(n));
    ForEachString(*patterns, [&](int64_t i, bool null, std::string_view s) {
      pattern_values[static_cast<size_t>(i)] = s;
      pattern_nulls[static_cast<size_t>(i)] = null;
    });
  }
  auto out = Buffer::Allocate(arrow::bits::BytesFor(n));
  arrow::BitmapBuilder validity;
  uint8_t* bits = out->mutable_data();
  std::string scratch;
  Status failure;
  ForEachString(*texts, [&](int64_t i, bool null, std::string_view s) {
    bool valid = !null && (!patterns || !pattern_nulls[static_cast<size_t>(i)]);
    bool match = false;
    if (valid) {
      if (fixed) {
        match = fixed->Matches(s, &scratch);
      } else {
        auto m =
            LikeMatcher::Compile(pattern_values[static_cast<size_t>(i)], escape, case_insensitive);
        if (!m.ok()) {
          if (failure.ok()) failure = m.status();
        } else {
          match = m->Matches(s, &scratch);
        }
      }
    }
    validity.Append(valid);
    if (valid && match != negated) arrow::bits::Set(bits, i);
  });
  TRY(failure);
  BufferPtr v = validity.false_count() > 0 ? BufferPtr(validity.Finish()) : nullptr;
  ArrayPtr result = MakeBooleanArray(n, std::move(out), std::move(v));
  if (scalar) return ScalarOf(result);
  return ColumnarValue(std::move(result));
}

}  // namespace vantri::sql
