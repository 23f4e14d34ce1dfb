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

template <typename T>
VANTRI_AVX2_INLINE const T* RowOf(const T* base, size_t dim, const uint32_t* ids, size_t i) {
  return base + (ids != nullptr ? static_cast<size_t>(ids[i]) : i) * dim;
}

template <int R, typename T, typename Term>
VANTRI_AVX2 void ManyRowsF(const T* q, const T* base, size_t dim, const uint32_t* ids, size_t n,
                           float* out) {
  constexpr size_t B = 8 * R;
  const size_t body = B * (dim / B);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const T* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = RowOf(base, dim, ids, i + k);
    __m256 acc[4][R];
    for (int k = 0; k < 4; ++k) {
      for (int r = 0; r < R; ++r) acc[k][r] = _mm256_setzero_ps();
    }
    for (size_t j = 0; j < body; j += B) {
      for (int r = 0; r < R; ++r) {
        __m256 qv = Load8(q + j + 8 * r);
        for (int k = 0; k < 4; ++k)
          acc[k][r] = Term::Vec(qv, Load8(rows[k] + j + 8 * r), acc[k][r]);
      }
    }
    __m128 lanes[B];
    for (int r = 0; r < R; ++r)
      Transpose4x8(acc[0][r], acc[1][r], acc[2][r], acc[3][r], lanes + 8 * r);
    __m128 sum = lanes[0];
    for (size_t k = 1; k < B; ++k) sum = _mm_add_ps(sum, lanes[k]);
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
  return true;
}

}  // namespace vantri::quarn::linalg::kernels_internal

#else

namespace vantri::quarn::linalg::kernels_internal {
bool FillAvx2(KernelTable*) { return false; }
}  // namespace vantri::quarn::linalg::kernels_internal

#endif
