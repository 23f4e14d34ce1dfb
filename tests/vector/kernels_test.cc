// Every kernel at every instruction-set level the processor offers equals, bit
// for bit, a reference written here from the accumulation scheme.
#include "engine/linalg/kernels.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/linalg/distance_type.h"
#include "lib/arrow/float16.h"
#include "lib/arrow/status.h"
#include "lib/base/random.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::linalg {
namespace {

// ---- References, literally from the scheme.

template <size_t B, typename Acc, typename Term>
Acc RefBlocked(size_t n, Term term) {
  size_t body = B * (n / B);
  Acc tail = -0.0;
  for (size_t i = body; i < n; ++i) tail = tail + term(i);
  std::vector<Acc> lane(B, Acc(0.0));
  for (size_t j = 0; j < n / B; ++j) {
    for (size_t k = 0; k < B; ++k) lane[k] = lane[k] + term(j * B + k);
  }
  Acc sum = lane[0];
  for (size_t k = 1; k < B; ++k) sum = sum + lane[k];
  return tail + sum;
}
float W(uint16_t h) { return arrow::HalfToFloatSoftware(h); }

float RefL2F32(const float* x, const float* y, size_t n) {
  return RefBlocked<16, float>(n, [&](size_t i) {
    float d = x[i] - y[i];
    return d * d;
  });
}
float RefL2F16(const uint16_t* x, const uint16_t* y, size_t n) {
  return RefBlocked<16, float>(n, [&](size_t i) {
    float d = W(x[i]) - W(y[i]);
    return d * d;
  });
}
float RefL2F64(const double* x, const double* y, size_t n) {
  return static_cast<float>(RefBlocked<8, double>(n, [&](size_t i) {
    double d = x[i] - y[i];
    return d * d;
  }));
}
float RefDotF32(const float* x, const float* y, size_t n) {
  return RefBlocked<16, float>(n, [&](size_t i) { return x[i] * y[i]; });
}
float RefDotF16(const uint16_t* x, const uint16_t* y, size_t n) {
  return RefBlocked<32, float>(n, [&](size_t i) { return W(x[i]) * W(y[i]); });
}
double RefDotF64(const double* x, const double* y, size_t n) {
  return RefBlocked<8, double>(n, [&](size_t i) { return x[i] * y[i]; });
}
float RefNormF32(const float* x, size_t n) { return std::sqrt(RefDotF32(x, x, n)); }
float RefNormF16(const uint16_t* x, size_t n) { return std::sqrt(RefDotF16(x, x, n)); }
float Reduce8(const float* v) {
  return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}
float RefCosineWithNormF32(const float* x, float xn, const float* y, size_t n) {
  float xy[16] = {}, yy[16] = {}, xy8[8] = {}, yy8[8] = {};
  size_t m = n / 16;
  for (size_t j = 0; j < m; ++j) {
    for (size_t l = 0; l < 16; ++l) {
      xy[l] = std::fma(x[16 * j + l], y[16 * j + l], xy[l]);
      yy[l] = std::fma(y[16 * j + l], y[16 * j + l], yy[l]);
    }
  }
  if (n % 16 >= 8) {
    for (size_t l = 0; l < 8; ++l) {
      xy8[l] = std::fma(x[16 * m + l], y[16 * m + l], 0.0f);
      yy8[l] = std::fma(y[16 * m + l], y[16 * m + l], 0.0f);
    }
  }
  float sxy[8], syy[8];
  for (int l = 0; l < 8; ++l) {
    sxy[l] = xy[l] + xy[8 + l];
    syy[l] = yy[l] + yy[8 + l];
  }
  size_t p = 8 * (n / 8);
  float dot_tail = RefDotF32(x + p, y + p, n - p);
  float y_tail = RefNormF32(y + p, n - p);
  float a = dot_tail + (Reduce8(sxy) + Reduce8(xy8));
  float b = y_tail * y_tail + (Reduce8(syy) + Reduce8(yy8));
  return 1.0f - ((a / xn) / std::sqrt(b));
}
float RefHamming(const uint8_t* x, const uint8_t* y, size_t n) {
  uint32_t bits = 0;
  for (size_t i = 0; i < n; ++i)
    bits += static_cast<uint32_t>(std::popcount(static_cast<unsigned>(x[i] ^ y[i])));
  return static_cast<float>(bits);
}

// Equal bits, or both NaN (NaN payloads are not part of the contract).
bool Same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}
bool Same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

