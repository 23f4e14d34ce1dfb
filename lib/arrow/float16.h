// IEEE 754 half precision (binary16, the columnar Float16 type), held as its
// 16 bits in a `uint16_t`.
//
// Conversions round to nearest, ties to even; values beyond the half range
// become infinities, NaN stays NaN (quieted, payload kept where it fits).
// Widening to single or double precision is exact. Where the processor has the
// half-precision conversion instructions (F16C) the bulk conversions use them;
// otherwise a bit-exact software path gives the same bits.
//
// Arithmetic on halves widens both operands to single precision, computes in
// single precision and rounds the result back to half precision.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantri::arrow {

// Software conversions (always available, bit-exact).
float HalfToFloatSoftware(uint16_t half);
uint16_t FloatToHalfSoftware(float value);
// Rounds the double directly (one rounding, no pass through single precision).
uint16_t DoubleToHalf(double value);

// True when the processor has the half-precision conversion instructions.
bool HaveF16c();

// Single conversions; these use the fastest exact path.
inline float HalfToFloat(uint16_t half) { return HalfToFloatSoftware(half); }
inline uint16_t FloatToHalf(float value) { return FloatToHalfSoftware(value); }
inline double HalfToDouble(uint16_t half) { return static_cast<double>(HalfToFloat(half)); }

// Bulk conversions of `n` values, through F16C when present.
void HalfToFloatN(const uint16_t* in, float* out, size_t n);
void FloatToHalfN(const float* in, uint16_t* out, size_t n);

// The F16C bulk conversions themselves. REQUIRES: HaveF16c().
void HalfToFloatNF16c(const uint16_t* in, float* out, size_t n);
void FloatToHalfNF16c(const float* in, uint16_t* out, size_t n);

// Rounded half-precision arithmetic.
inline uint16_t HalfAdd(uint16_t a, uint16_t b) {
  return FloatToHalf(HalfToFloat(a) + HalfToFloat(b));
}
inline uint16_t HalfSub(uint16_t a, uint16_t b) {
  return FloatToHalf(HalfToFloat(a) - HalfToFloat(b));
}
inline uint16_t HalfMul(uint16_t a, uint16_t b) {
  return FloatToHalf(HalfToFloat(a) * HalfToFloat(b));
}
inline uint16_t HalfDiv(uint16_t a, uint16_t b) {
  return FloatToHalf(HalfToFloat(a) / HalfToFloat(b));
}

}  // namespace vantri::arrow
