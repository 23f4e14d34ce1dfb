// Comparison, membership, Kleene logic and null tests.
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::arrow {

namespace compare_detail {

// Writes n bits, eight at a time, from f(i).
template <typename F>
void WriteBits(int64_t n, uint8_t* out, F&& f) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint8_t byte = 0;
    for (int b = 0; b < 8; ++b) byte |= static_cast<uint8_t>(f(i + b)) << b;
    out[i >> 3] = byte;
  }
  for (; i < n; ++i) bits::SetTo(out, i, f(i));
}

inline int64_t FloatKey(double v) {
  int64_t b;
  std::memcpy(&b, &v, 8);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}
inline int32_t FloatKey(float v) {
  int32_t b;
  std::memcpy(&b, &v, 4);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}
inline int16_t HalfKey(uint16_t bits) {
  const auto b = static_cast<int16_t>(bits);
  return static_cast<int16_t>(b ^ static_cast<int16_t>(static_cast<uint16_t>(b >> 15) >> 1));
}

// Applies `op` to keys from two getters; `rs` is the right stride (0: scalar).
template <typename L, typename R>
void CompareKeys(CompareOp op, int64_t n, uint8_t* out, L&& left, R&& right) {
  switch (op) {
    case CompareOp::kEq:
      WriteBits(n, out, [&](int64_t i) { return left(i) == right(i); });
      break;
    case CompareOp::kNotEq:
      WriteBits(n, out, [&](int64_t i) { return left(i) != right(i); });
      break;
    case CompareOp::kLt:
      WriteBits(n, out, [&](int64_t i) { return left(i) < right(i); });
      break;
    case CompareOp::kLtEq:
      WriteBits(n, out, [&](int64_t i) { return left(i) <= right(i); });
      break;
    case CompareOp::kGt:
      WriteBits(n, out, [&](int64_t i) { return left(i) > right(i); });
      break;
    case CompareOp::kGtEq:
      WriteBits(n, out, [&](int64_t i) { return left(i) >= right(i); });
      break;
  }
}

template <typename T>
void ComparePrimitive(CompareOp op, const Array& l, const Array& r, int64_t rs, uint8_t* out) {
  const T* lv = l.buffer(1)->data_as<T>() + l.offset();
  const T* rv = r.buffer(1)->data_as<T>() + r.offset();
  if constexpr (std::is_floating_point_v<T>) {
    CompareKeys(
        op, l.length(), out, [&](int64_t i) { return FloatKey(lv[i]); },
        [&](int64_t i) { return FloatKey(rv[i * rs]); });
  } else {
    CompareKeys(
        op, l.length(), out, [&](int64_t i) { return lv[i]; },
        [&](int64_t i) { return rv[i * rs]; });
  }
}

template <typename O>
void CompareVarBinary(CompareOp op, const Array& l, const Array& r, int64_t rs, uint8_t* out) {
  VarBinaryView<O> lv(l);
  VarBinaryView<O> rv(r);
  CompareKeys(
      op, l.length(), out, [&](int64_t i) { return lv.Value(i); },
      [&](int64_t i) { return rv.Value(i * rs); });
}

