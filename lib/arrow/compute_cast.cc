// The cast kernel.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::arrow {

namespace cast_detail {

// The integer type that stores a temporal type, or the type itself.
DataTypePtr StorageType(const DataTypePtr& t) {
  switch (t->id()) {
    case Type::kDate32:
    case Type::kTime32:
      return Int32();
    case Type::kDate64:
    case Type::kTime64:
    case Type::kTimestamp:
    case Type::kDuration:
      return Int64();
    default:
      return t;
  }
}

bool IsTemporal(Type id) {
  return id == Type::kDate32 || id == Type::kDate64 || id == Type::kTime32 || id == Type::kTime64 ||
         id == Type::kTimestamp || id == Type::kDuration;
}

// The same buffers under another type of the same layout.
ArrayPtr Relabel(const Array& a, const DataTypePtr& to) {
  return Array::MakeUnchecked(to, a.length(), a.buffers(), a.children(), a.dictionary(), a.offset(),
                              a.null_count());
}

// Collects conversion failures: safe casts turn them into nulls, strict casts
// into the first error.
struct Failures {
  const Array& in;
  const DataTypePtr& to;
  bool safe;
  std::shared_ptr<Buffer> cleared;  // bitmap of failed rows (safe)
  Status first;

  bool Fail(int64_t i, const std::string& value_text) {
    if (!safe) {
      first = CastError(StrFormat("Can't cast value {} to type {}", value_text, to->ToString()));
      return false;
    }
    if (!cleared) cleared = Buffer::Allocate(bits::BytesFor(in.length()));
    bits::Set(cleared->mutable_data(), i);
    return true;
  }
  // Validity of the output: the input's, less the failed rows.
  BufferPtr Validity(int64_t* nulls) const {
    const int64_t n = in.length();
    if (!cleared) {
      *nulls = in.null_count();
      return in.null_count() > 0 ? bits::CopyToNew(in.validity(), in.offset(), n) : nullptr;
    }
    auto out = Buffer::Allocate(bits::BytesFor(n));
    uint8_t* o = out->mutable_data();
    for (int64_t i = 0; i < n; ++i) {
      if (in.IsValid(i) && !bits::Get(cleared->data(), i)) bits::Set(o, i);
    }
    *nulls = n - bits::CountSet(o, 0, n);
    return out;
  }
};

template <typename From, typename To>
bool ConvertNumber(From v, To* out) {
  if constexpr (std::is_floating_point_v<To>) {
    *out = static_cast<To>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<From>) {
    if (!std::isfinite(v)) return false;
    const long double t = std::trunc(static_cast<long double>(v));
    if (t < static_cast<long double>(std::numeric_limits<To>::min()) ||
        t > static_cast<long double>(std::numeric_limits<To>::max())) {
      return false;
    }
    *out = static_cast<To>(t);
    return true;
  } else {
    if (!std::in_range<To>(v)) return false;
    *out = static_cast<To>(v);
    return true;
  }
}

template <typename From, typename To>
Result<ArrayPtr> NumericToNumeric(const Array& in, const DataTypePtr& to, bool safe) {
  const int64_t n = in.length();
  const From* src = in.buffer(1)->data_as<From>() + in.offset();
  auto out = Buffer::Allocate(n * static_cast<int64_t>(sizeof(To)));
  To* dst = reinterpret_cast<To*>(out->mutable_data());
  Failures f{in, to, safe, nullptr, Status::OK()};
  const bool has_nulls = in.null_count() > 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!ConvertNumber(src[i], &dst[i])) {
      dst[i] = To{};
      if (has_nulls && in.IsNull(i)) continue;
      if (!f.Fail(i, StrCat(src[i]))) return f.first;
    }
  }
  int64_t nulls = 0;
  auto validity = f.Validity(&nulls);
  return Array::MakeUnchecked(to, n, {std::move(validity), std::move(out)}, {}, nullptr, 0, nulls);
}

