#include "lib/arrow/builder.h"

#include <cstring>
#include <limits>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::arrow {

BufferPtr ArrayBuilder::FinishValidity() {
  const bool any_null = validity_.false_count() > 0;
  auto bitmap = validity_.Finish();
  length_ = 0;
  return any_null ? BufferPtr(std::move(bitmap)) : nullptr;
}

Status ArrayBuilder::CheckSliceType(const Array& array, int64_t offset, int64_t length) const {
  if (!array.type()->Equals(*type_)) {
    return Invalid(StrFormat("cannot append a {} array to a {} builder", array.type()->ToString(),
                             type_->ToString()));
  }
  if (offset < 0 || length < 0 || offset + length > array.length()) {
    return IndexOutOfRange(StrFormat("rows [{}, {}) are outside an array of length {}", offset,
                                     offset + length, array.length()));
  }
  return Status::OK();
}

Status NullBuilder::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  length_ += length;
  return Status::OK();
}

Result<ArrayPtr> NullBuilder::Finish() {
  const int64_t n = length_;
  length_ = 0;
  return Array::MakeUnchecked(type_, n, {nullptr}, {}, nullptr, 0, 0);
}

Status BooleanBuilder::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  AppendValidityBits(array, offset, length);
  values_.AppendBits(array.buffer(1)->data(), array.offset() + offset, length);
  return Status::OK();
}

Result<ArrayPtr> BooleanBuilder::Finish() {
  const int64_t n = length_;
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  return Array::MakeUnchecked(type_, n, {std::move(validity), values_.Finish()}, {}, nullptr, 0,
                              nulls);
}

template <typename T>
Status NumericBuilder<T>::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  AppendValidityBits(array, offset, length);
  values_.Append(array.buffer(1)->data_as<T>() + array.offset() + offset,
                 length * static_cast<int64_t>(sizeof(T)));
  return Status::OK();
}

template <typename T>
Result<ArrayPtr> NumericBuilder<T>::Finish() {
  const int64_t n = length_;
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  return Array::MakeUnchecked(type_, n, {std::move(validity), values_.Finish()}, {}, nullptr, 0,
                              nulls);
}

Status FixedSizeBinaryBuilder::Append(std::string_view value) {
  if (static_cast<int64_t>(value.size()) != width_) {
    return Invalid(StrFormat("a value of {} bytes cannot be appended to a {} builder", value.size(),
                             type_->ToString()));
  }
  AppendValidity(true);
  values_.Append(value.data(), width_);
  return Status::OK();
}

Status FixedSizeBinaryBuilder::AppendArraySlice(const Array& array, int64_t offset,
                                                int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  AppendValidityBits(array, offset, length);
  values_.Append(array.buffer(1)->data() + (array.offset() + offset) * width_, length * width_);
  return Status::OK();
}

Result<ArrayPtr> FixedSizeBinaryBuilder::Finish() {
  const int64_t n = length_;
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  return Array::MakeUnchecked(type_, n, {std::move(validity), values_.Finish()}, {}, nullptr, 0,
                              nulls);
}

template <typename O>
Status VarBinaryBuilder<O>::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  AppendValidityBits(array, offset, length);
  VarBinaryView<O> view(array);
  const O* offs = view.offsets() + offset;
  const O first = offs[0];
  const O base = static_cast<O>(data_.size());
  if (length > 0) data_.Append(view.data() + first, offs[length] - first);
  offsets_.Reserve(length * static_cast<int64_t>(sizeof(O)));
  for (int64_t i = 1; i <= length; ++i)
    offsets_.UnsafeAppend(static_cast<O>(offs[i] - first + base));
  return Status::OK();
}

