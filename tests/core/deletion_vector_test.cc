#include "engine/core/deletion_vector.h"

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Kind = DeletionVector::Kind;

DeletionVector FromCount(LengthHint hint, uint32_t n) {
  uint32_t i = 0;
  return DeletionVector::FromOffsets(hint, [&]() -> std::optional<uint32_t> {
    if (i == n) return std::nullopt;
    return i++ * 3;
  });
}

TEST(DeletionVectorTest, FormFollowsTheLengthPromise) {
  struct Case {
    LengthHint hint;
    uint32_t n;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {LengthHint::Exact(0), 0, Kind::kNoDeletions}, {LengthHint::Unknown(), 0, Kind::kSet},
      {LengthHint::Exact(4999), 4999, Kind::kSet},   {LengthHint::Exact(5000), 5000, Kind::kBitmap},
      {LengthHint::Unknown(), 5000, Kind::kSet},     {LengthHint::Unknown(), 5001, Kind::kBitmap},
      {LengthHint{10, 6000}, 5001, Kind::kBitmap},   {LengthHint{0, 4999}, 100, Kind::kSet},
  };
  for (const Case& c : cases) {
    DeletionVector dv = FromCount(c.hint, c.n);
    EXPECT_EQ(dv.kind(), c.kind) << c.n;
    EXPECT_EQ(dv.Count(), c.n);
  }
  // Duplicates collapse in either form.
  DeletionVector dup = DeletionVector::FromOffsets({4, 4, 1});
  EXPECT_EQ(dup.Count(), 2u);
}

TEST(DeletionVectorTest, QueriesAgreeAcrossForms) {
  DeletionVector none;
  EXPECT_TRUE(none.ContainsRange(5, 5));
  EXPECT_FALSE(none.ContainsRange(5, 6));
  EXPECT_FALSE(none.BuildPredicate({1, 2}).has_value());

  DeletionVector set = DeletionVector::FromSet({3, 4});
  EXPECT_TRUE(set.ContainsRange(3, 5));
  EXPECT_FALSE(set.ContainsRange(3, 6));
  DeletionVector bitmap = DeletionVector::FromBitmap(Bitmap::Of({3, 4}));
  EXPECT_TRUE(bitmap.ContainsRange(3, 5));
  EXPECT_FALSE(bitmap.ContainsRange(2, 5));

  DeletionVector nine = DeletionVector::FromSet({9, 2, 5});
  EXPECT_EQ(nine.ToSortedVector(), (std::vector<uint32_t>{2, 5, 9}));
  std::vector<uint32_t> any = nine.Iter();
  std::sort(any.begin(), any.end());
  EXPECT_EQ(any, (std::vector<uint32_t>{2, 5, 9}));

  DeletionVector one = DeletionVector::FromBitmap(Bitmap::Of({1}));
  EXPECT_EQ(*one.BuildPredicate({(uint64_t{7} << 32) | 0, (uint64_t{7} << 32) | 1}),
            (std::vector<bool>{true, false}));
}

TEST(DeletionVectorTest, WeightsCountOwnedMemory) {
  DeepSizeContext ctx;
  EXPECT_EQ(DeletionVector().DeepSizeOfChildren(ctx), 0u);
  // No containers: the 8-byte portable header alone.
  EXPECT_EQ(DeletionVector::FromBitmap(Bitmap()).DeepSizeOfChildren(ctx), 8u);
  Bitmap b = Bitmap::FromRange(0, 5000);
  for (uint32_t v = 0; v < 10; ++v) b.Add(65536 + v);
  EXPECT_EQ(DeletionVector::FromBitmap(b).DeepSizeOfChildren(ctx), 8u + 8200 + 28);
  DeletionVector set = DeletionVector::FromSet({1, 2, 3});
  EXPECT_GE(set.DeepSizeOfChildren(ctx), 12u);
  EXPECT_EQ(set.DeepSizeOfChildren(ctx) % 4, 0u);
}

TEST(LiveRowOffsetMapperTest, MatchesLinearScan) {
  LiveRowOffsetMapper fixed(
      std::make_shared<const DeletionVector>(DeletionVector::FromSet({0, 1, 5})));
  EXPECT_EQ(fixed.PhysicalOffset(0), 2u);
  EXPECT_EQ(fixed.PhysicalOffset(2), 4u);
  EXPECT_EQ(fixed.PhysicalOffset(3), 6u);
  EXPECT_EQ(fixed.PhysicalOffset(10), 13u);

  LiveRowOffsetMapper plain(std::make_shared<const DeletionVector>());
  for (uint32_t i = 0; i < 50; i += 7) EXPECT_EQ(plain.PhysicalOffset(i), i);

  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint32_t> deleted;
    std::vector<uint32_t> live;
    for (uint32_t o = 0; o < 300; ++o) {
      if (rng() % 3 == 0) {
        deleted.push_back(o);
      } else {
        live.push_back(o);
      }
    }
    auto dv = std::make_shared<const DeletionVector>(
        round % 2 ? DeletionVector::FromSet({deleted.begin(), deleted.end()})
                  : DeletionVector::FromBitmap(Bitmap::FromValues(deleted)));
    LiveRowOffsetMapper mapper(dv);
    for (uint32_t logical = 0; logical < live.size(); logical += 1 + rng() % 5) {
      ASSERT_EQ(mapper.PhysicalOffset(logical), live[logical]) << logical;
    }
    // Going back restarts the search instead of looping or lying.
    EXPECT_EQ(mapper.PhysicalOffset(0), live[0]);
  }
}

}  // namespace
}  // namespace vantri::quarn
