#include "engine/core/arrow_forms.h"

#include <string>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

Result<arrow::ArrayPtr> RowAddrMaskIntoArrow(const RowAddrMask& mask) {
  auto [block, allow] = mask.ToByteForms();
  const std::string& bytes = block.has_value() ? *block : *allow;
  const int32_t size = static_cast<int32_t>(bytes.size());
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return Error::InvalidInputMessage("row address mask is too large for a Binary array");
  }
  const int32_t offsets[3] = {0, block.has_value() ? size : 0, size};
  arrow::BitmapBuilder validity;
  validity.Append(block.has_value());
  validity.Append(allow.has_value());
  Result<arrow::ArrayPtr> array =
      arrow::Array::Make(arrow::Binary(), 2,
                         {validity.Finish(), arrow::Buffer::CopyOf(offsets, sizeof(offsets)),
                          arrow::Buffer::CopyOf(bytes.data(), static_cast<int64_t>(bytes.size()))});
  if (!array.ok()) return FromArrowError(array.status());
  return array;
}

Result<RowAddrMask> RowAddrMaskFromArrow(const arrow::Array& array) {
  if (array.type_id() != arrow::Type::kBinary || array.length() != 2) {
    return Error::InvalidInputMessage(
        StrCat("a row address mask must be a Binary array of two elements, found ",
               array.type()->ToString(), " of length ", array.length()));
  }
  arrow::VarBinaryView<int32_t> view(array);
  std::optional<std::string_view> forms[2];
  for (int64_t i = 0; i < 2; ++i) {
    if (array.IsValid(i)) forms[i] = view.Value(i);
  }
  return RowAddrMask::FromByteForms(forms[0], forms[1]);
}

std::optional<arrow::ArrayPtr> BuildDeletionPredicate(const DeletionVector& deletions,
                                                      const std::vector<uint64_t>& row_addrs) {
  std::optional<std::vector<bool>> keep = deletions.BuildPredicate(row_addrs);
  if (!keep.has_value()) return std::nullopt;
  arrow::BooleanBuilder builder;
  for (bool value : *keep) builder.Append(value);
  return builder.Finish().value();
}

}  // namespace vantri::quarn