template <typename O>
Result<ArrayPtr> VarBinaryBuilder<O>::Finish() {
  if (data_.size() > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return MemoryError(StrFormat("{} bytes of values do not fit the offsets of a {} array",
                                 data_.size(), type_->ToString()));
  }
  const int64_t n = length_;
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  auto array = Array::MakeUnchecked(
      type_, n, {std::move(validity), offsets_.Finish(), data_.Finish()}, {}, nullptr, 0, nulls);
  offsets_.Append(O{0});
  if (type_->is_string()) {
    // Appended text is only checked here, in one pass.
    VarBinaryView<O> view(*array);
    for (int64_t i = 0; i < n; ++i) {
      if (!IsValidUtf8(view.Value(i))) {
        return Invalid(
            StrFormat("Invalid UTF-8 sequence in value {} of a {} array", i, type_->ToString()));
      }
    }
  }
  return array;
}

template <typename O>
void VarListBuilder<O>::CloseRow() {
  if (!open_) return;
  offsets_.Append(static_cast<O>(values_->length()));
  open_ = false;
}

template <typename O>
void VarListBuilder<O>::Append() {
  CloseRow();
  AppendValidity(true);
  open_ = true;
}

template <typename O>
void VarListBuilder<O>::AppendNull() {
  CloseRow();
  AppendValidity(false);
  offsets_.Append(static_cast<O>(values_->length()));
}

template <typename O>
Status VarListBuilder<O>::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  CloseRow();
  AppendValidityBits(array, offset, length);
  VarListView<O> view(array);
  const O* offs = view.offsets() + offset;
  const O first = offs[0];
  const O base = static_cast<O>(values_->length());
  if (length > 0) TRY(values_->AppendArraySlice(*view.values(), first, offs[length] - first));
  for (int64_t i = 1; i <= length; ++i) offsets_.Append(static_cast<O>(offs[i] - first + base));
  return Status::OK();
}

template <typename O>
Result<ArrayPtr> VarListBuilder<O>::Finish() {
  CloseRow();
  if (values_->length() > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return MemoryError(StrFormat("{} values do not fit the offsets of a {} array",
                                 values_->length(), type_->ToString()));
  }
  const int64_t n = length_;
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  ASSIGN_OR_RETURN(auto values, values_->Finish());
  auto out = Array::MakeUnchecked(type_, n, {std::move(validity), offsets_.Finish()},
                                  {std::move(values)}, nullptr, 0, nulls);
  offsets_.Append(O{0});
  return out;
}

Status FixedSizeListBuilder::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  AppendValidityBits(array, offset, length);
  const int64_t size = type_->fixed_size();
  return values_->AppendArraySlice(*array.child(0), (array.offset() + offset) * size,
                                   length * size);
}

Result<ArrayPtr> FixedSizeListBuilder::Finish() {
  const int64_t n = length_;
  if (values_->length() != n * type_->fixed_size()) {
    return Invalid(StrFormat("a {} builder of {} rows holds {} values", type_->ToString(), n,
                             values_->length()));
  }
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  ASSIGN_OR_RETURN(auto values, values_->Finish());
  return Array::MakeUnchecked(type_, n, {std::move(validity)}, {std::move(values)}, nullptr, 0,
                              nulls);
}

void StructBuilder::AppendNull() {
  AppendValidity(false);
  for (auto& m : members_) m->AppendNull();
}

Status StructBuilder::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  AppendValidityBits(array, offset, length);
  for (size_t i = 0; i < members_.size(); ++i) {
    TRY(members_[i]->AppendArraySlice(*array.child(static_cast<int>(i)), array.offset() + offset,
                                      length));
  }
  return Status::OK();
}

Result<ArrayPtr> StructBuilder::Finish() {
  const int64_t n = length_;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->length() != n) {
      return Invalid(StrFormat("member {} of a struct builder of {} rows holds {} rows",
                               type_->field(static_cast<int>(i))->name(), n,
                               members_[i]->length()));
    }
  }
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  ArrayVector children;
  for (auto& m : members_) {
    ASSIGN_OR_RETURN(auto c, m->Finish());
    children.push_back(std::move(c));
  }
  return Array::MakeUnchecked(type_, n, {std::move(validity)}, std::move(children), nullptr, 0,
                              nulls);
}

