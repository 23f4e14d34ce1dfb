#include "engine/core/arrow_forms.h"

#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

RowAddrTreeMap Rows(std::initializer_list<uint64_t> addrs) {
  RowAddrTreeMap map;
  for (uint64_t addr : addrs) map.Insert(addr);
  return map;
}

TEST(ArrowFormsTest, MaskRoundTripsThroughTwoElementArray) {
  const uint64_t kFrag7 = uint64_t{7} << 32;
  for (const RowAddrMask& mask : {RowAddrMask::AllowList(Rows({kFrag7 + 1, kFrag7 + 5})),
                                  RowAddrMask::BlockList(Rows({3})), RowAddrMask::AllRows()}) {
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr array, RowAddrMaskIntoArrow(mask));
    ASSERT_EQ(array->length(), 2);
    EXPECT_EQ(array->IsNull(0), mask.kind() == RowAddrMask::Kind::kAllowList);
    EXPECT_EQ(array->IsNull(1), mask.kind() == RowAddrMask::Kind::kBlockList);
    ASSERT_OK_AND_ASSIGN(RowAddrMask back, RowAddrMaskFromArrow(*array));
    for (uint64_t addr : {uint64_t{0}, uint64_t{3}, kFrag7 + 1, kFrag7 + 2, kFrag7 + 5}) {
      EXPECT_EQ(back.Selected(addr), mask.Selected(addr)) << addr;
    }
  }
  arrow::BooleanBuilder wrong;
  wrong.Append(true);
  EXPECT_FALSE(RowAddrMaskFromArrow(*wrong.Finish().value()).ok());
}

TEST(ArrowFormsTest, DeletionPredicateIgnoresFragmentBits) {
  DeletionVector none;
  EXPECT_FALSE(BuildDeletionPredicate(none, {1, 2}).has_value());
  DeletionVector deleted = DeletionVector::FromOffsets({1});
  const uint64_t kFrag7 = uint64_t{7} << 32;
  std::optional<arrow::ArrayPtr> keep = BuildDeletionPredicate(deleted, {kFrag7, kFrag7 + 1});
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ((*keep)->ToString(), "[true, false]");
}

}  // namespace
}  // namespace vantri::quarn
