#include "engine/table/row_id_segment.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/core/error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Seg = U64Segment;
using Enc = EncodedU64Array;

std::vector<uint64_t> Iota(uint64_t from, uint64_t to, std::set<uint64_t> without = {}) {
  std::vector<uint64_t> out;
  for (uint64_t v = from; v < to; ++v) {
    if (!without.count(v)) out.push_back(v);
  }
  return out;
}

TEST(EncodedU64ArrayTest, FormFollowsSpread) {
  struct Case {
    std::vector<uint64_t> values;
    size_t form;  // index of Enc::Rep
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{9}, 0},
      {{0, 65535}, 0},
      {{0, 65536}, 1},
      {{10, 10 + 4294967295ull}, 1},
      {{10, 10 + 4294967296ull}, 2},
  };
  for (const Case& c : cases) {
    Enc a = Enc::FromValues(c.values);
    EXPECT_EQ(a.rep().index(), c.form) << c.values.size();
    EXPECT_EQ(a.Values(), c.values);
  }
  Enc a = Enc::FromValues({7, 5, 9});
  EXPECT_EQ(a, Enc(Enc::U16Array{5, {2, 0, 4}}));
  EXPECT_EQ(a.Values(), (std::vector<uint64_t>{7, 5, 9}));
  EXPECT_EQ(a.Get(3), std::nullopt);
}

TEST(EncodedU64ArrayTest, PositionSearch) {
  const Enc a(Enc::U16Array{100, {0, 2, 4}});
  using P = std::pair<bool, uint64_t>;
  EXPECT_EQ(a.Position(99), P(false, 0));
  EXPECT_EQ(a.Position(102), P(true, 1));
  EXPECT_EQ(a.Position(103), P(false, 2));
  EXPECT_EQ(a.Position(70100), P(false, 3));
  EXPECT_EQ(Enc().Position(5), P(false, 0));
  // Against a linear reference over a sorted u64 list.
  std::vector<uint64_t> values = {1, 5, 5, 9, 1ull << 40};
  const Enc big = Enc::FromValues(values);
  for (uint64_t key : {0ull, 1ull, 3ull, 5ull, 9ull, 10ull, 1ull << 40, (1ull << 40) + 1}) {
    auto it = std::upper_bound(values.begin(), values.end(), key);
    const bool found = it != values.begin() && *(it - 1) == key;
    const uint64_t expect = found ? static_cast<uint64_t>(it - values.begin() - 1)
                                  : static_cast<uint64_t>(it - values.begin());
    EXPECT_EQ(big.Position(key), P(found, expect)) << key;
  }
}

TEST(EncodedU64ArrayTest, FromValuesSkipping) {
  EXPECT_EQ(Enc::FromValuesSkipping({10, 11, 12, 13}, {1, 3}).Values(),
            (std::vector<uint64_t>{10, 12}));
  EXPECT_EQ(Enc::FromValuesSkipping({10, 11, 12, 13}, {0, 1, 2, 3}), Enc());
}

TEST(U64SegmentTest, FormChoiceTable) {
  struct Case {
    std::vector<uint64_t> values;
    Seg expected;
  };
  SegmentBitmap b05({0x05}, 3);
  SegmentBitmap b0_31({0x01, 0x00, 0x00, 0x80}, 32);
  SegmentBitmap b0246({0x55}, 7);
  const std::vector<Case> cases = {
      {{}, Seg::Range{0, 0}},
      {{9}, Seg::Range{9, 10}},
      {{3, 4, 5, 6}, Seg::Range{3, 7}},
      {{7, 3, 5}, Seg::Array{Enc(Enc::U16Array{3, {4, 0, 2}})}},
      {{5, 3}, Seg::Array{Enc(Enc::U16Array{3, {2, 0}})}},
      {{0, 2}, Seg::RangeWithBitmap{0, 3, b05}},
      {Iota(0, 100, {50}), Seg::RangeWithHoles{0, 100, Enc(Enc::U16Array{50, {0}})}},
      {{0, 1000}, Seg::SortedArray{Enc(Enc::U16Array{0, {0, 1000}})}},
      // Ties: holes before bitmap, bitmap before sorted array.
      {Iota(0, 32, {5}), Seg::RangeWithHoles{0, 32, Enc(Enc::U16Array{5, {0}})}},
      {{0, 31}, Seg::RangeWithBitmap{0, 32, b0_31}},
      {{0, 2, 4, 6}, Seg::RangeWithBitmap{0, 7, b0246}},
  };
  for (const Case& c : cases) {
    const Seg s = Seg::FromSlice(c.values);
    EXPECT_EQ(s, c.expected) << c.values.size();
    EXPECT_EQ(s.Values(), c.values);
    EXPECT_EQ(s.Len(), c.values.size());
  }
}

