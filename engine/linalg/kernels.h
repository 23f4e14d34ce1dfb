// Element-level distance kernels between two vectors held as contiguous
// slices, and their "many rows against one query" forms.
//
// The order of accumulation is part of every result (search ranks and stored
// assignments depend on the exact bits), so each kernel reproduces one fixed
// scheme:
//  - blocked sums S_B: the tail (elements B*floor(n/B) .. n-1) summed in index
//    order from -0.0; B lane accumulators from +0.0, lane k adding the terms of
//    elements jB+k in increasing j; the lanes folded strictly left to right;
//    the result tail + body. Every difference, product and sum is rounded on
//    its own: no fused multiply-add;
//  - B is 16 for Float32 (and Float16 L2), 32 for the Float16 dot product and
//    norm, 8 for Float64 (summed in double, rounded to single at the end);
//  - the Float32 cosine kernels use 8-lane fused multiply-adds in the layout
//    of `cosine_with_norm_f32` below, and nothing else does.
//
// Float16 values are their 16 bits (`uint16_t`), widened exactly to single
// precision. Every kernel exists as a portable member and, where the processor
// has AVX2, FMA and F16C, an AVX2 member with bit-identical results; the
// member is chosen once from `CurrentSimdLevel()` into `ActiveKernels()`.
//
// Kernels check nothing: x and y have n elements each. They never allocate
// and never fail; NaN and infinities propagate.
//
// Thread safety: pure functions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/core/system_columns.h"

namespace vantri::quarn::linalg {

// A query against many rows: row i is `base + ids[i] * dim` when `ids` is
// given, else `base + i * dim`; out[i] receives its distance. The results are
// bit-identical to calling the single-pair kernel once per row.
template <typename T>
using ManyRowsFn = void (*)(const T* query, const T* base, size_t dim, const uint32_t* ids,
                            size_t n, float* out);

// One vector's row of the assignment screen (see assign.h): for j < n,
//   s = nx + norms[j], est = s - 2 products[j] (L2) or 1 - products[j] (Dot),
//   b = (factor * s + (L2 ? 0 : factor)) + 2^-120,
// and with penalties, b = b + 2^-22 (|penalties[j]| + |est|), est = penalties[j]
// + est; each operation rounded on its own. lo = est - b, hi = est + b.
// U is the least hi that is not NaN (+infinity when none is); the candidates
// are the j, ascending, whose lo is NaN or at most U.
struct ScreenRowArgs {
  const float* products = nullptr;
  // NaN for a centroid the bound does not cover (always a candidate).
  const float* norms = nullptr;
  // Null without penalties.
  const float* penalties = nullptr;
  float norm = 0;
  float factor = 0;
  bool l2 = true;
  size_t n = 0;
  // Scratch of n values.
  float* lows = nullptr;
};

// One member of every kernel.
struct KernelTable {
  SimdLevel level = SimdLevel::kBaseline;
  // Squared L2.
  float (*l2_f16)(const uint16_t* x, const uint16_t* y, size_t n) = nullptr;
  float (*l2_f32)(const float* x, const float* y, size_t n) = nullptr;
  float (*l2_f64)(const double* x, const double* y, size_t n) = nullptr;
  // Dot products: Float16 S_32 and Float32 S_16 in single precision; Float64
  // S_8 left in double precision.
  float (*dot_f16)(const uint16_t* x, const uint16_t* y, size_t n) = nullptr;
  float (*dot_f32)(const float* x, const float* y, size_t n) = nullptr;
  double (*dot_f64_sum)(const double* x, const double* y, size_t n) = nullptr;
  // Square roots of S_32 (Float16) and S_16 (Float32) of x(i)^2.
  float (*norm_l2_f16)(const uint16_t* x, size_t n) = nullptr;
  float (*norm_l2_f32)(const float* x, size_t n) = nullptr;
  float (*cosine_with_norm_f32)(const float* x, float x_norm, const float* y, size_t n) = nullptr;
  float (*hamming_u8)(const uint8_t* x, const uint8_t* y, size_t n) = nullptr;

