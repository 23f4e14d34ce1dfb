#include "engine/index/inverted/token_map.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using token_map_internal::MaskedCrc32c;

std::string Build(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  TokenMapBuilder builder;
  for (const auto& [k, v] : entries) EXPECT_OK(builder.Insert(k, v));
  return builder.Finish();
}

uint64_t U64At(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

// Header, nodes, then key count and root address; the checksum is checked on
// its own.
std::string Expected(std::string nodes, uint64_t keys, uint64_t root) {
  std::string out;
  auto put = [&out](uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(3);
  put(0);
  out += nodes;
  put(keys);
  put(root);
  return out;
}

std::vector<TokenMapEntry> All(TokenMap::Iterator it) {
  std::vector<TokenMapEntry> out;
  while (true) {
    Result<std::optional<TokenMapEntry>> e = it.Next();
    EXPECT_OK(e.status());
    if (!e.ok() || !*e) break;
    out.push_back(std::move(**e));
  }
  return out;
}

TEST(TokenMapTest, MaskedChecksumOfKnownVector) {
  EXPECT_EQ(MaskedCrc32c("123456789"), 0xc78ab0e5u);
}

TEST(TokenMapTest, ExampleBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> entries;
    std::string nodes;
    uint64_t root;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, std::string("\x00\x00\x00", 3), 18},
      {"empty key only", {{"", 0}}, "", 0},
      // Two transitions to the empty final node, outputs 0 and 1.
      {"a and b",
       {{"a", 0}, {"b", 1}},
       std::string("\x01\x00\x00\x00"
                   "ba\x11\x02",
                   8),
       23},
      // One transition on a common input (t is index 1) with output 5.
      {"t", {{"t", 5}}, std::string("\x05\x00\x11\x81", 4), 19},
      {"z", {{"z", 0}}, std::string("\x00\x10\xb6", 3), 18},
      // Z has no common index: the input is its own byte.
      {"Z", {{"Z", 0}}, std::string("\x00\x10Z\x80", 4), 19},
      // The root's only transition leads to the node written just before it.
      {"ab", {{"ab", 0}}, std::string("\x00\x10\x9a\xc5", 4), 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Build(c.entries);
    std::string body = bytes.substr(0, bytes.size() - 4);
    EXPECT_EQ(body, Expected(c.nodes, c.entries.size(), c.root));
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i)
      sum |= uint32_t{static_cast<uint8_t>(bytes[body.size() + i])} << (8 * i);
    EXPECT_EQ(sum, MaskedCrc32c(body));
    vantri::testing::WriteFuzzSeed("token_map_fuzz", c.name, bytes);
    ASSERT_OK_AND_ASSIGN(TokenMap map, TokenMap::Open(bytes));
    for (const auto& [k, v] : c.entries) {
      ASSERT_OK_AND_ASSIGN(std::optional<uint64_t> got, map.Get(k));
      EXPECT_EQ(got, std::optional<uint64_t>(v)) << k;
    }
  }
}

TEST(TokenMapTest, TransitionIndexAndFullCount) {
  for (int n : {32, 33, 256}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<std::string, uint64_t>> entries;
    for (int b = 0; b < n; ++b) entries.emplace_back(std::string(1, static_cast<char>(b)), 0);
    std::string bytes = Build(entries);
    const uint64_t root = U64At(bytes, bytes.size() - 12);
    // deltas + inputs, the index past 32, pack sizes, the count unless it fits
    // the state byte, and the state byte.
    const size_t expected = 2 * n + (n > 32 ? 256 : 0) + 1 + (n > 63 ? 1 : 0) + 1;
    EXPECT_EQ(root, 16 + expected - 1);
    EXPECT_EQ(bytes.size(), 16 + expected + 20);
    if (n == 256) {
      EXPECT_EQ(static_cast<uint8_t>(bytes[root]), 0);
      EXPECT_EQ(static_cast<uint8_t>(bytes[root - 1]), 1);
    }
    ASSERT_OK_AND_ASSIGN(TokenMap map, TokenMap::Open(bytes));
    EXPECT_EQ(All(map.Range()).size(), static_cast<size_t>(n));
    for (int b = 0; b < 256; ++b) {
      ASSERT_OK_AND_ASSIGN(auto got, map.Get(std::string(1, static_cast<char>(b))));
      EXPECT_EQ(got.has_value(), b < n);
    }
  }
}

TEST(TokenMapTest, RefusesUnsortedAndDuplicateKeys) {
  TokenMapBuilder builder;
  ASSERT_OK(builder.Insert("b", 0));
  Status dup = builder.Insert("b", 1);
  EXPECT_FALSE(dup.ok());
  EXPECT_THAT(dup.message(), ::testing::HasSubstr("duplicate"));
  Status order = builder.Insert("a", 1);
  EXPECT_FALSE(order.ok());
  EXPECT_THAT(order.message(), ::testing::HasSubstr("\"a\""));
  EXPECT_THAT(order.message(), ::testing::HasSubstr("\"b\""));
  ASSERT_OK(builder.Insert("c", 7));
  ASSERT_OK_AND_ASSIGN(TokenMap map, TokenMap::Open(builder.Finish()));
  EXPECT_EQ(map.len(), 2u);
  ASSERT_OK_AND_ASSIGN(auto c, map.Get("c"));
  EXPECT_EQ(c, std::optional<uint64_t>(7));
}

