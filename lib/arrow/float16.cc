#include "lib/arrow/float16.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vantri::arrow {

namespace {

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}
float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

}  // namespace

float HalfToFloatSoftware(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0x1F) {
    // Infinity, or NaN quieted with its payload kept in the top bits.
    return BitsFloat(sign | 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u));
  }
  if (exponent != 0) {
    return BitsFloat(sign | ((exponent + 112) << 23) | (mantissa << 13));
  }
  if (mantissa == 0) return BitsFloat(sign);
  // A subnormal half is a normal float: shift the leading one into place.
  int e = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  mantissa &= 0x3FFu;
  return BitsFloat(sign | (static_cast<uint32_t>(e) << 23) | (mantissa << 13));
}

uint16_t FloatToHalfSoftware(float value) {
  const uint32_t bits = FloatBits(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t abs = bits & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) {
    if (abs == 0x7F800000u) return sign | 0x7C00u;
    // NaN: quiet, keep the top payload bits.
    return static_cast<uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x3FFu));
  }
  // 65520 and above round to infinity.
  if (abs >= 0x477FF000u) return sign | 0x7C00u;
  if (abs >= 0x38800000u) {
    // Normal half: drop 13 bits with round to nearest even.
    uint32_t h = abs - 0x38000000u;
    const uint32_t round = 0xFFFu + ((h >> 13) & 1u);
    h += round;
    return static_cast<uint16_t>(sign | (h >> 13));
  }
  if (abs < 0x33000000u) {
    // Below half the smallest subnormal (2^-25): zero; exactly 2^-25 is a tie to 0.
    return sign;
  }
  // Subnormal half: value = m * 2^-24, m = round(significand * 2^(e - 126 + 24)).
  const uint32_t exponent = abs >> 23;
  const uint32_t significand = (abs & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126 - exponent;  // 14..24
  uint32_t m = significand >> shift;
  const uint32_t rest = significand & ((1u << shift) - 1u);
  const uint32_t half_way = 1u << (shift - 1);
  if (rest > half_way || (rest == half_way && (m & 1u) != 0)) ++m;
  return static_cast<uint16_t>(sign | m);
}

uint16_t DoubleToHalf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000u);
  const uint64_t abs = bits & 0x7FFFFFFFFFFFFFFFull;
  if (abs >= 0x7FF0000000000000ull) {
    if (abs == 0x7FF0000000000000ull) return sign | 0x7C00u;
    return static_cast<uint16_t>(sign | 0x7E00u | ((abs >> 42) & 0x3FFu));
  }
  const int exponent = static_cast<int>(abs >> 52) - 1023;
  if (exponent >= 16) return sign | 0x7C00u;
  const uint64_t significand = (abs & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  if (abs == 0) return sign;
  // Keep 11 significant bits for normals; fewer for subnormals (unit 2^-24).
  int shift;
  uint32_t biased = 0;
  if (exponent >= -14) {
    shift = 42;
    biased = static_cast<uint32_t>(exponent + 15);
  } else {
    shift = 42 + (-14 - exponent);
    if (shift > 53) return sign;  // below 2^-25: rounds to zero
  }
  uint64_t m = significand >> shift;
  const uint64_t rest = significand & ((1ull << shift) - 1);
  const uint64_t half_way = 1ull << (shift - 1);
  if (rest > half_way || (rest == half_way && (m & 1u) != 0)) ++m;
  if (biased == 0) {
    // Subnormal (m may have rounded up into the smallest normal, which the
    // encoding absorbs).
    return static_cast<uint16_t>(sign | m);
  }
  // m holds the implicit bit; a carry out of the significand bumps the exponent.
  uint32_t h = (biased << 10) + static_cast<uint32_t>(m - (1u << 10));
  if (h >= 0x7C00u) return sign | 0x7C00u;
  return static_cast<uint16_t>(sign | h);
}

#if defined(__x86_64__)

bool HaveF16c() {
  static const bool have = [] {
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1: ECX bit 29 is F16C; AVX support (with the OS saving its state)
    // comes from the compiler's own check.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return __builtin_cpu_supports("avx") && (ecx & (1u << 29)) != 0;
  }();
  return have;
}

__attribute__((target("avx,f16c"))) void HalfToFloatNF16c(const uint16_t* in, float* out,
                                                          size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) {
    __m128i h = _mm_cvtsi32_si128(in[i]);
    out[i] = _mm_cvtss_f32(_mm_cvtph_ps(h));
  }
}

__attribute__((target("avx,f16c"))) void FloatToHalfNF16c(const float* in, uint16_t* out,
                                                          size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) {
    __m128i h = _mm_cvtps_ph(_mm_set_ss(in[i]), _MM_FROUND_TO_NEAREST_INT);
    out[i] = static_cast<uint16_t>(_mm_cvtsi128_si32(h));
  }
}

#else

bool HaveF16c() { return false; }
void HalfToFloatNF16c(const uint16_t* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = HalfToFloatSoftware(in[i]);
}
void FloatToHalfNF16c(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = FloatToHalfSoftware(in[i]);
}

#endif

void HalfToFloatN(const uint16_t* in, float* out, size_t n) {
  if (HaveF16c()) return HalfToFloatNF16c(in, out, n);
  for (size_t i = 0; i < n; ++i) out[i] = HalfToFloatSoftware(in[i]);
}

void FloatToHalfN(const float* in, uint16_t* out, size_t n) {
  if (HaveF16c()) return FloatToHalfNF16c(in, out, n);
  for (size_t i = 0; i < n; ++i) out[i] = FloatToHalfSoftware(in[i]);
}

}  // namespace vantri::arrow
