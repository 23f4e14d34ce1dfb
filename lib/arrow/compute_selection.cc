// Take, filter, concat and interleave.
#include <bit>
#include <cstring>
#include <limits>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::arrow {

namespace selection_detail {

template <int W>
struct Bytes {
  uint8_t b[W];
};

// Indices into an array: `n` values of type I with an optional validity bitmap.
template <typename I>
struct IndexList {
  const I* idx;
  const uint8_t* validity;  // null: all valid
  int64_t voffset;
  int64_t n;
  bool IsNull(int64_t k) const { return validity != nullptr && !bits::Get(validity, voffset + k); }
};

template <typename I>
std::shared_ptr<Buffer> GatherValidity(const Array& v, const IndexList<I>& ix, int64_t* nulls) {
  const uint8_t* vv = v.validity();
  const bool v_nulls = vv != nullptr && v.null_count() > 0;
  if (!v_nulls && ix.validity == nullptr) {
    *nulls = 0;
    return nullptr;
  }
  auto out = Buffer::Allocate(bits::BytesFor(ix.n));
  uint8_t* o = out->mutable_data();
  int64_t count = 0;
  // Eight output bits per store.
  for (int64_t base = 0; base < ix.n; base += 8) {
    const int lim = static_cast<int>(std::min<int64_t>(8, ix.n - base));
    unsigned byte = 0;
    for (int b = 0; b < lim; ++b) {
      const int64_t k = base + b;
      bool valid = !ix.IsNull(k);
      if (valid && v_nulls) valid = bits::Get(vv, v.offset() + static_cast<int64_t>(ix.idx[k]));
      byte |= static_cast<unsigned>(valid) << b;
    }
    o[base >> 3] = static_cast<uint8_t>(byte);
    count += lim - std::popcount(byte);
  }
  *nulls = count;
  return count == 0 ? nullptr : out;
}

template <int W, typename I>
void GatherFixed(const uint8_t* src, const IndexList<I>& ix, uint8_t* dst) {
  const auto* s = reinterpret_cast<const Bytes<W>*>(src);
  auto* d = reinterpret_cast<Bytes<W>*>(dst);
  if (ix.validity == nullptr) {
    for (int64_t k = 0; k < ix.n; ++k) d[k] = s[ix.idx[k]];
  } else {
    for (int64_t k = 0; k < ix.n; ++k) {
      if (!ix.IsNull(k)) d[k] = s[ix.idx[k]];
    }
  }
}

template <typename I>
std::shared_ptr<Buffer> GatherFixedBuffer(const uint8_t* src, int width, const IndexList<I>& ix) {
  auto out = Buffer::Allocate(ix.n * width);
  uint8_t* dst = out->mutable_data();
  switch (width) {
    case 1:
      GatherFixed<1>(src, ix, dst);
      break;
    case 2:
      GatherFixed<2>(src, ix, dst);
      break;
    case 4:
      GatherFixed<4>(src, ix, dst);
      break;
    case 8:
      GatherFixed<8>(src, ix, dst);
      break;
    case 16:
      GatherFixed<16>(src, ix, dst);
      break;
    case 32:
      GatherFixed<32>(src, ix, dst);
      break;
    default:
      for (int64_t k = 0; k < ix.n; ++k) {
        if (ix.IsNull(k)) continue;
        std::memcpy(dst + k * width, src + static_cast<int64_t>(ix.idx[k]) * width,
                    static_cast<size_t>(width));
      }
  }
  return out;
}

template <typename I>
Result<ArrayPtr> Gather(const Array& v, const IndexList<I>& ix);

template <typename O, typename I>
Result<ArrayPtr> GatherVarBinary(const Array& v, const IndexList<I>& ix, BufferPtr validity,
                                 int64_t nulls) {
  VarBinaryView<O> view(v);
  const O* offs = view.offsets();
  auto out_offsets = Buffer::Allocate((ix.n + 1) * static_cast<int64_t>(sizeof(O)));
  O* oo = reinterpret_cast<O*>(out_offsets->mutable_data());
  int64_t total = 0;
  oo[0] = 0;
  for (int64_t k = 0; k < ix.n; ++k) {
    if (!(validity && !bits::Get(validity->data(), k))) {
      const auto i = static_cast<int64_t>(ix.idx[k]);
      total += offs[i + 1] - offs[i];
      if (total > static_cast<int64_t>(std::numeric_limits<O>::max())) {
        return Invalid(
            StrFormat("taken values of a {} array overflow its offsets", v.type()->ToString()));
      }
    }
    oo[k + 1] = static_cast<O>(total);
  }
  auto data = Buffer::Allocate(total);
  char* d = reinterpret_cast<char*>(data->mutable_data());
  for (int64_t k = 0; k < ix.n; ++k) {
    const O len = oo[k + 1] - oo[k];
    if (len == 0) continue;
    const auto i = static_cast<int64_t>(ix.idx[k]);
    std::memcpy(d + oo[k], view.data() + offs[i], static_cast<size_t>(len));
  }
  return Array::MakeUnchecked(v.type(), ix.n, {std::move(validity), out_offsets, data}, {}, nullptr,
                              0, nulls);
}

template <typename O, typename I>
Result<ArrayPtr> GatherVarList(const Array& v, const IndexList<I>& ix, BufferPtr validity,
                               int64_t nulls) {
  VarListView<O> view(v);
  const O* offs = view.offsets();
  auto out_offsets = Buffer::Allocate((ix.n + 1) * static_cast<int64_t>(sizeof(O)));
  O* oo = reinterpret_cast<O*>(out_offsets->mutable_data());
  std::vector<uint64_t> child_idx;
  oo[0] = 0;
  for (int64_t k = 0; k < ix.n; ++k) {
    if (!(validity && !bits::Get(validity->data(), k))) {
      const auto i = static_cast<int64_t>(ix.idx[k]);
      for (O c = offs[i]; c < offs[i + 1]; ++c) child_idx.push_back(static_cast<uint64_t>(c));
    }
    if (child_idx.size() > static_cast<size_t>(std::numeric_limits<O>::max())) {
      return Invalid(
          StrFormat("taken values of a {} array overflow its offsets", v.type()->ToString()));
    }
    oo[k + 1] = static_cast<O>(child_idx.size());
  }
  IndexList<uint64_t> cix{child_idx.data(), nullptr, 0, static_cast<int64_t>(child_idx.size())};
  ASSIGN_OR_RETURN(auto child, Gather(*view.values(), cix));
  return Array::MakeUnchecked(v.type(), ix.n, {std::move(validity), out_offsets},
                              {std::move(child)}, nullptr, 0, nulls);
}

template <typename I>
Result<ArrayPtr> Gather(const Array& v, const IndexList<I>& ix) {
  const DataType& t = *v.type();
  if (t.id() == Type::kNull) return MakeArrayOfNulls(v.type(), ix.n);
  int64_t nulls = 0;
  BufferPtr validity = GatherValidity(v, ix, &nulls);
  switch (t.id()) {
    case Type::kBoolean: {
      auto out = Buffer::Allocate(bits::BytesFor(ix.n));
      uint8_t* o = out->mutable_data();
      const uint8_t* src = v.buffer(1)->data();
      for (int64_t k = 0; k < ix.n; ++k) {
        if (!ix.IsNull(k) && bits::Get(src, v.offset() + static_cast<int64_t>(ix.idx[k]))) {
          bits::Set(o, k);
        }
      }
      return Array::MakeUnchecked(v.type(), ix.n, {std::move(validity), std::move(out)}, {},
                                  nullptr, 0, nulls);
    }
    case Type::kUtf8:
    case Type::kBinary:
      return GatherVarBinary<int32_t>(v, ix, std::move(validity), nulls);
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      return GatherVarBinary<int64_t>(v, ix, std::move(validity), nulls);
    case Type::kList:
    case Type::kMap:
      return GatherVarList<int32_t>(v, ix, std::move(validity), nulls);
    case Type::kLargeList:
      return GatherVarList<int64_t>(v, ix, std::move(validity), nulls);
    case Type::kFixedSizeList: {
      const int64_t size = t.fixed_size();
      std::vector<uint64_t> child_idx;
      child_idx.reserve(static_cast<size_t>(ix.n * size));
      for (int64_t k = 0; k < ix.n; ++k) {
        // Null index rows still occupy `size` values; row 0 of the child serves.
        const int64_t base =
            ix.IsNull(k) ? -1 : (v.offset() + static_cast<int64_t>(ix.idx[k])) * size;
        for (int64_t c = 0; c < size; ++c) {
          child_idx.push_back(base < 0 ? 0 : static_cast<uint64_t>(base + c));
        }
      }
      ArrayPtr child;
      if (v.child(0)->length() == 0) {
        ASSIGN_OR_RETURN(child, MakeArrayOfNulls(v.child(0)->type(), ix.n * size));
      } else {
        IndexList<uint64_t> cix{child_idx.data(), nullptr, 0,
                                static_cast<int64_t>(child_idx.size())};
        ASSIGN_OR_RETURN(child, Gather(*v.child(0), cix));
      }
      return Array::MakeUnchecked(v.type(), ix.n, {std::move(validity)}, {std::move(child)},
                                  nullptr, 0, nulls);
    }
    case Type::kStruct: {
      ArrayVector children;
      if (ix.validity == nullptr) {
        for (int i = 0; i < v.num_children(); ++i) {
          ASSIGN_OR_RETURN(auto c, Gather(*v.field(i), ix));
          children.push_back(std::move(c));
        }
      } else {
        // Null index rows read member row 0 (or make nulls when members are empty).
        std::vector<uint64_t> safe(static_cast<size_t>(ix.n));
        for (int64_t k = 0; k < ix.n; ++k) {
          safe[static_cast<size_t>(k)] = ix.IsNull(k) ? 0 : static_cast<uint64_t>(ix.idx[k]);
        }
        IndexList<uint64_t> six{safe.data(), nullptr, 0, ix.n};
        for (int i = 0; i < v.num_children(); ++i) {
          ArrayPtr c;
          if (v.length() == 0) {
            ASSIGN_OR_RETURN(c, MakeArrayOfNulls(v.child(i)->type(), ix.n));
          } else {
            ASSIGN_OR_RETURN(c, Gather(*v.field(i), six));
          }
          children.push_back(std::move(c));
        }
      }
      return Array::MakeUnchecked(v.type(), ix.n, {std::move(validity)}, std::move(children),
                                  nullptr, 0, nulls);
    }
    case Type::kDictionary: {
      const int w = t.index_type()->byte_width();
      auto keys = GatherFixedBuffer(v.buffer(1)->data() + v.offset() * w, w, ix);
      return Array::MakeUnchecked(v.type(), ix.n, {std::move(validity), std::move(keys)}, {},
                                  v.dictionary(), 0, nulls);
    }
    default: {
      const int w = t.byte_width();
      if (w < 0) return NotImplemented(StrFormat("take of {}", t.ToString()));
      auto values = GatherFixedBuffer(v.buffer(1)->data() + v.offset() * w, w, ix);
      return Array::MakeUnchecked(v.type(), ix.n, {std::move(validity), std::move(values)}, {},
                                  nullptr, 0, nulls);
    }
  }
}

template <typename I>
Status CheckBounds(const IndexList<I>& ix, int64_t length) {
  // Branch-free maximum over all slots; null slots are re-checked only on failure.
  I max = 0;
  for (int64_t k = 0; k < ix.n; ++k) max = std::max(max, ix.idx[k]);
  if (static_cast<uint64_t>(max) < static_cast<uint64_t>(length)) return Status::OK();
  for (int64_t k = 0; k < ix.n; ++k) {
    if (!ix.IsNull(k) && static_cast<uint64_t>(ix.idx[k]) >= static_cast<uint64_t>(length)) {
      return IndexOutOfRange(StrFormat("Take index {} is out of bounds for an array of length {}",
                                       static_cast<uint64_t>(ix.idx[k]), length));
    }
  }
  return Status::OK();
}

template <typename I>
Result<ArrayPtr> TakeWith(const Array& values, const Array& indices) {
  IndexList<I> ix{indices.buffer(1)->data_as<I>() + indices.offset(),
                  indices.null_count() > 0 ? indices.validity() : nullptr, indices.offset(),
                  indices.length()};
  TRY(CheckBounds(ix, values.length()));
  return Gather(values, ix);
}

template <typename S>
Result<ArrayPtr> TakeSigned(const Array& values, const Array& indices) {
  PrimitiveView<S> view(indices);
  std::vector<uint64_t> idx(static_cast<size_t>(indices.length()));
  for (int64_t k = 0; k < indices.length(); ++k) {
    const S i = view.Value(k);
    if (i < 0 && !indices.IsNull(k)) {
      return IndexOutOfRange(StrFormat("Take index {} is negative", static_cast<int64_t>(i)));
    }
    idx[static_cast<size_t>(k)] = i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  IndexList<uint64_t> ix{idx.data(), indices.null_count() > 0 ? indices.validity() : nullptr,
                         indices.offset(), indices.length()};
  TRY(CheckBounds(ix, values.length()));
  return Gather(values, ix);
}

// Positions of the rows whose mask bit and validity bit are both set.
template <typename I>
std::vector<I> SelectedPositions(const Array& mask, int64_t count) {
  std::vector<I> out;
  out.reserve(static_cast<size_t>(count));
  const uint8_t* values = mask.buffer(1)->data();
  const uint8_t* valid = mask.null_count() > 0 ? mask.validity() : nullptr;
  const int64_t n = mask.length();
  for (int64_t base = 0; base < n; base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, n - base));
    uint64_t w = bits::ReadWord(values, mask.offset() + base, nb);
    if (valid) w &= bits::ReadWord(valid, mask.offset() + base, nb);
    while (w != 0) {
      out.push_back(static_cast<I>(base + std::countr_zero(w)));
      w &= w - 1;
    }
  }
  return out;
}

