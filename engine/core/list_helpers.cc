#include "engine/core/list_helpers.h"

#include <cstring>

#include "engine/core/error.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace list_helpers_detail {

template <typename O>
Result<arrow::ArrayPtr> RemoveNullValues(const arrow::ArrayPtr& list) {
  arrow::VarListView<O> view(*list);
  const arrow::ArrayPtr& values = view.values();
  const int64_t n = view.length();
  arrow::BitmapBuilder keep;
  keep.AppendN(static_cast<int64_t>(view.value_offset(0)), false);
  auto offsets = arrow::Buffer::Allocate(static_cast<int64_t>(sizeof(O)) * (n + 1));
  O* new_offsets = offsets->template mutable_data_as<O>();
  new_offsets[0] = 0;
  O total = 0;
  for (int64_t i = 0; i < n; ++i) {
    const O length = view.value_length(i);
    const bool valid = list->IsValid(i);
    keep.AppendN(static_cast<int64_t>(length), valid);
    if (valid) total += length;
    new_offsets[i + 1] = total;
  }
  keep.AppendN(values->length() - keep.length(), false);
  const int64_t keep_length = keep.length();
  arrow::ArrayPtr mask =
      arrow::Array::MakeUnchecked(arrow::Boolean(), keep_length, {nullptr, keep.Finish()});
  ASSIGN_OR_RETURN(arrow::ArrayPtr kept, arrow::Filter(*values, *mask));
  arrow::FieldPtr item = arrow::MakeField("item", kept->type(), kept->null_count() > 0);
  arrow::DataTypePtr type =
      list->type_id() == arrow::Type::kList ? arrow::List(item) : arrow::LargeList(item);
  arrow::BufferPtr validity = list->buffer(0);
  if (list->offset() != 0) {
    arrow::BitmapBuilder copy;
    copy.AppendBits(list->validity(), list->offset(), n);
    validity = copy.Finish();
  }
  return arrow::Array::Make(type, n, {validity, offsets}, {kept});
}

}  // namespace list_helpers_detail

Result<arrow::ArrayPtr> RemoveValuesOfNullEntries(const arrow::ArrayPtr& list) {
  if (list->length() == 0 || list->validity() == nullptr) return list;
  if (list->type_id() == arrow::Type::kList) {
    return list_helpers_detail::RemoveNullValues<int32_t>(list);
  }
  if (list->type_id() == arrow::Type::kLargeList) {
    return list_helpers_detail::RemoveNullValues<int64_t>(list);
  }
  return Error::Internal(StrCat("Expecting a list array, found ", list->type()->ToString()));
}

arrow::ArrayPtr ListValuesInUse(const arrow::Array& list) {
  int64_t first = 0;
  int64_t last = 0;
  if (list.type_id() == arrow::Type::kLargeList) {
    arrow::VarListView<int64_t> view(list);
    first = view.value_offset(0);
    last = view.value_offset(view.length());
  } else {
    arrow::VarListView<int32_t> view(list);
    first = view.value_offset(0);
    last = view.value_offset(view.length());
  }
  return list.child(0)->Slice(first, last - first);
}

Result<arrow::ArrayPtr> ListArrayFromOffsets(const arrow::ArrayPtr& values,
                                             const arrow::Array& offsets) {
  arrow::FieldPtr item = arrow::MakeField("item", values->type(), true);
  const bool large = offsets.type_id() == arrow::Type::kInt64;
  if (!large && offsets.type_id() != arrow::Type::kInt32) {
    return Error::Internal(
        StrCat("List offsets must be Int32 or Int64, found ", offsets.type()->ToString()));
  }
  const int64_t width = large ? 8 : 4;
  // A copy of the offsets window, so a sliced offsets array is read correctly.
  arrow::BufferPtr buffer = arrow::Buffer::CopyOf(
      offsets.buffer(1)->data() + offsets.offset() * width, offsets.length() * width);
  arrow::DataTypePtr type = large ? arrow::LargeList(item) : arrow::List(item);
  Result<arrow::ArrayPtr> list =
      arrow::Array::Make(type, offsets.length() - 1, {nullptr, buffer}, {values});
  // The columnar layer's validation error is passed on unchanged.
  return list;
}

Result<int64_t> FixedStrideWidth(const arrow::DataType& type) {
  if (type.id() == arrow::Type::kFixedSizeList) {
    ASSIGN_OR_RETURN(int64_t item, FixedStrideWidth(*type.item_field()->type()));
    return item * type.fixed_size();
  }
  const int width = type.byte_width();
  if (width < 0) {
    return Error::Internal(StrCat("Expecting fixed stride data type, found ", type.ToString()));
  }
  return width;
}

}  // namespace vantri::quarn
