#include "lib/arrow/array.h"

#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::arrow {

namespace array_detail {

int ExpectedBuffers(Type id) {
  switch (id) {
    case Type::kNull:
    case Type::kStruct:
    case Type::kFixedSizeList:
      return 1;
    case Type::kUtf8:
    case Type::kLargeUtf8:
    case Type::kBinary:
    case Type::kLargeBinary:
      return 3;
    default:
      return 2;
  }
}

int ExpectedChildren(const DataType& type) {
  switch (type.id()) {
    case Type::kList:
    case Type::kLargeList:
    case Type::kFixedSizeList:
    case Type::kMap:
      return 1;
    case Type::kStruct:
      return type.num_fields();
    default:
      return 0;
  }
}

bool AddOverflows(int64_t a, int64_t b, int64_t* out) { return __builtin_add_overflow(a, b, out); }
bool MulOverflows(int64_t a, int64_t b, int64_t* out) { return __builtin_mul_overflow(a, b, out); }

Status CheckBufferSize(const Array& a, int index, int64_t needed, const char* what) {
  const BufferPtr& b = a.buffer(index);
  const int64_t have = b ? b->size() : 0;
  if (have < needed) {
    return Invalid(StrFormat("{} buffer of a {} array holds {} bytes, {} are needed", what,
                             a.type()->ToString(), have, needed));
  }
  return Status::OK();
}

Status CheckAligned(const Array& a, int index, int width, const char* what) {
  const BufferPtr& b = a.buffer(index);
  const int align = width >= 8 ? 8 : width;
  if (b && (align & (align - 1)) == 0 && !b->IsAligned(align)) {
    return Invalid(StrFormat("{} buffer of a {} array is not aligned to {} bytes", what,
                             a.type()->ToString(), align));
  }
  return Status::OK();
}

template <typename O>
Status CheckOffsets(const Array& a, int64_t limit, const char* limit_what) {
  const O* offsets = a.buffer(1)->data_as<O>() + a.offset();
  const int64_t n = a.length();
  if (offsets[0] < 0) {
    return Invalid(StrFormat("Offset invariant failure: first offset {} is negative in a {} array",
                             static_cast<int64_t>(offsets[0]), a.type()->ToString()));
  }
  for (int64_t i = 0; i < n; ++i) {
    if (offsets[i + 1] < offsets[i]) {
      return Invalid(StrFormat(
          "Offset invariant failure: non-monotonic offset at slot {}: {} > {} in a {} array", i,
          static_cast<int64_t>(offsets[i]), static_cast<int64_t>(offsets[i + 1]),
          a.type()->ToString()));
    }
  }
  if (static_cast<int64_t>(offsets[n]) > limit) {
    return Invalid(
        StrFormat("Offset invariant failure: offset {} is beyond the {} ({}) in a {} array",
                  static_cast<int64_t>(offsets[n]), limit_what, limit, a.type()->ToString()));
  }
  return Status::OK();
}

template <typename O>
Status CheckUtf8(const Array& a) {
  VarBinaryView<O> view(a);
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) continue;
    if (!IsValidUtf8(view.Value(i))) {
      return Invalid(
          StrFormat("Invalid UTF-8 sequence in value {} of a {} array", i, a.type()->ToString()));
    }
  }
  return Status::OK();
}

template <typename K>
Status CheckKeys(const Array& a) {
  const K* keys = a.buffer(1)->data_as<K>() + a.offset();
  const int64_t dict_len = a.dictionary()->length();
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) continue;
    const auto k = keys[i];
    if (k < 0 || static_cast<uint64_t>(k) >= static_cast<uint64_t>(dict_len)) {
      return Invalid(
          StrFormat("Dictionary key {} at slot {} is outside the dictionary of {} values",
                    static_cast<int64_t>(k), i, dict_len));
    }
  }
  return Status::OK();
}

