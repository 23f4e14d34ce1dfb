// The portable kernel members, written literally to the lane layouts of
// kernels.h. Compiled with -ffp-contract=off: a multiply and an add must stay
// two roundings.
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/linalg/kernels_internal.h"
#include "lib/arrow/float16.h"

namespace vantri::quarn::linalg::kernels_internal {

namespace portable {

// S_B over n elements with the term `term(i)`, accumulated in Acc.
template <size_t B, typename Acc, typename Term>
Acc BlockedSum(size_t n, const Term& term) {
  const size_t body = B * (n / B);
  Acc tail = -0.0;
  for (size_t i = body; i < n; ++i) tail = tail + term(i);
  Acc lanes[B];
  for (size_t k = 0; k < B; ++k) lanes[k] = 0.0;
  for (size_t j = 0; j < body; j += B) {
    for (size_t k = 0; k < B; ++k) lanes[k] = lanes[k] + term(j + k);
  }
  Acc sum = lanes[0];
  for (size_t k = 1; k < B; ++k) sum = sum + lanes[k];
  return tail + sum;
}

inline float H(uint16_t h) { return arrow::HalfToFloatSoftware(h); }

float L2F16(const uint16_t* x, const uint16_t* y, size_t n) {
  return BlockedSum<16, float>(n, [&](size_t i) {
    float d = H(x[i]) - H(y[i]);
    return d * d;
  });
}
float L2F32(const float* x, const float* y, size_t n) {
  return BlockedSum<16, float>(n, [&](size_t i) {
    float d = x[i] - y[i];
    return d * d;
  });
}
float L2F64(const double* x, const double* y, size_t n) {
  return static_cast<float>(BlockedSum<8, double>(n, [&](size_t i) {
    double d = x[i] - y[i];
    return d * d;
  }));
}
float DotF16(const uint16_t* x, const uint16_t* y, size_t n) {
  return BlockedSum<32, float>(n, [&](size_t i) { return H(x[i]) * H(y[i]); });
}
float DotF32(const float* x, const float* y, size_t n) {
  return BlockedSum<16, float>(n, [&](size_t i) { return x[i] * y[i]; });
}
double DotF64Sum(const double* x, const double* y, size_t n) {
  return BlockedSum<8, double>(n, [&](size_t i) { return x[i] * y[i]; });
}
float NormL2F16(const uint16_t* x, size_t n) {
  return std::sqrt(BlockedSum<32, float>(n, [&](size_t i) {
    float v = H(x[i]);
    return v * v;
  }));
}
float NormL2F32(const float* x, size_t n) {
  return std::sqrt(BlockedSum<16, float>(n, [&](size_t i) { return x[i] * x[i]; }));
}

// reduce_sum of one 8-lane value.
float ReduceSum8(const float* v) {
  return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}
float ReduceSum16(const float* lo, const float* hi) {
  float s[8];
  for (int l = 0; l < 8; ++l) s[l] = lo[l] + hi[l];
  return ReduceSum8(s);
}

float CosineWithNormF32(const float* x, float x_norm, const float* y, size_t n) {
  float xy_lo[8] = {}, xy_hi[8] = {}, yy_lo[8] = {}, yy_hi[8] = {};
  const size_t m = n / 16;
  for (size_t j = 0; j < m; ++j) {
    const float* xb = x + 16 * j;
    const float* yb = y + 16 * j;
    for (int l = 0; l < 8; ++l) {
      xy_lo[l] = std::fma(xb[l], yb[l], xy_lo[l]);
      xy_hi[l] = std::fma(xb[8 + l], yb[8 + l], xy_hi[l]);
      yy_lo[l] = std::fma(yb[l], yb[l], yy_lo[l]);
      yy_hi[l] = std::fma(yb[8 + l], yb[8 + l], yy_hi[l]);
    }
  }
  float xy8[8] = {}, yy8[8] = {};
  if (n % 16 >= 8) {
    const float* xb = x + 16 * m;
    const float* yb = y + 16 * m;
    for (int l = 0; l < 8; ++l) {
      xy8[l] = std::fma(xb[l], yb[l], 0.0f);
      yy8[l] = std::fma(yb[l], yb[l], 0.0f);
    }
  }
  const size_t p = 8 * (n / 8);
  const float dot_tail = DotF32(x + p, y + p, n - p);
  const float y_tail = NormL2F32(y + p, n - p);
  const float xy = dot_tail + (ReduceSum16(xy_lo, xy_hi) + ReduceSum8(xy8));
  const float yy = y_tail * y_tail + (ReduceSum16(yy_lo, yy_hi) + ReduceSum8(yy8));
  return 1.0f - ((xy / x_norm) / std::sqrt(yy));
}

float HammingU8(const uint8_t* x, const uint8_t* y, size_t n) {
  uint32_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, x + i, 8);
    std::memcpy(&b, y + i, 8);
    bits += static_cast<uint32_t>(std::popcount(a ^ b));
  }
  for (; i < n; ++i)
    bits += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(x[i] ^ y[i])));
  return static_cast<float>(bits);
}

