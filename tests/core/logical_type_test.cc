#include "engine/core/logical_type.h"

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

// The engine error's kind and message, or "ok".
std::string Describe(const Status& status) {
  if (status.ok()) return "ok";
  const Error* error = AsQuarnError(status);
  if (error == nullptr) return "foreign: " + status.ToString();
  return std::string(ErrorKindName(error->kind())) + ": " + error->text();
}

struct RoundTripCase {
  a::DataTypePtr type;
  std::string text;
};

TEST(LogicalTypeTest, EveryWrittenTextReadsBackToTheSameType) {
  const std::vector<RoundTripCase> cases = {
      {a::Null(), "null"},
      {a::Boolean(), "bool"},
      {a::Int8(), "int8"},
      {a::Int16(), "int16"},
      {a::Int32(), "int32"},
      {a::Int64(), "int64"},
      {a::UInt8(), "uint8"},
      {a::UInt16(), "uint16"},
      {a::UInt32(), "uint32"},
      {a::UInt64(), "uint64"},
      {a::Float16(), "halffloat"},
      {a::Float32(), "float"},
      {a::Float64(), "double"},
      {a::Timestamp(a::TimeUnit::kMicrosecond), "timestamp:us:-"},
      {a::Timestamp(a::TimeUnit::kNanosecond, "UTC"), "timestamp:ns:UTC"},
      {a::Timestamp(a::TimeUnit::kSecond, "Europe/Paris"), "timestamp:s:Europe/Paris"},
      {a::Date32(), "date32:day"},
      {a::Date64(), "date64:ms"},
      {a::Time32(a::TimeUnit::kSecond), "time32:s"},
      {a::Time32(a::TimeUnit::kMillisecond), "time32:ms"},
      {a::Time64(a::TimeUnit::kMicrosecond), "time64:us"},
      {a::Time64(a::TimeUnit::kNanosecond), "time64:ns"},
      {a::Duration(a::TimeUnit::kSecond), "duration:s"},
      {a::Duration(a::TimeUnit::kMillisecond), "duration:ms"},
      {a::Duration(a::TimeUnit::kMicrosecond), "duration:us"},
      {a::Duration(a::TimeUnit::kNanosecond), "duration:ns"},
      {a::Binary(), "binary"},
      {a::FixedSizeBinary(16), "fixed_size_binary:16"},
      {a::LargeBinary(), "large_binary"},
      {a::Utf8(), "string"},
      {a::LargeUtf8(), "large_string"},
      {a::FixedSizeList(Bfloat16ItemField(), 8), "fixed_size_list:quarn.bfloat16:8"},
      {a::FixedSizeList(a::Float32(), 4), "fixed_size_list:float:4"},
      {a::FixedSizeList(a::Decimal128(10, 2), 4), "fixed_size_list:decimal:128:10:2:4"},
      {a::FixedSizeList(a::FixedSizeList(a::Int32(), 2), 3),
       "fixed_size_list:fixed_size_list:int32:2:3"},
      {a::Dictionary(a::Int32(), a::Utf8()), "dict:string:int32:false"},
      {a::Dictionary(a::UInt8(), a::LargeBinary()), "dict:large_binary:uint8:false"},
      {a::Decimal128(38, 10), "decimal:128:38:10"},
      {a::Decimal128(10, -2), "decimal:128:10:-2"},
      {a::Decimal256(76, 0), "decimal:256:76:0"},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(LogicalType written, LogicalType::TryFromDataType(*c.type));
    EXPECT_EQ(written.text(), c.text);
    ASSERT_OK_AND_ASSIGN(a::DataTypePtr read, written.ToDataType());
    EXPECT_TRUE(read->Equals(*c.type)) << read->ToString() << " vs " << c.type->ToString();
    vantri::testing::WriteFuzzSeed("logical_type_fuzz", "type" + std::to_string(&c - cases.data()),
                                   c.text);
  }
}

TEST(LogicalTypeTest, NestedKindsWriteOnlyTheKind) {
  const a::DataTypePtr point = a::Struct({a::MakeField("x", a::Float32())});
  const std::vector<RoundTripCase> cases = {
      {a::List(a::Int32()), "list"},
      {a::List(point), "list.struct"},
      {a::LargeList(a::Utf8()), "large_list"},
      {a::LargeList(point), "large_list.struct"},
      {point, "struct"},
      {a::Map(a::Utf8(), a::Int32()), "map"},
  };
  for (const RoundTripCase& c : cases) {
    ASSERT_OK_AND_ASSIGN(LogicalType written, LogicalType::TryFromDataType(*c.type));
    EXPECT_EQ(written.text(), c.text);
  }
}

TEST(LogicalTypeTest, FixedSizeListItemComesBackAsNullableItem) {
  const a::DataTypePtr written =
      a::FixedSizeList(a::MakeField("element", a::Float32(), false, {{"k", "v"}}), 2);
  ASSERT_OK_AND_ASSIGN(LogicalType text, LogicalType::TryFromDataType(*written));
  ASSERT_OK_AND_ASSIGN(a::DataTypePtr read, text.ToDataType());
  EXPECT_TRUE(read->Equals(*a::FixedSizeList(a::Float32(), 2)));
}