int64_t CountSelected(const Array& mask) {
  const uint8_t* values = mask.buffer(1)->data();
  const uint8_t* valid = mask.null_count() > 0 ? mask.validity() : nullptr;
  if (valid == nullptr) return bits::CountSet(values, mask.offset(), mask.length());
  int64_t count = 0;
  for (int64_t base = 0; base < mask.length(); base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, mask.length() - base));
    count += std::popcount(bits::ReadWord(values, mask.offset() + base, nb) &
                           bits::ReadWord(valid, mask.offset() + base, nb));
  }
  return count;
}

Status CheckSameType(const ArrayVector& arrays) {
  for (const auto& a : arrays) {
    if (!a->type()->Equals(*arrays[0]->type())) {
      return Invalid(
          StrFormat("It is not possible to concatenate arrays of different data types ({} and {})",
                    arrays[0]->type()->ToString(), a->type()->ToString()));
    }
  }
  return Status::OK();
}

BufferPtr ConcatValidity(const ArrayVector& arrays, int64_t total, int64_t* nulls) {
  int64_t count = 0;
  for (const auto& a : arrays) count += a->null_count();
  *nulls = count;
  if (count == 0) return nullptr;
  auto out = Buffer::Allocate(bits::BytesFor(total));
  int64_t pos = 0;
  for (const auto& a : arrays) {
    if (a->validity() == nullptr) {
      bits::SetRange(out->mutable_data(), pos, a->length(), true);
    } else {
      bits::Copy(a->validity(), a->offset(), a->length(), out->mutable_data(), pos);
    }
    pos += a->length();
  }
  return out;
}

