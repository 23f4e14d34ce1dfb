#include "engine/linalg/normalize.h"

#include <cmath>

#include "engine/core/array_helpers.h"
#include "engine/linalg/vector_arrays.h"
#include "lib/arrow/float16.h"
#include "lib/base/strings.h"

namespace vantri::quarn::linalg {

namespace {

using arrow::Array;
using arrow::ArrayPtr;
using arrow::Type;

// The sum of squares of one vector, in the element's arithmetic.
float SumSquaresF16(const uint16_t* v, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + arrow::HalfToFloat(arrow::HalfMul(v[i], v[i]));
  return arrow::HalfToFloat(arrow::FloatToHalf(sum));
}
float SumSquaresF32(const float* v, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + v[i] * v[i];
  return sum;
}
double SumSquaresF64(const double* v, size_t n) {
  double sum = -0.0;
  for (size_t i = 0; i < n; ++i) sum = sum + v[i] * v[i];
  return sum;
}

// Writes the normalised vector of `in` to `out`; returns its length as a float.
float NormalizeOne(const uint16_t* in, size_t n, uint16_t* out) {
  const uint16_t length = arrow::FloatToHalf(std::sqrt(SumSquaresF16(in, n)));
  for (size_t i = 0; i < n; ++i) out[i] = arrow::HalfDiv(in[i], length);
  return arrow::HalfToFloat(length);
}
float NormalizeOne(const float* in, size_t n, float* out) {
  const float length = std::sqrt(SumSquaresF32(in, n));
  for (size_t i = 0; i < n; ++i) out[i] = in[i] / length;
  return length;
}
float NormalizeOne(const double* in, size_t n, double* out) {
  const double length = std::sqrt(SumSquaresF64(in, n));
  for (size_t i = 0; i < n; ++i) out[i] = in[i] / length;
  return static_cast<float>(length);
}

Status NotFloat(const arrow::DataTypePtr& type) {
  return arrow::SchemaError(StrCat("Normalize only supports float array, got: ", type->ToString()));
}

template <typename T>
ArrayPtr NormalizeValues(const Array& values, size_t group, float* length) {
  const size_t n = static_cast<size_t>(values.length());
  auto buffer = arrow::Buffer::Allocate(static_cast<int64_t>(n * sizeof(T)));
  T* out = buffer->mutable_data_as<T>();
  const T* in = ValuesOf<T>(values);
  for (size_t start = 0; start < n; start += group) {
    const size_t len = std::min(group, n - start);
    *length = NormalizeOne(in + start, len, out + start);
  }
  return Array::MakeUnchecked(values.type(), values.length(), {nullptr, std::move(buffer)}, {},
                              nullptr, 0, 0);
}

}  // namespace

Result<ArrayPtr> NormalizeFsl(const Array& fsl) {
  if (fsl.type_id() != Type::kFixedSizeList) return NotFloat(fsl.type());
  const arrow::FieldPtr& item = fsl.type()->item_field();
  const int32_t dim = fsl.type()->fixed_size();
  ArrayPtr values = FixedSizeListValues(fsl);
  float length = 0;
  ArrayPtr normalized;
  switch (item->type()->id()) {
    case Type::kFloat16:
    case Type::kFloat32:
    case Type::kFloat64:
      break;
    default:
      return NotFloat(item->type());
  }
  if (dim <= 0) return arrow::Invalid("Normalize needs a dimension of at least 1");
  switch (item->type()->id()) {
    case Type::kFloat16:
      normalized = NormalizeValues<uint16_t>(*values, static_cast<size_t>(dim), &length);
      break;
    case Type::kFloat32:
      normalized = NormalizeValues<float>(*values, static_cast<size_t>(dim), &length);
      break;
    default:
      normalized = NormalizeValues<double>(*values, static_cast<size_t>(dim), &length);
      break;
  }
  Validity validity = ValidityOf(fsl);
  arrow::BufferPtr bitmap = validity.null_count == 0 ? nullptr : validity.bitmap;
  return Array::Make(fsl.type(), fsl.length(), {bitmap}, {std::move(normalized)});
}

Result<std::pair<ArrayPtr, float>> NormalizeArrow(const Array& vector) {
  const size_t n = static_cast<size_t>(vector.length());
  const size_t group = n == 0 ? 1 : n;
  float length = 0;
  switch (vector.type_id()) {
    case Type::kFloat16:
      return std::make_pair(NormalizeValues<uint16_t>(vector, group, &length), length);
    case Type::kFloat32: {
      ArrayPtr out = NormalizeValues<float>(vector, group, &length);
      return std::make_pair(out, length);
    }
    case Type::kFloat64: {
      ArrayPtr out = NormalizeValues<double>(vector, group, &length);
      return std::make_pair(out, length);
    }
    default:
      return NotFloat(vector.type());
  }
}

Result<std::vector<float>> NormSquaredFsl(const Array& fsl) {
  if (fsl.type_id() != Type::kFixedSizeList) {
    return arrow::NotImplemented(StrCat("Unsupported data type: ", fsl.type()->ToString()));
  }
  const arrow::DataTypePtr& item = fsl.type()->item_field()->type();
  const size_t dim = static_cast<size_t>(fsl.type()->fixed_size());
  ArrayPtr values = FixedSizeListValues(fsl);
  const size_t n = static_cast<size_t>(values->length());
  std::vector<float> out;
  if (dim == 0) return out;
  out.reserve(n / dim);
  switch (item->id()) {
    case Type::kFloat16: {
      const uint16_t* v = ValuesOf<uint16_t>(*values);
      for (size_t s = 0; s + dim <= n; s += dim) out.push_back(SumSquaresF16(v + s, dim));
      return out;
    }
    case Type::kFloat32: {
      const float* v = ValuesOf<float>(*values);
      for (size_t s = 0; s + dim <= n; s += dim) out.push_back(SumSquaresF32(v + s, dim));
      return out;
    }
    case Type::kFloat64: {
      const double* v = ValuesOf<double>(*values);
      for (size_t s = 0; s + dim <= n; s += dim) {
        out.push_back(static_cast<float>(SumSquaresF64(v + s, dim)));
      }
      return out;
    }
    default:
      return arrow::NotImplemented(StrCat("Unsupported data type: ", item->ToString()));
  }
}

}  // namespace vantri::quarn::linalg