template <typename From>
Result<ArrayPtr> NumericFrom(const Array& in, const DataTypePtr& to, bool safe) {
  switch (to->id()) {
    case Type::kInt8:
      return NumericToNumeric<From, int8_t>(in, to, safe);
    case Type::kInt16:
      return NumericToNumeric<From, int16_t>(in, to, safe);
    case Type::kInt32:
      return NumericToNumeric<From, int32_t>(in, to, safe);
    case Type::kInt64:
      return NumericToNumeric<From, int64_t>(in, to, safe);
    case Type::kUInt8:
      return NumericToNumeric<From, uint8_t>(in, to, safe);
    case Type::kUInt16:
      return NumericToNumeric<From, uint16_t>(in, to, safe);
    case Type::kUInt32:
      return NumericToNumeric<From, uint32_t>(in, to, safe);
    case Type::kUInt64:
      return NumericToNumeric<From, uint64_t>(in, to, safe);
    case Type::kFloat32:
      return NumericToNumeric<From, float>(in, to, safe);
    case Type::kFloat64:
      return NumericToNumeric<From, double>(in, to, safe);
    default:
      return CastError(
          StrFormat("Casting from {} to {} not supported", in.type()->ToString(), to->ToString()));
  }
}

// Calls f.template operator()<T>() with the C type of a numeric type id.
template <typename F>
Result<ArrayPtr> WithNumericType(Type id, F&& f) {
  switch (id) {
    case Type::kInt8:
      return f(int8_t{});
    case Type::kInt16:
      return f(int16_t{});
    case Type::kInt32:
      return f(int32_t{});
    case Type::kInt64:
      return f(int64_t{});
    case Type::kUInt8:
      return f(uint8_t{});
    case Type::kUInt16:
      return f(uint16_t{});
    case Type::kUInt32:
      return f(uint32_t{});
    case Type::kUInt64:
      return f(uint64_t{});
    case Type::kFloat32:
      return f(float{});
    case Type::kFloat64:
      return f(double{});
    default:
      return CastError("not a numeric type");
  }
}

bool IsCastNumeric(const DataType& t) { return t.is_numeric() && t.id() != Type::kFloat16; }

Result<ArrayPtr> NumericToBoolean(const Array& in) {
  return WithNumericType(in.type_id(), [&](auto zero) -> Result<ArrayPtr> {
    using T = decltype(zero);
    const int64_t n = in.length();
    const T* src = in.buffer(1)->data_as<T>() + in.offset();
    auto out = Buffer::Allocate(bits::BytesFor(n));
    for (int64_t i = 0; i < n; ++i) {
      if (src[i] != T{0}) bits::Set(out->mutable_data(), i);
    }
    BufferPtr validity;
    if (in.null_count() > 0) validity = bits::CopyToNew(in.validity(), in.offset(), n);
    return Array::MakeUnchecked(Boolean(), n, {std::move(validity), std::move(out)}, {}, nullptr, 0,
                                in.null_count());
  });
}

Result<ArrayPtr> BooleanToNumeric(const Array& in, const DataTypePtr& to) {
  return WithNumericType(to->id(), [&](auto zero) -> Result<ArrayPtr> {
    using T = decltype(zero);
    const int64_t n = in.length();
    BooleanView v(in);
    auto out = Buffer::Allocate(n * static_cast<int64_t>(sizeof(T)));
    T* dst = reinterpret_cast<T*>(out->mutable_data());
    for (int64_t i = 0; i < n; ++i) dst[i] = v.Value(i) ? T{1} : T{0};
    BufferPtr validity;
    if (in.null_count() > 0) validity = bits::CopyToNew(in.validity(), in.offset(), n);
    return Array::MakeUnchecked(to, n, {std::move(validity), std::move(out)}, {}, nullptr, 0,
                                in.null_count());
  });
}

