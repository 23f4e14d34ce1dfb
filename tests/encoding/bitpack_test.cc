#include "engine/encoding/bitpack.h"

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

constexpr int kBlock = 1024;
constexpr int kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Typed access to the eight entry points.
Status Pack(size_t w, std::span<const uint8_t> v, std::span<uint8_t> p) {
  return bitpack_u8(w, v, p);
}
Status Pack(size_t w, std::span<const uint16_t> v, std::span<uint16_t> p) {
  return bitpack_u16(w, v, p);
}
Status Pack(size_t w, std::span<const uint32_t> v, std::span<uint32_t> p) {
  return bitpack_u32(w, v, p);
}
Status Pack(size_t w, std::span<const uint64_t> v, std::span<uint64_t> p) {
  return bitpack_u64(w, v, p);
}
Status Unpack(size_t w, std::span<const uint8_t> p, std::span<uint8_t> v) {
  return bitunpack_u8(w, p, v);
}
Status Unpack(size_t w, std::span<const uint16_t> p, std::span<uint16_t> v) {
  return bitunpack_u16(w, p, v);
}
Status Unpack(size_t w, std::span<const uint32_t> p, std::span<uint32_t> v) {
  return bitunpack_u32(w, p, v);
}
Status Unpack(size_t w, std::span<const uint64_t> p, std::span<uint64_t> v) {
  return bitunpack_u64(w, p, v);
}

template <typename T>
constexpr int Bits() {
  return 8 * sizeof(T);
}

template <typename T>
T Mask(int w) {
  return w == Bits<T>() ? static_cast<T>(~T{0}) : static_cast<T>((uint64_t{1} << w) - 1);
}

// Reference model: the layout applied one bit at a time.
template <typename T>
int Position(int lane, int row) {
  return kOrder[row / 8] * 16 + (row % 8) * 128 + lane;
}

template <typename T>
std::vector<T> ReferencePack(const std::vector<T>& values, int w) {
  constexpr int kT = Bits<T>();
  constexpr int kLanes = kBlock / kT;
  std::vector<T> packed(kLanes * w, 0);
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int row = 0; row < kT; ++row) {
      uint64_t v = values[Position<T>(lane, row)];
      for (int k = 0; k < w; ++k) {
        int p = row * w + k;
        packed[(p / kT) * kLanes + lane] |= static_cast<T>(((v >> k) & 1) << (p % kT));
      }
    }
  }
  return packed;
}

template <typename T>
std::vector<T> ReferenceUnpack(const std::vector<T>& packed, int w) {
  constexpr int kT = Bits<T>();
  constexpr int kLanes = kBlock / kT;
  std::vector<T> values(kBlock, 0);
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int row = 0; row < kT; ++row) {
      uint64_t v = 0;
      for (int k = 0; k < w; ++k) {
        int p = row * w + k;
        v |= ((uint64_t{packed[(p / kT) * kLanes + lane]} >> (p % kT)) & 1) << k;
      }
      values[Position<T>(lane, row)] = static_cast<T>(v);
    }
  }
  return values;
}

template <typename T>
std::vector<T> RandomValues(size_t n, std::mt19937_64& rng) {
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(rng());
  return v;
}

template <typename T>
class BitpackTypedTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(BitpackTypedTest, ElementTypes);

// Every width against the bit-by-bit model, in both directions, with guard
// elements past the block that must be neither read into nor overwritten.
TYPED_TEST(BitpackTypedTest, EveryWidthMatchesReferenceModel) {
  using T = TypeParam;
  constexpr int kGuard = 8;
  constexpr T kSentinel = static_cast<T>(0xA5A5A5A5A5A5A5A5ull);
  std::mt19937_64 rng(Bits<T>());
  for (int w = 1; w <= Bits<T>(); ++w) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const size_t n = BitpackedElements<T>(w);
    ASSERT_EQ(n * sizeof(T), 128u * w);
    // Values with random bit lengths, so that both small and full-width values occur.
    std::vector<T> values = RandomValues<T>(kBlock + kGuard, rng);
    for (auto& v : values) v = static_cast<T>(v >> (rng() % Bits<T>()));

    std::vector<T> packed(n + kGuard, kSentinel);
    ASSERT_OK(Pack(w, values, packed));
    std::vector<T> expected = ReferencePack<T>(values, w);
    expected.resize(n + kGuard, kSentinel);
    ASSERT_EQ(packed, expected);

    std::vector<T> unpacked(kBlock + kGuard, kSentinel);
    ASSERT_OK(Unpack(w, packed, unpacked));
    for (int i = 0; i < kBlock; ++i) {
      ASSERT_EQ(unpacked[i], static_cast<T>(values[i] & Mask<T>(w))) << "position " << i;
    }
    for (int i = kBlock; i < kBlock + kGuard; ++i) ASSERT_EQ(unpacked[i], kSentinel);

    // Arbitrary packed bits (as read from a file) unpack as the model says.
    std::vector<T> noise = RandomValues<T>(n, rng);
    std::vector<T> out(kBlock);
    ASSERT_OK(Unpack(w, noise, out));
    ASSERT_EQ(out, ReferenceUnpack<T>(noise, w));
  }
}

