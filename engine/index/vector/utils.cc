#include "engine/index/vector/utils.h"

#include <cstring>
#include <optional>

#include "engine/core/error.h"
#include "engine/linalg/vector_arrays.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace {

std::optional<pb::TensorDataType> CodeOf(arrow::Type type) {
  switch (type) {
    case arrow::Type::kFloat16:
      return pb::TensorDataType::kFloat16;
    case arrow::Type::kFloat32:
      return pb::TensorDataType::kFloat32;
    case arrow::Type::kFloat64:
      return pb::TensorDataType::kFloat64;
    case arrow::Type::kUInt8:
      return pb::TensorDataType::kUint8;
    case arrow::Type::kUInt16:
      return pb::TensorDataType::kUint16;
    case arrow::Type::kUInt32:
      return pb::TensorDataType::kUint32;
    case arrow::Type::kUInt64:
      return pb::TensorDataType::kUint64;
    default:
      return std::nullopt;
  }
}

arrow::DataTypePtr TypeOf(int32_t code) {
  switch (static_cast<pb::TensorDataType>(code)) {
    case pb::TensorDataType::kFloat16:
      return arrow::Float16();
    case pb::TensorDataType::kFloat32:
      return arrow::Float32();
    case pb::TensorDataType::kFloat64:
      return arrow::Float64();
    case pb::TensorDataType::kUint8:
      return arrow::UInt8();
    case pb::TensorDataType::kUint16:
      return arrow::UInt16();
    case pb::TensorDataType::kUint32:
      return arrow::UInt32();
    case pb::TensorDataType::kUint64:
      return arrow::UInt64();
    default:
      return nullptr;
  }
}

std::string ShapeText(const std::vector<uint32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += StrCat(shape[i]);
  }
  return out + "]";
}

}  // namespace

Result<pb::Tensor> TensorFromFsl(const arrow::Array& fsl) {
  if (fsl.type_id() != arrow::Type::kFixedSizeList) {
    return Error::Index(StrCat("pb tensor type not supported: ", fsl.type()->ToString()));
  }
  arrow::ArrayPtr values = linalg::FixedSizeListValues(fsl);
  std::optional<pb::TensorDataType> code = CodeOf(values->type_id());
  if (!code.has_value()) {
    return Error::Index(StrCat("pb tensor type not supported: ", values->type()->ToString()));
  }
  pb::Tensor tensor;
  tensor.data_type = static_cast<int32_t>(*code);
  tensor.shape = {static_cast<uint32_t>(fsl.length()),
                  static_cast<uint32_t>(fsl.type()->fixed_size())};
  const int64_t width = values->type()->byte_width();
  const uint8_t* bytes =
      values->buffer(1) == nullptr ? nullptr : values->buffer(1)->data() + values->offset() * width;
  const size_t size = static_cast<size_t>(values->length() * width);
  if (size > 0) tensor.data.assign(bytes, bytes + size);
  return tensor;
}

Result<arrow::ArrayPtr> FslFromTensor(const pb::Tensor& tensor) {
  if (tensor.shape.size() != 2) {
    return Error::Index(StrCat("only accept 2-D tensor shape, got: ", ShapeText(tensor.shape)));
  }
  arrow::DataTypePtr type = TypeOf(tensor.data_type);
  if (type == nullptr) {
    return Error::Index(
        StrCat("Tensor data type ", tensor.data_type, " cannot be turned into an array"));
  }
  const uint64_t rows = tensor.shape[0];
  const uint64_t dimension = tensor.shape[1];
  const uint64_t width = static_cast<uint64_t>(type->byte_width());
  const uint64_t values = rows * dimension;  // both below 2^32: no overflow
  if (tensor.data.size() != values * width) {
    return Error::Index(StrCat("Tensor shape ", ShapeText(tensor.shape),
                               " does not match to data len: ", tensor.data.size() / width));
  }
  auto buffer = arrow::Buffer::CopyOf(tensor.data.data(), static_cast<int64_t>(tensor.data.size()));
  arrow::ArrayPtr flat = arrow::Array::MakeUnchecked(
      type, static_cast<int64_t>(values), {nullptr, std::move(buffer)}, {}, nullptr, 0, 0);
  ASSIGN_OR_RETURN_WITH(
      arrow::ArrayPtr fsl,
      linalg::FixedSizeListFromValues(std::move(flat), static_cast<int32_t>(dimension)),
      FromArrowError);
  return fsl;
}

}  // namespace vantri::quarn
