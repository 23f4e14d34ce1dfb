#include "lib/arrow/scalar.h"

#include <cstring>

#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::arrow {

namespace scalar_detail {

int64_t ReadSigned(const uint8_t* p, int width) {
  switch (width) {
    case 1:
      return *reinterpret_cast<const int8_t*>(p);
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

uint64_t ReadUnsigned(const uint8_t* p, int width) {
  uint64_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(width));
  return v;
}

bool IsSignedStorage(Type id) {
  switch (id) {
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
      return true;
    default:
      return false;
  }
}

bool IsUnsignedStorage(Type id) {
  return id == Type::kUInt8 || id == Type::kUInt16 || id == Type::kUInt32 || id == Type::kUInt64 ||
         id == Type::kFloat16;
}

bool IsBytesStorage(Type id) {
  switch (id) {
    case Type::kUtf8:
    case Type::kLargeUtf8:
    case Type::kBinary:
    case Type::kLargeBinary:
    case Type::kFixedSizeBinary:
    case Type::kDecimal128:
    case Type::kDecimal256:
      return true;
    default:
      return false;
  }
}

const uint8_t* FixedValue(const Array& a, int64_t i) {
  return a.buffer(1)->data() + (a.offset() + i) * a.type()->byte_width();
}

std::string_view BytesAt(const Array& a, int64_t i) {
  switch (a.type_id()) {
    case Type::kUtf8:
    case Type::kBinary:
      return VarBinaryView<int32_t>(a).Value(i);
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      return VarBinaryView<int64_t>(a).Value(i);
    default:
      return std::string_view(reinterpret_cast<const char*>(FixedValue(a, i)),
                              static_cast<size_t>(a.type()->byte_width()));
  }
}

int64_t DictKey(const Array& a, int64_t i) {
  const DataType& kt = *a.type()->index_type();
  const uint8_t* p = a.buffer(1)->data() + (a.offset() + i) * kt.byte_width();
  return kt.is_signed_integer() ? ReadSigned(p, kt.byte_width())
                                : static_cast<int64_t>(ReadUnsigned(p, kt.byte_width()));
}

// Maps float bits to integers whose order is the IEEE total order.
int64_t TotalOrderKey64(double v) {
  int64_t b;
  std::memcpy(&b, &v, 8);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}
int32_t TotalOrderKey32(float v) {
  int32_t b;
  std::memcpy(&b, &v, 4);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}
int16_t TotalOrderKey16(uint16_t bits) {
  const auto b = static_cast<int16_t>(bits);
  return static_cast<int16_t>(b ^ static_cast<int16_t>(static_cast<uint16_t>(b >> 15) >> 1));
}

template <typename T>
int Cmp(T x, T y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

int CompareBytes(std::string_view x, std::string_view y) {
  const size_t n = std::min(x.size(), y.size());
  const int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return Cmp(x.size(), y.size());
}

// Little-endian two's complement integers of equal width.
int CompareDecimal(std::string_view x, std::string_view y) {
  const size_t n = x.size();
  const auto xs = static_cast<int8_t>(x[n - 1]);
  const auto ys = static_cast<int8_t>(y[n - 1]);
  if (xs != ys) return Cmp(xs, ys);
  for (size_t k = n - 1; k-- > 0;) {
    const auto xb = static_cast<uint8_t>(x[k]);
    const auto yb = static_cast<uint8_t>(y[k]);
    if (xb != yb) return Cmp(xb, yb);
  }
  return 0;
}

void ListRange(const Array& a, int64_t i, int64_t* start, int64_t* len) {
  switch (a.type_id()) {
    case Type::kList:
    case Type::kMap: {
      VarListView<int32_t> v(a);
      *start = v.value_offset(i);
      *len = v.value_length(i);
      return;
    }
    case Type::kLargeList: {
      VarListView<int64_t> v(a);
      *start = v.value_offset(i);
      *len = v.value_length(i);
      return;
    }
    default: {
      const int64_t size = a.type()->fixed_size();
      *start = (a.offset() + i) * size;
      *len = size;
      return;
    }
  }
}

void AppendValueText(std::string* out, const Array& a, int64_t i);

void AppendDecimalText(std::string* out, std::string_view bytes, int32_t scale) {
  // Decimal text through a long-division of the magnitude by 10.
  std::vector<uint8_t> mag(bytes.begin(), bytes.end());
  const bool negative = (mag.back() & 0x80) != 0;
  if (negative) {
    int carry = 1;
    for (auto& b : mag) {
      const int v = static_cast<uint8_t>(~b) + carry;
      b = static_cast<uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
  }
  std::string digits;
  auto is_zero = [&] {
    for (auto b : mag) {
      if (b != 0) return false;
    }
    return true;
  };
  while (!is_zero()) {
    int rem = 0;
    for (size_t k = mag.size(); k-- > 0;) {
      const int cur = rem * 256 + mag[k];
      mag[k] = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
  }
  if (digits.empty()) digits = "0";
  while (scale > 0 && static_cast<int32_t>(digits.size()) <= scale) digits.push_back('0');
  std::string text(digits.rbegin(), digits.rend());
  if (scale > 0) text.insert(text.size() - static_cast<size_t>(scale), ".");
  if (negative) out->push_back('-');
  out->append(text);
}

void AppendValueText(std::string* out, const Array& a, int64_t i) {
  if (a.IsLogicallyNull(i)) {
    out->append("null");
    return;
  }
  const DataType& t = *a.type();
  const Type id = t.id();
  if (IsSignedStorage(id)) {
    StrAppend(out, ReadSigned(FixedValue(a, i), t.byte_width()));
  } else if (IsUnsignedStorage(id)) {
    StrAppend(out, ReadUnsigned(FixedValue(a, i), t.byte_width()));
  } else if (id == Type::kBoolean) {
    StrAppend(out, BooleanView(a).Value(i));
  } else if (id == Type::kFloat32) {
    StrAppend(out, PrimitiveView<float>(a).Value(i));
  } else if (id == Type::kFloat64) {
    StrAppend(out, PrimitiveView<double>(a).Value(i));
  } else if (id == Type::kUtf8 || id == Type::kLargeUtf8) {
    out->append(QuoteString(BytesAt(a, i)));
  } else if (id == Type::kDecimal128 || id == Type::kDecimal256) {
    AppendDecimalText(out, BytesAt(a, i), t.scale());
  } else if (IsBytesStorage(id)) {
    static const char kHex[] = "0123456789abcdef";
    out->append("0x");
    for (char c : BytesAt(a, i)) {
      out->push_back(kHex[static_cast<uint8_t>(c) >> 4]);
      out->push_back(kHex[static_cast<uint8_t>(c) & 15]);
    }
  } else if (id == Type::kList || id == Type::kLargeList || id == Type::kFixedSizeList ||
             id == Type::kMap) {
    int64_t start, len;
    ListRange(a, i, &start, &len);
    out->push_back('[');
    for (int64_t k = 0; k < len; ++k) {
      if (k > 0) out->append(", ");
      AppendValueText(out, *a.child(0), start + k);
    }
    out->push_back(']');
  } else if (id == Type::kStruct) {
    out->push_back('{');
    for (int k = 0; k < a.num_children(); ++k) {
      if (k > 0) out->append(", ");
      StrAppend(out, t.field(k)->name(), ": ");
      AppendValueText(out, *a.child(k), a.offset() + i);
    }
    out->push_back('}');
  } else if (id == Type::kDictionary) {
    AppendValueText(out, *a.dictionary(), DictKey(a, i));
  } else {
    out->append("?");
  }
}

}  // namespace scalar_detail

using namespace scalar_detail;

int CompareValues(const Array& a, int64_t i, const Array& b, int64_t j) {
  const bool an = a.IsLogicallyNull(i);
  const bool bn = b.IsLogicallyNull(j);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  const DataType& t = *a.type();
  const Type id = t.id();
  if (IsSignedStorage(id)) {
    return Cmp(ReadSigned(FixedValue(a, i), t.byte_width()),
               ReadSigned(FixedValue(b, j), t.byte_width()));
  }
  switch (id) {
    case Type::kFloat16:
      return Cmp(TotalOrderKey16(static_cast<uint16_t>(ReadUnsigned(FixedValue(a, i), 2))),
                 TotalOrderKey16(static_cast<uint16_t>(ReadUnsigned(FixedValue(b, j), 2))));
    case Type::kFloat32:
      return Cmp(TotalOrderKey32(PrimitiveView<float>(a).Value(i)),
                 TotalOrderKey32(PrimitiveView<float>(b).Value(j)));
    case Type::kFloat64:
      return Cmp(TotalOrderKey64(PrimitiveView<double>(a).Value(i)),
                 TotalOrderKey64(PrimitiveView<double>(b).Value(j)));
    case Type::kBoolean:
      return Cmp(BooleanView(a).Value(i), BooleanView(b).Value(j));
    case Type::kDecimal128:
    case Type::kDecimal256:
      return CompareDecimal(BytesAt(a, i), BytesAt(b, j));
    case Type::kList:
    case Type::kLargeList:
    case Type::kFixedSizeList:
    case Type::kMap: {
      int64_t as, al, bs, bl;
      ListRange(a, i, &as, &al);
      ListRange(b, j, &bs, &bl);
      for (int64_t k = 0; k < std::min(al, bl); ++k) {
        const int c = CompareValues(*a.child(0), as + k, *b.child(0), bs + k);
        if (c != 0) return c;
      }
      return Cmp(al, bl);
    }
    case Type::kStruct:
      for (int k = 0; k < a.num_children(); ++k) {
        const int c = CompareValues(*a.child(k), a.offset() + i, *b.child(k), b.offset() + j);
        if (c != 0) return c;
      }
      return 0;
    case Type::kDictionary:
      return CompareValues(*a.dictionary(), DictKey(a, i), *b.dictionary(), DictKey(b, j));
    case Type::kNull:
      return 0;
    default:
      break;
  }
  if (IsUnsignedStorage(id)) {
    return Cmp(ReadUnsigned(FixedValue(a, i), t.byte_width()),
               ReadUnsigned(FixedValue(b, j), t.byte_width()));
  }
  if (IsBytesStorage(id)) return CompareBytes(BytesAt(a, i), BytesAt(b, j));
  return 0;
}

bool ArraysEqual(const Array& a, const Array& b) {
  if (!a.type()->Equals(*b.type()) || a.length() != b.length()) return false;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (CompareValues(a, i, b, i) != 0) return false;
  }
  return true;
}

std::string Array::ToString() const {
  std::string out = "[";
  for (int64_t i = 0; i < length_; ++i) {
    if (i > 0) out.append(", ");
    AppendValueText(&out, *this, i);
  }
  out.push_back(']');
  return out;
}

Scalar::Scalar() : type_(Null()), valid_(false) {}

Scalar Scalar::MakeNull(DataTypePtr type) { return Scalar(std::move(type), false, {}); }
Scalar Scalar::MakeBool(bool value) { return Scalar(Boolean(), true, value); }

Scalar Scalar::MakeInt(DataTypePtr type, int64_t value) {
  const int w = type->byte_width();
  if (w > 0 && w < 8) {
    const int shift = 64 - 8 * w;
    value = static_cast<int64_t>(static_cast<uint64_t>(value) << shift) >> shift;
  }
  return Scalar(std::move(type), true, value);
}

Scalar Scalar::MakeUInt(DataTypePtr type, uint64_t value) {
  const int w = type->byte_width();
  if (w > 0 && w < 8) value &= (uint64_t{1} << (8 * w)) - 1;
  return Scalar(std::move(type), true, value);
}

Scalar Scalar::MakeFloat32(float value) { return Scalar(Float32(), true, value); }
Scalar Scalar::MakeFloat64(double value) { return Scalar(Float64(), true, value); }

Result<Scalar> Scalar::MakeBytes(DataTypePtr type, std::string_view bytes) {
  if (!IsBytesStorage(type->id())) {
    return Invalid(StrFormat("a {} scalar is not made of bytes", type->ToString()));
  }
  if (type->is_string() && !IsValidUtf8(bytes))
    return Invalid("Invalid UTF-8 sequence in a scalar");
  const int w = type->byte_width();
  if (w >= 0 && static_cast<int64_t>(bytes.size()) != w) {
    return Invalid(
        StrFormat("a {} scalar needs {} bytes, got {}", type->ToString(), w, bytes.size()));
  }
  return Scalar(std::move(type), true, std::string(bytes));
}

Scalar Scalar::MakeUtf8(std::string_view text) { return Scalar(Utf8(), true, std::string(text)); }

Result<Scalar> Scalar::FromArray(const Array& array, int64_t i) {
  if (i < 0 || i >= array.length()) {
    return IndexOutOfRange(
        StrFormat("index {} is outside an array of length {}", i, array.length()));
  }
  const DataTypePtr& type = array.type();
  if (array.IsLogicallyNull(i)) return MakeNull(type);
  const Type id = type->id();
  if (IsSignedStorage(id)) {
    return Scalar(type, true, ReadSigned(FixedValue(array, i), type->byte_width()));
  }
  if (IsUnsignedStorage(id)) {
    return Scalar(type, true, ReadUnsigned(FixedValue(array, i), type->byte_width()));
  }
  switch (id) {
    case Type::kBoolean:
      return Scalar(type, true, BooleanView(array).Value(i));
    case Type::kFloat32:
      return Scalar(type, true, PrimitiveView<float>(array).Value(i));
    case Type::kFloat64:
      return Scalar(type, true, PrimitiveView<double>(array).Value(i));
    default:
      break;
  }
  if (IsBytesStorage(id)) return Scalar(type, true, std::string(BytesAt(array, i)));
  return Scalar(type, true, array.Slice(i, 1));
}

Result<ArrayPtr> Scalar::ToArray(int64_t length) const {
  if (!valid_) return MakeArrayOfNulls(type_, length);
  const DataType& t = *type_;
  ArrayPtr one;
  if (std::holds_alternative<ArrayPtr>(value_)) {
    one = std::get<ArrayPtr>(value_);
  } else if (t.is_var_binary()) {
    const std::string& bytes = std::get<std::string>(value_);
    const auto n = static_cast<int64_t>(bytes.size());
    std::shared_ptr<Buffer> offsets;
    if (t.has_large_offsets()) {
      const int64_t o[2] = {0, n};
      offsets = Buffer::CopyOf(o, sizeof(o));
    } else {
      const int32_t o[2] = {0, static_cast<int32_t>(n)};
      offsets = Buffer::CopyOf(o, sizeof(o));
    }
    one = Array::MakeUnchecked(type_, 1, {nullptr, offsets, Buffer::CopyOf(bytes.data(), n)}, {},
                               nullptr, 0, 0);
  } else if (t.id() == Type::kBoolean) {
    const uint8_t bit = std::get<bool>(value_) ? 1 : 0;
    one = Array::MakeUnchecked(type_, 1, {nullptr, Buffer::CopyOf(&bit, 1)}, {}, nullptr, 0, 0);
  } else {
    std::shared_ptr<Buffer> values;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            values = Buffer::CopyOf(v.data(), static_cast<int64_t>(v.size()));
          } else if constexpr (!std::is_same_v<V, std::monostate> && !std::is_same_v<V, ArrayPtr>) {
            // Little-endian: the low bytes hold the value in the type's width.
            values = Buffer::Allocate(8);
            std::memcpy(values->mutable_data(), &v, sizeof(V));
          }
        },
        value_);
    if (values == nullptr) return Invalid("scalar without a value");
    one = Array::MakeUnchecked(type_, 1, {nullptr, values}, {}, nullptr, 0, 0);
  }
  if (length == 1) return one;
  ASSIGN_OR_RETURN(auto builder, MakeBuilder(type_));
  for (int64_t k = 0; k < length; ++k) TRY(builder->AppendArraySlice(*one, 0, 1));
  return builder->Finish();
}