template <typename B>
Result<ArrayPtr> ToTextWith(const Array& in, const DataTypePtr& to) {
  B builder(to);
  const int64_t n = in.length();
  std::string text;
  auto append = [&](auto value_at) {
    for (int64_t i = 0; i < n; ++i) {
      if (in.IsNull(i)) {
        builder.AppendNull();
        continue;
      }
      text.clear();
      StrAppend(&text, value_at(i));
      builder.Append(text);
    }
  };
  if (in.type_id() == Type::kBoolean) {
    BooleanView v(in);
    append([&](int64_t i) { return v.Value(i); });
  } else {
    TRY(WithNumericType(in.type_id(), [&](auto zero) -> Result<ArrayPtr> {
          PrimitiveView<decltype(zero)> v(in);
          append([&](int64_t i) { return v.Value(i); });
          return ArrayPtr();
        }).status());
  }
  return builder.Finish();
}

Result<ArrayPtr> ToText(const Array& in, const DataTypePtr& to) {
  return to->has_large_offsets() ? ToTextWith<VarBinaryBuilder<int64_t>>(in, to)
                                 : ToTextWith<VarBinaryBuilder<int32_t>>(in, to);
}

template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars rejects a leading '+'; accept it like other parsers do.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s == "inf" || s == "Infinity" || s == "infinity") {
      *out = std::numeric_limits<T>::infinity();
      return true;
    }
    if (s == "-inf" || s == "-Infinity" || s == "-infinity") {
      *out = -std::numeric_limits<T>::infinity();
      return true;
    }
  } else if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

template <typename O>
Result<ArrayPtr> TextToNumeric(const Array& in, const DataTypePtr& to, bool safe) {
  VarBinaryView<O> view(in);
  const DataTypePtr storage = StorageType(to);
  return WithNumericType(storage->id(), [&](auto zero) -> Result<ArrayPtr> {
    using T = decltype(zero);
    const int64_t n = in.length();
    auto out = Buffer::Allocate(n * static_cast<int64_t>(sizeof(T)));
    T* dst = reinterpret_cast<T*>(out->mutable_data());
    Failures f{in, to, safe, nullptr, Status::OK()};
    for (int64_t i = 0; i < n; ++i) {
      if (in.IsNull(i)) continue;
      const std::string_view s = view.Value(i);
      if (!ParseNumber(StripAsciiWhitespace(s), &dst[i])) {
        dst[i] = T{};
        if (!f.Fail(i, QuoteString(s))) return f.first;
      }
    }
    int64_t nulls = 0;
    auto validity = f.Validity(&nulls);
    return Array::MakeUnchecked(to, n, {std::move(validity), std::move(out)}, {}, nullptr, 0,
                                nulls);
  });
}

template <typename O>
Result<ArrayPtr> TextToBoolean(const Array& in, bool safe) {
  VarBinaryView<O> view(in);
  const int64_t n = in.length();
  auto out = Buffer::Allocate(bits::BytesFor(n));
  const DataTypePtr to = Boolean();
  Failures f{in, to, safe, nullptr, Status::OK()};
  for (int64_t i = 0; i < n; ++i) {
    if (in.IsNull(i)) continue;
    const std::string_view s = StripAsciiWhitespace(view.Value(i));
    if (EqualsIgnoreAsciiCase(s, "true") || s == "1") {
      bits::Set(out->mutable_data(), i);
    } else if (!(EqualsIgnoreAsciiCase(s, "false") || s == "0")) {
      if (!f.Fail(i, QuoteString(view.Value(i)))) return f.first;
    }
  }
  int64_t nulls = 0;
  auto validity = f.Validity(&nulls);
  return Array::MakeUnchecked(to, n, {std::move(validity), std::move(out)}, {}, nullptr, 0, nulls);
}