Result<ArrayPtr> CompareArrays(CompareOp op, const Array& left, const Array& right, int64_t rs) {
  if (!left.type()->Equals(*right.type())) {
    return Invalid(
        StrFormat("Cannot compare {} with {}", left.type()->ToString(), right.type()->ToString()));
  }
  if (left.type_id() == Type::kDictionary) {
    ASSIGN_OR_RETURN(auto l, Cast(left, left.type()->value_type()));
    ASSIGN_OR_RETURN(auto r, Cast(right, right.type()->value_type()));
    return CompareArrays(op, *l, *r, rs);
  }
  TRY(CheckArrayType(*left.type()));
  const int64_t n = left.length();
  auto values = Buffer::Allocate(bits::BytesFor(n));
  uint8_t* out = values->mutable_data();
  BufferPtr validity;
  if (rs == 0) {
    if (right.IsLogicallyNull(0)) return MakeArrayOfNulls(Boolean(), n);
    if (left.null_count() > 0) validity = bits::CopyToNew(left.validity(), left.offset(), n);
  } else if (left.null_count() > 0 || right.null_count() > 0) {
    validity = bits::And(left.null_count() > 0 ? left.validity() : nullptr, left.offset(),
                         right.null_count() > 0 ? right.validity() : nullptr, right.offset(), n);
  }
  const DataType& t = *left.type();
  switch (t.id()) {
    case Type::kNull:
      return MakeArrayOfNulls(Boolean(), n);
    case Type::kBoolean: {
      BooleanView lv(left);
      BooleanView rv(right);
      CompareKeys(
          op, n, out, [&](int64_t i) { return lv.Value(i); },
          [&](int64_t i) { return rv.Value(i * rs); });
      break;
    }
    case Type::kInt8:
      ComparePrimitive<int8_t>(op, left, right, rs, out);
      break;
    case Type::kInt16:
      ComparePrimitive<int16_t>(op, left, right, rs, out);
      break;
    case Type::kInt32:
    case Type::kDate32:
    case Type::kTime32:
      ComparePrimitive<int32_t>(op, left, right, rs, out);
      break;
    case Type::kInt64:
    case Type::kDate64:
    case Type::kTime64:
    case Type::kTimestamp:
    case Type::kDuration:
      ComparePrimitive<int64_t>(op, left, right, rs, out);
      break;
    case Type::kUInt8:
      ComparePrimitive<uint8_t>(op, left, right, rs, out);
      break;
    case Type::kUInt16:
      ComparePrimitive<uint16_t>(op, left, right, rs, out);
      break;
    case Type::kUInt32:
      ComparePrimitive<uint32_t>(op, left, right, rs, out);
      break;
    case Type::kUInt64:
      ComparePrimitive<uint64_t>(op, left, right, rs, out);
      break;
    case Type::kFloat16: {
      const auto* lv = left.buffer(1)->data_as<uint16_t>() + left.offset();
      const auto* rv = right.buffer(1)->data_as<uint16_t>() + right.offset();
      CompareKeys(
          op, n, out, [&](int64_t i) { return HalfKey(lv[i]); },
          [&](int64_t i) { return HalfKey(rv[i * rs]); });
      break;
    }
    case Type::kFloat32:
      ComparePrimitive<float>(op, left, right, rs, out);
      break;
    case Type::kFloat64:
      ComparePrimitive<double>(op, left, right, rs, out);
      break;
    case Type::kUtf8:
    case Type::kBinary:
      CompareVarBinary<int32_t>(op, left, right, rs, out);
      break;
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      CompareVarBinary<int64_t>(op, left, right, rs, out);
      break;
    default:
      // Fixed-size binary, decimals and nested values: the generic total order.
      CompareKeys(
          op, n, out, [&](int64_t i) { return CompareValues(left, i, right, i * rs); },
          [](int64_t) { return 0; });
      break;
  }
  const int64_t nulls = validity ? n - bits::CountSet(validity->data(), 0, n) : 0;
  return Array::MakeUnchecked(Boolean(), n, {std::move(validity), std::move(values)}, {}, nullptr,
                              0, nulls);
}

std::string_view KeyAt(const Array& a, int64_t i) {
  static const char kFalse = 0;
  static const char kTrue = 1;
  switch (a.type_id()) {
    case Type::kBoolean:
      return std::string_view(BooleanView(a).Value(i) ? &kTrue : &kFalse, 1);
    case Type::kUtf8:
    case Type::kBinary:
      return VarBinaryView<int32_t>(a).Value(i);
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      return VarBinaryView<int64_t>(a).Value(i);
    default: {
      const int w = a.type()->byte_width();
      return std::string_view(a.buffer(1)->data_as<char>() + (a.offset() + i) * w,
                              static_cast<size_t>(w));
    }
  }
}

Status CheckBooleanPair(const Array& l, const Array& r) {
  if (l.type_id() != Type::kBoolean || r.type_id() != Type::kBoolean) {
    return Invalid(StrFormat("Kleene logic needs Boolean arrays, found {} and {}",
                             l.type()->ToString(), r.type()->ToString()));
  }
  if (l.length() != r.length()) {
    return Invalid(StrFormat("Kleene logic needs arrays of equal length, found {} and {}",
                             l.length(), r.length()));
  }
  return Status::OK();
}

