// Data blocks from and to columnar arrays.
#include <limits>

#include "engine/core/error.h"
#include "engine/encoding/data.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace arrow_conv_detail {

using arrow::Array;
using arrow::ArrayPtr;
using arrow::ArrayVector;
using arrow::DataTypePtr;
using arrow::Type;

Status NotSupported(std::string message, SourceLocation location) {
  return Error::NotSupported(TextError::Box(std::move(message)), location);
}

int64_t RoundUp64(int64_t n) { return (n + 63) / 64 * 64; }

// Whether the array has a logical validity (some row may be null).
bool HasLogicalValidity(const Array& a) {
  if (a.type_id() == Type::kNull) return a.length() > 0;
  if (a.type_id() == Type::kDictionary) {
    return a.validity() != nullptr ||
           (a.dictionary() != nullptr && a.dictionary()->logical_null_count() > 0);
  }
  return a.validity() != nullptr;
}

// Appends the array's logical validity bits to `out`.
void AppendLogicalValidity(const Array& a, arrow::BitmapBuilder& out) {
  if (a.type_id() == Type::kNull) {
    out.AppendN(a.length(), false);
  } else if (a.type_id() == Type::kDictionary) {
    for (int64_t i = 0; i < a.length(); ++i) out.Append(!a.IsLogicallyNull(i));
  } else {
    out.AppendBits(a.validity(), a.offset(), a.length());
  }
}