// Between the var-binary types: the data buffer is shared, offsets converted.
template <typename From, typename To>
Result<ArrayPtr> VarBinaryOffsets(const Array& in, const DataTypePtr& to, bool safe) {
  VarBinaryView<From> view(in);
  const int64_t n = in.length();
  const From* src = view.offsets();
  if (n > 0 &&
      static_cast<int64_t>(src[n]) > static_cast<int64_t>(std::numeric_limits<To>::max())) {
    return CastError(StrFormat("values of {} bytes do not fit the offsets of {}",
                               static_cast<int64_t>(src[n]), to->ToString()));
  }
  std::shared_ptr<Buffer> offsets;
  if constexpr (std::is_same_v<From, To>) {
    offsets = nullptr;
  } else {
    offsets = Buffer::Allocate((n + 1) * static_cast<int64_t>(sizeof(To)));
    To* dst = reinterpret_cast<To*>(offsets->mutable_data());
    for (int64_t i = 0; i <= n; ++i) dst[i] = static_cast<To>(n == 0 ? 0 : src[i]);
  }
  BufferPtr validity;
  int64_t nulls = in.null_count();
  if (to->is_string() && !in.type()->is_string()) {
    // Binary to text: each value must be UTF-8.
    Failures f{in, to, safe, nullptr, Status::OK()};
    for (int64_t i = 0; i < n; ++i) {
      if (in.IsNull(i) || IsValidUtf8(view.Value(i))) continue;
      if (!f.Fail(i, "(invalid UTF-8)")) return f.first;
    }
    validity = f.Validity(&nulls);
  } else if (nulls > 0) {
    validity = bits::CopyToNew(in.validity(), in.offset(), n);
  }
  if constexpr (std::is_same_v<From, To>) {
    // Same offset width: share the offsets too, keeping the input's window.
    if (nulls == in.null_count()) return Relabel(in, to);
    auto shifted = Buffer::Allocate(bits::BytesFor(in.offset() + n));
    bits::Copy(validity->data(), 0, n, shifted->mutable_data(), in.offset());
    return Array::MakeUnchecked(to, n, {std::move(shifted), in.buffer(1), in.buffer(2)}, {},
                                nullptr, in.offset(), nulls);
  } else {
    return Array::MakeUnchecked(to, n, {std::move(validity), std::move(offsets), in.buffer(2)}, {},
                                nullptr, 0, nulls);
  }
}

int64_t UnitsPerSecond(TimeUnit u) {
  switch (u) {
    case TimeUnit::kSecond:
      return 1;
    case TimeUnit::kMillisecond:
      return 1000;
    case TimeUnit::kMicrosecond:
      return 1000000;
    case TimeUnit::kNanosecond:
      return 1000000000;
  }
  return 1;
}

// value * mul / div over the storage integers, with overflow as a failure.
template <typename From, typename To>
Result<ArrayPtr> Rescale(const Array& in, const DataTypePtr& to, int64_t mul, int64_t div,
                         bool safe) {
  const int64_t n = in.length();
  const From* src = in.buffer(1)->data_as<From>() + in.offset();
  auto out = Buffer::Allocate(n * static_cast<int64_t>(sizeof(To)));
  To* dst = reinterpret_cast<To*>(out->mutable_data());
  Failures f{in, to, safe, nullptr, Status::OK()};
  for (int64_t i = 0; i < n; ++i) {
    if (in.IsNull(i)) continue;
    int64_t v = static_cast<int64_t>(src[i]);
    bool ok = !__builtin_mul_overflow(v, mul, &v);
    if (ok) v /= div;  // truncates toward zero
    if (ok) ok = std::in_range<To>(v);
    if (!ok) {
      if (!f.Fail(i, StrCat(static_cast<int64_t>(src[i])))) return f.first;
      continue;
    }
    dst[i] = static_cast<To>(v);
  }
  int64_t nulls = 0;
  auto validity = f.Validity(&nulls);
  return Array::MakeUnchecked(to, n, {std::move(validity), std::move(out)}, {}, nullptr, 0, nulls);
}