Status CheckKeysOfType(const Array& a) {
  switch (a.type()->index_type()->id()) {
    case Type::kInt8:
      return CheckKeys<int8_t>(a);
    case Type::kInt16:
      return CheckKeys<int16_t>(a);
    case Type::kInt32:
      return CheckKeys<int32_t>(a);
    case Type::kInt64:
      return CheckKeys<int64_t>(a);
    case Type::kUInt8:
      return CheckKeys<uint8_t>(a);
    case Type::kUInt16:
      return CheckKeys<uint16_t>(a);
    case Type::kUInt32:
      return CheckKeys<uint32_t>(a);
    case Type::kUInt64:
      return CheckKeys<uint64_t>(a);
    default:
      return Invalid("Dictionary key type must be an integer type");
  }
}

}  // namespace array_detail

Array::Array(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers, ArrayVector children,
             ArrayPtr dictionary, int64_t offset, int64_t null_count)
    : type_(std::move(type)),
      length_(length),
      offset_(offset),
      buffers_(std::move(buffers)),
      children_(std::move(children)),
      dictionary_(std::move(dictionary)),
      null_count_(null_count) {
  if (buffers_.empty()) buffers_.push_back(nullptr);
}

Array::Array(const Array& o)
    : type_(o.type_),
      length_(o.length_),
      offset_(o.offset_),
      buffers_(o.buffers_),
      children_(o.children_),
      dictionary_(o.dictionary_),
      null_count_(o.null_count_.load(std::memory_order_relaxed)) {}

ArrayPtr Array::MakeUnchecked(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                              ArrayVector children, ArrayPtr dictionary, int64_t offset,
                              int64_t null_count) {
  return std::make_shared<const Array>(std::move(type), length, std::move(buffers),
                                       std::move(children), std::move(dictionary), offset,
                                       null_count);
}

Result<ArrayPtr> Array::Make(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                             ArrayVector children, ArrayPtr dictionary, int64_t offset) {
  if (type == nullptr) return Invalid("array without a data type");
  auto array = MakeUnchecked(std::move(type), length, std::move(buffers), std::move(children),
                             std::move(dictionary), offset);
  TRY(array->ValidateFull());
  return array;
}

int64_t Array::null_count() const {
  int64_t n = null_count_.load(std::memory_order_relaxed);
  if (n >= 0) return n;
  const uint8_t* v = validity();
  n = v == nullptr ? 0 : length_ - bits::CountSet(v, offset_, length_);
  null_count_.store(n, std::memory_order_relaxed);
  return n;
}

bool Array::IsLogicallyNull(int64_t i) const {
  if (type_id() == Type::kNull) return true;
  if (IsNull(i)) return true;
  if (type_id() != Type::kDictionary) return false;
  const Array& dict = *dictionary_;
  if (dict.logical_null_count() == 0) return false;
  int64_t key = 0;
  const uint8_t* keys = buffers_[1]->data();
  const int64_t pos = offset_ + i;
  switch (type_->index_type()->id()) {
    case Type::kInt8:
      key = reinterpret_cast<const int8_t*>(keys)[pos];
      break;
    case Type::kInt16:
      key = reinterpret_cast<const int16_t*>(keys)[pos];
      break;
    case Type::kInt32:
      key = reinterpret_cast<const int32_t*>(keys)[pos];
      break;
    case Type::kInt64:
      key = reinterpret_cast<const int64_t*>(keys)[pos];
      break;
    case Type::kUInt8:
      key = reinterpret_cast<const uint8_t*>(keys)[pos];
      break;
    case Type::kUInt16:
      key = reinterpret_cast<const uint16_t*>(keys)[pos];
      break;
    case Type::kUInt32:
      key = reinterpret_cast<const uint32_t*>(keys)[pos];
      break;
    case Type::kUInt64:
      key = static_cast<int64_t>(reinterpret_cast<const uint64_t*>(keys)[pos]);
      break;
    default:
      return false;
  }
  return dict.IsLogicallyNull(key);
}

int64_t Array::logical_null_count() const {
  if (type_id() == Type::kNull) return length_;
  if (type_id() != Type::kDictionary || dictionary_->logical_null_count() == 0) {
    return null_count();
  }
  int64_t n = 0;
  for (int64_t i = 0; i < length_; ++i) n += IsLogicallyNull(i);
  return n;
}