TYPED_TEST(BitpackTypedTest, AllOnesFillEveryPackedBit) {
  using T = TypeParam;
  const std::vector<T> ones(kBlock, static_cast<T>(~T{0}));
  for (int w = 1; w <= Bits<T>(); ++w) {
    std::vector<T> packed(BitpackedElements<T>(w));
    ASSERT_OK(Pack(w, ones, packed));
    for (T word : packed) ASSERT_EQ(word, static_cast<T>(~T{0})) << "width " << w;
    std::vector<T> values(kBlock);
    ASSERT_OK(Unpack(w, packed, values));
    for (T v : values) ASSERT_EQ(v, Mask<T>(w)) << "width " << w;
  }
}

TYPED_TEST(BitpackTypedTest, WidthAboveElementBitsIsCorruptionAndTouchesNothing) {
  using T = TypeParam;
  std::vector<T> values(kBlock, 7);
  std::vector<T> packed(kBlock * 2, 3);
  for (size_t w : {size_t{Bits<T>() + 1}, size_t{65}, size_t{1} << 40}) {
    Status st = Pack(w, values, packed);
    EXPECT_TRUE(st.Is(BaseCode::kCorruption)) << st.ToString();
    EXPECT_THAT(st.message(), ::testing::HasSubstr(StrCat("Unsupported width: ", w)));
    st = Unpack(w, packed, values);
    EXPECT_TRUE(st.Is(BaseCode::kCorruption)) << st.ToString();
  }
  EXPECT_EQ(values, std::vector<T>(kBlock, 7));
  EXPECT_EQ(packed, std::vector<T>(kBlock * 2, 3));
}

TYPED_TEST(BitpackTypedTest, WidthZero) {
  using T = TypeParam;
  // Packing checks nothing and writes nothing.
  std::vector<T> few(10, 1);
  EXPECT_OK(Pack(0, few, std::span<T>()));
  // Unpacking zeroes the whole output, whatever its length.
  for (size_t n : {size_t{1024}, size_t{10}, size_t{2000}}) {
    std::vector<T> out(n, 9);
    ASSERT_OK(Unpack(0, std::span<const T>(), out));
    EXPECT_EQ(out, std::vector<T>(n, 0));
  }
}

struct LengthCase {
  bool pack;
  size_t width;
  size_t input;
  size_t output;
  const char* error;  // null when the call succeeds
};

TEST(BitpackTest, BufferLengthsAreCheckedInputFirst) {
  const LengthCase cases[] = {
      {true, 3, 1023, 192, "range end index 1024 out of range for slice of length 1023"},
      {true, 3, 1024, 191, "range end index 192 out of range for slice of length 191"},
      {true, 3, 1023, 191, "range end index 1024 out of range for slice of length 1023"},
      {true, 3, 1024, 192, nullptr},
      {false, 3, 191, 1024, "range end index 192 out of range for slice of length 191"},
      {false, 3, 192, 1023, "range end index 1024 out of range for slice of length 1023"},
      {false, 3, 191, 1023, "range end index 192 out of range for slice of length 191"},
      {false, 16, 1024, 1024, nullptr},
  };
  for (const LengthCase& c : cases) {
    std::vector<uint16_t> in(c.input, 0xFFFF), out(c.output, 0x1234);
    Status st = c.pack ? bitpack_u16(c.width, in, out) : bitunpack_u16(c.width, in, out);
    if (c.error == nullptr) {
      EXPECT_OK(st);
      continue;
    }
    EXPECT_TRUE(st.Is(BaseCode::kOutOfRange)) << st.ToString();
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(out, std::vector<uint16_t>(c.output, 0x1234)) << "written before the check";
  }
  // The 64-bit entry points count words.
  std::vector<uint64_t> packed(79), values(1023), block(1024);
  EXPECT_EQ(bitunpack_u64(5, packed, block).message(),
            "range end index 80 out of range for slice of length 79");
  packed.resize(80);
  EXPECT_EQ(bitunpack_u64(5, packed, values).message(),
            "range end index 1024 out of range for slice of length 1023");
}

TEST(BitpackTest, LongerBuffersKeepTheirTails) {
  std::vector<uint8_t> values(1124);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i < 1024 ? i : 0xFF);
  std::vector<uint8_t> packed(434, 0xEE);
  ASSERT_OK(bitpack_u8(3, values, packed));
  values.resize(1024);
  std::vector<uint8_t> expected = ReferencePack<uint8_t>(values, 3);
  expected.resize(434, 0xEE);
  EXPECT_EQ(packed, expected);
}