Result<ArrayPtr> TemporalRescale(const Array& in, const DataTypePtr& to, int64_t from_per_s,
                                 int64_t to_per_s, bool safe) {
  const int64_t mul = to_per_s > from_per_s ? to_per_s / from_per_s : 1;
  const int64_t div = from_per_s > to_per_s ? from_per_s / to_per_s : 1;
  const bool from32 = StorageType(in.type())->id() == Type::kInt32;
  const bool to32 = StorageType(to)->id() == Type::kInt32;
  if (from32 && to32) return Rescale<int32_t, int32_t>(in, to, mul, div, safe);
  if (from32) return Rescale<int32_t, int64_t>(in, to, mul, div, safe);
  if (to32) return Rescale<int64_t, int32_t>(in, to, mul, div, safe);
  return Rescale<int64_t, int64_t>(in, to, mul, div, safe);
}

Result<ArrayPtr> IntegerToDecimal(const Array& in, const DataTypePtr& to, bool safe) {
  ASSIGN_OR_RETURN(auto wide, Cast(in, Int64(), CastOptions{safe}));
  const int64_t n = in.length();
  const int w = to->byte_width();
  PrimitiveView<int64_t> view(*wide);
  auto out = Buffer::Allocate(n * w);
  Failures f{*wide, to, safe, nullptr, Status::OK()};
  __int128 limit = 1;
  bool limit_fits = true;
  for (int32_t k = 0; k < to->precision(); ++k) {
    if (__builtin_mul_overflow(limit, static_cast<__int128>(10), &limit)) limit_fits = false;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (wide->IsNull(i)) continue;
    __int128 v = view.Value(i);
    bool ok = true;
    for (int32_t k = 0; k < to->scale() && ok; ++k) ok = !__builtin_mul_overflow(v, 10, &v);
    for (int32_t k = 0; k < -to->scale() && ok; ++k) v /= 10;
    if (ok && limit_fits) ok = v < limit && v > -limit;
    if (!ok) {
      if (!f.Fail(i, StrCat(view.Value(i)))) return f.first;
      continue;
    }
    uint8_t* dst = out->mutable_data() + i * w;
    std::memcpy(dst, &v, 16);
    if (w > 16) std::memset(dst + 16, v < 0 ? 0xFF : 0, static_cast<size_t>(w - 16));
  }
  int64_t nulls = 0;
  auto validity = f.Validity(&nulls);
  return Array::MakeUnchecked(to, n, {std::move(validity), std::move(out)}, {}, nullptr, 0, nulls);
}

// Dictionary keys as UInt64 take indices (null where the key is null).
Result<ArrayPtr> KeysAsIndices(const Array& in) {
  const DataTypePtr& kt = in.type()->index_type();
  auto keys = Array::MakeUnchecked(kt, in.length(), {in.buffers()[0], in.buffer(1)}, {}, nullptr,
                                   in.offset(), in.null_count());
  return Cast(*keys, UInt64(), CastOptions{false});
}

Result<ArrayPtr> ValuesToDictionary(const Array& in, const DataTypePtr& to, bool safe) {
  ASSIGN_OR_RETURN(auto values, Cast(in, to->value_type(), CastOptions{safe}));
  ASSIGN_OR_RETURN(auto builder, MakeBuilder(to));
  auto* dict = static_cast<DictionaryBuilder*>(builder.get());
  for (int64_t i = 0; i < values->length(); ++i) TRY(dict->AppendValue(*values, i));
  return dict->Finish();
}

template <typename From, typename To>
Result<ArrayPtr> ListToList(const Array& in, const DataTypePtr& to, const CastOptions& options) {
  VarListView<From> view(in);
  const int64_t n = in.length();
  const From* src = view.offsets();
  const int64_t first = n == 0 ? 0 : src[0];
  const int64_t last = n == 0 ? 0 : src[n];
  if (last - first > static_cast<int64_t>(std::numeric_limits<To>::max())) {
    return CastError(
        StrFormat("{} list values do not fit the offsets of {}", last - first, to->ToString()));
  }
  auto offsets = Buffer::Allocate((n + 1) * static_cast<int64_t>(sizeof(To)));
  To* dst = reinterpret_cast<To*>(offsets->mutable_data());
  for (int64_t i = 0; i <= n; ++i) dst[i] = static_cast<To>(n == 0 ? 0 : src[i] - first);
  ASSIGN_OR_RETURN(auto values, Cast(*view.values()->Slice(first, last - first),
                                     to->item_field()->type(), options));
  BufferPtr validity;
  if (in.null_count() > 0) validity = bits::CopyToNew(in.validity(), in.offset(), n);
  return Array::MakeUnchecked(to, n, {std::move(validity), std::move(offsets)}, {std::move(values)},
                              nullptr, 0, in.null_count());
}