std::vector<const KernelTable*> Levels() {
  std::vector<const KernelTable*> out;
  for (SimdLevel level :
       {SimdLevel::kBaseline, SimdLevel::kAvx2, SimdLevel::kAvx512, SimdLevel::kAvx512Fp16}) {
    if (const KernelTable* t = KernelsForLevel(level)) out.push_back(t);
  }
  return out;
}

// ---- Value generators.

enum class Values { kNormal, kMixedMagnitudes, kSpecials, kSubnormals };

std::vector<double> Generate(Values kind, size_t n, FastRandom& rng) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    double u = rng.UniformDouble() * 2 - 1;
    switch (kind) {
      case Values::kNormal:
        v[i] = u * 3;
        break;
      case Values::kMixedMagnitudes:
        v[i] = u * std::pow(10.0, static_cast<double>(rng.Uniform(41)) - 20);
        break;
      case Values::kSpecials: {
        const double specials[] = {std::nan(""), INFINITY, -INFINITY, 0.0, -0.0, 65504, -65504};
        v[i] = rng.Uniform(4) == 0 ? specials[rng.Uniform(7)] : u;
        break;
      }
      case Values::kSubnormals:
        v[i] = u * 1e-40 + (rng.Uniform(2) ? 5.96e-8 * static_cast<double>(rng.Uniform(1024)) : 0);
        break;
    }
  }
  return v;
}

TEST(KernelEquivalenceTest, EveryKernelEveryLevelMatchesTheReference) {
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 100, 128, 768, 1536};
  FastRandom rng(1);
  std::vector<const KernelTable*> levels = Levels();
  ASSERT_FALSE(levels.empty());
  if (levels.size() == 1) std::printf("only the portable kernels run on this processor\n");
  if (KernelsForLevel(SimdLevel::kAvx512) == nullptr) {
    std::printf("no AVX-512 member is built: its comparison is skipped\n");
  }
  for (Values kind :
       {Values::kNormal, Values::kMixedMagnitudes, Values::kSpecials, Values::kSubnormals}) {
    for (size_t n : lengths) {
      std::vector<double> xd = Generate(kind, n, rng), yd = Generate(kind, n, rng);
      std::vector<float> xf(n), yf(n);
      std::vector<uint16_t> xh(n), yh(n);
      std::vector<uint8_t> xb(n), yb(n);
      for (size_t i = 0; i < n; ++i) {
        xf[i] = static_cast<float>(xd[i]);
        yf[i] = static_cast<float>(yd[i]);
        xh[i] = arrow::DoubleToHalf(xd[i]);
        yh[i] = arrow::DoubleToHalf(yd[i]);
        xb[i] = static_cast<uint8_t>(rng.Next());
        yb[i] = static_cast<uint8_t>(rng.Next());
      }
      const float xn = RefNormF32(xf.data(), n);
      for (const KernelTable* t : levels) {
        SCOPED_TRACE(std::string(SimdLevelName(t->level)) + " n=" + std::to_string(n) +
                     " kind=" + std::to_string(static_cast<int>(kind)));
        EXPECT_TRUE(Same(t->l2_f32(xf.data(), yf.data(), n), RefL2F32(xf.data(), yf.data(), n)));
        EXPECT_TRUE(Same(t->l2_f16(xh.data(), yh.data(), n), RefL2F16(xh.data(), yh.data(), n)));
        EXPECT_TRUE(Same(t->l2_f64(xd.data(), yd.data(), n), RefL2F64(xd.data(), yd.data(), n)));
        EXPECT_TRUE(Same(t->dot_f32(xf.data(), yf.data(), n), RefDotF32(xf.data(), yf.data(), n)));
        EXPECT_TRUE(Same(t->dot_f16(xh.data(), yh.data(), n), RefDotF16(xh.data(), yh.data(), n)));
        EXPECT_TRUE(
            Same(t->dot_f64_sum(xd.data(), yd.data(), n), RefDotF64(xd.data(), yd.data(), n)));
        EXPECT_TRUE(Same(t->norm_l2_f32(xf.data(), n), RefNormF32(xf.data(), n)));
        EXPECT_TRUE(Same(t->norm_l2_f16(xh.data(), n), RefNormF16(xh.data(), n)));
        EXPECT_TRUE(Same(t->cosine_with_norm_f32(xf.data(), xn, yf.data(), n),
                         RefCosineWithNormF32(xf.data(), xn, yf.data(), n)));
        EXPECT_TRUE(
            Same(t->hamming_u8(xb.data(), yb.data(), n), RefHamming(xb.data(), yb.data(), n)));
      }
    }
  }
}

