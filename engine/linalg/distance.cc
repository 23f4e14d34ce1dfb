#include "engine/linalg/distance.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/array_helpers.h"
#include "engine/linalg/kernels.h"
#include "engine/linalg/vector_arrays.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn::linalg {

namespace {

using arrow::Array;
using arrow::ArrayPtr;
using arrow::Type;

std::string TypeText(const arrow::DataTypePtr& type) { return type->ToString(); }

const char* LowerFloatName(Type id) {
  switch (id) {
    case Type::kFloat16:
      return "float16";
    case Type::kFloat64:
      return "float64";
    default:
      return "float32";
  }
}

// A Float32 result over `rows` values with the validity of `vectors`.
struct Output {
  std::shared_ptr<arrow::Buffer> values;
  float* data = nullptr;
  int64_t rows = 0;

  explicit Output(int64_t n) : values(arrow::Buffer::Allocate(n * 4)), rows(n) {
    data = values->mutable_data_as<float>();
  }
  ArrayPtr Finish(const Array& vectors) {
    Validity validity = ValidityOf(vectors);
    arrow::BufferPtr bitmap = validity.null_count == 0 ? nullptr : validity.bitmap;
    int64_t nulls = bitmap == nullptr ? 0 : validity.null_count;
    return Array::MakeUnchecked(arrow::Float32(), rows, {bitmap, values}, {}, nullptr, 0, nulls);
  }
};

enum class Kind { kL2, kDot, kCosine };

// The Int8 step: both sides to Float32.
Status ConvertInt8(const Array& query, const Array& vectors, ArrayPtr* query_out,
                   ArrayPtr* vectors_out) {
  ASSIGN_OR_RETURN(*query_out, arrow::Cast(query, arrow::Float32()));
  ArrayPtr shared = std::make_shared<Array>(vectors);
  ASSIGN_OR_RETURN(*vectors_out, FixedSizeListToFloat(shared));
  return Status::OK();
}

Status CheckVectors(const Array& vectors) {
  if (vectors.type_id() != Type::kFixedSizeList) {
    return arrow::Invalid(
        StrCat("vectors must be a fixed size list, got ", TypeText(vectors.type())));
  }
  if (vectors.type()->fixed_size() <= 0) return arrow::Invalid("list size must be positive");
  return Status::OK();
}

Status CheckQueryLength(Kind kind, int64_t query_length, int64_t dim) {
  bool ok = kind == Kind::kL2 ? query_length >= dim : query_length == dim;
  if (ok) return Status::OK();
  return arrow::Invalid(StrCat("query has ", query_length, " values but the vectors have ", dim));
}

template <typename T>
void Score(Kind kind, const T* q, const T* values, size_t dim, int64_t rows, float* out);

template <>
void Score<uint16_t>(Kind kind, const uint16_t* q, const uint16_t* values, size_t dim, int64_t rows,
                     float* out) {
  const size_t n = static_cast<size_t>(rows);
  if (kind == Kind::kL2) return L2DistanceMany(q, values, dim, nullptr, n, out);
  if (kind == Kind::kDot) return DotDistanceMany(q, values, dim, nullptr, n, out);
  const float norm = norm_l2_f16(q, dim);
  for (size_t i = 0; i < n; ++i) out[i] = cosine_with_norm_f16(q, norm, values + i * dim, dim);
}
template <>
void Score<float>(Kind kind, const float* q, const float* values, size_t dim, int64_t rows,
                  float* out) {
  const size_t n = static_cast<size_t>(rows);
  if (kind == Kind::kL2) return L2DistanceMany(q, values, dim, nullptr, n, out);
  if (kind == Kind::kDot) return DotDistanceMany(q, values, dim, nullptr, n, out);
  const float norm = norm_l2_f32(q, dim);
  if (dim == 8) {
    for (size_t i = 0; i < n; ++i) out[i] = cosine_dim8_f32(q, norm, values + i * 8);
  } else if (dim == 16) {
    for (size_t i = 0; i < n; ++i) out[i] = cosine_dim16_f32(q, norm, values + i * 16);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = cosine_with_norm_f32(q, norm, values + i * dim, dim);
  }
}
template <>
void Score<double>(Kind kind, const double* q, const double* values, size_t dim, int64_t rows,
                   float* out) {
  const size_t n = static_cast<size_t>(rows);
  if (kind == Kind::kL2) return L2DistanceMany(q, values, dim, nullptr, n, out);
  if (kind == Kind::kDot) return DotDistanceMany(q, values, dim, nullptr, n, out);
  const float norm = norm_l2_f64(q, dim);
  for (size_t i = 0; i < n; ++i) out[i] = cosine_with_norm_f64(q, norm, values + i * dim, dim);
}

template <typename T>
Result<ArrayPtr> ScoreColumn(Kind kind, const Array& query, const Array& vectors) {
  const int64_t dim = vectors.type()->fixed_size();
  TRY(CheckQueryLength(kind, query.length(), dim));
  ArrayPtr values = FixedSizeListValues(vectors);
  Output out(vectors.length());
  Score<T>(kind, ValuesOf<T>(query), ValuesOf<T>(*values), static_cast<size_t>(dim),
           vectors.length(), out.data);
  return out.Finish(vectors);
}

Result<ArrayPtr> FloatDistances(Kind kind, const Array& query_in, const Array& vectors_in) {
  TRY(CheckVectors(vectors_in));
  ArrayPtr query_holder;
  ArrayPtr vectors_holder;
  const Array* query = &query_in;
  const Array* vectors = &vectors_in;
  const Type qtype = query->type_id();
  if (qtype == Type::kInt8) {
    TRY(ConvertInt8(query_in, vectors_in, &query_holder, &vectors_holder));
    query = query_holder.get();
    vectors = vectors_holder.get();
  } else if (qtype != Type::kFloat16 && qtype != Type::kFloat32 && qtype != Type::kFloat64) {
    switch (kind) {
      case Kind::kL2:
        return arrow::ComputeError(StrCat("Unsupported data type: ", TypeText(query->type())));
      case Kind::kDot:
        return arrow::Invalid(StrCat("Unsupported data type: ", TypeText(query->type())));
      case Kind::kCosine:
        return arrow::Invalid(StrCat("Unsupported data type ", TypeText(query->type())));
    }
  }
  const arrow::DataTypePtr& child = vectors->type()->item_field()->type();
  if (child->id() != query->type_id()) {
    switch (kind) {
      case Kind::kL2:
        return arrow::ComputeError(
            StrCat("Cannot downcast to the same type: ", LowerFloatName(query->type_id()),
                   " != ", TypeText(child)));
      case Kind::kDot:
        return arrow::Invalid(
            StrCat("Invalid type: expect ", TypeText(query->type()), " got ", TypeText(child)));
      case Kind::kCosine:
        return arrow::Invalid(StrCat("Unsupported data type ", TypeText(child)));
    }
  }
  switch (query->type_id()) {
    case Type::kFloat16:
      return ScoreColumn<uint16_t>(kind, *query, *vectors);
    case Type::kFloat32:
      return ScoreColumn<float>(kind, *query, *vectors);
    default:
      return ScoreColumn<double>(kind, *query, *vectors);
  }
}

// IEEE 754 total order of single-precision values as signed integers.
int32_t TotalOrderKey(float v) {
  int32_t bits = std::bit_cast<int32_t>(v);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

template <typename T>
Result<std::vector<float>> LateInteractionAll(const Array& query, const Array& vectors, size_t dim,
                                              float (*pair)(const T*, const T*, size_t)) {
  const size_t query_vectors = static_cast<size_t>(query.length()) / dim;
  const T* q = ValuesOf<T>(query);
  const ArrayPtr& items = vectors.child(0);  // FixedSizeList of the rows' vectors
  const int64_t item_offset = items->offset();
  const ArrayPtr& item_values = items->child(0);
  const T* values = ValuesOf<T>(*item_values);
  const bool large = vectors.type_id() == Type::kLargeList;
  std::vector<float> out;
  out.reserve(static_cast<size_t>(vectors.length()));
  for (int64_t r = 0; r < vectors.length(); ++r) {
    if (vectors.IsNull(r)) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    int64_t begin, end;
    if (large) {
      const int64_t* offsets = vectors.buffer(1)->data_as<int64_t>() + vectors.offset();
      begin = offsets[r];
      end = offsets[r + 1];
    } else {
      const int32_t* offsets = vectors.buffer(1)->data_as<int32_t>() + vectors.offset();
      begin = offsets[r];
      end = offsets[r + 1];
    }
    if (end <= begin) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    float sum = -0.0f;
    for (size_t i = 0; i < query_vectors; ++i) {
      const T* qi = q + i * dim;
      float best = 0.0f;
      for (int64_t j = begin; j < end; ++j) {
        const T* vj = values + static_cast<size_t>(item_offset + j) * dim;
        const float s = 1.0f - pair(qi, vj, dim);
        if (j == begin || TotalOrderKey(best) <= TotalOrderKey(s)) best = s;
      }
      sum = sum + best;
    }
    out.push_back(1.0f - sum);
  }
  return out;
}

float HammingPair(const uint8_t* x, const uint8_t* y, size_t n) { return hamming_u8(x, y, n); }
float L2Pair16(const uint16_t* x, const uint16_t* y, size_t n) { return l2_f16(x, y, n); }
float L2Pair32(const float* x, const float* y, size_t n) { return l2_f32(x, y, n); }
float L2Pair64(const double* x, const double* y, size_t n) { return l2_f64(x, y, n); }
float DotPair16(const uint16_t* x, const uint16_t* y, size_t n) {
  return dot_distance_f16(x, y, n);
}
float DotPair32(const float* x, const float* y, size_t n) { return dot_distance_f32(x, y, n); }
float DotPair64(const double* x, const double* y, size_t n) { return dot_distance_f64(x, y, n); }
float CosPair16(const uint16_t* x, const uint16_t* y, size_t n) { return cosine_f16(x, y, n); }
float CosPair32(const float* x, const float* y, size_t n) { return cosine_f32(x, y, n); }
float CosPair64(const double* x, const double* y, size_t n) { return cosine_f64(x, y, n); }

template <typename T>
float (*FloatPair(DistanceType type))(const T*, const T*, size_t) {
  if constexpr (std::is_same_v<T, uint16_t>) {
    return type == DistanceType::kL2    ? &L2Pair16
           : type == DistanceType::kDot ? &DotPair16
                                        : &CosPair16;
  } else if constexpr (std::is_same_v<T, float>) {
    return type == DistanceType::kL2    ? &L2Pair32
           : type == DistanceType::kDot ? &DotPair32
                                        : &CosPair32;
  } else {
    return type == DistanceType::kL2    ? &L2Pair64
           : type == DistanceType::kDot ? &DotPair64
                                        : &CosPair64;
  }
}

}  // namespace

Result<ArrayPtr> BatchL2Distances(const Array& query, const Array& vectors) {
  return FloatDistances(Kind::kL2, query, vectors);
}
Result<ArrayPtr> BatchCosineDistances(const Array& query, const Array& vectors) {
  return FloatDistances(Kind::kCosine, query, vectors);
}
Result<ArrayPtr> BatchDotDistances(const Array& query, const Array& vectors) {
  return FloatDistances(Kind::kDot, query, vectors);
}

Result<ArrayPtr> BatchHammingDistances(const Array& query, const Array& vectors) {
  if (query.type_id() != Type::kUInt8) {
    return arrow::Invalid(StrCat("Unsupported data type: ", TypeText(query.type())));
  }
  TRY(CheckVectors(vectors));
  const arrow::DataTypePtr& child = vectors.type()->item_field()->type();
  if (child->id() != Type::kUInt8) {
    return arrow::Invalid(StrCat("Unsupported data type: ", TypeText(child)));
  }
  if (query.length() == 0) return arrow::Invalid("chunk size must be non-zero");
  ArrayPtr values = FixedSizeListValues(vectors);
  const size_t chunk = static_cast<size_t>(query.length());
  const int64_t rows = values->length() / static_cast<int64_t>(chunk);
  Output out(rows);
  HammingDistanceMany(ValuesOf<uint8_t>(query), ValuesOf<uint8_t>(*values), chunk, nullptr,
                      static_cast<size_t>(rows), out.data);
  if (rows != vectors.length()) {
    // Rows are counted in chunks of the query's length; the column's validity
    // only applies when they line up with its rows.
    return Array::MakeUnchecked(arrow::Float32(), rows, {nullptr, out.values}, {}, nullptr, 0, 0);
  }
  return out.Finish(vectors);
}

BatchDistanceFn BatchFunction(DistanceType type) {
  switch (type) {
    case DistanceType::kL2:
      return &BatchL2Distances;
    case DistanceType::kCosine:
      return &BatchCosineDistances;
    case DistanceType::kDot:
      return &BatchDotDistances;
    case DistanceType::kHamming:
      return &BatchHammingDistances;
  }
  return &BatchL2Distances;
}

Result<std::vector<float>> MultivectorDistances(const Array& query, const Array& vectors,
                                                DistanceType type) {
  const bool is_list = vectors.type_id() == Type::kList || vectors.type_id() == Type::kLargeList;
  if (!is_list || vectors.type()->item_field()->type()->id() != Type::kFixedSizeList) {
    return arrow::Invalid("vectors must be a list of fixed size list");
  }
  const Type qtype = query.type_id();
  if (qtype != Type::kUInt8 && qtype != Type::kFloat16 && qtype != Type::kFloat32 &&
      qtype != Type::kFloat64) {
    return arrow::Invalid("query must be a float array or binary array");
  }
  const arrow::DataTypePtr& item = vectors.type()->item_field()->type();
  const int32_t dim = item->fixed_size();
  if (dim <= 0) return arrow::Invalid("list size must be positive");
  const Type element = item->item_field()->type()->id();
  const bool hamming = type == DistanceType::kHamming;
  if (element != qtype || hamming != (qtype == Type::kUInt8)) {
    return arrow::Invalid(StrCat("a query of type ", TypeText(query.type()),
                                 " cannot be compared with vectors of type ", TypeText(item),
                                 " under the distance type ", DistanceTypeText(type)));
  }
  const size_t d = static_cast<size_t>(dim);
  switch (qtype) {
    case Type::kUInt8:
      return LateInteractionAll<uint8_t>(query, vectors, d, &HammingPair);
    case Type::kFloat16:
      return LateInteractionAll<uint16_t>(query, vectors, d, FloatPair<uint16_t>(type));
    case Type::kFloat32:
      return LateInteractionAll<float>(query, vectors, d, FloatPair<float>(type));
    default:
      return LateInteractionAll<double>(query, vectors, d, FloatPair<double>(type));
  }
}

}  // namespace vantri::quarn::linalg
