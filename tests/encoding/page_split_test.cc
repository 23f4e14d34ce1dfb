#include "engine/encoding/page_split.h"

#include <vector>

#include "engine/encoding/format.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

arrow::ArrayPtr Sequence(int64_t n) {
  arrow::NumericBuilder<int64_t> b(arrow::Int64());
  for (int64_t i = 0; i < n; ++i) b.Append(i);
  return *b.Finish();
}

std::vector<int64_t> Lengths(const std::vector<arrow::ArrayVector>& pages) {
  std::vector<int64_t> out;
  for (const auto& p : pages) {
    int64_t rows = 0;
    for (const auto& a : p) rows += a->length();
    out.push_back(rows);
  }
  return out;
}

TEST(PageSplitTest, CutsOneLargeArrayIntoEvenPages) {
  arrow::ArrayPtr a = Sequence(100);
  const uint64_t memory = static_cast<uint64_t>(a->MemorySize());
  // 2.5 times the page size gives 3 pages of ceil(100 / 3) rows, the last the rest.
  std::vector<arrow::ArrayVector> pages = SplitPrimitivePages({a}, memory * 2 / 5);
  EXPECT_EQ(Lengths(pages), (std::vector<int64_t>{34, 34, 32}));
  EXPECT_EQ(pages[1][0]->offset(), 34);
  EXPECT_EQ(pages[1][0]->buffer(1), a->buffer(1));  // slices share the buffers

  EXPECT_EQ(Lengths(SplitPrimitivePages({Sequence(2)}, 1)), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(Lengths(SplitPrimitivePages({a, a}, 1)), (std::vector<int64_t>{200}));
  EXPECT_EQ(Lengths(SplitPrimitivePages({a}, memory)), (std::vector<int64_t>{100}));
  EXPECT_EQ(Lengths(SplitPrimitivePages({a}, 0)), (std::vector<int64_t>{100}));
  EXPECT_TRUE(SplitPrimitivePages({}, 10).empty());
}

TEST(PageSplitTest, EmptyStructRowsAndLayerNames) {
  arrow::ArrayPtr none = EmptyStructArray(0);
  EXPECT_EQ(none->length(), 0);
  arrow::ArrayPtr five = EmptyStructArray(5);
  EXPECT_EQ(five->length(), 5);
  EXPECT_EQ(five->num_children(), 0);
  EXPECT_EQ(five->null_count(), 0);
  EXPECT_OK(five->ValidateFull());
  EXPECT_EQ(encodings21::RepdefLayerKindName(1), "RepdefAllValidItem");
  EXPECT_EQ(encodings21::RepdefLayerKindName(6), "RepdefNullAndEmptyList");
  EXPECT_EQ(encodings21::RepdefLayerKindName(7), "7");
}

}  // namespace
}  // namespace vantri::quarn
