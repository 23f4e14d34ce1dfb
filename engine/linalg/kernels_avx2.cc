// The AVX2 kernel members: the lane layouts of kernels.h in 256-bit registers
// (16 single-precision lanes as two registers, 8 double-precision lanes as
// two, Float16 widened with F16C). Every function carries the target
// attribute, so the rest of the build stays generic x86-64. Compiled with
// -ffp-contract=off: only the cosine kernel fuses, through its explicit
// intrinsic.
//
// The "many rows" members score four rows per pass with the query loaded once,
// then transpose the four rows' lane accumulators so that the left-to-right
// fold of the lanes runs across the rows in one register: the additions of
// each row are the very same as in the single-pair kernel.
//
// The product block of the assignment screen is the one kernel here whose
// bits are not fixed: it fuses, and its callers bound its error.
#include "engine/linalg/kernels_internal.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "lib/arrow/float16.h"

#define VANTRI_AVX2 __attribute__((target("avx2,fma,f16c,popcnt")))
#define VANTRI_AVX2_INLINE __attribute__((target("avx2,fma,f16c,popcnt"), always_inline)) inline

namespace vantri::quarn::linalg::kernels_internal {

namespace avx2 {

VANTRI_AVX2_INLINE __m256 Load8(const float* p) { return _mm256_loadu_ps(p); }
VANTRI_AVX2_INLINE __m256 Load8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
VANTRI_AVX2_INLINE float Widen(float v) { return v; }
VANTRI_AVX2_INLINE float Widen(uint16_t v) { return arrow::HalfToFloatSoftware(v); }

struct L2Term {
  VANTRI_AVX2_INLINE static __m256 Vec(__m256 x, __m256 y, __m256 acc) {
    __m256 d = _mm256_sub_ps(x, y);
    return _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  VANTRI_AVX2_INLINE static float Scalar(float x, float y) {
    float d = x - y;
    return d * d;
  }
  VANTRI_AVX2_INLINE static float Finish(float s) { return s; }
};
struct DotTerm {
  VANTRI_AVX2_INLINE static __m256 Vec(__m256 x, __m256 y, __m256 acc) {
    return _mm256_add_ps(acc, _mm256_mul_ps(x, y));
  }
  VANTRI_AVX2_INLINE static float Scalar(float x, float y) { return x * y; }
  VANTRI_AVX2_INLINE static float Finish(float s) { return s; }
};
struct DotDistanceTerm : DotTerm {
  VANTRI_AVX2_INLINE static float Finish(float s) { return 1.0f - s; }
};

// S_{8R} of Term over single-precision lanes.
template <int R, typename T, typename Term>
VANTRI_AVX2 float BlockedSumF(const T* x, const T* y, size_t n) {
  constexpr size_t B = 8 * R;
  const size_t body = B * (n / B);
  float tail = -0.0f;
  for (size_t i = body; i < n; ++i) tail = tail + Term::Scalar(Widen(x[i]), Widen(y[i]));
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (size_t j = 0; j < body; j += B) {
    for (int r = 0; r < R; ++r)
      acc[r] = Term::Vec(Load8(x + j + 8 * r), Load8(y + j + 8 * r), acc[r]);
  }
  alignas(32) float lanes[B];
  for (int r = 0; r < R; ++r) _mm256_store_ps(lanes + 8 * r, acc[r]);
  float sum = lanes[0];
  for (size_t k = 1; k < B; ++k) sum = sum + lanes[k];
  return tail + sum;
}

// Four rows' 8-lane accumulators to eight 4-row vectors, v[k] = lane k.
VANTRI_AVX2_INLINE void Transpose4x8(__m256 a0, __m256 a1, __m256 a2, __m256 a3, __m128* v) {
  __m256 t0 = _mm256_unpacklo_ps(a0, a1);
  __m256 t1 = _mm256_unpackhi_ps(a0, a1);
  __m256 t2 = _mm256_unpacklo_ps(a2, a3);
  __m256 t3 = _mm256_unpackhi_ps(a2, a3);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  v[0] = _mm256_castps256_ps128(u0);
  v[1] = _mm256_castps256_ps128(u1);
  v[2] = _mm256_castps256_ps128(u2);
  v[3] = _mm256_castps256_ps128(u3);
  v[4] = _mm256_extractf128_ps(u0, 1);
  v[5] = _mm256_extractf128_ps(u1, 1);
  v[6] = _mm256_extractf128_ps(u2, 1);
  v[7] = _mm256_extractf128_ps(u3, 1);
}

// Folds eight more lanes (one register of each of four rows) into the
// running left-to-right sums of the rows; `first` starts the sums.
VANTRI_AVX2_INLINE __m128 FoldLanes(__m128 sum, bool first, __m256 a0, __m256 a1, __m256 a2,
                                    __m256 a3) {
  __m128 v[8];
  Transpose4x8(a0, a1, a2, a3, v);
  sum = first ? v[0] : _mm_add_ps(sum, v[0]);
  sum = _mm_add_ps(sum, v[1]);
  sum = _mm_add_ps(sum, v[2]);
  sum = _mm_add_ps(sum, v[3]);
  sum = _mm_add_ps(sum, v[4]);
  sum = _mm_add_ps(sum, v[5]);
  sum = _mm_add_ps(sum, v[6]);
  return _mm_add_ps(sum, v[7]);
}

template <typename T>
VANTRI_AVX2_INLINE const T* RowOf(const T* base, size_t dim, const uint32_t* ids, size_t i) {
  return base + (ids != nullptr ? static_cast<size_t>(ids[i]) : i) * dim;
}

// The 16 lanes at `offset` of every B-element block, for four rows at once:
// acc[2k] holds lanes offset..offset+7 of row k, acc[2k+1] the next eight.
// The accumulators are named registers (a loop over the rows would leave them
// in memory), and the query is loaded once for the four rows.
template <size_t B, typename T, typename Term>
VANTRI_AVX2_INLINE void FourRows16Lanes(const T* q, const T* r0, const T* r1, const T* r2,
                                        const T* r3, size_t body, size_t offset, __m256* acc) {
  __m256 a0 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps();
  __m256 a1 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
  __m256 a2 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps();
  __m256 a3 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
  for (size_t j = offset; j < body; j += B) {
    const __m256 qa = Load8(q + j);
    const __m256 qb = Load8(q + j + 8);
    a0 = Term::Vec(qa, Load8(r0 + j), a0);
    b0 = Term::Vec(qb, Load8(r0 + j + 8), b0);
    a1 = Term::Vec(qa, Load8(r1 + j), a1);
    b1 = Term::Vec(qb, Load8(r1 + j + 8), b1);
    a2 = Term::Vec(qa, Load8(r2 + j), a2);
    b2 = Term::Vec(qb, Load8(r2 + j + 8), b2);
    a3 = Term::Vec(qa, Load8(r3 + j), a3);
    b3 = Term::Vec(qb, Load8(r3 + j + 8), b3);
  }
  acc[0] = a0;
  acc[1] = b0;
  acc[2] = a1;
  acc[3] = b1;
  acc[4] = a2;
  acc[5] = b2;
  acc[6] = a3;
  acc[7] = b3;
}

template <int R, typename T, typename Term>
VANTRI_AVX2 void ManyRowsF(const T* q, const T* base, size_t dim, const uint32_t* ids, size_t n,
                           float* out) {
  static_assert(R == 2 || R == 4, "16 or 32 lanes");
  constexpr size_t B = 8 * R;
  const size_t body = B * (dim / B);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const T* rows[4] = {RowOf(base, dim, ids, i), RowOf(base, dim, ids, i + 1),
                        RowOf(base, dim, ids, i + 2), RowOf(base, dim, ids, i + 3)};
    __m256 acc[8];
    FourRows16Lanes<B, T, Term>(q, rows[0], rows[1], rows[2], rows[3], body, 0, acc);
    __m128 sum = FoldLanes(_mm_setzero_ps(), true, acc[0], acc[2], acc[4], acc[6]);
    sum = FoldLanes(sum, false, acc[1], acc[3], acc[5], acc[7]);
    if constexpr (R == 4) {
      FourRows16Lanes<B, T, Term>(q, rows[0], rows[1], rows[2], rows[3], body, 16, acc);
      sum = FoldLanes(sum, false, acc[0], acc[2], acc[4], acc[6]);
      sum = FoldLanes(sum, false, acc[1], acc[3], acc[5], acc[7]);
    }
    alignas(16) float sums[4];
    _mm_store_ps(sums, sum);
    for (int k = 0; k < 4; ++k) {
      float tail = -0.0f;
      for (size_t e = body; e < dim; ++e)
        tail = tail + Term::Scalar(Widen(q[e]), Widen(rows[k][e]));
      out[i + k] = Term::Finish(tail + sums[k]);
    }
  }
  for (; i < n; ++i)
    out[i] = Term::Finish(BlockedSumF<R, T, Term>(q, RowOf(base, dim, ids, i), dim));
}

// ---- The matrix-product screen: six rows against a panel of 16 columns,
// fused multiply-adds in increasing p. Accumulators are named registers.
VANTRI_AVX2 void Product6x16(const float* const* rows, const float* panel, size_t dim, float* out,
                             size_t ldo) {
  const float* x0 = rows[0];
  const float* x1 = rows[1];
  const float* x2 = rows[2];
  const float* x3 = rows[3];
  const float* x4 = rows[4];
  const float* x5 = rows[5];
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps();
  __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps();
  __m256 c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps();
  __m256 c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
  for (size_t p = 0; p < dim; ++p) {
    const __m256 b0 = _mm256_loadu_ps(panel + 16 * p);
    const __m256 b1 = _mm256_loadu_ps(panel + 16 * p + 8);
    __m256 x = _mm256_broadcast_ss(x0 + p);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(x1 + p);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(x2 + p);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(x3 + p);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
    x = _mm256_broadcast_ss(x4 + p);
    c40 = _mm256_fmadd_ps(x, b0, c40);
    c41 = _mm256_fmadd_ps(x, b1, c41);
    x = _mm256_broadcast_ss(x5 + p);
    c50 = _mm256_fmadd_ps(x, b0, c50);
    c51 = _mm256_fmadd_ps(x, b1, c51);
  }
  _mm256_storeu_ps(out, c00);
  _mm256_storeu_ps(out + 8, c01);
  _mm256_storeu_ps(out + ldo, c10);
  _mm256_storeu_ps(out + ldo + 8, c11);
  _mm256_storeu_ps(out + 2 * ldo, c20);
  _mm256_storeu_ps(out + 2 * ldo + 8, c21);
  _mm256_storeu_ps(out + 3 * ldo, c30);
  _mm256_storeu_ps(out + 3 * ldo + 8, c31);
  _mm256_storeu_ps(out + 4 * ldo, c40);
  _mm256_storeu_ps(out + 4 * ldo + 8, c41);
  _mm256_storeu_ps(out + 5 * ldo, c50);
  _mm256_storeu_ps(out + 5 * ldo + 8, c51);
}

// ---- Double precision, S_8 in two 4-lane registers.

struct L2TermD {
  VANTRI_AVX2_INLINE static __m256d Vec(__m256d x, __m256d y, __m256d acc) {
    __m256d d = _mm256_sub_pd(x, y);
    return _mm256_add_pd(acc, _mm256_mul_pd(d, d));
  }
  VANTRI_AVX2_INLINE static double Scalar(double x, double y) {
    double d = x - y;
    return d * d;
  }
  VANTRI_AVX2_INLINE static float Finish(double s) { return static_cast<float>(s); }
};
struct DotTermD {
  VANTRI_AVX2_INLINE static __m256d Vec(__m256d x, __m256d y, __m256d acc) {
    return _mm256_add_pd(acc, _mm256_mul_pd(x, y));
  }
  VANTRI_AVX2_INLINE static double Scalar(double x, double y) { return x * y; }
  VANTRI_AVX2_INLINE static float Finish(double s) { return 1.0f - static_cast<float>(s); }
};

template <typename Term>
VANTRI_AVX2 double BlockedSumD(const double* x, const double* y, size_t n) {
  const size_t body = 8 * (n / 8);
  double tail = -0.0;
  for (size_t i = body; i < n; ++i) tail = tail + Term::Scalar(x[i], y[i]);
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  for (size_t j = 0; j < body; j += 8) {
    lo = Term::Vec(_mm256_loadu_pd(x + j), _mm256_loadu_pd(y + j), lo);
    hi = Term::Vec(_mm256_loadu_pd(x + j + 4), _mm256_loadu_pd(y + j + 4), hi);
  }
  alignas(32) double lanes[8];
  _mm256_store_pd(lanes, lo);
  _mm256_store_pd(lanes + 4, hi);
  double sum = lanes[0];
  for (int k = 1; k < 8; ++k) sum = sum + lanes[k];
  return tail + sum;
}

VANTRI_AVX2_INLINE void Transpose4x4(__m256d a0, __m256d a1, __m256d a2, __m256d a3, __m256d* v) {
  __m256d t0 = _mm256_unpacklo_pd(a0, a1);
  __m256d t1 = _mm256_unpackhi_pd(a0, a1);
  __m256d t2 = _mm256_unpacklo_pd(a2, a3);
  __m256d t3 = _mm256_unpackhi_pd(a2, a3);
  v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

template <typename Term>
VANTRI_AVX2 void ManyRowsD(const double* q, const double* base, size_t dim, const uint32_t* ids,
                           size_t n, float* out) {
  const size_t body = 8 * (dim / 8);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = RowOf(base, dim, ids, i + k);
    __m256d lo[4], hi[4];
    for (int k = 0; k < 4; ++k) lo[k] = hi[k] = _mm256_setzero_pd();
    for (size_t j = 0; j < body; j += 8) {
      __m256d ql = _mm256_loadu_pd(q + j);
      __m256d qh = _mm256_loadu_pd(q + j + 4);
      for (int k = 0; k < 4; ++k) {
        lo[k] = Term::Vec(ql, _mm256_loadu_pd(rows[k] + j), lo[k]);
        hi[k] = Term::Vec(qh, _mm256_loadu_pd(rows[k] + j + 4), hi[k]);
      }
    }
    __m256d lanes[8];
    Transpose4x4(lo[0], lo[1], lo[2], lo[3], lanes);
    Transpose4x4(hi[0], hi[1], hi[2], hi[3], lanes + 4);
    __m256d sum = lanes[0];
    for (int k = 1; k < 8; ++k) sum = _mm256_add_pd(sum, lanes[k]);
    alignas(32) double sums[4];
    _mm256_store_pd(sums, sum);
    for (int k = 0; k < 4; ++k) {
      double tail = -0.0;
      for (size_t e = body; e < dim; ++e) tail = tail + Term::Scalar(q[e], rows[k][e]);
      out[i + k] = Term::Finish(tail + sums[k]);
    }
  }
  for (; i < n; ++i) out[i] = Term::Finish(BlockedSumD<Term>(q, RowOf(base, dim, ids, i), dim));
}

// ---- The members.

VANTRI_AVX2 float L2F16(const uint16_t* x, const uint16_t* y, size_t n) {
  return BlockedSumF<2, uint16_t, L2Term>(x, y, n);
}
VANTRI_AVX2 float L2F32(const float* x, const float* y, size_t n) {
  return BlockedSumF<2, float, L2Term>(x, y, n);
}
VANTRI_AVX2 float L2F64(const double* x, const double* y, size_t n) {
  return static_cast<float>(BlockedSumD<L2TermD>(x, y, n));
}
VANTRI_AVX2 float DotF16(const uint16_t* x, const uint16_t* y, size_t n) {
  return BlockedSumF<4, uint16_t, DotTerm>(x, y, n);
}
VANTRI_AVX2 float DotF32(const float* x, const float* y, size_t n) {
  return BlockedSumF<2, float, DotTerm>(x, y, n);
}
VANTRI_AVX2 double DotF64Sum(const double* x, const double* y, size_t n) {
  return BlockedSumD<DotTermD>(x, y, n);
}
VANTRI_AVX2 float NormL2F16(const uint16_t* x, size_t n) {
  return std::sqrt(BlockedSumF<4, uint16_t, DotTerm>(x, x, n));
}
VANTRI_AVX2 float NormL2F32(const float* x, size_t n) {
  return std::sqrt(BlockedSumF<2, float, DotTerm>(x, x, n));
}

VANTRI_AVX2 size_t ScreenRow(const ScreenRowArgs& a, uint32_t* ids) {
  const size_t n8 = a.n & ~size_t{7};
  const float offset = a.l2 ? 0.0f : a.factor;
  const __m256 nx = _mm256_set1_ps(a.norm);
  const __m256 factor = _mm256_set1_ps(a.factor);
  const __m256 off = _mm256_set1_ps(offset);
  const __m256 tiny = _mm256_set1_ps(0x1.0p-120f);
  const __m256 four_u = _mm256_set1_ps(0x1.0p-22f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  // min(hi, least) keeps `least` when hi is NaN.
  __m256 least = _mm256_set1_ps(INFINITY);
  for (size_t j = 0; j < n8; j += 8) {
    const __m256 s = _mm256_add_ps(nx, _mm256_loadu_ps(a.norms + j));
    const __m256 g = _mm256_loadu_ps(a.products + j);
    __m256 est = a.l2 ? _mm256_sub_ps(s, _mm256_mul_ps(two, g)) : _mm256_sub_ps(one, g);
    __m256 b = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(factor, s), off), tiny);
    if (a.penalties != nullptr) {
      const __m256 p = _mm256_loadu_ps(a.penalties + j);
      b = _mm256_add_ps(b, _mm256_mul_ps(four_u, _mm256_add_ps(_mm256_and_ps(p, magnitude),
                                                               _mm256_and_ps(est, magnitude))));
      est = _mm256_add_ps(p, est);
    }
    _mm256_storeu_ps(a.lows + j, _mm256_sub_ps(est, b));
    least = _mm256_min_ps(_mm256_add_ps(est, b), least);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, least);
  float u = INFINITY;
  for (float v : lanes) u = v < u ? v : u;
  for (size_t j = n8; j < a.n; ++j) {
    const float s = a.norm + a.norms[j];
    float est = a.l2 ? s - 2.0f * a.products[j] : 1.0f - a.products[j];
    float b = (a.factor * s + offset) + 0x1.0p-120f;
    if (a.penalties != nullptr) {
      b = b + 0x1.0p-22f * (std::fabs(a.penalties[j]) + std::fabs(est));
      est = a.penalties[j] + est;
    }
    a.lows[j] = est - b;
    const float high = est + b;
    if (high < u) u = high;
  }
  const __m256 bound = _mm256_set1_ps(u);
  size_t count = 0;
  for (size_t j = 0; j < n8; j += 8) {
    // Not greater, or unordered: NaN lows are candidates.
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(a.lows + j), bound, _CMP_NGT_UQ)));
    while (mask != 0) {
      ids[count++] = static_cast<uint32_t>(j + static_cast<size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
  for (size_t j = n8; j < a.n; ++j) {
    if (!(a.lows[j] > u)) ids[count++] = static_cast<uint32_t>(j);
  }
  return count;
}

VANTRI_AVX2_INLINE float ReduceSum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 u = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

VANTRI_AVX2 float CosineWithNormF32(const float* x, float x_norm, const float* y, size_t n) {
  __m256 xy_lo = _mm256_setzero_ps(), xy_hi = _mm256_setzero_ps();
  __m256 yy_lo = _mm256_setzero_ps(), yy_hi = _mm256_setzero_ps();
  const size_t m = n / 16;
  for (size_t j = 0; j < m; ++j) {
    __m256 xl = _mm256_loadu_ps(x + 16 * j), xh = _mm256_loadu_ps(x + 16 * j + 8);
    __m256 yl = _mm256_loadu_ps(y + 16 * j), yh = _mm256_loadu_ps(y + 16 * j + 8);
    xy_lo = _mm256_fmadd_ps(xl, yl, xy_lo);
    xy_hi = _mm256_fmadd_ps(xh, yh, xy_hi);
    yy_lo = _mm256_fmadd_ps(yl, yl, yy_lo);
    yy_hi = _mm256_fmadd_ps(yh, yh, yy_hi);
  }
  __m256 xy8 = _mm256_setzero_ps(), yy8 = _mm256_setzero_ps();
  if (n % 16 >= 8) {
    __m256 x8 = _mm256_loadu_ps(x + 16 * m), y8 = _mm256_loadu_ps(y + 16 * m);
    xy8 = _mm256_fmadd_ps(x8, y8, _mm256_setzero_ps());
    yy8 = _mm256_fmadd_ps(y8, y8, _mm256_setzero_ps());
  }
  const size_t p = 8 * (n / 8);
  const float dot_tail = DotF32(x + p, y + p, n - p);
  const float y_tail = NormL2F32(y + p, n - p);
  const float xy = dot_tail + (ReduceSum8(_mm256_add_ps(xy_lo, xy_hi)) + ReduceSum8(xy8));
  const float yy = y_tail * y_tail + (ReduceSum8(_mm256_add_ps(yy_lo, yy_hi)) + ReduceSum8(yy8));
  return 1.0f - ((xy / x_norm) / std::sqrt(yy));
}

VANTRI_AVX2 float HammingU8(const uint8_t* x, const uint8_t* y, size_t n) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, x + i, 8);
    std::memcpy(&b, y + i, 8);
    bits += static_cast<uint64_t>(_mm_popcnt_u64(a ^ b));
  }
  for (; i < n; ++i)
    bits += static_cast<uint64_t>(_mm_popcnt_u32(static_cast<uint8_t>(x[i] ^ y[i])));
  return static_cast<float>(static_cast<uint32_t>(bits));
}

