// Array builders shared by the vector tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/linalg/vector_arrays.h"
#include "lib/arrow/array.h"
#include "lib/arrow/float16.h"

namespace vantri::quarn::vector_testing {

template <typename T>
arrow::ArrayPtr Primitive(const arrow::DataTypePtr& type, const std::vector<T>& values) {
  auto buffer =
      arrow::Buffer::CopyOf(values.data(), static_cast<int64_t>(values.size() * sizeof(T)));
  return arrow::Array::MakeUnchecked(type, static_cast<int64_t>(values.size()),
                                     {nullptr, std::move(buffer)}, {}, nullptr, 0, 0);
}
inline arrow::ArrayPtr F32(const std::vector<float>& v) { return Primitive(arrow::Float32(), v); }
inline arrow::ArrayPtr F64(const std::vector<double>& v) { return Primitive(arrow::Float64(), v); }
inline arrow::ArrayPtr U8(const std::vector<uint8_t>& v) { return Primitive(arrow::UInt8(), v); }
inline arrow::ArrayPtr I8(const std::vector<int8_t>& v) { return Primitive(arrow::Int8(), v); }
inline arrow::ArrayPtr F16(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = arrow::FloatToHalf(v[i]);
  return Primitive(arrow::Float16(), h);
}

// A FixedSizeList over `values`; rows listed in `nulls` are null.
inline arrow::ArrayPtr Fsl(const arrow::ArrayPtr& values, int32_t dim,
                           const std::vector<int64_t>& nulls = {}) {
  arrow::ArrayPtr fsl = linalg::FixedSizeListFromValues(values, dim).value();
  if (nulls.empty()) return fsl;
  auto bitmap = arrow::Buffer::Allocate(arrow::bits::BytesFor(fsl->length()));
  for (int64_t i = 0; i < fsl->length(); ++i) arrow::bits::Set(bitmap->mutable_data(), i);
  for (int64_t i : nulls) arrow::bits::Clear(bitmap->mutable_data(), i);
  return arrow::Array::MakeUnchecked(fsl->type(), fsl->length(), {std::move(bitmap)},
                                     fsl->children(), nullptr, 0,
                                     static_cast<int64_t>(nulls.size()));
}

inline std::vector<float> FloatsOf(const arrow::Array& a) {
  std::vector<float> out(static_cast<size_t>(a.length()));
  std::memcpy(out.data(), linalg::ValuesOf<float>(a), out.size() * 4);
  return out;
}

}  // namespace vantri::quarn::vector_testing