ArrayPtr Array::Slice(int64_t offset, int64_t length) const {
  auto out = std::make_shared<Array>(*this);
  out->offset_ = offset_ + offset;
  out->length_ = length;
  const bool no_nulls = null_count_.load(std::memory_order_relaxed) == 0;
  out->null_count_.store(no_nulls ? 0 : kUnknownNullCount, std::memory_order_relaxed);
  return out;
}

Result<ArrayPtr> Array::SliceChecked(int64_t offset, int64_t length) const {
  if (offset < 0 || length < 0 || offset > length_ || length > length_ - offset) {
    return IndexOutOfRange(StrFormat("slice [{}, {}) is outside an array of length {}", offset,
                                     offset + length, length_));
  }
  return Slice(offset, length);
}

ArrayPtr Array::field(int i) const {
  const ArrayPtr& c = children_[static_cast<size_t>(i)];
  if (offset_ == 0 && c->length() == length_) return c;
  return c->Slice(offset_, length_);
}

Status CheckArrayType(const DataType& type) {
  if (type.is_tag_only()) {
    return NotImplemented(StrFormat("arrays of type {} are not supported", type.ToString()));
  }
  if (type.id() == Type::kDictionary) {
    if (!type.index_type()->is_integer()) {
      return Invalid(StrFormat("Dictionary key type must be an integer type, found {}",
                               type.index_type()->ToString()));
    }
    return CheckArrayType(*type.value_type());
  }
  if (type.id() == Type::kFixedSizeBinary && type.fixed_size() < 0) {
    return Invalid("FixedSizeBinary width must be at least 0");
  }
  if (type.id() == Type::kFixedSizeList && type.fixed_size() < 0) {
    return Invalid("FixedSizeList size must be at least 0");
  }
  for (const auto& f : type.fields()) TRY(CheckArrayType(*f->type()));
  return Status::OK();
}