TEST(LogicalTypeTest, ReadingOnlyForms) {
  struct Case {
    std::string text;
    a::DataTypePtr expected;
  };
  const std::vector<Case> cases = {
      {"blob", a::LargeBinary()},
      {"json", a::LargeBinary()},
      {"dict:string:int32:true", a::Dictionary(a::Int32(), a::Utf8())},
      {"decimal:+128:+10:+2", a::Decimal128(10, 2)},
      {"fixed_size_binary:+4", a::FixedSizeBinary(4)},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(a::DataTypePtr read, LogicalType(c.text).ToDataType());
    EXPECT_TRUE(read->Equals(*c.expected)) << c.text;
  }
}

TEST(LogicalTypeTest, UnreadableTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"time32:us", "Schema: Unsupported logical type: time32:us"},
      {"time64:ms", "Schema: Unsupported logical type: time64:ms"},
      {"Int32", "Schema: Unsupported logical type: Int32"},
      {"float16", "Schema: Unsupported logical type: float16"},
      {"list", "Schema: Unsupported logical type: list"},
      {"struct", "Schema: Unsupported logical type: struct"},
      {"map", "Schema: Unsupported logical type: map"},
      {"fixed_size_list:struct:4", "Schema: Unsupported logical type: struct"},
      {"fixed_size_list:4", "Schema: Unsupported logical type: fixed_size_list:4"},
      {"fixed_size_list:float:", "Schema: cannot parse integer from empty string"},
      {"fixed_size_list:float:4x", "Schema: invalid digit found in string"},
      {"fixed_size_binary:1:2", "Schema: Unsupported logical type: fixed_size_binary:1:2"},
      {"fixed_size_binary:99999999999", "Schema: number too large to fit in target type"},
      {"timestamp:sec:-", "Arrow: Unsupported TimeUnit: sec"},
      {"timestamp:us", "Schema: Unsupported timestamp type: timestamp:us"},
      {"timestamp:us:+05:30", "Schema: Unsupported timestamp type: timestamp:us:+05:30"},
      {"dict:string:int32", "Schema: Unsupported dictionary type: dict:string:int32"},
      {"dict:strin:int32:false", "Schema: Unsupported logical type: strin"},
      {"decimal:64:10:2", "Schema: Only Decimal128 and Decimal256 is supported. Found 64"},
      {"decimal:128:300:2", "Schema: number too large to fit in target type"},
      {"decimal:128:-1:2", "Schema: invalid digit found in string"},
      {"decimal:128:10:-129", "Schema: number too small to fit in target type"},
      {"decimal:128:10:+", "Schema: invalid digit found in string"},
      {"decimal:128:10", "Schema: Unsupported decimal type: decimal:128:10"},
      {"", "Schema: Unsupported logical type: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(LogicalType(c.text).ToDataType().status()), c.expected) << c.text;
  }
}

TEST(LogicalTypeTest, WriteRefusals) {
  struct Case {
    a::DataTypePtr type;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {a::Map(a::Utf8(), a::Int32(), /*keys_sorted=*/true),
       "Schema: Unsupported map data type with keys_sorted=true: "},
      {a::Utf8View(), "Schema: Unsupported data type: "},
      {a::BinaryView(), "Schema: Unsupported data type: "},
      {a::Interval(a::IntervalUnit::kDayTime), "Schema: Unsupported data type: "},
      {a::Decimal32(5, 2), "Schema: Unsupported data type: "},
      {a::Decimal64(5, 2), "Schema: Unsupported data type: "},
      {a::ListView(a::MakeField("item", a::Int32())), "Schema: Unsupported data type: "},
      {a::FixedSizeList(a::Utf8View(), 2), "Schema: Unsupported data type: "},
      // A ':' in a zone or dictionary text could never be read back.
      {a::Timestamp(a::TimeUnit::kSecond, "+05:30"), "Schema: Unsupported data type: "},
      {a::Dictionary(a::Int32(), a::Decimal128(5, 2)), "Schema: Unsupported data type: "},
      {a::Dictionary(a::Int32(), a::Timestamp(a::TimeUnit::kSecond)),
       "Schema: Unsupported data type: "},
  };
  for (const Case& c : cases) {
    std::string got = Describe(LogicalType::TryFromDataType(*c.type).status());
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << got;
  }
  EXPECT_NE(
      Describe(LogicalType::TryFromDataType(*a::Timestamp(a::TimeUnit::kSecond, "+05:30")).status())
          .find("time zone containing ':'"),
      std::string::npos);
}

TEST(LogicalTypeTest, ParseBoundedIntegerLimits) {
  int64_t value = 0;
  EXPECT_EQ(ParseBoundedInteger("-128", INT8_MIN, INT8_MAX, &value), nullptr);
  EXPECT_EQ(value, -128);
  EXPECT_EQ(ParseBoundedInteger("+127", INT8_MIN, INT8_MAX, &value), nullptr);
  EXPECT_EQ(value, 127);
  EXPECT_STREQ(ParseBoundedInteger("128", INT8_MIN, INT8_MAX, &value),
               "number too large to fit in target type");
  EXPECT_STREQ(ParseBoundedInteger(" 1", INT8_MIN, INT8_MAX, &value),
               "invalid digit found in string");
  EXPECT_STREQ(ParseBoundedInteger("-", INT8_MIN, INT8_MAX, &value),
               "invalid digit found in string");
  EXPECT_EQ(ParseBoundedInteger("4294967295", 0, UINT32_MAX, &value), nullptr);
  EXPECT_EQ(value, 4294967295);
}

}  // namespace
}  // namespace vantri::quarn