TEST(TokenMapTest, RoundTripAgainstOrderedMap) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Small alphabets give shared prefixes and suffixes; some rounds use every
    // byte value and large values.
    const bool wide = round % 4 == 3;
    const int alphabet = wide ? 256 : 3 + round % 5;
    std::map<std::string, uint64_t> model;
    const int count = 1 + static_cast<int>(rng() % (round < 20 ? 50 : 2000));
    for (int i = 0; i < count; ++i) {
      std::string key;
      const int len = static_cast<int>(rng() % 9);
      for (int j = 0; j < len; ++j) key.push_back(static_cast<char>('a' + rng() % alphabet));
      model[key] = wide ? rng() >> (rng() % 64) : rng() % 1000;
    }
    TokenMapBuilder builder;
    for (const auto& [k, v] : model) ASSERT_OK(builder.Insert(k, v));
    std::string bytes = builder.Finish();
    if (round < 4) vantri::testing::WriteFuzzSeed("token_map_fuzz", StrCat("random", round), bytes);
    ASSERT_OK_AND_ASSIGN(TokenMap map, TokenMap::Open(bytes));
    EXPECT_EQ(map.len(), model.size());
    for (const auto& [k, v] : model) {
      ASSERT_OK_AND_ASSIGN(auto got, map.Get(k));
      ASSERT_EQ(got, std::optional<uint64_t>(v)) << k;
      ASSERT_OK_AND_ASSIGN(auto absent, map.Get(k + "\x01"));
      EXPECT_EQ(absent.has_value(), model.count(k + "\x01") != 0);
    }
    std::vector<TokenMapEntry> all = All(map.Range());
    ASSERT_EQ(all.size(), model.size());
    auto it = model.begin();
    for (const TokenMapEntry& e : all) {
      EXPECT_EQ(e.key, it->first);
      EXPECT_EQ(e.value, it->second);
      ++it;
    }
    // Ranges and prefixes against the model.
    for (int q = 0; q < 10; ++q) {
      std::string lo, hi;
      for (int j = 0, n = static_cast<int>(rng() % 4); j < n; ++j) {
        lo.push_back(static_cast<char>('a' + rng() % alphabet));
      }
      for (int j = 0, n = static_cast<int>(rng() % 4); j < n; ++j) {
        hi.push_back(static_cast<char>('a' + rng() % alphabet));
      }
      std::vector<std::string> want;
      for (auto m = model.lower_bound(lo); m != model.end() && m->first < hi; ++m) {
        want.push_back(m->first);
      }
      std::vector<std::string> got;
      for (const TokenMapEntry& e : All(map.Range(lo, hi))) got.push_back(e.key);
      EXPECT_EQ(got, want) << "range [" << lo << ", " << hi << ")";
      want.clear();
      for (auto m = model.lower_bound(lo); m != model.end() && m->first.rfind(lo, 0) == 0; ++m) {
        want.push_back(m->first);
      }
      got.clear();
      for (const TokenMapEntry& e : All(map.Prefix(lo))) got.push_back(e.key);
      EXPECT_EQ(got, want) << "prefix " << lo;
    }
  }
}

TEST(TokenMapTest, OpenRefusesDamagedFooter) {
  std::string good = Build({{"apple", 1}, {"banana", 2}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[17] ^= 0x01;
  std::string version = good;
  version[0] = 9;
  std::string root_out = good;
  for (int i = 0; i < 8; ++i) root_out[good.size() - 12 + i] = '\x7f';
  const std::vector<Case> cases = {
      {"short", good.substr(0, 35)},
      {"checksum", flipped},
      {"version", version},
      {"root", root_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TokenMap::Open(c.bytes).ok());
  }
}

// Damaged nodes under a valid checksum: every read is refused or answered,
// never out of range (the sanitizers watch).
TEST(TokenMapTest, DamagedNodesNeverReadOutOfRange) {
  std::map<std::string, uint64_t> model;
  for (int i = 0; i < 300; ++i) model[StrCat("tok", i * 7919 % 1000, "x")] = i;
  TokenMapBuilder builder;
  for (const auto& [k, v] : model) ASSERT_OK(builder.Insert(k, v));
  const std::string good = builder.Finish();
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    for (int m = 0; m < 3; ++m) {
      bytes[16 + rng() % (bytes.size() - 36)] = static_cast<char>(rng());
    }
    std::string body = bytes.substr(0, bytes.size() - 4);
    uint32_t sum = MaskedCrc32c(body);
    for (int i = 0; i < 4; ++i) bytes[body.size() + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    Result<TokenMap> map = TokenMap::Open(bytes);
    if (!map.ok()) continue;
    for (const auto& [k, v] : model) (void)map->Get(k);
    TokenMap::Iterator it = map->Range();
    for (int n = 0; n < 5000; ++n) {
      Result<std::optional<TokenMapEntry>> e = it.Next();
      if (!e.ok() || !*e) break;
    }
  }
}

}  // namespace
}  // namespace vantri::quarn