// Every query against the plain list the segment was built from.
TEST(U64SegmentTest, QueriesMatchValueListModel) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::set<uint64_t> picked;
    const uint64_t base = rng() % 2 == 0 ? 0 : (rng() % (1ull << 40));
    const uint64_t spread = 1 + rng() % (round % 3 == 0 ? 70000 : 200);
    const size_t n = rng() % 60;
    for (size_t i = 0; i < n; ++i) picked.insert(base + rng() % spread);
    std::vector<uint64_t> values(picked.begin(), picked.end());
    if (round % 4 == 0) std::shuffle(values.begin(), values.end(), rng);
    const Seg s = Seg::FromSlice(values);
    ASSERT_EQ(s.Values(), values);
    ASSERT_EQ(s.Len(), values.size());
    for (size_t i = 0; i <= values.size(); ++i) {
      ASSERT_EQ(s.Get(i), i < values.size() ? std::optional<uint64_t>(values[i]) : std::nullopt);
    }
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(s.Position(values[i]), i);
    ASSERT_EQ(s.Position(base + spread + 5), std::nullopt);
    if (!values.empty()) {
      auto [lo, hi] = std::minmax_element(values.begin(), values.end());
      ASSERT_EQ(s.InclusiveRange(), std::make_pair(*lo, *hi));
    } else {
      ASSERT_EQ(s.InclusiveRange(), std::nullopt);
    }
    const uint64_t off = values.empty() ? 0 : rng() % (values.size() + 2);
    const uint64_t len = rng() % 10;
    std::vector<uint64_t> expect;
    for (uint64_t i = off; i < values.size() && expect.size() < len; ++i)
      expect.push_back(values[i]);
    ASSERT_EQ(s.Slice(off, len).Values(), expect);
    // Delete a random subset of positions.
    std::vector<uint32_t> positions;
    std::vector<uint64_t> kept;
    for (size_t i = 0; i < values.size(); ++i) {
      if (rng() % 3 == 0) {
        positions.push_back(static_cast<uint32_t>(i));
      } else {
        kept.push_back(values[i]);
      }
    }
    Seg d = s;
    d.Delete(positions);
    ASSERT_EQ(d.Values(), kept);
    if (std::holds_alternative<Seg::Array>(s.rep()) && !kept.empty()) {
      ASSERT_TRUE(std::holds_alternative<Seg::Array>(d.rep()));
    }
  }
}

TEST(U64SegmentTest, DeleteSliceAndEquality) {
  Seg s = Seg::Range{10, 20};
  s.Delete({0});
  EXPECT_EQ(s, Seg(Seg::Range{11, 20}));
  Seg t = Seg::Range{10, 20};
  t.Delete({5});
  EXPECT_EQ(t, Seg(Seg::RangeWithBitmap{10, 20, SegmentBitmap({0xDF, 0x03}, 10)}));
  Seg all = Seg::Range{10, 13};
  all.Delete({0, 1, 2});
  EXPECT_EQ(all, Seg(Seg::Range{0, 0}));
  Seg arr = Seg::FromSlice({3, 1, 2});
  arr.Delete({0});
  EXPECT_TRUE(std::holds_alternative<Seg::Array>(arr.rep()));
  EXPECT_EQ(Seg(Seg::Range{10, 20}).Slice(2, 3), Seg(Seg::Range{12, 15}));
  EXPECT_EQ(Seg(Seg::Range{10, 20}).Slice(2, 0), Seg(Seg::Range{0, 0}));
  EXPECT_EQ(Seg(Seg::Range{10, 20}).Slice(30, 2), Seg(Seg::Range{0, 0}));
  EXPECT_NE(Seg(Seg::Range{5, 6}), Seg(Seg::SortedArray{Enc::FromValues({5})}));
}

TEST(SegmentBitmapTest, CountOnesIn) {
  const SegmentBitmap b = SegmentBitmap::NewFull(20);
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{0xFF, 0xFF, 0x0F}));
  const SegmentBitmap m({0b10110110, 0xFF, 0b00000101}, 19);
  for (uint64_t off = 0; off < 24; ++off) {
    for (uint64_t len = 0; off + len <= 24; ++len) {
      uint64_t expect = 0;
      for (uint64_t i = off; i < off + len; ++i) expect += (m.bytes()[i / 8] >> (i % 8)) & 1;
      ASSERT_EQ(m.CountOnesIn(off, len), expect) << off << " " << len;
    }
  }
}