template <typename O>
Result<ArrayPtr> ConcatVarBinary(const ArrayVector& arrays, int64_t total, BufferPtr validity,
                                 int64_t nulls) {
  int64_t bytes = 0;
  for (const auto& a : arrays) {
    VarBinaryView<O> v(*a);
    if (a->length() > 0) bytes += v.offsets()[a->length()] - v.offsets()[0];
  }
  if (bytes > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return Invalid(StrFormat("concatenated values of {} bytes overflow the offsets of {}", bytes,
                             arrays[0]->type()->ToString()));
  }
  auto offsets = Buffer::Allocate((total + 1) * static_cast<int64_t>(sizeof(O)));
  auto data = Buffer::Allocate(bytes);
  O* oo = reinterpret_cast<O*>(offsets->mutable_data());
  char* d = reinterpret_cast<char*>(data->mutable_data());
  int64_t row = 0;
  O base = 0;
  oo[0] = 0;
  for (const auto& a : arrays) {
    if (a->length() == 0) continue;
    VarBinaryView<O> v(*a);
    const O* offs = v.offsets();
    const O first = offs[0];
    const O len = offs[a->length()] - first;
    if (len > 0) std::memcpy(d + base, v.data() + first, static_cast<size_t>(len));
    for (int64_t k = 1; k <= a->length(); ++k) oo[row + k] = static_cast<O>(offs[k] - first + base);
    row += a->length();
    base = static_cast<O>(base + len);
  }
  return Array::MakeUnchecked(arrays[0]->type(), total, {std::move(validity), offsets, data}, {},
                              nullptr, 0, nulls);
}