// The many-rows members equal one single-pair call per row, by position and
// through a list of row ids.
TEST(KernelEquivalenceTest, ManyRowsEqualThePairKernels) {
  FastRandom rng(3);
  for (size_t dim : {1, 7, 16, 17, 33, 128}) {
    const size_t rows = 11;
    std::vector<double> base_d = Generate(Values::kMixedMagnitudes, rows * dim, rng);
    std::vector<double> q_d = Generate(Values::kMixedMagnitudes, dim, rng);
    std::vector<float> base_f(base_d.begin(), base_d.end()), q_f(q_d.begin(), q_d.end());
    std::vector<uint16_t> base_h(rows * dim), q_h(dim);
    for (size_t i = 0; i < rows * dim; ++i) base_h[i] = arrow::DoubleToHalf(base_d[i]);
    for (size_t i = 0; i < dim; ++i) q_h[i] = arrow::DoubleToHalf(q_d[i]);
    std::vector<uint8_t> base_b(rows * dim), q_b(dim);
    for (auto& b : base_b) b = static_cast<uint8_t>(rng.Next());
    for (auto& b : q_b) b = static_cast<uint8_t>(rng.Next());
    const std::vector<uint32_t> ids = {10, 0, 3, 3, 7, 1};
    for (const KernelTable* t : Levels()) {
      SCOPED_TRACE(std::string(SimdLevelName(t->level)) + " dim=" + std::to_string(dim));
      for (const uint32_t* id_list : {static_cast<const uint32_t*>(nullptr), ids.data()}) {
        const size_t n = id_list == nullptr ? rows : ids.size();
        auto row = [&](size_t i) { return id_list == nullptr ? i : id_list[i]; };
        std::vector<float> out(n);
        t->l2_f32_many(q_f.data(), base_f.data(), dim, id_list, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_TRUE(Same(out[i], t->l2_f32(q_f.data(), base_f.data() + row(i) * dim, dim)));
        }
        t->dot_distance_f32_many(q_f.data(), base_f.data(), dim, id_list, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_TRUE(
              Same(out[i], 1.0f - t->dot_f32(q_f.data(), base_f.data() + row(i) * dim, dim)));
        }
        t->l2_f16_many(q_h.data(), base_h.data(), dim, id_list, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_TRUE(Same(out[i], t->l2_f16(q_h.data(), base_h.data() + row(i) * dim, dim)));
        }
        t->dot_distance_f16_many(q_h.data(), base_h.data(), dim, id_list, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_TRUE(
              Same(out[i], 1.0f - t->dot_f16(q_h.data(), base_h.data() + row(i) * dim, dim)));
        }
        t->l2_f64_many(q_d.data(), base_d.data(), dim, id_list, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_TRUE(Same(out[i], t->l2_f64(q_d.data(), base_d.data() + row(i) * dim, dim)));
        }
        t->dot_distance_f64_many(q_d.data(), base_d.data(), dim, id_list, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          float want = 1.0f - static_cast<float>(
                                  t->dot_f64_sum(q_d.data(), base_d.data() + row(i) * dim, dim));
          EXPECT_TRUE(Same(out[i], want));
        }
        t->hamming_u8_many(q_b.data(), base_b.data(), dim, id_list, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_TRUE(Same(out[i], t->hamming_u8(q_b.data(), base_b.data() + row(i) * dim, dim)));
        }
      }
    }
  }
}