// The byte examples of the layout: T = 8, w = 3.
TEST(BitpackTest, EightBitWidthThreeBytes) {
  std::vector<uint8_t> values(kBlock);
  for (int i = 0; i < kBlock; ++i) values[i] = static_cast<uint8_t>(i % 8);
  std::vector<uint8_t> packed(384);
  ASSERT_OK(bitpack_u8(3, values, packed));
  const uint8_t kThirds[3][8] = {{0x00, 0x49, 0x92, 0xDB, 0x24, 0x6D, 0xB6, 0xFF},
                                 {0x00, 0x92, 0x24, 0xB6, 0x49, 0xDB, 0x6D, 0xFF},
                                 {0x00, 0x24, 0x49, 0x6D, 0x92, 0xB6, 0xDB, 0xFF}};
  for (int i = 0; i < 384; ++i) {
    ASSERT_EQ(packed[i], kThirds[i / 128][i % 8]) << "byte " << i;
  }

  std::fill(values.begin(), values.end(), 13);
  ASSERT_OK(bitpack_u8(3, values, packed));
  for (int i = 0; i < 384; ++i) {
    const uint8_t kExpected[3] = {0x6D, 0xDB, 0xB6};
    ASSERT_EQ(packed[i], kExpected[i / 128]) << "byte " << i;
  }
}

TEST(BitpackTest, SixteenBitWidthFourWords) {
  std::vector<uint16_t> values(kBlock);
  for (int i = 0; i < kBlock; ++i) values[i] = static_cast<uint16_t>((i / 64) % 16);
  std::vector<uint16_t> packed(256);
  ASSERT_OK(bitpack_u16(4, values, packed));
  const uint16_t kExpected[4] = {0x6420, 0xECA8, 0x7531, 0xFDB9};
  for (int i = 0; i < 256; ++i) ASSERT_EQ(packed[i], kExpected[i / 64]) << "word " << i;
}

TEST(BitpackTest, FullWidthIsATransposition) {
  std::vector<uint8_t> bytes(kBlock);
  for (int i = 0; i < kBlock; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> packed8(kBlock);
  ASSERT_OK(bitpack_u8(8, bytes, packed8));
  EXPECT_EQ(packed8, bytes);

  auto iota = [](auto* v) {
    for (int i = 0; i < kBlock; ++i) (*v)[i] = static_cast<std::decay_t<decltype((*v)[0])>>(i);
  };
  std::vector<uint16_t> v16(kBlock), p16(kBlock);
  iota(&v16);
  ASSERT_OK(bitpack_u16(16, v16, p16));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p16[i], i);
  EXPECT_EQ(p16[64], 128);
  EXPECT_EQ(p16[65], 129);
  EXPECT_EQ(p16[127], 191);
  EXPECT_EQ(p16[128], 256);

  std::vector<uint32_t> v32(kBlock), p32(kBlock);
  iota(&v32);
  ASSERT_OK(bitpack_u32(32, v32, p32));
  const std::pair<int, uint32_t> k32[] = {{32, 128}, {64, 256}, {96, 384}, {128, 512},
                                          {256, 64}, {512, 32}, {768, 96}};
  for (auto [word, value] : k32) EXPECT_EQ(p32[word], value) << "word " << word;

  std::vector<uint64_t> v64(kBlock), p64(kBlock);
  iota(&v64);
  ASSERT_OK(bitpack_u64(64, v64, p64));
  const std::pair<int, uint64_t> k64[] = {{0, 0},    {1, 1},    {16, 128},
                                          {128, 64}, {512, 16}, {1023, 1023}};
  for (auto [word, value] : k64) EXPECT_EQ(p64[word], value) << "word " << word;
}

TEST(BitpackTest, ValuesWiderThanTheWidthLoseTheirHighBits) {
  std::vector<uint32_t> ones(kBlock, 0xFFFFFFFFu), fifteens(kBlock, 15);
  std::vector<uint32_t> a(128), b(128);
  ASSERT_OK(bitpack_u32(4, ones, a));
  ASSERT_OK(bitpack_u32(4, fifteens, b));
  EXPECT_EQ(a, b);

  std::vector<uint16_t> thousands(kBlock, 1000), packed(192, 0xFFFF);
  ASSERT_OK(bitpack_u16(3, thousands, packed));
  EXPECT_EQ(packed, std::vector<uint16_t>(192, 0));

  std::vector<uint64_t> big(kBlock, uint64_t{1} << 10), p(160, 1);
  ASSERT_OK(bitpack_u64(10, big, p));
  EXPECT_EQ(p, std::vector<uint64_t>(160, 0));
}