Result<ArrayPtr> FixedToVarList(const Array& in, const DataTypePtr& to,
                                const CastOptions& options) {
  const int64_t n = in.length();
  const int64_t size = in.type()->fixed_size();
  const bool large = to->id() == Type::kLargeList;
  if (!large && (in.offset() + n) * size > std::numeric_limits<int32_t>::max()) {
    return CastError(
        StrFormat("{} list values do not fit the offsets of {}", n * size, to->ToString()));
  }
  auto offsets = Buffer::Allocate((n + 1) * (large ? 8 : 4));
  for (int64_t i = 0; i <= n; ++i) {
    if (large) {
      reinterpret_cast<int64_t*>(offsets->mutable_data())[i] = i * size;
    } else {
      reinterpret_cast<int32_t*>(offsets->mutable_data())[i] = static_cast<int32_t>(i * size);
    }
  }
  ASSIGN_OR_RETURN(auto values, Cast(*in.child(0)->Slice(in.offset() * size, n * size),
                                     to->item_field()->type(), options));
  BufferPtr validity;
  if (in.null_count() > 0) validity = bits::CopyToNew(in.validity(), in.offset(), n);
  return Array::MakeUnchecked(to, n, {std::move(validity), std::move(offsets)}, {std::move(values)},
                              nullptr, 0, in.null_count());
}

// Rows whose length is not the list size become null (safe) or fail (strict).
template <typename O>
Result<ArrayPtr> VarListToFixed(const Array& in, const DataTypePtr& to,
                                const CastOptions& options) {
  VarListView<O> view(in);
  const int64_t n = in.length();
  const int64_t size = to->fixed_size();
  Failures f{in, to, options.safe, nullptr, Status::OK()};
  NumericBuilder<uint64_t> indices(UInt64());
  for (int64_t i = 0; i < n; ++i) {
    const bool fits = view.value_length(i) == size;
    if (in.IsNull(i) || !fits) {
      if (!in.IsNull(i) && !f.Fail(i, StrFormat("(a list of {} values)", view.value_length(i)))) {
        return f.first;
      }
      indices.AppendNulls(size);
      continue;
    }
    for (int64_t k = 0; k < size; ++k)
      indices.Append(static_cast<uint64_t>(view.value_offset(i) + k));
  }
  ASSIGN_OR_RETURN(auto idx, indices.Finish());
  ASSIGN_OR_RETURN(auto taken, Take(*view.values(), *idx));
  ASSIGN_OR_RETURN(auto values, Cast(*taken, to->item_field()->type(), options));
  int64_t nulls = 0;
  auto validity = f.Validity(&nulls);
  return Array::MakeUnchecked(to, n, {std::move(validity)}, {std::move(values)}, nullptr, 0, nulls);
}

Status Unsupported(const DataType& from, const DataType& to) {
  return CastError(
      StrFormat("Casting from {} to {} not supported", from.ToString(), to.ToString()));
}

}  // namespace cast_detail