namespace builder_detail {

bool IsRawKeyType(const DataType& t) { return t.is_var_binary() || t.byte_width() > 0; }

// The raw bytes of a var-binary or fixed-width value.
std::string_view RawValue(const Array& a, int64_t i) {
  const DataType& t = *a.type();
  if (t.is_var_binary()) {
    return t.has_large_offsets() ? VarBinaryView<int64_t>(a).Value(i)
                                 : VarBinaryView<int32_t>(a).Value(i);
  }
  const int w = t.byte_width();
  return std::string_view(a.buffer(1)->data_as<char>() + (a.offset() + i) * w,
                          static_cast<size_t>(w));
}

void AppendLength(std::string* out, int64_t n) {
  out->append(reinterpret_cast<const char*>(&n), sizeof(n));
}

// An encoding of row i that is unique among the values of one type: equal values
// (nulls included) and only they encode equally.
void AppendCanonical(std::string* out, const Array& a, int64_t i) {
  if (a.IsLogicallyNull(i)) {
    out->push_back('\0');
    return;
  }
  out->push_back('\1');
  const DataType& t = *a.type();
  switch (t.id()) {
    case Type::kNull:
      return;
    case Type::kBoolean:
      out->push_back(BooleanView(a).Value(i) ? '\1' : '\0');
      return;
    case Type::kList:
    case Type::kMap:
    case Type::kLargeList:
    case Type::kFixedSizeList: {
      int64_t start;
      int64_t len;
      if (t.id() == Type::kFixedSizeList) {
        start = (a.offset() + i) * t.fixed_size();
        len = t.fixed_size();
      } else if (t.id() == Type::kLargeList) {
        VarListView<int64_t> v(a);
        start = v.value_offset(i);
        len = v.value_length(i);
      } else {
        VarListView<int32_t> v(a);
        start = v.value_offset(i);
        len = v.value_length(i);
      }
      AppendLength(out, len);
      for (int64_t k = 0; k < len; ++k) AppendCanonical(out, *a.child(0), start + k);
      return;
    }
    case Type::kStruct:
      for (int k = 0; k < a.num_children(); ++k) AppendCanonical(out, *a.child(k), a.offset() + i);
      return;
    case Type::kDictionary: {
      const DataType& kt = *t.index_type();
      int64_t key = 0;
      std::memcpy(&key, a.buffer(1)->data() + (a.offset() + i) * kt.byte_width(),
                  static_cast<size_t>(kt.byte_width()));
      AppendCanonical(out, *a.dictionary(), key);
      return;
    }
    default: {
      const std::string_view raw = RawValue(a, i);
      AppendLength(out, static_cast<int64_t>(raw.size()));
      out->append(raw);
      return;
    }
  }
}

}  // namespace builder_detail