Result<ArrayPtr> Kleene(const Array& l, const Array& r, bool is_and) {
  TRY(CheckBooleanPair(l, r));
  const int64_t n = l.length();
  auto values = Buffer::Allocate(bits::BytesFor(n));
  auto validity = Buffer::Allocate(bits::BytesFor(n));
  const uint8_t* lb = l.buffer(1)->data();
  const uint8_t* rb = r.buffer(1)->data();
  const uint8_t* lvd = l.null_count() > 0 ? l.validity() : nullptr;
  const uint8_t* rvd = r.null_count() > 0 ? r.validity() : nullptr;
  int64_t nulls = 0;
  for (int64_t base = 0; base < n; base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, n - base));
    const uint64_t all = nb == 64 ? ~uint64_t{0} : (uint64_t{1} << nb) - 1;
    const uint64_t lv = bits::ReadWord(lb, l.offset() + base, nb);
    const uint64_t rv = bits::ReadWord(rb, r.offset() + base, nb);
    const uint64_t lm = lvd ? bits::ReadWord(lvd, l.offset() + base, nb) : all;
    const uint64_t rm = rvd ? bits::ReadWord(rvd, r.offset() + base, nb) : all;
    uint64_t valid, value;
    if (is_and) {
      // A valid false on either side decides the result.
      valid = (lm & rm) | (lm & ~lv) | (rm & ~rv);
      value = lv & rv;
    } else {
      // A valid true on either side decides the result.
      valid = (lm & rm) | (lm & lv) | (rm & rv);
      value = (lv & lm) | (rv & rm);
    }
    valid &= all;
    value &= valid;
    nulls += nb - std::popcount(valid);
    std::memcpy(values->mutable_data() + base / 8, &value, static_cast<size_t>(bits::BytesFor(nb)));
    std::memcpy(validity->mutable_data() + base / 8, &valid,
                static_cast<size_t>(bits::BytesFor(nb)));
  }
  return Array::MakeUnchecked(
      Boolean(), n, {nulls > 0 ? BufferPtr(std::move(validity)) : nullptr, std::move(values)}, {},
      nullptr, 0, nulls);
}

Result<ArrayPtr> NullMask(const Array& input, bool want_null) {
  const int64_t n = input.length();
  auto values = Buffer::Allocate(bits::BytesFor(n));
  uint8_t* out = values->mutable_data();
  const Type id = input.type_id();
  if (id == Type::kNull) {
    bits::SetRange(out, 0, n, want_null);
  } else if (id == Type::kDictionary) {
    WriteBits(n, out, [&](int64_t i) { return input.IsLogicallyNull(i) == want_null; });
  } else if (input.null_count() == 0) {
    bits::SetRange(out, 0, n, !want_null);
  } else {
    bits::Copy(input.validity(), input.offset(), n, out, 0);
    if (want_null) {
      for (int64_t i = 0; i < bits::BytesFor(n); ++i) out[i] = static_cast<uint8_t>(~out[i]);
      if (n % 8 != 0) out[n / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
    }
  }
  return Array::MakeUnchecked(Boolean(), n, {nullptr, std::move(values)}, {}, nullptr, 0, 0);
}

}  // namespace compare_detail

Result<ArrayPtr> Compare(CompareOp op, const Array& left, const Array& right) {
  if (left.length() != right.length()) {
    return Invalid(StrFormat("Cannot compare arrays of different lengths, got {} vs {}",
                             left.length(), right.length()));
  }
  return compare_detail::CompareArrays(op, left, right, 1);
}

Result<ArrayPtr> Compare(CompareOp op, const Array& left, const Scalar& right) {
  if (!right.type()->Equals(*left.type())) {
    if (right.is_null()) return MakeArrayOfNulls(Boolean(), left.length());
    return Invalid(StrFormat("Cannot compare {} with a {} value", left.type()->ToString(),
                             right.type()->ToString()));
  }
  ASSIGN_OR_RETURN(auto r, right.ToArray(1));
  return compare_detail::CompareArrays(op, left, *r, 0);
}