Status Array::Validate() const {
  using namespace array_detail;
  const DataType& t = *type_;
  TRY(CheckArrayType(t));
  if (length_ < 0 || offset_ < 0) {
    return Invalid(
        StrFormat("array length {} and offset {} must not be negative", length_, offset_));
  }
  int64_t end;
  if (AddOverflows(offset_, length_, &end)) return Invalid("array offset plus length overflows");
  const int want_buffers = ExpectedBuffers(t.id());
  if (static_cast<int>(buffers_.size()) != want_buffers) {
    return Invalid(StrFormat("a {} array needs {} buffers, found {}", t.ToString(), want_buffers,
                             buffers_.size()));
  }
  const int want_children = ExpectedChildren(t);
  if (num_children() != want_children) {
    return Invalid(StrFormat("a {} array needs {} children, found {}", t.ToString(), want_children,
                             num_children()));
  }
  if (t.id() == Type::kNull) {
    if (buffers_[0] != nullptr) return Invalid("a Null array has no validity bitmap");
  } else if (buffers_[0] != nullptr) {
    TRY(CheckBufferSize(*this, 0, bits::BytesFor(end), "validity"));
  }
  for (size_t i = 1; i < buffers_.size(); ++i) {
    if (buffers_[i] == nullptr && !(t.is_var_binary() && i == 2)) {
      return Invalid(StrFormat("buffer {} of a {} array is missing", i, t.ToString()));
    }
  }
  if ((t.id() == Type::kDictionary) != (dictionary_ != nullptr)) {
    return Invalid(StrFormat("a {} array {} a dictionary", t.ToString(),
                             t.id() == Type::kDictionary ? "needs" : "cannot have"));
  }
  switch (t.id()) {
    case Type::kNull:
    case Type::kStruct:
      break;
    case Type::kBoolean:
      TRY(CheckBufferSize(*this, 1, bits::BytesFor(end), "values"));
      break;
    case Type::kUtf8:
    case Type::kBinary:
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
    case Type::kList:
    case Type::kLargeList:
    case Type::kMap: {
      const int ow = t.has_large_offsets() ? 8 : 4;
      int64_t need;
      if (MulOverflows(end + 1, ow, &need)) return Invalid("offsets buffer size overflows");
      // An empty array may omit its offsets entirely.
      if (!(length_ == 0 && buffers_[1]->size() == 0)) {
        TRY(CheckBufferSize(*this, 1, need, "offsets"));
      }
      TRY(CheckAligned(*this, 1, ow, "offsets"));
      break;
    }
    case Type::kFixedSizeList:
      break;
    case Type::kDictionary: {
      const int w = t.index_type()->byte_width();
      TRY(CheckBufferSize(*this, 1, end * w, "keys"));
      TRY(CheckAligned(*this, 1, w, "keys"));
      if (!dictionary_->type()->Equals(*t.value_type())) {
        return Invalid(StrFormat("dictionary of type {} in a {} array",
                                 dictionary_->type()->ToString(), t.ToString()));
      }
      TRY(dictionary_->Validate());
      break;
    }
    default: {
      const int w = t.byte_width();
      int64_t need;
      if (MulOverflows(end, w, &need)) return Invalid("values buffer size overflows");
      TRY(CheckBufferSize(*this, 1, need, "values"));
      if (t.id() != Type::kFixedSizeBinary) TRY(CheckAligned(*this, 1, w, "values"));
      break;
    }
  }
  // Children.
  for (int i = 0; i < num_children(); ++i) {
    const Array& c = *children_[static_cast<size_t>(i)];
    const DataTypePtr& want = t.id() == Type::kStruct ? t.field(i)->type() : t.item_field()->type();
    if (!c.type()->Equals(*want)) {
      return Invalid(StrFormat("child {} of a {} array has type {}, expected {}", i, t.ToString(),
                               c.type()->ToString(), want->ToString()));
    }
    if (t.id() == Type::kStruct && c.length() < end) {
      return Invalid(StrFormat("child {} of a struct array has length {}, expected at least {}", i,
                               c.length(), end));
    }
    if (t.id() == Type::kFixedSizeList) {
      int64_t need;
      if (MulOverflows(end, t.fixed_size(), &need)) return Invalid("list size overflows");
      if (c.length() < need) {
        return Invalid(StrFormat("values of a {} array have length {}, expected at least {}",
                                 t.ToString(), c.length(), need));
      }
    }
    if (t.id() == Type::kMap && c.type()->num_fields() < 2) {
      return Invalid("map entries must be a struct of a key and a value");
    }
    TRY(c.Validate());
  }
  return Status::OK();
}

Status Array::ValidateFull() const {
  using namespace array_detail;
  TRY(Validate());
  const DataType& t = *type_;
  switch (t.id()) {
    case Type::kUtf8:
    case Type::kBinary:
      if (length_ == 0 && buffers_[1]->size() == 0) break;
      TRY(CheckOffsets<int32_t>(*this, buffers_[2] ? buffers_[2]->size() : 0, "data size"));
      if (t.id() == Type::kUtf8) TRY(CheckUtf8<int32_t>(*this));
      break;
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      if (length_ == 0 && buffers_[1]->size() == 0) break;
      TRY(CheckOffsets<int64_t>(*this, buffers_[2] ? buffers_[2]->size() : 0, "data size"));
      if (t.id() == Type::kLargeUtf8) TRY(CheckUtf8<int64_t>(*this));
      break;
    case Type::kList:
    case Type::kMap:
      if (length_ == 0 && buffers_[1]->size() == 0) break;
      TRY(CheckOffsets<int32_t>(*this, children_[0]->length(), "values length"));
      break;
    case Type::kLargeList:
      if (length_ == 0 && buffers_[1]->size() == 0) break;
      TRY(CheckOffsets<int64_t>(*this, children_[0]->length(), "values length"));
      break;
    case Type::kDictionary:
      TRY(CheckKeysOfType(*this));
      TRY(dictionary_->ValidateFull());
      break;
    default:
      break;
  }
  for (const auto& c : children_) TRY(c->ValidateFull());
  return Status::OK();
}