bool CanCast(const DataType& from, const DataType& to) {
  using namespace cast_detail;
  if (from.Equals(to) || from.id() == Type::kNull) return !to.is_tag_only();
  if (from.is_tag_only() || to.is_tag_only()) return false;
  const Type f = from.id();
  const Type t = to.id();
  if (f == Type::kDictionary) {
    if (t == Type::kDictionary) {
      return to.index_type()->is_integer() && CanCast(*from.value_type(), *to.value_type());
    }
    return CanCast(*from.value_type(), to);
  }
  if (t == Type::kDictionary) {
    return to.index_type()->is_integer() && CanCast(from, *to.value_type());
  }
  const bool fnum = IsCastNumeric(from);
  const bool tnum = IsCastNumeric(to);
  if (fnum && tnum) return true;
  if ((fnum && t == Type::kBoolean) || (f == Type::kBoolean && tnum)) return true;
  if ((fnum || f == Type::kBoolean) && to.is_string()) return true;
  if (from.is_string() && (tnum || t == Type::kBoolean)) return true;
  if (from.is_var_binary() && to.is_var_binary()) return true;
  if ((f == Type::kDate32 || f == Type::kDate64) && (t == Type::kDate32 || t == Type::kDate64)) {
    return true;
  }
  if (f == Type::kTimestamp && t == Type::kTimestamp) return true;
  if ((f == Type::kTime32 || f == Type::kTime64) && (t == Type::kTime32 || t == Type::kTime64)) {
    return true;
  }
  if (f == Type::kDuration && t == Type::kDuration) return true;
  if (IsTemporal(f) && to.is_integer()) return true;
  if (from.is_integer() && IsTemporal(t)) return true;
  if (from.is_integer() && (t == Type::kDecimal128 || t == Type::kDecimal256)) return true;
  if ((f == Type::kList || f == Type::kLargeList) && (t == Type::kList || t == Type::kLargeList)) {
    return CanCast(*from.item_field()->type(), *to.item_field()->type());
  }
  const bool flist = f == Type::kList || f == Type::kLargeList || f == Type::kFixedSizeList;
  const bool tlist = t == Type::kList || t == Type::kLargeList || t == Type::kFixedSizeList;
  if (flist && tlist) {
    if (f == Type::kFixedSizeList && t == Type::kFixedSizeList &&
        from.fixed_size() != to.fixed_size()) {
      return false;
    }
    return CanCast(*from.item_field()->type(), *to.item_field()->type());
  }
  return false;
}