DictionaryBuilder::DictionaryBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder)
    : ArrayBuilder(std::move(type)), values_(std::move(value_builder)) {
  const DataType& key = *type_->index_type();
  key_width_ = key.byte_width();
  const int bits = key_width_ * 8;
  max_key_ = key.is_signed_integer() ? (uint64_t{1} << (bits - 1)) - 1
                                     : (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
}

Status DictionaryBuilder::AppendKey(int64_t key) {
  AppendValidity(true);
  // Little-endian: the low bytes of the key are the key in its own width.
  keys_.Append(&key, key_width_);
  return Status::OK();
}

Status DictionaryBuilder::Append(std::string_view value) {
  const DataType& vt = *type_->value_type();
  if (!builder_detail::IsRawKeyType(vt)) {
    return Invalid(StrFormat("a {} dictionary value cannot be appended as bytes", vt.ToString()));
  }
  auto it = memo_.find(std::string(value));
  if (it != memo_.end()) return AppendKey(it->second);
  const auto key = static_cast<int64_t>(memo_.size());
  if (static_cast<uint64_t>(key) > max_key_) {
    return DictionaryKeyOverflow(StrFormat("{} distinct values do not fit {} keys", key + 1,
                                           type_->index_type()->ToString()));
  }
  if (vt.is_var_binary()) {
    if (vt.has_large_offsets()) {
      static_cast<VarBinaryBuilder<int64_t>*>(values_.get())->Append(value);
    } else {
      static_cast<VarBinaryBuilder<int32_t>*>(values_.get())->Append(value);
    }
  } else {
    if (static_cast<int64_t>(value.size()) != vt.byte_width()) {
      return Invalid(StrFormat("a value of {} bytes does not fit a {} dictionary", value.size(),
                               vt.ToString()));
    }
    // Every fixed-width value builder appends the same bytes through a one-row array.
    auto bytes = Buffer::CopyOf(value.data(), static_cast<int64_t>(value.size()));
    auto one = Array::MakeUnchecked(type_->value_type(), 1, {nullptr, std::move(bytes)});
    TRY(values_->AppendArraySlice(*one, 0, 1));
  }
  memo_.emplace(std::string(value), key);
  return AppendKey(key);
}

Status DictionaryBuilder::AppendValue(const Array& values, int64_t i) {
  if (!values.type()->Equals(*type_->value_type())) {
    return Invalid(StrFormat("a {} value cannot be appended to a {} builder",
                             values.type()->ToString(), type_->ToString()));
  }
  if (i < 0 || i >= values.length()) {
    return IndexOutOfRange(
        StrFormat("row {} is outside an array of length {}", i, values.length()));
  }
  if (values.IsLogicallyNull(i)) {
    AppendNull();
    return Status::OK();
  }
  if (builder_detail::IsRawKeyType(*values.type())) {
    return Append(builder_detail::RawValue(values, i));
  }
  std::string canonical;
  builder_detail::AppendCanonical(&canonical, values, i);
  auto it = memo_.find(canonical);
  if (it != memo_.end()) return AppendKey(it->second);
  const auto key = static_cast<int64_t>(memo_.size());
  if (static_cast<uint64_t>(key) > max_key_) {
    return DictionaryKeyOverflow(StrFormat("{} distinct values do not fit {} keys", key + 1,
                                           type_->index_type()->ToString()));
  }
  TRY(values_->AppendArraySlice(values, i, 1));
  memo_.emplace(std::move(canonical), key);
  return AppendKey(key);
}

void DictionaryBuilder::AppendNull() {
  AppendValidity(false);
  const int64_t zero = 0;
  keys_.Append(&zero, key_width_);
}

Status DictionaryBuilder::AppendArraySlice(const Array& array, int64_t offset, int64_t length) {
  TRY(CheckSliceType(array, offset, length));
  const Array& dict = *array.dictionary();
  for (int64_t i = offset; i < offset + length; ++i) {
    if (array.IsNull(i)) {
      AppendNull();
      continue;
    }
    int64_t key = 0;
    std::memcpy(&key, array.buffer(1)->data() + (array.offset() + i) * key_width_,
                static_cast<size_t>(key_width_));
    if (key_width_ < 8 && type_->index_type()->is_signed_integer()) {
      const int shift = 64 - 8 * key_width_;
      key = static_cast<int64_t>(static_cast<uint64_t>(key) << shift) >> shift;
    }
    TRY(AppendValue(dict, key));
  }
  return Status::OK();
}

Result<ArrayPtr> DictionaryBuilder::Finish() {
  const int64_t n = length_;
  const int64_t nulls = validity_.false_count();
  auto validity = FinishValidity();
  ASSIGN_OR_RETURN(auto dict, values_->Finish());
  memo_.clear();
  return Array::MakeUnchecked(type_, n, {std::move(validity), keys_.Finish()}, {}, std::move(dict),
                              0, nulls);
}

Result<std::unique_ptr<ArrayBuilder>> MakeBuilder(const DataTypePtr& type) {
  TRY(CheckArrayType(*type));
  const DataType& t = *type;
  switch (t.id()) {
    case Type::kNull:
      return std::make_unique<NullBuilder>();
    case Type::kBoolean:
      return std::make_unique<BooleanBuilder>();
    case Type::kInt8:
      return std::make_unique<NumericBuilder<int8_t>>(type);
    case Type::kUInt8:
      return std::make_unique<NumericBuilder<uint8_t>>(type);
    case Type::kInt16:
      return std::make_unique<NumericBuilder<int16_t>>(type);
    case Type::kUInt16:
    case Type::kFloat16:
      return std::make_unique<NumericBuilder<uint16_t>>(type);
    case Type::kInt32:
    case Type::kDate32:
    case Type::kTime32:
      return std::make_unique<NumericBuilder<int32_t>>(type);
    case Type::kUInt32:
      return std::make_unique<NumericBuilder<uint32_t>>(type);
    case Type::kInt64:
    case Type::kDate64:
    case Type::kTime64:
    case Type::kTimestamp:
    case Type::kDuration:
      return std::make_unique<NumericBuilder<int64_t>>(type);
    case Type::kUInt64:
      return std::make_unique<NumericBuilder<uint64_t>>(type);
    case Type::kFloat32:
      return std::make_unique<NumericBuilder<float>>(type);
    case Type::kFloat64:
      return std::make_unique<NumericBuilder<double>>(type);
    case Type::kFixedSizeBinary:
    case Type::kDecimal128:
    case Type::kDecimal256:
      return std::make_unique<FixedSizeBinaryBuilder>(type);
    case Type::kUtf8:
    case Type::kBinary:
      return std::make_unique<VarBinaryBuilder<int32_t>>(type);
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      return std::make_unique<VarBinaryBuilder<int64_t>>(type);
    case Type::kList:
    case Type::kMap: {
      ASSIGN_OR_RETURN(auto values, MakeBuilder(t.item_field()->type()));
      return std::make_unique<VarListBuilder<int32_t>>(type, std::move(values));
    }
    case Type::kLargeList: {
      ASSIGN_OR_RETURN(auto values, MakeBuilder(t.item_field()->type()));
      return std::make_unique<VarListBuilder<int64_t>>(type, std::move(values));
    }
    case Type::kFixedSizeList: {
      ASSIGN_OR_RETURN(auto values, MakeBuilder(t.item_field()->type()));
      return std::make_unique<FixedSizeListBuilder>(type, std::move(values));
    }
    case Type::kStruct: {
      std::vector<std::unique_ptr<ArrayBuilder>> members;
      for (const auto& f : t.fields()) {
        ASSIGN_OR_RETURN(auto m, MakeBuilder(f->type()));
        members.push_back(std::move(m));
      }
      return std::make_unique<StructBuilder>(type, std::move(members));
    }
    case Type::kDictionary: {
      ASSIGN_OR_RETURN(auto values, MakeBuilder(t.value_type()));
      return std::make_unique<DictionaryBuilder>(type, std::move(values));
    }
    default:
      return NotImplemented(StrFormat("builder for {}", t.ToString()));
  }
}

template class NumericBuilder<int8_t>;
template class NumericBuilder<int16_t>;
template class NumericBuilder<int32_t>;
template class NumericBuilder<int64_t>;
template class NumericBuilder<uint8_t>;
template class NumericBuilder<uint16_t>;
template class NumericBuilder<uint32_t>;
template class NumericBuilder<uint64_t>;
template class NumericBuilder<float>;
template class NumericBuilder<double>;
template class VarBinaryBuilder<int32_t>;
template class VarBinaryBuilder<int64_t>;
template class VarListBuilder<int32_t>;
template class VarListBuilder<int64_t>;

}  // namespace vantri::arrow