template <typename O>
Result<ArrayPtr> ConcatVarList(const ArrayVector& arrays, int64_t total, BufferPtr validity,
                               int64_t nulls) {
  ArrayVector children;
  int64_t values = 0;
  for (const auto& a : arrays) {
    if (a->length() == 0) continue;
    VarListView<O> v(*a);
    const O first = v.offsets()[0];
    const O last = v.offsets()[a->length()];
    children.push_back(v.values()->Slice(first, last - first));
    values += last - first;
  }
  if (values > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return Invalid(StrFormat("concatenated lists of {} values overflow the offsets of {}", values,
                             arrays[0]->type()->ToString()));
  }
  auto offsets = Buffer::Allocate((total + 1) * static_cast<int64_t>(sizeof(O)));
  O* oo = reinterpret_cast<O*>(offsets->mutable_data());
  int64_t row = 0;
  O base = 0;
  oo[0] = 0;
  for (const auto& a : arrays) {
    if (a->length() == 0) continue;
    VarListView<O> v(*a);
    const O* offs = v.offsets();
    for (int64_t k = 1; k <= a->length(); ++k)
      oo[row + k] = static_cast<O>(offs[k] - offs[0] + base);
    row += a->length();
    base = static_cast<O>(base + offs[a->length()] - offs[0]);
  }
  ArrayPtr child;
  if (children.empty()) {
    ASSIGN_OR_RETURN(child, MakeEmptyArray(arrays[0]->type()->item_field()->type()));
  } else {
    ASSIGN_OR_RETURN(child, Concat(children));
  }
  return Array::MakeUnchecked(arrays[0]->type(), total, {std::move(validity), offsets},
                              {std::move(child)}, nullptr, 0, nulls);
}