template <typename T, float (*Pair)(const T*, const T*, size_t)>
void ManyRows(const T* q, const T* base, size_t dim, const uint32_t* ids, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) {
    const T* row = base + (ids != nullptr ? static_cast<size_t>(ids[i]) : i) * dim;
    out[i] = Pair(q, row, dim);
  }
}

float DotDistanceF16(const uint16_t* x, const uint16_t* y, size_t n) {
  return 1.0f - DotF16(x, y, n);
}
float DotDistanceF32(const float* x, const float* y, size_t n) { return 1.0f - DotF32(x, y, n); }
float DotDistanceF64(const double* x, const double* y, size_t n) {
  return 1.0f - static_cast<float>(DotF64Sum(x, y, n));
}

void Product6x16(const float* const* rows, const float* panel, size_t dim, float* out, size_t ldo) {
  for (size_t r = 0; r < 6; ++r) {
    float acc[16] = {};
    for (size_t p = 0; p < dim; ++p) {
      const float x = rows[r][p];
      for (size_t c = 0; c < 16; ++c) acc[c] = acc[c] + x * panel[16 * p + c];
    }
    std::memcpy(out + r * ldo, acc, sizeof(acc));
  }
}

size_t ScreenRow(const ScreenRowArgs& a, uint32_t* ids) {
  const float offset = a.l2 ? 0.0f : a.factor;
  float least = INFINITY;
  for (size_t j = 0; j < a.n; ++j) {
    const float s = a.norm + a.norms[j];
    float est = a.l2 ? s - 2.0f * a.products[j] : 1.0f - a.products[j];
    float b = (a.factor * s + offset) + 0x1.0p-120f;
    if (a.penalties != nullptr) {
      b = b + 0x1.0p-22f * (std::fabs(a.penalties[j]) + std::fabs(est));
      est = a.penalties[j] + est;
    }
    a.lows[j] = est - b;
    const float high = est + b;
    if (high < least) least = high;
  }
  size_t count = 0;
  for (size_t j = 0; j < a.n; ++j) {
    if (!(a.lows[j] > least)) ids[count++] = static_cast<uint32_t>(j);
  }
  return count;
}

}  // namespace portable

void FillPortable(KernelTable* t) {
  using namespace portable;
  t->level = SimdLevel::kBaseline;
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
  t->l2_f16_many = &ManyRows<uint16_t, &L2F16>;
  t->l2_f32_many = &ManyRows<float, &L2F32>;
  t->l2_f64_many = &ManyRows<double, &L2F64>;
  t->dot_distance_f16_many = &ManyRows<uint16_t, &DotDistanceF16>;
  t->dot_distance_f32_many = &ManyRows<float, &DotDistanceF32>;
  t->dot_distance_f64_many = &ManyRows<double, &DotDistanceF64>;
  t->hamming_u8_many = &ManyRows<uint8_t, &HammingU8>;
  t->product_6x16_f32 = &Product6x16;
  t->screen_row = &ScreenRow;
}

}  // namespace vantri::quarn::linalg::kernels_internal
