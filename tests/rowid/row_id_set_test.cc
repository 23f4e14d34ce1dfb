#include "engine/table/row_id_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/core/error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Seg = U64Segment;
using Enc = EncodedU64Array;

RowAddrTreeMap Ids(std::initializer_list<uint64_t> ids) {
  RowAddrTreeMap map;
  for (uint64_t id : ids) map.Insert(id);
  return map;
}

std::vector<uint64_t> Values(const RowAddrTreeMap& map) { return FirstAddresses(map, 1000); }

const RowIdSequence kWithHoles{
    {Seg::Range{0, 4}, Seg::RangeWithHoles{10, 15, Enc::FromValues({11, 13})}}};
const RowIdSequence kWithBitmap{
    {Seg::Range{0, 3}, Seg::RangeWithBitmap{20, 24, SegmentBitmap({0b1101}, 4)}}};

TEST(RowIdSetTest, SetOfSequence) {
  EXPECT_EQ(Values(RowIdSetFromSequence(kWithHoles)),
            (std::vector<uint64_t>{0, 1, 2, 3, 10, 12, 14}));
  EXPECT_EQ(Values(RowIdSetFromSequence(kWithBitmap)),
            (std::vector<uint64_t>{0, 1, 2, 20, 22, 23}));
  EXPECT_TRUE(RowIdSetFromSequence(RowIdSequence{{Seg::Range{0, 0}}}).IsEmpty());
}

TEST(RowIdSetTest, MaskToOffsetRanges) {
  using R = std::vector<OffsetRange>;
  struct Case {
    RowIdSequence sequence;
    RowAddrMask mask;
    R expected;
  };
  const RowIdSequence hundred{{Seg::Range{100, 110}}};
  const RowIdSequence array{{Seg::FromSlice({7, 3, 9})}};
  const std::vector<Case> cases = {
      {hundred, RowAddrMask::AllowList(Ids({102, 103, 104, 108})), R{{2, 5}, {8, 9}}},
      {hundred, RowAddrMask::BlockList(Ids({100, 101})), R{{2, 10}}},
      {kWithHoles, RowAddrMask::AllowList(Ids({12, 14})), R{{5, 7}}},
      {kWithBitmap, RowAddrMask::AllowList(Ids({22, 23})), R{{4, 6}}},
      {array, RowAddrMask::AllowList(Ids({3, 9})), R{{1, 3}}},
      {array, RowAddrMask::BlockList(Ids({3})), R{{0, 1}, {2, 3}}},
      {RowIdSequence{{Seg::Range{0, 5}, Seg::Range{5, 10}}}, RowAddrMask::AllRows(),
       R{{0, 5}, {5, 10}}},
      {RowIdSequence{{Seg::Range{0, 0}, Seg::Range{7, 9}}}, RowAddrMask::AllowList(Ids({0, 7})),
       R{{0, 1}}},
      {RowIdSequence{}, RowAddrMask::AllRows(), R{}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(MaskToOffsetRanges(cases[i].sequence, cases[i].mask), cases[i].expected) << i;
  }
}

TEST(RowIdSetTest, FirstAddresses) {
  RowAddrTreeMap map = Ids({(3ull << 32) + 1, (3ull << 32) + 2, (1ull << 32) + 9});
  EXPECT_EQ(FirstAddresses(map, 5),
            (std::vector<uint64_t>{(1ull << 32) + 9, (3ull << 32) + 1, (3ull << 32) + 2}));
  EXPECT_EQ(FirstAddresses(map, 2).size(), 2u);
  EXPECT_TRUE(FirstAddresses(map, 0).empty());
}

TEST(RowIdSetTest, SplitRowIdSequences) {
  auto seq = [](std::vector<Seg> s) { return RowIdSequence{std::move(s)}; };
  ASSERT_OK_AND_ASSIGN(
      auto split, SplitRowIdSequences({seq({Seg::Range{0, 5}}), seq({Seg::Range{5, 8}})}, {3, 5}));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0], seq({Seg::Range{0, 3}}));
  EXPECT_EQ(split[1], seq({Seg::Range{3, 8}}));
  ASSERT_OK_AND_ASSIGN(auto zero_first, SplitRowIdSequences({seq({Seg::Range{0, 3}})}, {0, 3}));
  EXPECT_EQ(zero_first, (std::vector<RowIdSequence>{seq({}), seq({Seg::Range{0, 3}})}));
  ASSERT_OK_AND_ASSIGN(auto none, SplitRowIdSequences({}, {}));
  EXPECT_TRUE(none.empty());
  ASSERT_OK_AND_ASSIGN(auto one_empty, SplitRowIdSequences({}, {0}));
  EXPECT_EQ(one_empty, (std::vector<RowIdSequence>{seq({})}));

  auto too_many = SplitRowIdSequences({seq({Seg::Range{0, 5}})}, {2, 2});
  ASSERT_FALSE(too_many.ok());
  EXPECT_TRUE(too_many.status().Is(ErrorKind::kInvalidInput));
  EXPECT_NE(too_many.status().ToString().find("Got too many segments for the provided chunk "
                                              "lengths. Processed 2 chunks out of 2 expected"),
            std::string::npos);
  auto too_few = SplitRowIdSequences({seq({Seg::Range{0, 5}})}, {4, 2});
  ASSERT_FALSE(too_few.ok());
  EXPECT_NE(too_few.status().ToString().find(
                "Got too few segments for chunk 1. Expected chunk size: 2, remaining needed: 1"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn

namespace vantri::quarn {
namespace {

// Masked offsets against a per-row scan of the flattened sequence.
TEST(RowIdSetTest, MaskToOffsetRangesMatchesRowScan) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 60; ++round) {
    RowIdSequence sequence;
    std::vector<uint64_t> flat;
    std::vector<size_t> segment_ends;
    for (int s = 0; s < 4; ++s) {
      const uint64_t base = rng() % 200;
      std::vector<uint64_t> values;
      if (s % 2 == 0) {
        for (uint64_t v = base; v < base + rng() % 30; ++v) values.push_back(v);
      } else {
        std::set<uint64_t> picked;
        for (int i = 0; i < 20; ++i) picked.insert(base + rng() % 60);
        values.assign(picked.begin(), picked.end());
        if (round % 2 == 0) std::shuffle(values.begin(), values.end(), rng);
      }
      sequence.segments.push_back(U64Segment::FromSlice(values));
      flat.insert(flat.end(), values.begin(), values.end());
      segment_ends.push_back(flat.size());
    }
    RowAddrTreeMap listed;
    for (int i = 0; i < 40; ++i) listed.Insert(rng() % 260);
    const RowAddrMask mask =
        round % 2 == 0 ? RowAddrMask::AllowList(listed) : RowAddrMask::BlockList(listed);
    std::vector<OffsetRange> expected;
    size_t segment_begin = 0;
    for (size_t end : segment_ends) {
      std::optional<OffsetRange> open;
      for (size_t k = segment_begin; k < end; ++k) {
        if (!mask.Selected(flat[k])) continue;
        if (open && open->end == k) {
          ++open->end;
        } else {
          if (open) expected.push_back(*open);
          open = OffsetRange{k, k + 1};
        }
      }
      if (open) expected.push_back(*open);
      segment_begin = end;
    }
    ASSERT_EQ(MaskToOffsetRanges(sequence, mask), expected) << round;
  }
}

}  // namespace
}  // namespace vantri::quarn