template <typename K>
Result<ArrayPtr> ConcatDictionary(const ArrayVector& arrays, int64_t total, BufferPtr validity,
                                  int64_t nulls) {
  const DataTypePtr& type = arrays[0]->type();
  bool same = true;
  for (const auto& a : arrays) same = same && a->dictionary() == arrays[0]->dictionary();
  auto keys = Buffer::Allocate(total * static_cast<int64_t>(sizeof(K)));
  K* out = reinterpret_cast<K*>(keys->mutable_data());
  ArrayPtr dictionary = arrays[0]->dictionary();
  if (same) {
    int64_t row = 0;
    for (const auto& a : arrays) {
      std::memcpy(out + row, a->buffer(1)->data_as<K>() + a->offset(),
                  static_cast<size_t>(a->length()) * sizeof(K));
      row += a->length();
    }
  } else {
    int64_t dict_total = 0;
    ArrayVector dicts;
    for (const auto& a : arrays) {
      dicts.push_back(a->dictionary());
      dict_total += a->dictionary()->length();
    }
    if (dict_total > 0 && static_cast<uint64_t>(dict_total - 1) >
                              static_cast<uint64_t>(std::numeric_limits<K>::max())) {
      return DictionaryKeyOverflow(
          StrFormat("concatenated dictionaries hold {} values, more than {} keys can address",
                    dict_total, type->index_type()->ToString()));
    }
    ASSIGN_OR_RETURN(dictionary, Concat(dicts));
    int64_t row = 0;
    int64_t base = 0;
    for (const auto& a : arrays) {
      const K* in = a->buffer(1)->data_as<K>() + a->offset();
      for (int64_t k = 0; k < a->length(); ++k) {
        out[row + k] = a->IsNull(k) ? K{0} : static_cast<K>(in[k] + base);
      }
      row += a->length();
      base += a->dictionary()->length();
    }
  }
  return Array::MakeUnchecked(type, total, {std::move(validity), std::move(keys)}, {},
                              std::move(dictionary), 0, nulls);
}

}  // namespace selection_detail

