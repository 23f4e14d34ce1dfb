#include "engine/io/read_batch_params.h"

#include "engine/core/error.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace io_testing;  // NOLINT

using R = std::vector<RowRange>;

TEST(ReadBatchParamsTest, Validity) {
  struct Case {
    ReadBatchParams params;
    uint64_t len;
    bool valid;
  };
  const std::vector<Case> cases = {
      {ReadBatchParams::Range(3, 3), 4, true},
      {ReadBatchParams::Range(3, 3), 3, false},
      {ReadBatchParams::Range(0, 0), 0, false},
      {ReadBatchParams::RangeFull(), 0, true},
      {ReadBatchParams::RangeFrom(0), 0, false},
      {ReadBatchParams::RangeTo(5), 5, true},
      {ReadBatchParams::RangeTo(6), 5, false},
      {ReadBatchParams::Ranges({{9, 2}, {0, 5}}), 5, true},
      {ReadBatchParams::Ranges({{0, 6}}), 5, false},
      {ReadBatchParams::Ranges({}), 0, true},
      {ReadBatchParams::Indices({7, 3}, {false, true}), 4, true},
      {ReadBatchParams::Indices({7}, {false}), 0, false},
      {ReadBatchParams::Indices({4}), 4, false},
      {ReadBatchParams::Indices({}), 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.params.valid_given_len(c.len), c.valid) << c.params.ToString() << " len " << c.len;
  }
}

TEST(ReadBatchParamsTest, Slices) {
  struct Case {
    ReadBatchParams params;
    uint64_t start, length;
    std::string expected;  // display text, or the error message
  };
  const std::vector<Case> cases = {
      {ReadBatchParams::Ranges({{0, 5}, {10, 20}}), 5, 3, "Ranges(5..5,10..13)"},
      {ReadBatchParams::Ranges({{0, 5}}), 3, 4,
       "Cannot slice from 3 with length 4 given a selection of size 5"},
      {ReadBatchParams::RangeTo(10), 8, 2, "Range(8..10)"},
      {ReadBatchParams::RangeTo(10), 8, 3,
       "Cannot slice from 8 with length 3 given a selection of size 10"},
      {ReadBatchParams::RangeFrom(100), 5, 10, "Range(105..115)"},
      {ReadBatchParams::Range(10, 20), 2, 3, "Range(12..15)"},
      {ReadBatchParams::Range(10, 20), 8, 3,
       "Cannot slice from 8 with length 3 given a selection of size 10"},
      {ReadBatchParams::RangeFull(), 3, 4, "Range(3..7)"},
      {ReadBatchParams::Indices({1, 5, 9, 11}), 1, 2, "Indices(5,9)"},
      {ReadBatchParams::Indices({1, 5}), 1, 2,
       "Cannot slice from 1 with length 2 given a selection of size 2"},
  };
  for (const Case& c : cases) {
    Result<ReadBatchParams> sliced = c.params.slice(c.start, c.length);
    if (sliced.ok()) {
      EXPECT_EQ(sliced->ToString(), c.expected);
    } else {
      EXPECT_EQ(AsQuarnError(sliced.status())->kind(), ErrorKind::kInvalidInput);
      EXPECT_NE(sliced.status().ToString().find(c.expected), std::string::npos)
          << sliced.status().ToString();
    }
  }
}

TEST(ReadBatchParamsTest, OffsetsAndRanges) {
  Result<RowOffsets> full = ReadBatchParams::RangeFull().to_offsets();
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.status().ToString().find("cannot materialize RangeFull"), std::string::npos);
  EXPECT_FALSE(ReadBatchParams::RangeFrom(2).to_ranges().ok());
  EXPECT_EQ(ReadBatchParams::RangeFull().to_offsets_total(4).values,
            (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(ReadBatchParams::RangeFrom(5).to_offsets_total(4).values, std::vector<uint32_t>{});
  ASSERT_OK_AND_ASSIGN(RowOffsets backwards, ReadBatchParams::Range(7, 5).to_offsets());
  EXPECT_TRUE(backwards.values.empty());
  ASSERT_OK_AND_ASSIGN(RowOffsets ranges, ReadBatchParams::Ranges({{0, 2}, {5, 7}}).to_offsets());
  EXPECT_EQ(ranges.values, (std::vector<uint32_t>{0, 1, 5, 6}));
  ASSERT_OK_AND_ASSIGN(RowOffsets with_nulls,
                       ReadBatchParams::Indices({3, 0, 8}, {true, false, true}).to_offsets());
  EXPECT_TRUE(with_nulls.IsNull(1));
  ASSERT_OK_AND_ASSIGN(R repeated, ReadBatchParams::Indices({4, 4, 2}).to_ranges());
  EXPECT_EQ(repeated, (R{{4, 5}, {4, 5}, {2, 3}}));
  ASSERT_OK_AND_ASSIGN(
      R cut, ReadBatchParams::Ranges({{(1ull << 32) + 1, (1ull << 32) + 3}}).iter_offset_ranges());
  EXPECT_EQ(cut, (R{{1, 3}}));
}

TEST(ReadBatchParamsTest, DisplayText) {
  EXPECT_EQ(ReadBatchParams::Range(10, 13).ToString(), "Range(10..13)");
  EXPECT_EQ(ReadBatchParams::Indices({1, 5, 9}).ToString(), "Indices(1,5,9)");
  EXPECT_EQ(ReadBatchParams::Ranges({}).ToString(), "Ranges()");
  EXPECT_EQ(ReadBatchParams::Indices({}).ToString(), "Indices()");
  EXPECT_EQ(ReadBatchParams::RangeFull().ToString(), "RangeFull");
  EXPECT_EQ(ReadBatchParams::RangeTo(4).ToString(), "RangeTo(4)");
  EXPECT_EQ(ReadBatchParams::RangeFrom(4).ToString(), "RangeFrom(4)");
}

}  // namespace
}  // namespace vantri::quarn
