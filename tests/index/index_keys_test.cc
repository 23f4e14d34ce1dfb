#include "engine/index/scalar/index_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::index_keys_test {

using sql::ScalarValue;

ScalarValue I(arrow::DataTypePtr t, int64_t v) { return ScalarValue::MakeInt(std::move(t), v); }
ScalarValue U(arrow::DataTypePtr t, uint64_t v) { return ScalarValue::MakeUInt(std::move(t), v); }
ScalarValue F(double v) { return ScalarValue::MakeFloat64(v); }
ScalarValue Bytes(arrow::DataTypePtr t, std::string_view b) {
  return *ScalarValue::MakeBytes(std::move(t), b);
}
ScalarValue F64Bits(uint64_t bits) {
  double d = 0;
  std::memcpy(&d, &bits, sizeof(d));
  return F(d);
}
// Decimal128 unscaled value `v` as its 16 little-endian bytes.
ScalarValue Dec(int32_t precision, int32_t scale, int64_t v) {
  std::string bytes(16, v < 0 ? '\xff' : '\0');
  std::memcpy(bytes.data(), &v, sizeof(v));
  return Bytes(arrow::Decimal128(precision, scale), bytes);
}

KeyOrder Cmp(const ScalarValue& l, const ScalarValue& r) {
  Result<KeyOrder> order = OrderableScalarValue(l).Cmp(OrderableScalarValue(r));
  EXPECT_TRUE(order.ok()) << sql::ScalarDebugString(l) << " vs " << sql::ScalarDebugString(r);
  return order.ok() ? *order : KeyOrder::kEqual;
}

std::string Failure(const ScalarValue& l, const ScalarValue& r) {
  Result<KeyOrder> order = OrderableScalarValue(l).Cmp(OrderableScalarValue(r));
  if (order.ok()) return "ok";
  EXPECT_EQ(testing::KindOf(order.status()), ErrorKind::kInternal);
  return testing::ErrorText(order.status());
}

// Every list is strictly ascending: each pair (i < j) compares Less, the
// reverse Greater, and each value Equal to itself.
void ExpectAscending(const std::vector<ScalarValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(Cmp(values[i], values[i]), KeyOrder::kEqual) << i;
    for (size_t j = i + 1; j < values.size(); ++j) {
      EXPECT_EQ(Cmp(values[i], values[j]), KeyOrder::kLess) << i << " < " << j;
      EXPECT_EQ(Cmp(values[j], values[i]), KeyOrder::kGreater) << j << " > " << i;
    }
  }
}

TEST(OrderableScalarValueTest, TotalOrdersPerType) {
  const double inf = std::numeric_limits<double>::infinity();
  ExpectAscending({ScalarValue::MakeNull(arrow::Int8()), I(arrow::Int8(), -128),
                   I(arrow::Int8(), -1), I(arrow::Int8(), 0), I(arrow::Int8(), 127)});
  ExpectAscending({U(arrow::UInt8(), 100), U(arrow::UInt8(), 200)});
  ExpectAscending({U(arrow::UInt64(), 1), U(arrow::UInt64(), uint64_t{1} << 63)});
  ExpectAscending({ScalarValue::MakeNull(arrow::Float64()), F64Bits(0xFFF8000000000000ull), F(-inf),
                   F(-1.0), F(-0.0), F(0.0), F(1.0), F(inf), F64Bits(0x7FF8000000000000ull)});
  // Float16 bits: NaN with sign, -inf, -1, -0, +0, 1, +inf, NaN.
  std::vector<ScalarValue> halves;
  for (uint64_t bits : {0xFE00u, 0xFC00u, 0xBC00u, 0x8000u, 0x0000u, 0x3C00u, 0x7C00u, 0x7E00u}) {
    halves.push_back(U(arrow::Float16(), bits));
  }
  ExpectAscending(halves);
  ExpectAscending({ScalarValue::MakeNull(arrow::Boolean()), ScalarValue::MakeBool(false),
                   ScalarValue::MakeBool(true)});
  ExpectAscending({ScalarValue::MakeUtf8("B"), ScalarValue::MakeUtf8("a"),
                   ScalarValue::MakeUtf8("ab"), ScalarValue::MakeUtf8("z"),
                   ScalarValue::MakeUtf8("\xc3\xa9")});
  ExpectAscending({Bytes(arrow::FixedSizeBinary(2), "\x01\x02"),
                   Bytes(arrow::FixedSizeBinary(3), std::string("\x01\x02\x00", 3))});
  ExpectAscending({Dec(10, 2, -500), Dec(10, 2, -1), Dec(10, 2, 0), Dec(10, 2, 100)});
  EXPECT_EQ(Cmp(ScalarValue::MakeUtf8("ab"), Bytes(arrow::LargeUtf8(), "abc")), KeyOrder::kLess);
  EXPECT_EQ(Cmp(F64Bits(0x7FF8000000000001ull), F64Bits(0x7FF8000000000001ull)), KeyOrder::kEqual);
  EXPECT_EQ(Cmp(I(arrow::Timestamp(arrow::TimeUnit::kSecond, "UTC"), 10),
                I(arrow::Timestamp(arrow::TimeUnit::kSecond, "+01:00"), 10)),
            KeyOrder::kEqual);
}

