#include "engine/encoding/statistics.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/encoding/data.h"
#include "tests/encoding/block_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace testing_util;  // NOLINT
using U64s = std::vector<uint64_t>;

template <typename T>
DataBlock Computed(std::vector<T> values, uint64_t bits = sizeof(T) * 8) {
  const uint64_t n = values.size() * sizeof(T) * 8 / bits;
  DataBlock b =
      FixedWidthDataBlock{QuarnBuffer::FromVec(std::move(values)), bits, n, BlockInfo::New()};
  ComputeStat(b);
  return b;
}

TEST(StatisticsTest, FixedWidthExamples) {
  DataBlock empty = Computed<uint64_t>({});
  EXPECT_EQ(StatOf(empty, Stat::kBitWidth), U64s{0});
  EXPECT_EQ(StatOf(empty, Stat::kRunCount), U64s{0});
  EXPECT_EQ(StatOf(empty, Stat::kBytePositionEntropy), U64s{});
  EXPECT_EQ(StatOf(empty, Stat::kCardinality), U64s{0});

  std::vector<uint32_t> chunks(2500, 0);
  chunks[10] = 5;
  chunks[1024 + 7] = 0;
  chunks[2048 + 400] = 1023;
  DataBlock bw = Computed(std::move(chunks));
  EXPECT_EQ(StatOf(bw, Stat::kBitWidth), (U64s{3, 0, 10}));
  EXPECT_EQ(StatOf(bw, Stat::kDataSize), U64s{10000});
  EXPECT_EQ(StatOf(bw, Stat::kMaxLength), U64s{4});
  EXPECT_EQ(StatOf(bw, Stat::kCardinality), U64s{});  // only 64- and 128-bit values

  DataBlock bools = Computed<uint8_t>({0xff, 0x00}, 1);
  EXPECT_EQ(StatOf(bools, Stat::kBitWidth), U64s{1});
  EXPECT_EQ(StatOf(bools, Stat::kMaxLength), U64s{0});
  EXPECT_EQ(StatOf(bools, Stat::kRunCount), U64s{16});
  EXPECT_EQ(StatOf(bools, Stat::kBytePositionEntropy), U64s{});

  DataBlock same = Computed(std::vector<uint32_t>(100, 77));
  EXPECT_EQ(StatOf(same, Stat::kRunCount), U64s{1});
  EXPECT_EQ(StatOf(same, Stat::kBytePositionEntropy), (U64s{0, 0, 0, 0}));

  std::vector<uint8_t> distinct(64);
  for (int i = 0; i < 64; ++i) distinct[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(StatOf(Computed(distinct), Stat::kBytePositionEntropy), U64s{6000});

  // Negative values count with their full width.
  EXPECT_EQ(StatOf(Computed<uint16_t>({1, 0xffff}), Stat::kBitWidth), U64s{16});
  EXPECT_EQ(StatOf(Computed<uint16_t>({1, 1, 2, 1}), Stat::kRunCount), U64s{3});
}

TEST(StatisticsTest, CardinalityIsCloseForSmallAndLargeSets) {
  struct Case {
    uint64_t distinct;
    double tolerance;
  } cases[] = {{1, 0}, {10, 0}, {50, 0.05}, {5000, 0.6}};
  for (const Case& c : cases) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < c.distinct * 3; ++i) v.push_back(i % c.distinct * 7919);
    const double got = static_cast<double>(StatOf(Computed(v), Stat::kCardinality)[0]);
    EXPECT_NEAR(got, static_cast<double>(c.distinct), c.distinct * c.tolerance + 1) << c.distinct;
  }
  std::vector<uint64_t> wide = {1, 2, 3, 4, 1, 2, 5, 6};  // 3 distinct 128-bit values
  EXPECT_NEAR(static_cast<double>(StatOf(Computed(wide, 128), Stat::kCardinality)[0]), 3, 0);
}