int64_t Array::MemorySize(std::unordered_set<const Buffer*>* seen) const {
  int64_t total = 0;
  for (const auto& b : buffers_) {
    if (b == nullptr) continue;
    if (seen != nullptr && !seen->insert(b.get()).second) continue;
    total += b->capacity();
  }
  for (const auto& c : children_) total += c->MemorySize(seen);
  if (dictionary_) total += dictionary_->MemorySize(seen);
  return total;
}

namespace array_detail {
template <typename O>
Status CheckListOffsets(const Array& offsets) {
  const O* o = offsets.buffer(1)->data_as<O>() + offsets.offset();
  if (o[0] < 0) return Invalid("offsets must be greater than 0");
  for (int64_t i = 1; i < offsets.length(); ++i) {
    if (o[i] < o[i - 1]) return Invalid("offsets must be monotonically increasing");
  }
  return Status::OK();
}
}  // namespace array_detail

Result<ArrayPtr> MakeListFromOffsets(const Array& offsets, ArrayPtr values) {
  const bool large = offsets.type_id() == Type::kInt64;
  if (!large && offsets.type_id() != Type::kInt32) {
    return Invalid(
        StrFormat("list offsets must be Int32 or Int64, found {}", offsets.type()->ToString()));
  }
  if (offsets.length() == 0) return Invalid("offsets cannot be empty");
  TRY(large ? array_detail::CheckListOffsets<int64_t>(offsets)
            : array_detail::CheckListOffsets<int32_t>(offsets));
  auto item = MakeField("item", values->type(), true);
  return Array::Make(large ? LargeList(std::move(item)) : List(std::move(item)),
                     offsets.length() - 1, {nullptr, offsets.buffer(1)}, {std::move(values)},
                     nullptr, offsets.offset());
}

Result<ArrayPtr> MakeArrayOfNulls(const DataTypePtr& type, int64_t length) {
  TRY(CheckArrayType(*type));
  if (length < 0) return Invalid("negative array length");
  const DataType& t = *type;
  if (t.id() == Type::kNull)
    return Array::MakeUnchecked(type, length, {nullptr}, {}, nullptr, 0, 0);
  auto validity = Buffer::Allocate(bits::BytesFor(length));
  std::vector<BufferPtr> buffers{std::move(validity)};
  ArrayVector children;
  ArrayPtr dictionary;
  switch (t.id()) {
    case Type::kBoolean:
      buffers.push_back(Buffer::Allocate(bits::BytesFor(length)));
      break;
    case Type::kUtf8:
    case Type::kBinary:
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      buffers.push_back(Buffer::Allocate((length + 1) * (t.has_large_offsets() ? 8 : 4)));
      buffers.push_back(Buffer::Allocate(0));
      break;
    case Type::kList:
    case Type::kLargeList:
    case Type::kMap: {
      buffers.push_back(Buffer::Allocate((length + 1) * (t.has_large_offsets() ? 8 : 4)));
      ASSIGN_OR_RETURN(auto values, MakeArrayOfNulls(t.item_field()->type(), 0));
      children.push_back(std::move(values));
      break;
    }
    case Type::kFixedSizeList: {
      ASSIGN_OR_RETURN(auto values,
                       MakeArrayOfNulls(t.item_field()->type(), length * t.fixed_size()));
      children.push_back(std::move(values));
      break;
    }
    case Type::kStruct:
      for (const auto& f : t.fields()) {
        ASSIGN_OR_RETURN(auto c, MakeArrayOfNulls(f->type(), length));
        children.push_back(std::move(c));
      }
      break;
    case Type::kDictionary: {
      buffers.push_back(Buffer::Allocate(length * t.index_type()->byte_width()));
      ASSIGN_OR_RETURN(dictionary, MakeArrayOfNulls(t.value_type(), 0));
      break;
    }
    default:
      buffers.push_back(Buffer::Allocate(length * t.byte_width()));
      break;
  }
  return Array::MakeUnchecked(type, length, std::move(buffers), std::move(children),
                              std::move(dictionary), 0, length);
}

}  // namespace vantri::arrow