// The assignment screen's kernels. The product block may sum in any order and
// fuse, so every level stays within the textbook bound g(d) sum |x_i c_i| of
// the exact product; the row pass rounds each step and equals, bit for bit, the
// formula of `ScreenRowArgs` written out here.
TEST(KernelEquivalenceTest, ScreenKernelsEveryLevel) {
  FastRandom rng(5);
  for (size_t dim : {1, 7, 24, 128, 1536}) {
    std::vector<float> rows(6 * dim), panel(16 * dim);
    for (float& v : rows) v = static_cast<float>(rng.UniformDouble() * 2 - 1);
    for (float& v : panel) v = static_cast<float>(rng.UniformDouble() * 2 - 1);
    const float* row_ptrs[6];
    for (size_t r = 0; r < 6; ++r) row_ptrs[r] = rows.data() + r * dim;
    const double gamma = static_cast<double>(dim) * 0x1.0p-24 / (1 - dim * 0x1.0p-24);
    for (const KernelTable* t : Levels()) {
      SCOPED_TRACE(std::string(SimdLevelName(t->level)) + " dim=" + std::to_string(dim));
      std::vector<float> out(6 * 20, -1.0f);
      t->product_6x16_f32(row_ptrs, panel.data(), dim, out.data(), 20);
      for (size_t r = 0; r < 6; ++r) {
        for (size_t c = 0; c < 16; ++c) {
          double exact = 0, magnitude = 0;
          for (size_t p = 0; p < dim; ++p) {
            exact += static_cast<double>(rows[r * dim + p]) * panel[16 * p + c];
            magnitude += std::fabs(static_cast<double>(rows[r * dim + p]) * panel[16 * p + c]);
          }
          EXPECT_LE(std::fabs(out[r * 20 + c] - exact), gamma * magnitude) << r << " " << c;
        }
        for (size_t c = 16; c < 20; ++c) EXPECT_EQ(out[r * 20 + c], -1.0f);  // untouched
      }
    }
  }

  const size_t n = 45;  // five full groups of eight and a tail
  std::vector<float> products(n), norms(n), penalties(n), lows(n);
  for (size_t j = 0; j < n; ++j) {
    products[j] = static_cast<float>(rng.UniformDouble() * 4 - 2);
    norms[j] = static_cast<float>(rng.UniformDouble() * 8);
    penalties[j] = static_cast<float>(rng.UniformDouble() * 0.5);
  }
  norms[3] = NAN;       // never sets the least upper end, always a candidate
  norms[41] = NAN;      // the same in the tail
  products[17] = 5.0f;  // the clear winner of the L2 estimate
  for (bool l2 : {true, false}) {
    for (bool penalised : {false, true}) {
      ScreenRowArgs args;
      args.products = products.data();
      args.norms = norms.data();
      args.penalties = penalised ? penalties.data() : nullptr;
      args.norm = 3.0f;
      args.factor = 0.01f;
      args.l2 = l2;
      args.n = n;
      args.lows = lows.data();
      std::vector<float> lo(n);
      float least = INFINITY;
      for (size_t j = 0; j < n; ++j) {
        const float sum = args.norm + norms[j];
        float est = l2 ? sum - 2.0f * products[j] : 1.0f - products[j];
        float b = (args.factor * sum + (l2 ? 0.0f : args.factor)) + 0x1.0p-120f;
        if (penalised) {
          b = b + 0x1.0p-22f * (std::fabs(penalties[j]) + std::fabs(est));
          est = penalties[j] + est;
        }
        lo[j] = est - b;
        if (est + b < least) least = est + b;
      }
      std::vector<uint32_t> want;
      for (size_t j = 0; j < n; ++j) {
        if (!(lo[j] > least)) want.push_back(static_cast<uint32_t>(j));
      }
      ASSERT_GE(want.size(), 3u);  // the winner and the two NaN norms at least
      for (const KernelTable* t : Levels()) {
        SCOPED_TRACE(std::string(SimdLevelName(t->level)) + (l2 ? " l2" : " dot") +
                     (penalised ? " penalised" : ""));
        std::vector<uint32_t> ids(n);
        ids.resize(t->screen_row(args, ids.data()));
        EXPECT_EQ(ids, want);
      }
    }
  }
}