// One set bit of one value lands on one packed bit, and back. Positions and bits
// of the worked examples of the layout (lane 5 where the example holds for any lane).
struct BitCase {
  int bits;      // element width T
  int width;     // w
  int position;  // position in the block
  int bit;       // bit of the value
  int word;      // packed element holding it
  int word_bit;  // bit of that element
};

template <typename T>
void CheckBitCase(const BitCase& c) {
  std::vector<T> values(kBlock, 0), packed(BitpackedElements<T>(c.width), 0);
  values[c.position] = static_cast<T>(T{1} << c.bit);
  ASSERT_OK(Pack(c.width, values, packed));
  std::vector<T> expected(packed.size(), 0);
  expected[c.word] = static_cast<T>(T{1} << c.word_bit);
  EXPECT_EQ(packed, expected);
  std::vector<T> unpacked(kBlock, 1);
  ASSERT_OK(Unpack(c.width, expected, unpacked));
  EXPECT_EQ(unpacked, values);
}

TEST(BitpackTest, WorkedBitPositions) {
  constexpr int l = 5;
  const BitCase cases[] = {
      // T = 8, w = 3: the value split over bytes l and 128 + l, then 128 + l and 256 + l.
      {8, 3, 256 + l, 2, 128 + l, 0},
      {8, 3, 640 + l, 0, 128 + l, 7},
      {8, 3, 640 + l, 1, 256 + l, 0},
      // T = 64, w = 10.
      {64, 10, l, 9, l, 9},
      {64, 10, 768 + l, 0, l, 60},
      {64, 10, 768 + l, 4, 16 + l, 0},
      {64, 10, 768 + l, 9, 16 + l, 5},
      {64, 10, 992 + l, 0, 64 + l, 54},
      {64, 10, 16 + l, 0, 80 + l, 0},
      {64, 10, 1008 + l, 9, 144 + l, 63},
      // T = 64, w = 48.
      {64, 48, 128 + l, 0, l, 48},
      {64, 48, 128 + l, 16, 16 + l, 0},
      {64, 48, 256 + l, 0, 16 + l, 32},
      {64, 48, 256 + l, 32, 32 + l, 0},
      {64, 48, 384 + l, 0, 32 + l, 16},
      {64, 48, 512 + l, 0, 48 + l, 0},
      // T = 64, w = 63.
      {64, 63, 128 + l, 0, l, 63},
      {64, 63, 128 + l, 1, 16 + l, 0},
      {64, 63, 880 + l, 0, 61 * 16 + l, 2},
      {64, 63, 880 + l, 62, 62 * 16 + l, 0},
      {64, 63, 1008 + l, 0, 62 * 16 + l, 1},
      // T = 64, w = 13 and 29.
      {64, 13, 512 + l, 0, l, 52},
      {64, 13, 512 + l, 12, 16 + l, 0},
      {64, 13, 496 + l, 0, 11 * 16 + l, 63},
      {64, 13, 496 + l, 1, 12 * 16 + l, 0},
      {64, 13, 1008 + l, 0, 12 * 16 + l, 51},
      {64, 29, 256 + l, 0, l, 58},
      {64, 29, 256 + l, 6, 16 + l, 0},
      {64, 29, 880 + l, 0, 28 * 16 + l, 6},
      {64, 29, 1008 + l, 0, 28 * 16 + l, 35},
      // T = 64, w = 1.
      {64, 1, 1008, 0, 0, 63},
      {64, 1, 67, 0, 3, 8},
      // T = 64, w = 30, lane 0.
      {64, 30, 128, 0, 0, 30},
      {64, 30, 256, 3, 0, 63},
      {64, 30, 256, 4, 16, 0},
      {64, 30, 384, 0, 16, 26},
      {64, 30, 512, 0, 16, 56},
      {64, 30, 768, 12, 48, 0},
      {64, 30, 896, 0, 48, 18},
      {64, 30, 64, 0, 48, 48},
      {64, 30, 752, 26, 464, 0},
      {64, 30, 880, 0, 464, 4},
      {64, 30, 1008, 0, 464, 34},
      // T = 16 and 32: full-width rows split no word.
      {16, 16, 128 + l, 15, 64 + l, 15},
      {32, 32, 64 + l, 31, 256 + l, 31},
      {64, 16, 640 + l, 0, 16 + l, 16},
  };
  for (const BitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "T=" << c.bits << " w=" << c.width << " position "
                                      << c.position << " bit " << c.bit);
    switch (c.bits) {
      case 8:
        CheckBitCase<uint8_t>(c);
        break;
      case 16:
        CheckBitCase<uint16_t>(c);
        break;
      case 32:
        CheckBitCase<uint32_t>(c);
        break;
      default:
        CheckBitCase<uint64_t>(c);
        break;
    }
  }
}

}  // namespace
}  // namespace vantri::quarn