VANTRI_AVX2 void HammingMany(const uint8_t* q, const uint8_t* base, size_t dim, const uint32_t* ids,
                             size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = HammingU8(q, RowOf(base, dim, ids, i), dim);
}

VANTRI_AVX2 void L2F16Many(const uint16_t* q, const uint16_t* base, size_t dim, const uint32_t* ids,
                           size_t n, float* out) {
  ManyRowsF<2, uint16_t, L2Term>(q, base, dim, ids, n, out);
}
VANTRI_AVX2 void L2F32Many(const float* q, const float* base, size_t dim, const uint32_t* ids,
                           size_t n, float* out) {
  ManyRowsF<2, float, L2Term>(q, base, dim, ids, n, out);
}
VANTRI_AVX2 void L2F64Many(const double* q, const double* base, size_t dim, const uint32_t* ids,
                           size_t n, float* out) {
  ManyRowsD<L2TermD>(q, base, dim, ids, n, out);
}
VANTRI_AVX2 void DotDistanceF16Many(const uint16_t* q, const uint16_t* base, size_t dim,
                                    const uint32_t* ids, size_t n, float* out) {
  ManyRowsF<4, uint16_t, DotDistanceTerm>(q, base, dim, ids, n, out);
}
VANTRI_AVX2 void DotDistanceF32Many(const float* q, const float* base, size_t dim,
                                    const uint32_t* ids, size_t n, float* out) {
  ManyRowsF<2, float, DotDistanceTerm>(q, base, dim, ids, n, out);
}
VANTRI_AVX2 void DotDistanceF64Many(const double* q, const double* base, size_t dim,
                                    const uint32_t* ids, size_t n, float* out) {
  ManyRowsD<DotTermD>(q, base, dim, ids, n, out);
}