Result<ArrayPtr> Take(const Array& values, const Array& indices) {
  using namespace selection_detail;
  TRY(CheckArrayType(*values.type()));
  switch (indices.type_id()) {
    case Type::kUInt32:
      return TakeWith<uint32_t>(values, indices);
    case Type::kUInt64:
      return TakeWith<uint64_t>(values, indices);
    case Type::kInt32:
      return TakeSigned<int32_t>(values, indices);
    case Type::kInt64:
      return TakeSigned<int64_t>(values, indices);
    default:
      return Invalid(
          StrFormat("Take indices must be UInt32 or UInt64, found {}", indices.type()->ToString()));
  }
}

Result<RecordBatchPtr> Take(const RecordBatch& batch, const Array& indices) {
  ArrayVector columns;
  for (const auto& c : batch.columns()) {
    ASSIGN_OR_RETURN(auto t, Take(*c, indices));
    columns.push_back(std::move(t));
  }
  return RecordBatch::MakeUnchecked(batch.schema(), std::move(columns), indices.length());
}

Result<ArrayPtr> Filter(const Array& values, const Array& mask) {
  using namespace selection_detail;
  if (mask.type_id() != Type::kBoolean) {
    return Invalid(StrFormat("Filter mask must be Boolean, found {}", mask.type()->ToString()));
  }
  if (mask.length() != values.length()) {
    return Invalid(StrFormat("Filter mask of length {} does not match an array of length {}",
                             mask.length(), values.length()));
  }
  TRY(CheckArrayType(*values.type()));
  const int64_t count = CountSelected(mask);
  if (count == values.length()) return values.Slice(0, values.length());
  if (values.length() <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    auto pos = SelectedPositions<uint32_t>(mask, count);
    return Gather(values, IndexList<uint32_t>{pos.data(), nullptr, 0, count});
  }
  auto pos = SelectedPositions<uint64_t>(mask, count);
  return Gather(values, IndexList<uint64_t>{pos.data(), nullptr, 0, count});
}

Result<RecordBatchPtr> Filter(const RecordBatch& batch, const Array& mask) {
  using namespace selection_detail;
  if (mask.type_id() != Type::kBoolean || mask.length() != batch.num_rows()) {
    return Invalid("Filter mask must be Boolean and as long as the batch");
  }
  const int64_t count = CountSelected(mask);
  ArrayVector columns;
  for (const auto& c : batch.columns()) {
    ASSIGN_OR_RETURN(auto f, Filter(*c, mask));
    columns.push_back(std::move(f));
  }
  return RecordBatch::MakeUnchecked(batch.schema(), std::move(columns), count);
}

