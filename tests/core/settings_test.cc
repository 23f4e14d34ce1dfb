#include "engine/core/settings.h"

#include <string>
#include <vector>

#include "engine/core/backoff.h"
#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

EnvLookup Unset() { return EnvLookup{}; }
EnvLookup Env(std::string v) {
  EnvLookup e;
  e.state = v.empty() ? EnvLookup::State::kEmpty : EnvLookup::State::kValue;
  e.value = std::move(v);
  return e;
}
EnvLookup NotUtf8() {
  EnvLookup e;
  e.state = EnvLookup::State::kInvalidUtf8;
  e.value = "\xff";
  return e;
}

TEST(SettingsTest, TruthyTexts) {
  for (const char* t : {"TRUE", "Yes", "ON", "Y", "1", "true", "on"}) {
    EXPECT_TRUE(IsTruthySetting(t)) << t;
  }
  for (const char* t : {"t", "n", "no", "0", "false", "off", "1.0", "", "yes ", "tru"}) {
    EXPECT_FALSE(IsTruthySetting(t)) << t;
  }
}

TEST(SettingsTest, ComputePoolSize) {
  struct Case {
    EnvLookup cpu;
    EnvLookup io;
    uint64_t processors;
    std::optional<uint64_t> expected;  // nullopt: configuration error
    bool warn;
  };
  const std::vector<Case> cases = {
      {Env("8"), Unset(), 2, 8, false},
      {Env("+3"), Unset(), 2, 3, false},
      {Env(" 3"), Unset(), 2, std::nullopt, false},
      {Env("3 "), Unset(), 2, std::nullopt, false},
      {Env("-1"), Unset(), 2, std::nullopt, false},
      {Env(""), Unset(), 2, std::nullopt, false},
      {Env("three"), Unset(), 2, std::nullopt, false},
      {Env("0"), Unset(), 2, std::nullopt, false},
      {Env("18446744073709551616"), Unset(), 2, std::nullopt, false},
      {Env("4"), Env("junk"), 2, 4, false},
      {NotUtf8(), Unset(), 16, 14, false},
      {Unset(), Unset(), 16, 14, false},
      {Unset(), Unset(), 2, 1, false},
      {Unset(), Unset(), 1, 1, false},
      {Unset(), Env("4"), 4, 1, true},
      {Unset(), Env("4"), 5, 1, false},
      {Unset(), Env("4"), 8, 4, false},
      {Unset(), Env("x"), 8, std::nullopt, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    bool warn = true;
    Result<uint64_t> n = ComputeCpuCount(c.cpu, c.io, c.processors, &warn);
    if (!c.expected.has_value()) {
      EXPECT_TRUE(n.status().Is(ErrorKind::kInvalidInput)) << i;
      continue;
    }
    ASSERT_TRUE(n.ok()) << i << " " << n.status().ToString();
    EXPECT_EQ(*n, *c.expected) << i;
    EXPECT_EQ(warn, c.warn) << i;
  }
  // Computed once for the process.
  Result<uint64_t> first = NumComputeIntensiveCpus();
  ASSERT_OK(first);
  EXPECT_EQ(*NumComputeIntensiveCpus(), *first);
}

TEST(SettingsTest, SessionCacheSize) {
  struct Case {
    EnvLookup env;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {Unset(), 4},
      {Env(""), 4},
      {Env("abc"), 4},
      {Env("-3"), 4},
      {Env("+"), 4},
      {Env(" 8"), 4},
      {Env("18446744073709551616"), 4},
      {Env("+8"), 8},
      {Env("007"), 7},
      {Env("0"), 0},
      {NotUtf8(), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSessionCacheSize(c.env), c.expected) << c.env.value;
}

TEST(SystemColumnsTest, ExactNamesOnly) {
  for (const char* n : {"_rowid", "_rowaddr", "_rowoffset", "_row_created_at_version",
                        "_row_last_updated_at_version"}) {
    EXPECT_TRUE(IsSystemColumn(n)) << n;
  }
  for (const char* n : {"_ROWID", " _rowid", "_rowid ", "rowid", "__rowid", "_row_addr",
                        "_distance", "_score", ""}) {
    EXPECT_FALSE(IsSystemColumn(n)) << n;
  }
  EXPECT_EQ(CurrentSimdLevel(), CurrentSimdLevel());
}

TEST(BackoffTest, ExponentialWithJitterAndBounds) {
  // Draws of 1 and of the largest value pick the two ends of the jitter span.
  Backoff low;
  low.set_random_source([] { return uint64_t{1}; });
  Backoff high;
  high.set_random_source([] { return ~uint64_t{0}; });
  const std::vector<uint64_t> centres = {50, 100, 200, 400, 800, 1600, 3200};
  for (uint64_t c : centres) {
    EXPECT_EQ(static_cast<uint64_t>(low.NextBackoff().count()), c - 50);
    EXPECT_EQ(static_cast<uint64_t>(high.NextBackoff().count()), c + 50);
  }
  for (int i = 0; i < 30; ++i) EXPECT_EQ(low.NextBackoff().count(), 5000u);
  EXPECT_EQ(low.attempt_count(), 37u);

  Backoff exact(2, 50, 0, 0, 4294967295U);
  for (uint32_t a = 0; a < 40; ++a) {
    const uint64_t want = std::min<uint64_t>((uint64_t{1} << std::min(a, 40u)) * 50, 4294967295ULL);
    EXPECT_EQ(static_cast<uint64_t>(exact.NextBackoff().count()), a < 27 ? want : 4294967295ULL);
  }
  Backoff floor(2, 10, 50, 30, 100);
  floor.set_random_source([] { return uint64_t{1}; });
  EXPECT_EQ(floor.NextBackoff().count(), 30u);  // 10 - 50 -> 0 -> raised to min
  Backoff real;
  for (int i = 0; i < 100; ++i) {
    Backoff b;
    EXPECT_LE(b.NextBackoff().count(), 100u);
  }
  EXPECT_LE(real.NextBackoff().count(), 100u);
}

TEST(BackoffTest, SlotBackoffDrawsWholeSlots) {
  SlotBackoff seeded({1, 2, 3, 4});
  SlotBackoff same({1, 2, 3, 4});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seeded.NextBackoff(), same.NextBackoff());

  for (int trial = 0; trial < 50; ++trial) {
    SlotBackoff b;
    const auto first = b.NextBackoff().count();
    EXPECT_TRUE(first == 0 || first == 50 || first == 100 || first == 150) << first;
    b.set_unit(1100);
    for (uint32_t attempt = 1; attempt < 6; ++attempt) {
      const auto w = static_cast<uint64_t>(b.NextBackoff().count());
      EXPECT_EQ(w % 1100, 0u);
      EXPECT_LT(w, 1100 * (uint64_t{1} << (2 + attempt)));
    }
    EXPECT_EQ(b.attempt_count(), 6u);
  }
  // Past 2^32 - 1 slots the count saturates and the product is taken in full.
  SlotBackoff big({9, 9, 9, 9});
  big.set_unit(4000000000U);
  for (int i = 0; i < 40; ++i) big.NextBackoff();
  EXPECT_EQ(big.NextBackoff().count() % 4000000000ULL, 0u);

  // The all-zero seed is replaced, so the generator does not stay at zero.
  Xoshiro256PlusPlus zero({0, 0, 0, 0});
  EXPECT_NE(zero.NextU64() | zero.NextU64(), 0u);
}

}  // namespace
}  // namespace vantri::quarn