TEST(KernelEdgeCaseTest, TheAccumulationOrderShows) {
  // Lanes accumulate elements 16 apart: with 2^24 and -2^24 in lane 0 and a 1
  // in lane 1, the blocked sum keeps the 1 that a plain left-to-right sum loses.
  std::vector<float> x(33, 0.0f), ones(33, 1.0f);
  x[0] = 0x1p24f;
  x[1] = 1.0f;
  x[16] = -0x1p24f;
  float plain = -0.0f;
  for (size_t i = 0; i < 33; ++i) plain = plain + x[i];
  EXPECT_EQ(plain, 0.0f);
  EXPECT_EQ(dot_f32(x.data(), ones.data(), 33), 1.0f);

  // A product rounded before the add differs from one fused multiply-add.
  const float a = 1.0f + 0x1p-12f;
  std::vector<float> p = {a, -1.0f}, q = {a, 1.0f};
  EXPECT_EQ(dot_f32(p.data(), q.data(), 2), 0x1p-11f);  // (a*a rounded) - 1
  EXPECT_NE(dot_f32(p.data(), q.data(), 2), std::fma(a, a, -1.0f));

  // Empty vectors.
  EXPECT_TRUE(Same(l2_f32(nullptr, nullptr, 0), 0.0f));
  EXPECT_TRUE(Same(dot_f32(nullptr, nullptr, 0), 0.0f));
  EXPECT_EQ(dot_distance_f32(nullptr, nullptr, 0), 1.0f);
  EXPECT_TRUE(std::isnan(cosine_f32(nullptr, nullptr, 0)));
  EXPECT_EQ(hamming_u8(nullptr, nullptr, 0), 0.0f);

  // 65 bytes differing in every bit.
  std::vector<uint8_t> zeros(65, 0x00), all_set(65, 0xFF);
  EXPECT_EQ(hamming_u8(zeros.data(), all_set.data(), 65), 520.0f);

  // A Float64 distance beyond the single-precision range.
  std::vector<double> big = {1e30, -1e30}, small = {-1e30, 1e30};
  EXPECT_EQ(l2_f64(big.data(), small.data(), 2), INFINITY);

  // The fixed-size cosine forms, and the zero vector.
  for (size_t n : {8, 15, 16, 24, 31}) {
    std::vector<float> u(n), v(n);
    for (size_t i = 0; i < n; ++i) {
      u[i] = static_cast<float>(i) * 0.37f - 1.0f;
      v[i] = static_cast<float>(n - i) * 0.11f;
    }
    EXPECT_TRUE(Same(cosine_f32(u.data(), v.data(), n),
                     RefCosineWithNormF32(u.data(), RefNormF32(u.data(), n), v.data(), n)));
  }
  std::vector<float> zero(16, 0.0f), some(16, 1.0f);
  EXPECT_TRUE(std::isnan(cosine_dim16_f32(zero.data(), 0.0f, some.data())));
}

TEST(DistanceTypeTest, TextsAndParsing) {
  struct Case {
    const char* text;
    std::optional<DistanceType> want;
  } cases[] = {{"l2", DistanceType::kL2},           {"EUCLIDEAN", DistanceType::kL2},
               {"Cosine", DistanceType::kCosine},   {"dot", DistanceType::kDot},
               {"HAMMING", DistanceType::kHamming}, {"Manhattan", std::nullopt}};
  for (const Case& c : cases) {
    Result<DistanceType> parsed = ParseDistanceType(c.text);
    if (c.want) {
      ASSERT_OK(parsed);
      EXPECT_EQ(*parsed, *c.want);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_TRUE(parsed.status().Is(arrow::ArrowCode::kInvalid));
      EXPECT_EQ(parsed.status().message(), "Metric type 'Manhattan' is not supported");
    }
  }
  EXPECT_EQ(DistanceTypeText(DistanceType::kCosine), "cosine");
  EXPECT_EQ(ToDebugString(DistanceType::kHamming), "Hamming");
}

}  // namespace
}  // namespace vantri::quarn::linalg
