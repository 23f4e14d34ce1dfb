#include "lib/arrow/float16.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/base/random.h"
#include "tests/testing/testing.h"

namespace vantri::arrow {
namespace {

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// Every half widens to the same bits through the instructions and the
// software path; and the narrowing of every widened value gives it back.
TEST(Float16Test, AllHalvesConvertIdentically) {
  std::vector<uint16_t> halves(65536);
  for (uint32_t i = 0; i < 65536; ++i) halves[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(65536);
  if (!HaveF16c()) GTEST_SKIP() << "the processor has no half-precision conversion instructions";
  HalfToFloatNF16c(halves.data(), wide.data(), wide.size());
  std::vector<uint16_t> back(65536);
  FloatToHalfNF16c(wide.data(), back.data(), wide.size());
  for (uint32_t i = 0; i < 65536; ++i) {
    const float soft = HalfToFloatSoftware(static_cast<uint16_t>(i));
    ASSERT_EQ(Bits(wide[i]), Bits(soft)) << "half " << i;
    ASSERT_EQ(back[i], FloatToHalfSoftware(soft)) << "half " << i;
    ASSERT_EQ(DoubleToHalf(static_cast<double>(soft)), back[i]) << "half " << i;
  }
}

// Narrowing rounds to nearest, ties to even, at every exponent: random floats
// and the exact midpoints between neighbouring halves.
TEST(Float16Test, NarrowingMatchesTheInstructions) {
  if (!HaveF16c()) GTEST_SKIP() << "the processor has no half-precision conversion instructions";
  FastRandom rng(11);
  std::vector<float> values;
  for (int i = 0; i < 200000; ++i)
    values.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng.Next())));
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    float a = HalfToFloatSoftware(static_cast<uint16_t>(h));
    float b = HalfToFloatSoftware(static_cast<uint16_t>(h + 1));
    values.push_back((a + b) / 2);  // exact in single precision
    values.push_back(-(a + b) / 2);
  }
  for (float v : {65504.0f, 65519.99f, 65520.0f, 1e-8f, 2.98023224e-8f, 5.96046448e-8f, 0.0f, -0.0f,
                  INFINITY, -INFINITY}) {
    values.push_back(v);
  }
  std::vector<uint16_t> hardware(values.size());
  FloatToHalfNF16c(values.data(), hardware.data(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) {
      EXPECT_TRUE(std::isnan(HalfToFloatSoftware(FloatToHalfSoftware(values[i]))));
      continue;
    }
    ASSERT_EQ(FloatToHalfSoftware(values[i]), hardware[i]) << values[i];
    ASSERT_EQ(DoubleToHalf(static_cast<double>(values[i])), hardware[i]) << values[i];
  }
}

TEST(Float16Test, RoundedArithmetic) {
  const uint16_t one = FloatToHalf(1.0f);
  const uint16_t eps = FloatToHalf(0.0009765625f);  // 2^-10, one unit at 1.0
  EXPECT_EQ(HalfToFloat(HalfAdd(one, FloatToHalf(0.00048828125f))), 1.0f);  // tie to even
  EXPECT_EQ(HalfToFloat(HalfAdd(one, eps)), 1.0009765625f);
  EXPECT_EQ(HalfToFloat(HalfMul(FloatToHalf(300.0f), FloatToHalf(300.0f))), INFINITY);
  EXPECT_EQ(HalfToFloat(HalfDiv(FloatToHalf(3.0f), FloatToHalf(5.0f))), 0.60009765625f);
  EXPECT_TRUE(std::isnan(HalfToFloat(HalfDiv(FloatToHalf(0.0f), FloatToHalf(0.0f)))));
  // A double is rounded once: just above the midpoint rounds up, where a pass
  // through single precision would round the midpoint to even.
  EXPECT_EQ(DoubleToHalf(1.0 + 0.00048828125 + 1e-12), 0x3C01);
}

}  // namespace
}  // namespace vantri::arrow