// Segments that break the builders' invariants (as stored data may) answer
// without reading outside their storage.
TEST(U64SegmentTest, BrokenInvariantsStayInBounds) {
  const std::vector<Seg> broken = {
      Seg::RangeWithBitmap{0, 1000, SegmentBitmap({0xFF}, 1000)},
      Seg::RangeWithBitmap{10, 5, SegmentBitmap({0xFF}, 0)},
      Seg::RangeWithHoles{0, 4, Enc::FromValues({9, 1, 7, 2, 3, 0, 8})},
      Seg::Range{10, 5},
      Seg::SortedArray{Enc::FromValues({5, 1, 3})},
  };
  for (const Seg& s : broken) {
    const uint64_t n = s.Len();
    EXPECT_LE(s.Values().size(), 1000u);
    for (uint64_t i = 0; i < n + 2; ++i) static_cast<void>(s.Get(i));
    for (uint64_t v = 0; v < 12; ++v) static_cast<void>(s.Position(v));
    static_cast<void>(s.InclusiveRange());
    static_cast<void>(s.Slice(1, 3));
    Seg copy = s;
    copy.Delete({0});
  }
}

TEST(RowIdSequenceTest, ExtendJoinsMeetingRanges) {
  auto seq = [](std::vector<Seg> s) { return RowIdSequence{std::move(s)}; };
  RowIdSequence a = seq({Seg::Range{0, 5}});
  a.Extend(seq({Seg::Range{5, 8}, Seg::Range{10, 12}}));
  EXPECT_EQ(a, seq({Seg::Range{0, 8}, Seg::Range{10, 12}}));
  RowIdSequence b = seq({Seg::Range{0, 5}});
  b.Extend(seq({Seg::Range{6, 8}}));
  EXPECT_EQ(b, seq({Seg::Range{0, 5}, Seg::Range{6, 8}}));
  RowIdSequence c;
  c.Extend(seq({Seg::Range{5, 8}}));
  EXPECT_EQ(c, seq({Seg::Range{5, 8}}));
}

TEST(RowIdSequenceTest, IdsAtRanges) {
  const RowIdSequence s{{Seg::Range{0, 4}, Seg::Range{10, 14}}};
  ASSERT_OK_AND_ASSIGN(auto ids, s.IdsAtRanges({{1, 3}, {6, 9}}));
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 12, 13}));
  ASSERT_OK_AND_ASSIGN(auto repeat, s.IdsAtRanges({{2, 4}, {3, 5}}));
  EXPECT_EQ(repeat, (std::vector<uint64_t>{2, 3, 3, 10}));
  auto bad = s.IdsAtRanges({{3, 5}, {1, 2}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(ErrorKind::kInternal));
  EXPECT_EQ(bad.status().message(), "Selection is not sorted");
  ASSERT_OK_AND_ASSIGN(auto none, RowIdSequence{}.IdsAtRanges({{0, 3}}));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vantri::quarn

namespace vantri::quarn {
namespace {

// Lookups at positions against the flattened values of random sequences.
TEST(RowIdSequenceTest, IdsAtRangesMatchesFlatModel) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 100; ++round) {
    RowIdSequence sequence;
    std::vector<uint64_t> flat;
    uint64_t next = rng() % 50;
    for (int s = 0; s < 4; ++s) {
      std::vector<uint64_t> values;
      const size_t n = rng() % 50;
      for (size_t i = 0; i < n; ++i) {
        next += 1 + (rng() % 4 == 0 ? rng() % 3 : 0);
        values.push_back(next);
      }
      sequence.segments.push_back(U64Segment::FromSlice(values));
      flat.insert(flat.end(), values.begin(), values.end());
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<uint64_t> expected;
    uint64_t at = 0;
    while (at < flat.size() + 5) {
      const uint64_t begin = at + rng() % 6;
      const uint64_t stop = begin + rng() % 8;
      ranges.emplace_back(begin, stop);
      for (uint64_t p = begin; p < stop && p < flat.size(); ++p) expected.push_back(flat[p]);
      at = stop;
    }
    ASSERT_OK_AND_ASSIGN(auto ids, sequence.IdsAtRanges(ranges));
    ASSERT_EQ(ids, expected) << round;
  }
}

}  // namespace
}  // namespace vantri::quarn