struct HashedValueSet::Impl {
  // The set's type as given (a dictionary type included).
  DataTypePtr type;
  // The values the keys point into (dictionaries decoded).
  ArrayPtr values;
  std::unordered_set<std::string_view> keys;
};

Result<HashedValueSet> HashedValueSet::Make(ArrayPtr value_set) {
  auto impl = std::make_shared<Impl>();
  impl->type = value_set->type();
  if (value_set->type_id() == Type::kDictionary) {
    ASSIGN_OR_RETURN(value_set, Cast(*value_set, value_set->type()->value_type()));
  }
  const DataType& t = *value_set->type();
  if (t.id() != Type::kNull &&
      !(t.id() == Type::kBoolean || t.is_var_binary() || t.byte_width() > 0)) {
    return NotImplemented(StrFormat("is_in on {}", t.ToString()));
  }
  if (t.id() != Type::kNull) {
    impl->keys.reserve(static_cast<size_t>(value_set->length()));
    for (int64_t i = 0; i < value_set->length(); ++i) {
      if (!value_set->IsNull(i)) impl->keys.insert(compare_detail::KeyAt(*value_set, i));
    }
  }
  impl->values = std::move(value_set);
  return HashedValueSet(std::move(impl));
}

Result<ArrayPtr> IsIn(const Array& values, const Array& value_set) {
  if (!values.type()->Equals(*value_set.type())) {
    return Invalid(StrFormat("is_in needs a value set of type {}, found {}",
                             values.type()->ToString(), value_set.type()->ToString()));
  }
  ASSIGN_OR_RETURN(HashedValueSet set,
                   HashedValueSet::Make(value_set.Slice(0, value_set.length())));
  return set.Lookup(values);
}

Result<ArrayPtr> HashedValueSet::Lookup(const Array& input) const {
  if (!input.type()->Equals(*impl_->type)) {
    return Invalid(StrFormat("is_in needs a value set of type {}, found {}",
                             input.type()->ToString(), impl_->type->ToString()));
  }
  ArrayPtr decoded;
  if (input.type_id() == Type::kDictionary) {
    ASSIGN_OR_RETURN(decoded, Cast(input, input.type()->value_type()));
  }
  const Array& values = decoded != nullptr ? *decoded : input;
  if (values.type_id() == Type::kNull) return MakeArrayOfNulls(Boolean(), values.length());
  const std::unordered_set<std::string_view>& set = impl_->keys;
  const int64_t n = values.length();
  auto out = Buffer::Allocate(bits::BytesFor(n));
  compare_detail::WriteBits(n, out->mutable_data(), [&](int64_t i) {
    return !values.IsNull(i) && set.count(compare_detail::KeyAt(values, i)) > 0;
  });
  BufferPtr validity;
  if (values.null_count() > 0) validity = bits::CopyToNew(values.validity(), values.offset(), n);
  return Array::MakeUnchecked(Boolean(), n, {std::move(validity), std::move(out)}, {}, nullptr, 0,
                              values.null_count());
}

Result<ArrayPtr> And(const Array& left, const Array& right) {
  return compare_detail::Kleene(left, right, true);
}
Result<ArrayPtr> Or(const Array& left, const Array& right) {
  return compare_detail::Kleene(left, right, false);
}

Result<ArrayPtr> Not(const Array& input) {
  if (input.type_id() != Type::kBoolean) {
    return Invalid(StrFormat("Not needs a Boolean array, found {}", input.type()->ToString()));
  }
  const int64_t n = input.length();
  auto out = Buffer::Allocate(bits::BytesFor(n));
  BooleanView v(input);
  compare_detail::WriteBits(n, out->mutable_data(), [&](int64_t i) { return !v.Value(i); });
  BufferPtr validity;
  if (input.null_count() > 0) validity = bits::CopyToNew(input.validity(), input.offset(), n);
  return Array::MakeUnchecked(Boolean(), n, {std::move(validity), std::move(out)}, {}, nullptr, 0,
                              input.null_count());
}

Result<ArrayPtr> IsNull(const Array& input) { return compare_detail::NullMask(input, true); }
Result<ArrayPtr> IsNotNull(const Array& input) { return compare_detail::NullMask(input, false); }

}  // namespace vantri::arrow
