#include "engine/table/row_id_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Seg = U64Segment;

FragmentRowIdEntry Entry(uint32_t fragment, std::vector<Seg> segments,
                         std::vector<uint32_t> deleted = {}) {
  return FragmentRowIdEntry{
      std::make_shared<const RowIdSequence>(RowIdSequence{std::move(segments)}),
      deleted.empty()
          ? nullptr
          : std::make_shared<const DeletionVector>(DeletionVector::FromOffsets(deleted)),
      fragment};
}

constexpr uint64_t Addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) + offset; }

TEST(RowIdIndexTest, ChunksOfFragments) {
  auto chunks = IndexChunksOfFragments({Entry(7, {Seg::Range{100, 110}}, {2, 3})});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].first, 100u);
  EXPECT_EQ(chunks[0].last, 109u);
  EXPECT_TRUE(std::holds_alternative<Seg::RangeWithBitmap>(chunks[0].row_ids.rep()));
  EXPECT_EQ(chunks[0].addresses.Values(),
            (std::vector<uint64_t>{Addr(7, 0), Addr(7, 1), Addr(7, 4), Addr(7, 5), Addr(7, 6),
                                   Addr(7, 7), Addr(7, 8), Addr(7, 9)}));
  // Offsets keep counting through deleted rows and empty or fully deleted segments.
  auto skipped = IndexChunksOfFragments(
      {Entry(1, {Seg::Range{0, 5}, Seg::Range{0, 0}, Seg::Range{20, 25}}, {5})});
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[1].addresses.Values().front(), Addr(1, 6));
  EXPECT_TRUE(IndexChunksOfFragments({Entry(1, {Seg::Range{0, 2}}, {0, 1})}).empty());
}

TEST(RowIdIndexTest, Lookups) {
  struct Case {
    std::vector<FragmentRowIdEntry> entries;
    std::map<uint64_t, std::optional<uint64_t>> lookups;
    size_t chunks;
  };
  const std::vector<Case> cases = {
      {{Entry(3, {Seg::Range{0, 5}})}, {{2, Addr(3, 2)}, {5, std::nullopt}}, 1},
      {{Entry(3, {Seg::Range{0, 5}}, {1})},
       {{1, std::nullopt}, {3, Addr(3, 3)}, {0, Addr(3, 0)}},
       1},
      {{Entry(3, {Seg::Range{0, 2}, Seg::Range{10, 12}})},
       {{1, Addr(3, 1)}, {10, Addr(3, 2)}, {11, Addr(3, 3)}, {5, std::nullopt}, {12, std::nullopt}},
       2},
      {{Entry(1, {Seg::FromSlice({0, 2, 4})}), Entry(2, {Seg::FromSlice({1, 3})})},
       {{0, Addr(1, 0)}, {1, Addr(2, 0)}, {2, Addr(1, 1)}, {3, Addr(2, 1)}, {4, Addr(1, 2)}},
       1},
      {{Entry(1, {Seg::Range{0, 10}}), Entry(2, {Seg::Range{10, 20}})},
       {{9, Addr(1, 9)}, {10, Addr(2, 0)}},
       2},
      {{Entry(1, {Seg::Range{0, 10}}), Entry(2, {Seg::Range{9, 20}})},
       {{8, Addr(1, 8)}, {10, Addr(2, 1)}, {19, Addr(2, 10)}},
       1},
      {{}, {{0, std::nullopt}}, 0},
      {{Entry(1, {}), Entry(2, {Seg::Range{0, 3}}, {0, 1, 2})}, {{1, std::nullopt}}, 0},
      {{Entry(1, {Seg::Range{10, 20}}), Entry(2, {Seg::Range{30, 40}})},
       {{5, std::nullopt}, {25, std::nullopt}, {45, std::nullopt}},
       2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_OK_AND_ASSIGN(RowIdIndex index, RowIdIndex::New(cases[i].entries));
    EXPECT_EQ(index.chunks().size(), cases[i].chunks) << i;
    for (const auto& [id, expected] : cases[i].lookups) {
      EXPECT_EQ(index.Get(id), expected) << "case " << i << " id " << id;
    }
  }
}

// Random fragments of shuffled unique ids with deletions against a plain map.
TEST(RowIdIndexTest, MatchesMapModel) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint64_t> ids(300);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i * (1 + round % 3);
    std::shuffle(ids.begin(), ids.end(), rng);
    if (round % 2 == 0) std::sort(ids.begin(), ids.begin() + 150);
    std::map<uint64_t, uint64_t> model;
    std::vector<FragmentRowIdEntry> entries;
    size_t at = 0;
    for (uint32_t fragment = 0; at < ids.size(); ++fragment) {
      std::vector<Seg> segments;
      std::vector<uint32_t> deleted;
      uint32_t offset = 0;
      for (int s = 0; s < 3 && at < ids.size(); ++s) {
        const size_t n = std::min<size_t>(ids.size() - at, 1 + rng() % 40);
        std::vector<uint64_t> values(ids.begin() + at, ids.begin() + at + n);
        std::sort(values.begin(), values.end(),
                  [&](uint64_t a, uint64_t b) { return round % 3 == 0 ? a > b : a < b; });
        for (uint64_t v : values) {
          if (rng() % 5 == 0) {
            deleted.push_back(offset);
          } else {
            model[v] = Addr(fragment, offset);
          }
          ++offset;
        }
        segments.push_back(Seg::FromSlice(values));
        at += n;
      }
      entries.push_back(Entry(fragment, std::move(segments), deleted));
    }
    ASSERT_OK_AND_ASSIGN(RowIdIndex index, RowIdIndex::New(entries));
    for (uint64_t id = 0; id < 1000; ++id) {
      auto it = model.find(id);
      ASSERT_EQ(index.Get(id),
                it == model.end() ? std::nullopt : std::optional<uint64_t>(it->second))
          << "round " << round << " id " << id;
    }
  }
}

}  // namespace
}  // namespace vantri::quarn
