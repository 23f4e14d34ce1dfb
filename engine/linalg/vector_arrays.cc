#include "engine/linalg/vector_arrays.h"

#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn::linalg {

Result<arrow::ArrayPtr> FixedSizeListFromValues(arrow::ArrayPtr values, int32_t list_size) {
  if (list_size <= 0) {
    return arrow::Invalid(StrCat("list size must be positive, got ", list_size));
  }
  if (values->length() % list_size != 0) {
    return arrow::Invalid(StrCat("Incorrect length of values: ", values->length(),
                                 " is not a multiple of the list size ", list_size));
  }
  arrow::DataTypePtr type =
      arrow::FixedSizeList(arrow::MakeField("item", values->type(), true), list_size);
  const int64_t rows = values->length() / list_size;
  return arrow::Array::MakeUnchecked(std::move(type), rows, {nullptr}, {std::move(values)}, nullptr,
                                     0, 0);
}

arrow::ArrayPtr FixedSizeListValues(const arrow::Array& fsl) {
  const int64_t size = fsl.type()->fixed_size();
  return fsl.child(0)->Slice(fsl.offset() * size, fsl.length() * size);
}

Result<arrow::ArrayPtr> FixedSizeListToFloat(const arrow::ArrayPtr& fsl) {
  if (fsl->type_id() != arrow::Type::kFixedSizeList) {
    return arrow::Invalid(StrCat("Expect either FixedSizeList got ", fsl->type()->ToString()));
  }
  const arrow::DataTypePtr& item = fsl->type()->item_field()->type();
  if (item->is_floating()) return fsl;
  if (!item->is_integer()) {
    return arrow::Invalid(StrCat("Expect either floating type or integer got ", item->ToString()));
  }
  arrow::DataTypePtr float_type = item->bit_width() > 16 ? arrow::Float64() : arrow::Float32();
  ASSIGN_OR_RETURN(arrow::ArrayPtr values, arrow::Cast(*fsl->child(0), float_type));
  arrow::DataTypePtr type = arrow::FixedSizeList(fsl->type()->item_field()->WithType(float_type),
                                                 fsl->type()->fixed_size());
  return arrow::Array::Make(std::move(type), fsl->length(), {fsl->buffer(0)}, {std::move(values)},
                            nullptr, fsl->offset());
}

}  // namespace vantri::quarn::linalg