bool Avx2Usable() {
  __builtin_cpu_init();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // Leaf 1 ECX: bit 12 FMA, bit 23 POPCNT, bit 29 F16C.
  const unsigned needed = (1u << 12) | (1u << 23) | (1u << 29);
  return __builtin_cpu_supports("avx2") && (ecx & needed) == needed;
}

}  // namespace avx2

bool FillAvx2(KernelTable* t) {
  using namespace avx2;
  if (!Avx2Usable()) return false;
  t->level = SimdLevel::kAvx2;
  t->l2_f16 = &L2F16;
  t->l2_f32 = &L2F32;
  t->l2_f64 = &L2F64;
  t->dot_f16 = &DotF16;
  t->dot_f32 = &DotF32;
  t->dot_f64_sum = &DotF64Sum;
  t->norm_l2_f16 = &NormL2F16;
  t->norm_l2_f32 = &NormL2F32;
  t->cosine_with_norm_f32 = &CosineWithNormF32;
  t->hamming_u8 = &HammingU8;
  t->l2_f16_many = &L2F16Many;
  t->l2_f32_many = &L2F32Many;
  t->l2_f64_many = &L2F64Many;
  t->dot_distance_f16_many = &DotDistanceF16Many;
  t->dot_distance_f32_many = &DotDistanceF32Many;
  t->dot_distance_f64_many = &DotDistanceF64Many;
  t->hamming_u8_many = &HammingMany;
  t->product_6x16_f32 = &Product6x16;
  t->screen_row = &ScreenRow;
  return true;
}

}  // namespace vantri::quarn::linalg::kernels_internal

#else

namespace vantri::quarn::linalg::kernels_internal {
bool FillAvx2(KernelTable*) { return false; }
}  // namespace vantri::quarn::linalg::kernels_internal

#endif