Result<ArrayPtr> Concat(const ArrayVector& arrays) {
  using namespace selection_detail;
  if (arrays.empty()) return Invalid("Concat needs at least one array");
  TRY(CheckSameType(arrays));
  const DataTypePtr& type = arrays[0]->type();
  TRY(CheckArrayType(*type));
  if (arrays.size() == 1) return arrays[0];
  int64_t total = 0;
  for (const auto& a : arrays) total += a->length();
  const DataType& t = *type;
  if (t.id() == Type::kNull) return MakeArrayOfNulls(type, total);
  int64_t nulls = 0;
  BufferPtr validity = ConcatValidity(arrays, total, &nulls);
  switch (t.id()) {
    case Type::kBoolean: {
      auto out = Buffer::Allocate(bits::BytesFor(total));
      int64_t pos = 0;
      for (const auto& a : arrays) {
        bits::Copy(a->buffer(1)->data(), a->offset(), a->length(), out->mutable_data(), pos);
        pos += a->length();
      }
      return Array::MakeUnchecked(type, total, {std::move(validity), std::move(out)}, {}, nullptr,
                                  0, nulls);
    }
    case Type::kUtf8:
    case Type::kBinary:
      return ConcatVarBinary<int32_t>(arrays, total, std::move(validity), nulls);
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      return ConcatVarBinary<int64_t>(arrays, total, std::move(validity), nulls);
    case Type::kList:
    case Type::kMap:
      return ConcatVarList<int32_t>(arrays, total, std::move(validity), nulls);
    case Type::kLargeList:
      return ConcatVarList<int64_t>(arrays, total, std::move(validity), nulls);
    case Type::kFixedSizeList: {
      const int64_t size = t.fixed_size();
      ArrayVector children;
      for (const auto& a : arrays) {
        children.push_back(a->child(0)->Slice(a->offset() * size, a->length() * size));
      }
      ASSIGN_OR_RETURN(auto child, Concat(children));
      return Array::MakeUnchecked(type, total, {std::move(validity)}, {std::move(child)}, nullptr,
                                  0, nulls);
    }
    case Type::kStruct: {
      ArrayVector children;
      for (int i = 0; i < t.num_fields(); ++i) {
        ArrayVector parts;
        for (const auto& a : arrays) parts.push_back(a->field(i));
        ASSIGN_OR_RETURN(auto c, Concat(parts));
        children.push_back(std::move(c));
      }
      return Array::MakeUnchecked(type, total, {std::move(validity)}, std::move(children), nullptr,
                                  0, nulls);
    }
    case Type::kDictionary:
      switch (t.index_type()->id()) {
        case Type::kInt8:
          return ConcatDictionary<int8_t>(arrays, total, std::move(validity), nulls);
        case Type::kInt16:
          return ConcatDictionary<int16_t>(arrays, total, std::move(validity), nulls);
        case Type::kInt32:
          return ConcatDictionary<int32_t>(arrays, total, std::move(validity), nulls);
        case Type::kInt64:
          return ConcatDictionary<int64_t>(arrays, total, std::move(validity), nulls);
        case Type::kUInt8:
          return ConcatDictionary<uint8_t>(arrays, total, std::move(validity), nulls);
        case Type::kUInt16:
          return ConcatDictionary<uint16_t>(arrays, total, std::move(validity), nulls);
        case Type::kUInt32:
          return ConcatDictionary<uint32_t>(arrays, total, std::move(validity), nulls);
        case Type::kUInt64:
          return ConcatDictionary<uint64_t>(arrays, total, std::move(validity), nulls);
        default:
          return Invalid("Dictionary key type must be an integer type");
      }
    default: {
      const int w = t.byte_width();
      auto out = Buffer::Allocate(total * w);
      int64_t pos = 0;
      for (const auto& a : arrays) {
        std::memcpy(out->mutable_data() + pos * w, a->buffer(1)->data() + a->offset() * w,
                    static_cast<size_t>(a->length() * w));
        pos += a->length();
      }
      return Array::MakeUnchecked(type, total, {std::move(validity), std::move(out)}, {}, nullptr,
                                  0, nulls);
    }
  }
}

Result<RecordBatchPtr> ConcatBatches(const SchemaPtr& schema,
                                     const std::vector<RecordBatchPtr>& batches) {
  ArrayVector columns;
  int64_t rows = 0;
  for (const auto& b : batches) {
    if (b->num_columns() != schema->num_fields()) {
      return Invalid(
          StrFormat("a batch of {} columns cannot be concatenated under a schema of {} fields",
                    b->num_columns(), schema->num_fields()));
    }
    rows += b->num_rows();
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    ArrayVector parts;
    for (const auto& b : batches) parts.push_back(b->column(i));
    ArrayPtr c;
    if (parts.empty()) {
      ASSIGN_OR_RETURN(c, MakeEmptyArray(schema->field(i)->type()));
    } else {
      ASSIGN_OR_RETURN(c, Concat(parts));
    }
    columns.push_back(std::move(c));
  }
  return RecordBatch::Make(schema, std::move(columns), rows);
}

Result<ArrayPtr> Interleave(const ArrayVector& arrays,
                            const std::vector<std::pair<size_t, size_t>>& indices) {
  using namespace selection_detail;
  if (arrays.empty()) return Invalid("Interleave needs at least one array");
  TRY(CheckSameType(arrays));
  std::vector<uint64_t> starts(arrays.size());
  uint64_t total = 0;
  for (size_t i = 0; i < arrays.size(); ++i) {
    starts[i] = total;
    total += static_cast<uint64_t>(arrays[i]->length());
  }
  std::vector<uint64_t> global(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    const auto [a, row] = indices[k];
    if (a >= arrays.size() || row >= static_cast<size_t>(arrays[a]->length())) {
      return IndexOutOfRange(StrFormat("Interleave index ({}, {}) is out of bounds", a, row));
    }
    global[k] = starts[a] + row;
  }
  ASSIGN_OR_RETURN(auto all, Concat(arrays));
  return Gather(
      *all, IndexList<uint64_t>{global.data(), nullptr, 0, static_cast<int64_t>(global.size())});
}

}  // namespace vantri::arrow