TEST(OrderableScalarValueTest, UntypedNullOnTheRight) {
  const ScalarValue untyped;
  struct Case {
    ScalarValue left;
    KeyOrder order;
  };
  const std::vector<Case> cases = {
      {untyped, KeyOrder::kEqual},
      {ScalarValue::MakeNull(arrow::Int32()), KeyOrder::kEqual},
      {I(arrow::Int32(), 5), KeyOrder::kGreater},
      {Dec(10, 2, 1), KeyOrder::kGreater},
      {ScalarValue::MakeNull(arrow::List(arrow::Utf8())), KeyOrder::kEqual},
      {ScalarValue::MakeNull(arrow::Dictionary(arrow::Int32(), arrow::Utf8())), KeyOrder::kEqual},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cmp(c.left, untyped), c.order) << sql::ScalarDebugString(c.left);
  }
}

TEST(OrderableScalarValueTest, UnrelatedTypesAreContractViolations) {
  const ScalarValue untyped;
  struct Case {
    ScalarValue left;
    ScalarValue right;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Bytes(arrow::Binary(), "a"), ScalarValue::MakeUtf8("a"),
       "Attempt to compare Binary with non-Binary"},
      {ScalarValue::MakeUtf8("a"), Bytes(arrow::Binary(), "a"),
       "Attempt to compare Utf8 with non-Utf8"},
      {I(arrow::Int32(), 5), I(arrow::Int64(), 5), "Attempt to compare Int32 with non-Int32"},
      {Dec(10, 2, 100), Dec(10, 3, 1000),
       "Attempt to compare decimals with unequal precision / scale"},
      {Dec(10, 2, 100), Bytes(arrow::Decimal256(10, 2), std::string(32, '\0')),
       "Attempt to compare decimal with non-decimal"},
      {I(arrow::Timestamp(arrow::TimeUnit::kSecond), 1),
       I(arrow::Timestamp(arrow::TimeUnit::kMillisecond), 1),
       "Attempt to compare TimestampSecond with non-TimestampSecond"},
      {F(1.0), ScalarValue::MakeFloat32(1.0f), "Attempt to compare f64 with non-f64"},
      {untyped, I(arrow::Int32(), 5), "not yet implemented"},
      {ScalarValue::MakeNull(arrow::LargeList(arrow::Utf8())), untyped, "not yet implemented"},
      {ScalarValue::MakeNull(arrow::List(arrow::Utf8())),
       ScalarValue::MakeNull(arrow::List(arrow::Utf8())), "not yet implemented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Failure(c.left, c.right), c.message) << sql::ScalarDebugString(c.left);
  }
}

}  // namespace vantri::quarn::index_keys_test
