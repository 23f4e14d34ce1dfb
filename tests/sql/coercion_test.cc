#include "lib/sql/coercion.h"

#include <optional>
#include <string>

#include "lib/sql/planner.h"
#include "tests/testing/testing.h"

namespace vantri::sql {
namespace {

using arrow::TimeUnit;

ScalarValue I(arrow::DataTypePtr t, int64_t v) { return ScalarValue::MakeInt(std::move(t), v); }
ScalarValue U(arrow::DataTypePtr t, uint64_t v) { return ScalarValue::MakeUInt(std::move(t), v); }
ScalarValue B(arrow::DataTypePtr t, std::string_view bytes) {
  return ScalarValue::MakeBytes(std::move(t), bytes).value();
}

struct CoerceCase {
  ScalarValue from;
  arrow::DataTypePtr to;
  std::optional<std::string> want;  // debug form of the result, or no coercion
};

TEST(CoerceScalarTest, Table) {
  auto ts = [](TimeUnit u) { return arrow::Timestamp(u); };
  const CoerceCase cases[] = {
      {ScalarValue(), arrow::Int8(), "NULL"},
      {ScalarValue(), arrow::Utf8View(), "NULL"},
      {ScalarValue::MakeBool(true), arrow::Boolean(), "Boolean(true)"},
      {ScalarValue::MakeBool(true), arrow::Int8(), std::nullopt},
      {I(arrow::Int64(), 127), arrow::Int8(), "Int8(127)"},
      {I(arrow::Int64(), 128), arrow::Int8(), std::nullopt},
      {I(arrow::Int64(), 300), arrow::Int16(), "Int16(300)"},
      {I(arrow::Int64(), 300), arrow::UInt8(), std::nullopt},
      {I(arrow::Int8(), -1), arrow::UInt64(), std::nullopt},
      {U(arrow::UInt64(), 9223372036854775808ull), arrow::Int64(), std::nullopt},
      {U(arrow::UInt64(), 9223372036854775807ull), arrow::Int64(), "Int64(9223372036854775807)"},
      {ScalarValue::MakeNull(arrow::Int32()), arrow::Int64(), std::nullopt},
      {ScalarValue::MakeNull(arrow::Int32()), arrow::Int32(), "Int32(NULL)"},
      {I(arrow::Int32(), 3), arrow::Float64(), "Float64(3)"},
      {ScalarValue::MakeFloat32(1.5f), arrow::Float64(), "Float64(1.5)"},
      {ScalarValue::MakeFloat64(0.1), arrow::Float32(), "Float32(0.1)"},
      {ScalarValue::MakeNull(arrow::Float64()), arrow::Float32(), std::nullopt},
      {ScalarValue::MakeFloat64(1.0), arrow::Int64(), std::nullopt},
      {I(arrow::Int64(), 5), arrow::Decimal128(10, 2), "Decimal128(10, 2)(5.00)"},
      {I(arrow::Int64(), 123456789), arrow::Decimal128(5, 0), std::nullopt},
      {I(arrow::Int32(), 5), arrow::Decimal128(10, 2), std::nullopt},
      {ScalarValue::MakeUtf8("a"), arrow::LargeUtf8(), "LargeUtf8(\"a\")"},
      {B(arrow::LargeUtf8(), "a"), arrow::Utf8(), "Utf8(\"a\")"},
      {ScalarValue::MakeNull(arrow::Utf8()), arrow::LargeUtf8(), "LargeUtf8(NULL)"},
      {ScalarValue::MakeUtf8("5"), arrow::Int32(), std::nullopt},
      {B(arrow::Binary(), "abc"), arrow::LargeBinary(), "LargeBinary(0x616263)"},
      {B(arrow::Binary(), "abc"), arrow::FixedSizeBinary(3), "FixedSizeBinary(3)(0x616263)"},
      {B(arrow::Binary(), "abc"), arrow::FixedSizeBinary(4), std::nullopt},
      {B(arrow::FixedSizeBinary(2), "ab"), arrow::Binary(), "Binary(0x6162)"},
      {B(arrow::FixedSizeBinary(2), "ab"), arrow::FixedSizeBinary(3), std::nullopt},
      {B(arrow::LargeBinary(), "ab"), arrow::Binary(), std::nullopt},
      {I(arrow::Date32(), 2), arrow::Date64(), "Date64(172800000)"},
      {ScalarValue::MakeNull(arrow::Date32()), arrow::Date64(), "Date64(NULL)"},
      {I(arrow::Date64(), -86400001), arrow::Date32(), "Date32(-1)"},
      {I(arrow::Time32(TimeUnit::kSecond), 5), arrow::Time64(TimeUnit::kMicrosecond),
       "Time64(us)(5000000)"},
      {I(arrow::Time64(TimeUnit::kNanosecond), 1500), arrow::Time32(TimeUnit::kMillisecond),
       "Time32(ms)(0)"},
      {I(ts(TimeUnit::kSecond), 10), ts(TimeUnit::kNanosecond), "Timestamp(ns)(10000000000)"},
      {I(ts(TimeUnit::kSecond), 9223372037), ts(TimeUnit::kNanosecond), std::nullopt},
      {I(ts(TimeUnit::kMillisecond), -1500), ts(TimeUnit::kSecond), "Timestamp(s)(-1)"},
      {I(ts(TimeUnit::kSecond), 1), arrow::Timestamp(TimeUnit::kMillisecond, "UTC"),
       "Timestamp(ms, \"UTC\")(1000)"},
      {ScalarValue::MakeNull(ts(TimeUnit::kSecond)), ts(TimeUnit::kMillisecond), std::nullopt},
      {I(arrow::Duration(TimeUnit::kSecond), 1), arrow::Duration(TimeUnit::kSecond), std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ScalarValue> got = CoerceScalarToType(c.from, c.to);
    const std::string what = ScalarDebugString(c.from) + " -> " + c.to->ToString();
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << what << " gave " << ScalarDebugString(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(ScalarDebugString(*got), *c.want) << what;
  }
}

TEST(CoerceScalarTest, Lists) {
  ExprPlanner p(arrow::MakeSchema({}));
  ASSERT_OK_AND_ASSIGN(auto e, p.ParseExpr("[1, 2, 300]"));
  auto to = arrow::LargeList(arrow::MakeField("item", arrow::Int16(), true));
  std::optional<ScalarValue> got = CoerceScalarToType(e->value, to);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->type()->Equals(*to));
  EXPECT_FALSE(CoerceScalarToType(e->value, arrow::Int64()).has_value());
}

TEST(CoerceScalarTest, CommonTypes) {
  struct Case {
    arrow::DataTypePtr l, r;
    const char* want;
  };
  const Case cases[] = {
      {arrow::Int8(), arrow::Int64(), "Int64"},
      {arrow::UInt8(), arrow::Int8(), "Int16"},
      {arrow::UInt32(), arrow::Int64(), "Int64"},
      {arrow::UInt64(), arrow::Int64(), "Decimal128(20, 0)"},
      {arrow::Int32(), arrow::Float32(), "Float64"},
      {arrow::Int16(), arrow::Float32(), "Float32"},
      {arrow::Utf8(), arrow::LargeUtf8(), "LargeUtf8"},
      {arrow::Date32(), arrow::Utf8(), "Date32"},
      {arrow::Null(), arrow::Boolean(), "Boolean"},
      {arrow::Dictionary(arrow::Int32(), arrow::Utf8()), arrow::Utf8(), "Utf8"},
  };
  for (const auto& c : cases) {
    auto t = ComparisonCommonType(c.l, c.r);
    ASSERT_NE(t, nullptr) << c.l->ToString() << " " << c.r->ToString();
    EXPECT_EQ(t->ToString(), c.want);
  }
  EXPECT_EQ(ComparisonCommonType(arrow::Utf8(), arrow::Int32()), nullptr);
  EXPECT_EQ(ComparisonCommonType(arrow::Boolean(), arrow::Int32()), nullptr);
}

}  // namespace
}  // namespace vantri::sql