int Scalar::Compare(const Scalar& other) const {
  if (!type_->Equals(*other.type_)) {
    return CompareBytes(type_->ToString(), other.type_->ToString());
  }
  if (!valid_ || !other.valid_) return valid_ == other.valid_ ? 0 : (valid_ ? 1 : -1);
  const Type id = type_->id();
  if (IsSignedStorage(id)) return Cmp(int_value(), other.int_value());
  switch (id) {
    case Type::kFloat16:
      return Cmp(TotalOrderKey16(static_cast<uint16_t>(uint_value())),
                 TotalOrderKey16(static_cast<uint16_t>(other.uint_value())));
    case Type::kFloat32:
      return Cmp(TotalOrderKey32(float_value()), TotalOrderKey32(other.float_value()));
    case Type::kFloat64:
      return Cmp(TotalOrderKey64(double_value()), TotalOrderKey64(other.double_value()));
    case Type::kBoolean:
      return Cmp(bool_value(), other.bool_value());
    case Type::kDecimal128:
    case Type::kDecimal256:
      return CompareDecimal(bytes_value(), other.bytes_value());
    default:
      break;
  }
  if (IsUnsignedStorage(id)) return Cmp(uint_value(), other.uint_value());
  if (IsBytesStorage(id)) return CompareBytes(bytes_value(), other.bytes_value());
  if (id == Type::kNull) return 0;
  return CompareValues(*array_value(), 0, *other.array_value(), 0);
}

std::string Scalar::ToString() const {
  auto array = ToArray(1);
  if (!array.ok()) return "?";
  std::string out;
  AppendValueText(&out, **array, 0);
  return out;
}

}  // namespace vantri::arrow