TEST(StatisticsTest, VariableWidthAndDelegation) {
  DataBlock one_offset = VariableWidthBlock{
      QuarnBuffer(), QuarnBuffer::CopyOf(Bytes<uint32_t>({0})), 32, 0, BlockInfo::New()};
  ComputeStat(one_offset);
  EXPECT_EQ(StatOf(one_offset, Stat::kMaxLength), U64s{0});
  EXPECT_EQ(StatOf(one_offset, Stat::kCardinality), U64s{0});
  EXPECT_EQ(StatOf(one_offset, Stat::kDataSize), U64s{4});

  ASSERT_OK_AND_ASSIGN(DataBlock strings, DataBlock::FromArray(Strs({"aa", "bbbb", "aa", "c"})));
  EXPECT_EQ(StatOf(strings, Stat::kMaxLength), U64s{4});
  EXPECT_EQ(StatOf(strings, Stat::kCardinality), U64s{3});
  EXPECT_EQ(StatOf(strings, Stat::kDataSize), U64s{9 + 20});

  DataBlock list =
      FixedSizeListBlock{std::make_unique<DataBlock>(Fixed<uint32_t>({1, 2, 3, 4, 5, 6})), 3};
  ComputeStat(list);
  EXPECT_EQ(StatOf(list, Stat::kMaxLength), U64s{12});
  EXPECT_EQ(StatOf(list, Stat::kBitWidth), U64s{3});

  DataBlock nulls(AllNullDataBlock{7});
  EXPECT_EQ(StatOf(nulls, Stat::kNullCount), U64s{7});
  EXPECT_EQ(StatOf(nulls, Stat::kDataSize), U64s{0});
  EXPECT_EQ(GetStat(nulls, Stat::kMaxLength), nullptr);
  EXPECT_EQ(GetStat(DataBlock(ConstantDataBlock{QuarnBuffer::CopyOf("x"), 3}), Stat::kDataSize),
            nullptr);
}

TEST(StatisticsDeathTest, ContractViolationsStop) {
  DataBlock fresh(Fixed<uint32_t>({1}));
  EXPECT_DEATH((void)GetStat(fresh, Stat::kBitWidth),
               "get_stat should be called after statistics are computed.");
  DataBlock v = VariableWidthBlock{QuarnBuffer(), QuarnBuffer::CopyOf(Bytes<uint32_t>({0})), 32, 0,
                                   BlockInfo::New()};
  ComputeStat(v);
  EXPECT_DEATH(ComputeStat(v), "compute_stat should only be called once");
  EXPECT_DEATH((void)RequireStat(DataBlock(AllNullDataBlock{2}), Stat::kBitWidth),
               "does not have `BitWidth` statistics.");
}

TEST(StatisticsTest, StructWithAllNullAndNestedMembersIsMeasured) {
  // A member that is entirely null (no length statistic) and a nested struct
  // member must not stop the writer.
  auto inner = arrow::Struct({arrow::MakeField("x", arrow::Int16())});
  auto type = arrow::Struct({arrow::MakeField("a", arrow::Int32()), arrow::MakeField("n", inner)});
  arrow::ArrayPtr a = I32({std::nullopt, std::nullopt});
  arrow::ArrayPtr x = Ints<int16_t>(arrow::Int16(), {1, 2});
  arrow::ArrayPtr n = *arrow::Array::Make(inner, 2, {nullptr}, {x});
  arrow::ArrayPtr s = *arrow::Array::Make(type, 2, {nullptr}, {a, n});
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(s));
  EXPECT_EQ(RequireSingleStat(block, Stat::kMaxLength), 2u);
  EXPECT_EQ(RequireSingleStat(block, Stat::kDataSize), 4u);
}

TEST(DictionaryDecisionTest, ThresholdFromEnvironment) {
  struct Case {
    const char* env;
    uint64_t expected;
  } cases[] = {{nullptr, 100},
               {"+5", 5},
               {"5", 5},
               {"-5", 100},
               {"abc", 100},
               {"", 100},
               {"99999999999999999999999", 100}};
  for (const Case& c : cases) {
    if (c.env == nullptr) {
      unsetenv("QUARN_DICT_ENCODING_THRESHOLD");
    } else {
      setenv("QUARN_DICT_ENCODING_THRESHOLD", c.env, 1);
    }
    EXPECT_EQ(DictEncodingThreshold(), c.expected) << (c.env ? c.env : "unset");
  }
  unsetenv("QUARN_DICT_ENCODING_THRESHOLD");

  arrow::ArrayPtr few = Strs({"a", "b", "c", "d", "a", std::nullopt});
  EXPECT_TRUE(ShouldUseDictionary({few}, 5));
  EXPECT_FALSE(ShouldUseDictionary({few}, 100));  // fewer rows than the threshold
  EXPECT_FALSE(ShouldUseDictionary({few}, 4));    // four distinct values reach it
  EXPECT_FALSE(ShouldUseDictionary({Strs({"a", "b"}, arrow::LargeUtf8())}, 1));
}

}  // namespace
}  // namespace vantri::quarn
