#include <set>
#include <string>
#include <vector>

#include "lib/base/hash.h"
#include "lib/base/random.h"
#include "tests/testing/testing.h"

namespace vantri {
namespace {

std::string Ramp(int n, int start, int step) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(start + i * step));
  return out;
}

// The CRC-32C check value and the examples of RFC 3720, appendix B.4.
TEST(Crc32cTest, PublishedVectorsOnEveryPath) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const std::vector<Case> cases = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {Ramp(32, 0, 1), 0x46DD794Eu},
      {Ramp(32, 31, -1), 0x113FDB5Cu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32c(c.input), c.crc) << c.input.size();
    EXPECT_EQ(~hash_internal::Crc32cSoftware(~0u, c.input.data(), c.input.size()), c.crc);
    if (hash_internal::Crc32cHardwareAvailable()) {
      EXPECT_EQ(~hash_internal::Crc32cHardware(~0u, c.input.data(), c.input.size()), c.crc);
    }
  }
}

TEST(Crc32cTest, PathsAgreeAndExtendSplitsAnywhere) {
  FastRandom rng(7);
  std::string data(1000, '\0');
  for (char& c : data) c = static_cast<char>(rng.Next());
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u}) {
    std::string_view part(data.data(), len);
    uint32_t want = ~hash_internal::Crc32cSoftware(~0u, part.data(), part.size());
    EXPECT_EQ(Crc32c(part), want) << len;
    for (size_t split : {size_t{0}, len / 3, len}) {
      EXPECT_EQ(Crc32cExtend(Crc32c(part.substr(0, split)), part.substr(split)), want);
    }
  }
}

TEST(SipHashTest, PublishedVectors) {
  const uint64_t k0 = 0x0706050403020100ULL;  // key bytes 00..0f
  const uint64_t k1 = 0x0F0E0D0C0B0A0908ULL;
  // SipHash-2-4 from the paper's appendix: 15 bytes 00..0e.
  EXPECT_EQ((hash_internal::SipHash<2, 4>(k0, k1, Ramp(15, 0, 1))), 0xA129CA6149BE45E5ULL);
  // SipHash-2-4, empty input, first entry of the reference vector table.
  EXPECT_EQ((hash_internal::SipHash<2, 4>(k0, k1, "")), 0x726FDB47DD0E0E31ULL);
  // SipHash-1-3, empty input, same key: first entry of the widely used
  // SipHash-1-3 vector table (bytes dc c4 0f 05 58 01 ac ab).
  EXPECT_EQ(SipHash13(k0, k1, ""), 0xABAC0158050FC4DCULL);
}

TEST(SipHashTest, SipHash13WithZeroKeyMatchesKnownValues) {
  // Values computed independently with another SipHash-1-3 implementation
  // keyed with zeros; they cover the partial-block and whole-block paths.
  struct Case {
    std::string input;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"a", 0x407448D2B89B1813ULL},
      {"abc", 0xC03BC3A0042630F2ULL},
      {"0123456", 0x810AAF7ACF670379ULL},
      {"01234567", 0xDA3DCEDF84EA6CC6ULL},
      {"hello world, siphash", 0x968E813047249CF5ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(SipHash13(0, 0, c.input), c.hash) << c.input;
  EXPECT_NE(SipHash13(1, 0, "abc"), SipHash13(0, 0, "abc"));
}

TEST(XxhashTest, KnownValuesAndSeeds) {
  EXPECT_EQ(Xxh64(""), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(Xxh3_64(""), 0x2D06800538D394C2ULL);
  EXPECT_EQ(Xxh3_128(""), (Hash128{0x6001C324468D497FULL, 0x99AA06D3014798D8ULL}));
  EXPECT_NE(Xxh64("abc", 1), Xxh64("abc", 2));
  EXPECT_NE(Xxh3_64("abc", 1), Xxh3_64("abc", 2));
}

TEST(UuidTest, VersionAndVariantBitsAreSet) {
  // The version 4 example of RFC 9562 (appendix A.4), with its version and
  // variant positions filled with other bits that must be overwritten.
  std::array<uint8_t, 16> random = {0x91, 0x91, 0x08, 0xF7, 0x52, 0xD1, 0xF3, 0x20,
                                    0x5B, 0xAC, 0xF8, 0x47, 0xDB, 0x41, 0x48, 0xA8};
  EXPECT_EQ(UuidV4FromBytes(random), "919108f7-52d1-4320-9bac-f847db4148a8");
}

TEST(UuidTest, RandomUuidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    ASSERT_OK_AND_ASSIGN(std::string id, UuidV4String());
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos = 0; pos < id.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-');
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[pos])) && !std::isupper(id[pos]))
            << id;
      }
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(FastRandomTest, DeterministicAndInRange) {
  FastRandom a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    differs |= x != c.Next();
  }
  EXPECT_TRUE(differs);
  std::vector<int> counts(10);
  for (int i = 0; i < 10000; ++i) {
    uint64_t v = a.Uniform(10);
    ASSERT_LT(v, 10u);
    ++counts[v];
    double d = a.UniformDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  for (int n : counts) EXPECT_GT(n, 800);  // every value is hit about 1000 times
}

}  // namespace
}  // namespace vantri