QuarnBuffer Wrap(const arrow::BufferPtr& buffer, int64_t offset, int64_t length) {
  if (buffer == nullptr || length == 0) return QuarnBuffer();
  return QuarnBuffer(buffer).Slice(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

template <typename O>
Result<DataBlock> FromBinary(const ArrayVector& arrays, uint64_t num_values,
                             SourceLocation location) {
  std::vector<O> offsets;
  offsets.reserve(num_values + 1);
  offsets.push_back(0);
  std::vector<QuarnBuffer> data;
  for (const ArrayPtr& a : arrays) {
    arrow::VarBinaryView<O> view(*a);
    const O* o = view.offsets();
    const O first = o[0];
    const O last = o[a->length()];
    // The joined values must stay addressable by the offset type.
    if (static_cast<uint64_t>(last - first) >
        static_cast<uint64_t>(std::numeric_limits<O>::max() - offsets.back())) {
      return NotSupported(StrFormat("The values of one {}-bit offset page exceed {} bytes",
                                    sizeof(O) * 8, std::numeric_limits<O>::max()),
                          location);
    }
    const O base = offsets.back();
    for (int64_t i = 1; i <= a->length(); ++i) offsets.push_back(o[i] - first + base);
    data.push_back(Wrap(a->buffer(2), first, last - first));
  }
  return DataBlock(VariableWidthBlock{
      QuarnBuffer::ConcatenateOwned(std::move(data)), QuarnBuffer::FromVec(std::move(offsets)),
      static_cast<uint8_t>(sizeof(O) * 8), num_values, BlockInfo::New()});
}

DataBlock FromBoolean(const ArrayVector& arrays, uint64_t num_values) {
  arrow::BitmapBuilder bits;
  bits.Reserve(RoundUp64(static_cast<int64_t>((num_values + 7) / 8)) * 8);
  for (const ArrayPtr& a : arrays) bits.AppendBits(a->buffer(1)->data(), a->offset(), a->length());
  return FixedWidthDataBlock{QuarnBuffer(bits.Finish()), 1, num_values, BlockInfo::New()};
}

Result<DataBlock> FromFixed(const ArrayVector& arrays, const DataTypePtr& type, uint64_t num_values,
                            SourceLocation location) {
  const int width = type->byte_width();
  if (width <= 0) {
    return NotSupported(StrCat("Expecting fixed stride data type, found ", type->ToString()),
                        location);
  }
  if (arrays.size() == 1) {
    // A single array's values are shared, not copied.
    const Array& a = *arrays[0];
    return DataBlock(FixedWidthDataBlock{Wrap(a.buffer(1), a.offset() * width, a.length() * width),
                                         static_cast<uint64_t>(width) * 8, num_values,
                                         BlockInfo::New()});
  }
  arrow::BufferBuilder bytes;
  bytes.Reserve(static_cast<int64_t>(num_values) * width);
  for (const ArrayPtr& a : arrays) {
    if (a->length() == 0) continue;
    bytes.Append(a->buffer(1)->data() + a->offset() * width, a->length() * width);
  }
  return DataBlock(FixedWidthDataBlock{
      QuarnBuffer(bytes.Finish()), static_cast<uint64_t>(width) * 8, num_values, BlockInfo::New()});
}

// Writes `value` as one little-endian key of `width` bytes.
void PutKey(uint8_t* dst, uint64_t value, int width) { std::memcpy(dst, &value, width); }

Result<DataBlock> FromDictionary(const ArrayVector& arrays,
                                 const std::optional<arrow::BufferPtr>& validity,
                                 SourceLocation location) {
  ArrayPtr merged;
  if (arrays.size() == 1) {
    merged = arrays[0];
  } else {
    Result<ArrayPtr> concat = arrow::Concat(arrays);
    if (!concat.ok() && concat.status().Is(arrow::ArrowCode::kDictionaryKeyOverflow)) {
      const DataTypePtr wide = arrow::Dictionary(arrow::UInt32(), arrays[0]->type()->value_type());
      ArrayVector cast;
      for (const ArrayPtr& a : arrays) {
        Result<ArrayPtr> c = arrow::Cast(*a, wide);
        if (!c.ok()) return FromArrowError(c.status(), location);
        cast.push_back(*std::move(c));
      }
      concat = arrow::Concat(cast);
      if (!concat.ok() && concat.status().Is(arrow::ArrowCode::kDictionaryKeyOverflow)) {
        return NotSupported("not implemented: Dictionary arrays with more than 2^32 unique values",
                            location);
      }
    }
    if (!concat.ok()) return FromArrowError(concat.status(), location);
    merged = *std::move(concat);
  }
  ArrayPtr values = merged->dictionary();
  DataTypePtr key_type = merged->type()->index_type();
  if (!key_type->is_integer()) return NotSupported("Invalid dictionary index type", location);
  int key_width = key_type->byte_width();
  const int64_t n = merged->length();
  QuarnBuffer keys = Wrap(merged->buffer(1), merged->offset() * key_width, n * key_width);

  if (!validity) {
    FixedWidthDataBlock indices{std::move(keys), static_cast<uint64_t>(key_width) * 8,
                                static_cast<uint64_t>(n), BlockInfo::New()};
    ASSIGN_OR_RETURN(
        DataBlock dict,
        DataBlock::FromArrays({values}, static_cast<uint64_t>(values->length()), location));
    return DataBlock(
        DictionaryDataBlock{std::move(indices), std::make_unique<DataBlock>(std::move(dict))});
  }

  // Every null row must point at a null dictionary value.
  int64_t null_index = -1;
  for (int64_t i = 0; i < values->length(); ++i) {
    if (values->IsNull(i)) {
      null_index = i;
      break;
    }
  }
  if (null_index < 0) {
    auto from_arrow = [&](const Status& s) { return FromArrowError(s, location); };
    ASSIGN_OR_RETURN_WITH(ArrayPtr one_null, arrow::MakeArrayOfNulls(values->type(), 1),
                          from_arrow);
    Result<ArrayPtr> extended = arrow::Concat({values, one_null});
    if (!extended.ok()) return FromArrowError(extended.status(), location);
    values = *std::move(extended);
    null_index = values->length() - 1;
    const uint64_t key_max = key_type->is_signed_integer()
                                 ? (uint64_t{1} << (key_width * 8 - 1)) - 1
                                 : (key_width == 8 ? std::numeric_limits<uint64_t>::max()
                                                   : (uint64_t{1} << (key_width * 8)) - 1);
    if (static_cast<uint64_t>(null_index) > key_max) {
      if (key_width >= 4) {
        return NotSupported(
            "not implemented: Dictionary arrays with 2^32 unique value (or more) and a null",
            location);
      }
      // Widen the keys to UInt32.
      const DataTypePtr wide = arrow::Dictionary(arrow::UInt32(), merged->type()->value_type());
      Result<ArrayPtr> cast = arrow::Cast(*merged, wide);
      if (!cast.ok()) return FromArrowError(cast.status(), location);
      merged = *std::move(cast);
      key_type = arrow::UInt32();
      key_width = 4;
    }
  }
  arrow::BufferBuilder bytes;
  bytes.Append(merged->buffer(1)->data() + merged->offset() * key_width, n * key_width);
  uint8_t* out = bytes.mutable_data();
  const uint8_t* valid = (*validity)->data();
  for (int64_t i = 0; i < n; ++i) {
    if (!arrow::bits::Get(valid, i)) {
      PutKey(out + i * key_width, static_cast<uint64_t>(null_index), key_width);
    }
  }
  FixedWidthDataBlock indices{QuarnBuffer(bytes.Finish()), static_cast<uint64_t>(key_width) * 8,
                              static_cast<uint64_t>(n), BlockInfo::New()};
  ASSIGN_OR_RETURN(
      DataBlock dict,
      DataBlock::FromArrays({values}, static_cast<uint64_t>(values->length()), location));
  return DataBlock(
      DictionaryDataBlock{std::move(indices), std::make_unique<DataBlock>(std::move(dict))});
}

}  // namespace arrow_conv_detail

Result<DataBlock> DataBlock::FromArray(const arrow::ArrayPtr& array, SourceLocation location) {
  return FromArrays({array}, static_cast<uint64_t>(array->length()), location);
}

Result<DataBlock> DataBlock::FromArrays(const arrow::ArrayVector& arrays, uint64_t num_values,
                                        SourceLocation location) {
  using namespace arrow_conv_detail;  // NOLINT
  if (arrays.empty() || num_values == 0) return DataBlock(AllNullDataBlock{0});
  const DataTypePtr& type = arrays[0]->type();

  bool any_validity = false;
  for (const ArrayPtr& a : arrays) any_validity = any_validity || HasLogicalValidity(*a);
  std::optional<arrow::BufferPtr> validity;
  if (any_validity) {
    uint64_t nulls = 0;
    for (const ArrayPtr& a : arrays) {
      if (HasLogicalValidity(*a)) nulls += static_cast<uint64_t>(a->logical_null_count());
    }
    if (nulls == num_values) return DataBlock(AllNullDataBlock{num_values});
    if (nulls > 0) {
      arrow::BitmapBuilder bits;
      bits.Reserve(RoundUp64(static_cast<int64_t>((num_values + 7) / 8)) * 8);
      for (const ArrayPtr& a : arrays) {
        if (HasLogicalValidity(*a)) {
          AppendLogicalValidity(*a, bits);
        } else {
          bits.AppendN(a->length(), true);
        }
      }
      validity = bits.Finish();
    }
  }

  DataBlock block;
  switch (type->id()) {
    case Type::kNull:
      return DataBlock(AllNullDataBlock{num_values});
    case Type::kBoolean:
      block = FromBoolean(arrays, num_values);
      break;
    case Type::kUtf8:
    case Type::kBinary: {
      ASSIGN_OR_RETURN(block, FromBinary<int32_t>(arrays, num_values, location));
      break;
    }
    case Type::kLargeUtf8:
    case Type::kLargeBinary: {
      ASSIGN_OR_RETURN(block, FromBinary<int64_t>(arrays, num_values, location));
      break;
    }
    case Type::kUtf8View:
    case Type::kBinaryView:
      return NotSupported("not yet implemented", location);
    case Type::kFixedSizeList: {
      const int64_t n = type->fixed_size();
      ArrayVector items;
      for (const ArrayPtr& a : arrays) {
        items.push_back(a->child(0)->Slice(a->offset() * n, a->length() * n));
      }
      ASSIGN_OR_RETURN(DataBlock child,
                       FromArrays(items, num_values * static_cast<uint64_t>(n), location));
      block = FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)),
                                 static_cast<uint64_t>(n)};
      break;
    }
    case Type::kStruct: {
      StructDataBlock s;
      for (int f = 0; f < type->num_fields(); ++f) {
        ArrayVector members;
        for (const ArrayPtr& a : arrays) members.push_back(a->field(f));
        ASSIGN_OR_RETURN(DataBlock child, FromArrays(members, num_values, location));
        s.children.push_back(std::move(child));
      }
      s.block_info = BlockInfo::New();
      if (validity) {
        const int64_t length = static_cast<int64_t>(num_values);
        s.validity = StructValidity{*validity, 0, length,
                                    length - arrow::bits::CountSet((*validity)->data(), 0, length)};
      }
      block = std::move(s);
      break;
    }
    case Type::kDictionary:
      return FromDictionary(arrays, validity, location);
    case Type::kList:
    case Type::kLargeList:
    case Type::kListView:
    case Type::kLargeListView:
    case Type::kUnion:
    case Type::kMap:
    case Type::kRunEndEncoded:
      return NotSupported(
          StrFormat("Field with data type {} cannot be converted to data block", type->ToString()),
          location);
    default: {
      ASSIGN_OR_RETURN(block, FromFixed(arrays, type, num_values, location));
      break;
    }
  }
  // Children were measured when they were built; a list's items must not be
  // measured twice.
  if (block.kind() != Kind::kFixedSizeList) ComputeStat(block);
  if (validity) {
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(block)),
                                       QuarnBuffer(*validity), BlockInfo::New()});
  }
  return block;
}