Result<ArrayPtr> Cast(const Array& in, const DataTypePtr& to, const CastOptions& options) {
  using namespace cast_detail;
  const DataType& from = *in.type();
  const DataType& t = *to;
  const bool safe = options.safe;
  if (from.Equals(t)) return in.Slice(0, in.length());
  TRY(CheckArrayType(t));
  if (from.id() == Type::kNull) return MakeArrayOfNulls(to, in.length());
  if (!CanCast(from, t)) return Unsupported(from, t);
  const Type f = from.id();
  const Type tid = t.id();

  if (f == Type::kDictionary) {
    if (tid == Type::kDictionary) {
      ASSIGN_OR_RETURN(auto values, Cast(*in.dictionary(), t.value_type(), options));
      ASSIGN_OR_RETURN(auto keys, KeysAsIndices(in));
      // Keys keep their values; a key that does not fit the new key type fails
      // whatever the options, since dropping it would lose a row.
      ASSIGN_OR_RETURN(auto new_keys, Cast(*keys, t.index_type(), CastOptions{false}));
      auto out =
          Array::MakeUnchecked(to, in.length(), {new_keys->buffers()[0], new_keys->buffer(1)}, {},
                               std::move(values), new_keys->offset(), new_keys->null_count());
      return out;
    }
    ASSIGN_OR_RETURN(auto keys, KeysAsIndices(in));
    ASSIGN_OR_RETURN(auto decoded, Take(*in.dictionary(), *keys));
    return Cast(*decoded, to, options);
  }
  if (tid == Type::kDictionary) return ValuesToDictionary(in, to, safe);

  if (IsCastNumeric(from) && IsCastNumeric(t)) {
    return WithNumericType(f, [&](auto zero) { return NumericFrom<decltype(zero)>(in, to, safe); });
  }
  if (IsCastNumeric(from) && tid == Type::kBoolean) return NumericToBoolean(in);
  if (f == Type::kBoolean && IsCastNumeric(t)) return BooleanToNumeric(in, to);
  if ((IsCastNumeric(from) || f == Type::kBoolean) && t.is_string()) {
    return ToText(in, to);
  }
  if (from.is_string() && IsCastNumeric(t)) {
    return from.has_large_offsets() ? TextToNumeric<int64_t>(in, to, safe)
                                    : TextToNumeric<int32_t>(in, to, safe);
  }
  if (from.is_string() && tid == Type::kBoolean) {
    return from.has_large_offsets() ? TextToBoolean<int64_t>(in, safe)
                                    : TextToBoolean<int32_t>(in, safe);
  }
  if (from.is_var_binary() && t.is_var_binary()) {
    const bool fl = from.has_large_offsets();
    const bool tl = t.has_large_offsets();
    if (fl && tl) return VarBinaryOffsets<int64_t, int64_t>(in, to, safe);
    if (fl) return VarBinaryOffsets<int64_t, int32_t>(in, to, safe);
    if (tl) return VarBinaryOffsets<int32_t, int64_t>(in, to, safe);
    return VarBinaryOffsets<int32_t, int32_t>(in, to, safe);
  }
  if (f == Type::kDate32 && tid == Type::kDate64) {
    return TemporalRescale(in, to, 1, 86400000, safe);
  }
  if (f == Type::kDate64 && tid == Type::kDate32) {
    return TemporalRescale(in, to, 86400000, 1, safe);
  }
  if ((f == Type::kTimestamp && tid == Type::kTimestamp) ||
      (f == Type::kDuration && tid == Type::kDuration) ||
      ((f == Type::kTime32 || f == Type::kTime64) &&
       (tid == Type::kTime32 || tid == Type::kTime64))) {
    return TemporalRescale(in, to, UnitsPerSecond(from.unit()), UnitsPerSecond(t.unit()), safe);
  }
  if (IsTemporal(f) && t.is_integer()) {
    return Cast(*Relabel(in, StorageType(in.type())), to, options);
  }
  if (from.is_integer() && IsTemporal(tid)) {
    ASSIGN_OR_RETURN(auto stored, Cast(in, StorageType(to), options));
    return Relabel(*stored, to);
  }
  if (from.is_integer() && (tid == Type::kDecimal128 || tid == Type::kDecimal256)) {
    return IntegerToDecimal(in, to, safe);
  }
  if ((f == Type::kList || f == Type::kLargeList) &&
      (tid == Type::kList || tid == Type::kLargeList)) {
    const bool fl = f == Type::kLargeList;
    const bool tl = tid == Type::kLargeList;
    if (fl && tl) return ListToList<int64_t, int64_t>(in, to, options);
    if (fl) return ListToList<int64_t, int32_t>(in, to, options);
    if (tl) return ListToList<int32_t, int64_t>(in, to, options);
    return ListToList<int32_t, int32_t>(in, to, options);
  }
  if (f == Type::kFixedSizeList && (tid == Type::kList || tid == Type::kLargeList)) {
    return FixedToVarList(in, to, options);
  }
  if ((f == Type::kList || f == Type::kLargeList) && tid == Type::kFixedSizeList) {
    return f == Type::kList ? VarListToFixed<int32_t>(in, to, options)
                            : VarListToFixed<int64_t>(in, to, options);
  }
  if (f == Type::kFixedSizeList && tid == Type::kFixedSizeList) {
    const int64_t size = from.fixed_size();
    ASSIGN_OR_RETURN(auto values, Cast(*in.child(0)->Slice(in.offset() * size, in.length() * size),
                                       t.item_field()->type(), options));
    BufferPtr validity;
    if (in.null_count() > 0) validity = bits::CopyToNew(in.validity(), in.offset(), in.length());
    return Array::MakeUnchecked(to, in.length(), {std::move(validity)}, {std::move(values)},
                                nullptr, 0, in.null_count());
  }
  return Unsupported(from, t);
}

}  // namespace vantri::arrow