  ManyRowsFn<uint16_t> l2_f16_many = nullptr;
  ManyRowsFn<float> l2_f32_many = nullptr;
  ManyRowsFn<double> l2_f64_many = nullptr;
  // 1 - dot, as `dot_distance_*` below.
  ManyRowsFn<uint16_t> dot_distance_f16_many = nullptr;
  ManyRowsFn<float> dot_distance_f32_many = nullptr;
  ManyRowsFn<double> dot_distance_f64_many = nullptr;
  ManyRowsFn<uint8_t> hamming_u8_many = nullptr;

  // The block of a matrix product that screens many vectors against many
  // centroids: out[r * ldo + c] = sum over p < dim of rows[r][p] *
  // panel[16 * p + c], for the six rows r and the 16 columns c of the panel.
  // The order of the sum and whether it fuses are left open (the AVX2 member
  // fuses), so its callers bound its rounding error instead of relying on its
  // bits.
  void (*product_6x16_f32)(const float* const* rows, const float* panel, size_t dim, float* out,
                           size_t ldo) = nullptr;
  // Writes the candidates of `ScreenRowArgs` to `ids` and returns their count.
  size_t (*screen_row)(const ScreenRowArgs& args, uint32_t* ids) = nullptr;
};

// The members for the running processor, chosen once.
const KernelTable& ActiveKernels();
// The members of one level, or null when this build or the processor lacks
// them. Tests compare the levels with each other.
const KernelTable* KernelsForLevel(SimdLevel level);
// "baseline", "avx2", "avx512", "avx512-fp16".
const char* SimdLevelName(SimdLevel level);

// ---- The kernels by their names.

inline float l2_f16(const uint16_t* x, const uint16_t* y, size_t n) {
  return ActiveKernels().l2_f16(x, y, n);
}
inline float l2_f32(const float* x, const float* y, size_t n) {
  return ActiveKernels().l2_f32(x, y, n);
}
inline float l2_f64(const double* x, const double* y, size_t n) {
  return ActiveKernels().l2_f64(x, y, n);
}
inline float dot_f16(const uint16_t* x, const uint16_t* y, size_t n) {
  return ActiveKernels().dot_f16(x, y, n);
}
inline float dot_f32(const float* x, const float* y, size_t n) {
  return ActiveKernels().dot_f32(x, y, n);
}
// The Float64 dot product rounded once to single precision.
inline float dot_f64(const double* x, const double* y, size_t n) {
  return static_cast<float>(ActiveKernels().dot_f64_sum(x, y, n));
}
inline float dot_distance_f16(const uint16_t* x, const uint16_t* y, size_t n) {
  return 1.0f - dot_f16(x, y, n);
}
inline float dot_distance_f32(const float* x, const float* y, size_t n) {
  return 1.0f - dot_f32(x, y, n);
}
inline float dot_distance_f64(const double* x, const double* y, size_t n) {
  return 1.0f - dot_f64(x, y, n);
}
inline float norm_l2_f16(const uint16_t* x, size_t n) { return ActiveKernels().norm_l2_f16(x, n); }
inline float norm_l2_f32(const float* x, size_t n) { return ActiveKernels().norm_l2_f32(x, n); }
// The Float64 norm of the cosine kernels: the double square root of S_8 of
// x(i)^2, rounded to single precision.
inline float norm_l2_f64(const double* x, size_t n) {
  return static_cast<float>(std::sqrt(ActiveKernels().dot_f64_sum(x, x, n)));
}

// 1 - dot(x, y) / (x_norm * sqrt(dot(y, y))), in single precision.
float cosine_with_norm_f16(const uint16_t* x, float x_norm, const uint16_t* y, size_t n);
// With m = floor(n / 16): 8-lane fused multiply-adds XY and YY over m blocks
// of 16 (two registers each), one 8-lane block XY8/YY8 = fma(., ., 0) when
// n mod 16 >= 8, and the last n mod 8 elements through `dot_f32` and
// `norm_l2_f32`; xy = dot_tail + (reduce(XY) + reduce(XY8)), yy = y_tail^2 +
// (reduce(YY) + reduce(YY8)); the result 1 - ((xy / x_norm) / sqrt(yy)).
inline float cosine_with_norm_f32(const float* x, float x_norm, const float* y, size_t n) {
  return ActiveKernels().cosine_with_norm_f32(x, x_norm, y, n);
}
// y_norm = sqrt(f32(S_8(y^2))), d = f32(S_8(xy)); 1 - d / (x_norm * y_norm).
float cosine_with_norm_f64(const double* x, float x_norm, const double* y, size_t n);
inline float cosine_f16(const uint16_t* x, const uint16_t* y, size_t n) {
  return cosine_with_norm_f16(x, norm_l2_f16(x, n), y, n);
}
inline float cosine_f32(const float* x, const float* y, size_t n) {
  return cosine_with_norm_f32(x, norm_l2_f32(x, n), y, n);
}
inline float cosine_f64(const double* x, const double* y, size_t n) {
  return cosine_with_norm_f64(x, norm_l2_f64(x, n), y, n);
}
// `cosine_with_norm_f32` for exactly 8 and 16 elements.
inline float cosine_dim8_f32(const float* x, float x_norm, const float* y) {
  return cosine_with_norm_f32(x, x_norm, y, 8);
}
inline float cosine_dim16_f32(const float* x, float x_norm, const float* y) {
  return cosine_with_norm_f32(x, x_norm, y, 16);
}
// Number of differing bits, as a float.
inline float hamming_u8(const uint8_t* x, const uint8_t* y, size_t n) {
  return ActiveKernels().hamming_u8(x, y, n);
}

// ---- Generic forms over the element type, for code written once per type
// (uint16_t standing for Float16).

inline float L2Distance(const uint16_t* x, const uint16_t* y, size_t n) { return l2_f16(x, y, n); }
inline float L2Distance(const float* x, const float* y, size_t n) { return l2_f32(x, y, n); }
inline float L2Distance(const double* x, const double* y, size_t n) { return l2_f64(x, y, n); }
inline float DotDistance(const uint16_t* x, const uint16_t* y, size_t n) {
  return dot_distance_f16(x, y, n);
}
inline float DotDistance(const float* x, const float* y, size_t n) {
  return dot_distance_f32(x, y, n);
}
inline float DotDistance(const double* x, const double* y, size_t n) {
  return dot_distance_f64(x, y, n);
}

inline void L2DistanceMany(const uint16_t* q, const uint16_t* base, size_t dim, const uint32_t* ids,
                           size_t n, float* out) {
  ActiveKernels().l2_f16_many(q, base, dim, ids, n, out);
}
inline void L2DistanceMany(const float* q, const float* base, size_t dim, const uint32_t* ids,
                           size_t n, float* out) {
  ActiveKernels().l2_f32_many(q, base, dim, ids, n, out);
}
inline void L2DistanceMany(const double* q, const double* base, size_t dim, const uint32_t* ids,
                           size_t n, float* out) {
  ActiveKernels().l2_f64_many(q, base, dim, ids, n, out);
}
inline void DotDistanceMany(const uint16_t* q, const uint16_t* base, size_t dim,
                            const uint32_t* ids, size_t n, float* out) {
  ActiveKernels().dot_distance_f16_many(q, base, dim, ids, n, out);
}
inline void DotDistanceMany(const float* q, const float* base, size_t dim, const uint32_t* ids,
                            size_t n, float* out) {
  ActiveKernels().dot_distance_f32_many(q, base, dim, ids, n, out);
}
inline void DotDistanceMany(const double* q, const double* base, size_t dim, const uint32_t* ids,
                            size_t n, float* out) {
  ActiveKernels().dot_distance_f64_many(q, base, dim, ids, n, out);
}
inline void HammingDistanceMany(const uint8_t* q, const uint8_t* base, size_t dim,
                                const uint32_t* ids, size_t n, float* out) {
  ActiveKernels().hamming_u8_many(q, base, dim, ids, n, out);
}

}  // namespace vantri::quarn::linalg