namespace arrow_conv_detail {

Result<ArrayPtr> Assemble(DataTypePtr type, int64_t length, std::vector<arrow::BufferPtr> buffers,
                          ArrayVector children, ArrayPtr dictionary, bool validate,
                          SourceLocation location) {
  if (!validate) {
    return Array::MakeUnchecked(std::move(type), length, std::move(buffers), std::move(children),
                                std::move(dictionary));
  }
  Result<ArrayPtr> made = Array::Make(std::move(type), length, std::move(buffers),
                                      std::move(children), std::move(dictionary));
  if (!made.ok()) return FromArrowError(made.status(), location);
  return made;
}

// The array with `validity` attached as its bitmap.
Result<ArrayPtr> WithValidity(const ArrayPtr& array, arrow::BufferPtr validity, bool validate,
                              SourceLocation location) {
  std::vector<arrow::BufferPtr> buffers = array->buffers();
  if (buffers.empty()) buffers.push_back(nullptr);
  buffers[0] = std::move(validity);
  return Assemble(array->type(), array->length(), std::move(buffers), array->children(),
                  array->dictionary(), validate, location);
}

}  // namespace arrow_conv_detail

Result<arrow::ArrayPtr> DataBlock::IntoArrow(const arrow::DataTypePtr& type, bool validate) && {
  using namespace arrow_conv_detail;  // NOLINT
  const SourceLocation location = SourceLocation::Current();
  switch (kind()) {
    case Kind::kEmpty: {
      Result<ArrayPtr> empty = arrow::MakeEmptyArray(type);
      if (!empty.ok()) return FromArrowError(empty.status(), location);
      return empty;
    }
    case Kind::kConstant:
      return NotSupported("not yet implemented", location);
    case Kind::kAllNull: {
      Result<ArrayPtr> nulls =
          arrow::MakeArrayOfNulls(type, static_cast<int64_t>(As<AllNullDataBlock>()->num_values));
      if (!nulls.ok()) return FromArrowError(nulls.status(), location);
      return nulls;
    }
    case Kind::kNullable: {
      auto* b = As<NullableDataBlock>();
      ASSIGN_OR_RETURN(ArrayPtr inner, std::move(*b->data).IntoArrow(type, false));
      return WithValidity(inner, b->nulls.arrow_buffer(), validate, location);
    }
    case Kind::kFixedWidth: {
      auto* b = As<FixedWidthDataBlock>();
      return Assemble(type, static_cast<int64_t>(b->num_values), {nullptr, b->data.arrow_buffer()},
                      {}, nullptr, validate, location);
    }
    case Kind::kFixedSizeList: {
      auto* b = As<FixedSizeListBlock>();
      if (type->id() != Type::kFixedSizeList) {
        return NotSupported(StrCat("Expected FixedSizeList data type and got ", type->ToString()),
                            location);
      }
      const uint64_t items = b->child->num_values();
      const int64_t length = b->dimension == 0 ? 0 : static_cast<int64_t>(items / b->dimension);
      ASSIGN_OR_RETURN(ArrayPtr child,
                       std::move(*b->child).IntoArrow(type->item_field()->type(), validate));
      return Assemble(type, length, {nullptr}, {child}, nullptr, validate, location);
    }
    case Kind::kVariableWidth: {
      auto* b = As<VariableWidthBlock>();
      return Assemble(type, static_cast<int64_t>(b->num_values),
                      {nullptr, b->offsets.arrow_buffer(), b->data.arrow_buffer()}, {}, nullptr,
                      validate, location);
    }
    case Kind::kOpaque:
      return Error::Internal("Cannot convert OpaqueBlock to Arrow", location);
    case Kind::kStruct: {
      auto* b = As<StructDataBlock>();
      if (type->id() != Type::kStruct) {
        return Error::Internal(StrCat("Expected Struct, got ", type->ToString()), location);
      }
      ArrayVector children;
      int64_t length = 0;
      const size_t n = std::min<size_t>(b->children.size(), type->fields().size());
      for (size_t i = 0; i < n; ++i) {
        ASSIGN_OR_RETURN(ArrayPtr child,
                         std::move(b->children[i])
                             .IntoArrow(type->field(static_cast<int>(i))->type(), validate));
        length = child->length();
        children.push_back(std::move(child));
      }
      arrow::BufferPtr validity;
      if (b->validity) {
        validity = b->validity->offset == 0
                       ? b->validity->bitmap
                       : arrow::bits::CopyToNew(b->validity->bitmap->data(), b->validity->offset,
                                                b->validity->length);
      }
      return Assemble(type, length, {validity}, std::move(children), nullptr, validate, location);
    }
    case Kind::kDictionary: {
      auto* b = As<DictionaryDataBlock>();
      if (type->id() != Type::kDictionary) {
        ASSIGN_OR_RETURN(DataBlock materialized, std::move(*b).Materialize());
        return std::move(materialized).IntoArrow(type, validate);
      }
      ASSIGN_OR_RETURN(ArrayPtr dictionary,
                       std::move(*b->dictionary).IntoArrow(type->value_type(), validate));
      const int64_t length = static_cast<int64_t>(b->indices.num_values);
      return Assemble(type, length, {nullptr, b->indices.data.arrow_buffer()}, {},
                      std::move(dictionary), validate, location);
    }
  }
  return Error::Internal("unknown data block variant", location);
}

}  // namespace vantri::quarn
