// Cast, comparison, membership, Kleene logic, sorting and checked arithmetic.
#include <cmath>
#include <limits>
#include <random>

#include "tests/arrow/arrow_test_util.h"

namespace vantri::arrow {
namespace {

using testing::Bools;
using testing::F64;
using testing::I32;
using testing::I64;
using testing::Strs;
using testing::U32;

struct CastCase {
  const char* name;
  ArrayPtr input;
  DataTypePtr to;
  std::string safe_text;  // result of a safe cast
  ArrowCode strict_code;  // error kind of a strict cast, when it fails
  bool strict_fails;
};

TEST(Cast, TableOfPairs) {
  const CastCase cases[] = {
      {"int32 widens to int64", I32({1, std::nullopt, -3}), Int64(), "[1, null, -3]",
       ArrowCode::kCast, false},
      {"int64 narrows to int8", I64({127, 128, -129, -128}), Int8(), "[127, null, null, -128]",
       ArrowCode::kCast, true},
      {"negative to unsigned", I32({-1, 5}), UInt8(), "[null, 5]", ArrowCode::kCast, true},
      {"uint32 max to int32", U32({4294967295u}), Int32(), "[null]", ArrowCode::kCast, true},
      {"float to int truncates", F64({1.9, -1.9, std::nan("")}), Int32(), "[1, -1, null]",
       ArrowCode::kCast, true},
      {"float out of range", F64({1e20}), Int64(), "[null]", ArrowCode::kCast, true},
      {"int to float", I64({3}), Float32(), "[3]", ArrowCode::kCast, false},
      {"int to bool", I32({0, 2, std::nullopt}), Boolean(), "[false, true, null]", ArrowCode::kCast,
       false},
      {"bool to int", Bools({true, false}), Int16(), "[1, 0]", ArrowCode::kCast, false},
      {"int to text", I32({-5, std::nullopt}), Utf8(), "[\"-5\", null]", ArrowCode::kCast, false},
      {"float to text", F64({0.5}), LargeUtf8(), "[\"0.5\"]", ArrowCode::kCast, false},
      {"text to int", Strs({"12", " 7 ", "x", "+3"}), Int32(), "[12, 7, null, 3]", ArrowCode::kCast,
       true},
      {"text to float", Strs({"1.5", "-inf"}), Float64(), "[1.5, -inf]", ArrowCode::kCast, false},
      {"text to bool", Strs({"true", "FALSE", "maybe"}), Boolean(), "[true, false, null]",
       ArrowCode::kCast, true},
      {"utf8 to large", Strs({"ab", std::nullopt}), LargeUtf8(), "[\"ab\", null]", ArrowCode::kCast,
       false},
      {"large to utf8", Strs({"ab"}, LargeUtf8()), Utf8(), "[\"ab\"]", ArrowCode::kCast, false},
      {"binary to utf8 checks text", Strs({"ok", "\xff"}, Binary()), Utf8(), "[\"ok\", null]",
       ArrowCode::kCast, true},
      {"date32 to date64", testing::Prim<int32_t>(Date32(), {1, -1}), Date64(),
       "[86400000, -86400000]", ArrowCode::kCast, false},
      {"date64 to date32 truncates", testing::Prim<int64_t>(Date64(), {86400001, -86400001}),
       Date32(), "[1, -1]", ArrowCode::kCast, false},
      {"timestamp s to ns", testing::Prim<int64_t>(Timestamp(TimeUnit::kSecond), {10, 9223372037}),
       Timestamp(TimeUnit::kNanosecond, "UTC"), "[10000000000, null]", ArrowCode::kCast, true},
      {"timestamp ms to s truncates",
       testing::Prim<int64_t>(Timestamp(TimeUnit::kMillisecond), {-1500}),
       Timestamp(TimeUnit::kSecond), "[-1]", ArrowCode::kCast, false},
      {"time32 s to time64 us", testing::Prim<int32_t>(Time32(TimeUnit::kSecond), {2}),
       Time64(TimeUnit::kMicrosecond), "[2000000]", ArrowCode::kCast, false},
      {"int64 to decimal", I64({12, -3}), Decimal128(5, 2), "[12.00, -3.00]", ArrowCode::kCast,
       false},
      {"int64 over decimal precision", I64({1000}), Decimal128(5, 2), "[null]", ArrowCode::kCast,
       true},
      {"int64 to decimal256", I64({-7}), Decimal256(50, 1), "[-7.0]", ArrowCode::kCast, false},
      {"null to int", MakeArrayOfNulls(Null(), 2).ValueOr(nullptr), Int32(), "[null, null]",
       ArrowCode::kCast, false},
      {"list items cast", nullptr, LargeList(Int64()), "[[1, null], null, []]", ArrowCode::kCast,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayPtr input = c.input;
    if (input == nullptr) {
      ListBuilder b(List(Int32()), std::make_unique<NumericBuilder<int32_t>>(Int32()));
      auto* v = static_cast<NumericBuilder<int32_t>*>(b.value_builder());
      b.Append();
      v->Append(1);
      v->AppendNull();
      b.AppendNull();
      b.Append();
      input = b.Finish().ValueOr(nullptr);
    }
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(CanCast(*input->type(), *c.to));
    ASSERT_OK_AND_ASSIGN(auto out, Cast(*input, c.to));
    ASSERT_OK(out->ValidateFull());
    EXPECT_TRUE(out->type()->Equals(*c.to));
    EXPECT_EQ(out->ToString(), c.safe_text);
    auto strict = Cast(*input, c.to, CastOptions{false});
    if (c.strict_fails) {
      EXPECT_TRUE(strict.status().Is(c.strict_code)) << strict.status().ToString();
    } else {
      ASSERT_OK(strict.status());
      EXPECT_EQ((*strict)->ToString(), c.safe_text);
    }
    // A sliced input casts its window only.
    ASSERT_OK_AND_ASSIGN(auto sliced, Cast(*input->Slice(1, input->length() - 1), c.to));
    EXPECT_EQ(sliced->length(), input->length() - 1);
  }
}

TEST(Cast, BetweenListKinds) {
  ASSERT_OK_AND_ASSIGN(auto fsl, Array::Make(FixedSizeList(Int32(), 2), 3, {nullptr},
                                             {I32({1, 2, 3, std::nullopt, 5, 6})}));
  ASSERT_OK_AND_ASSIGN(auto list, Cast(*fsl->Slice(1, 2), List(Int64())));
  ASSERT_OK(list->ValidateFull());
  EXPECT_EQ(list->ToString(), "[[3, null], [5, 6]]");
  ListBuilder b(List(Int32()), std::make_unique<NumericBuilder<int32_t>>(Int32()));
  auto* v = static_cast<NumericBuilder<int32_t>*>(b.value_builder());
  b.Append();
  v->Append(1);
  v->Append(2);
  b.Append();
  v->Append(3);
  b.AppendNull();
  ASSERT_OK_AND_ASSIGN(auto var, b.Finish());
  ASSERT_OK_AND_ASSIGN(auto fixed, Cast(*var, FixedSizeList(Int16(), 2)));
  ASSERT_OK(fixed->ValidateFull());
  EXPECT_EQ(fixed->ToString(), "[[1, 2], null, null]");
  EXPECT_TRUE(
      Cast(*var, FixedSizeList(Int16(), 2), CastOptions{false}).status().Is(ArrowCode::kCast));
  EXPECT_TRUE(Cast(*fsl, FixedSizeList(Int32(), 3)).status().Is(ArrowCode::kCast));
  EXPECT_TRUE(Cast(*Strs({"2024-01-01"}), Date32()).status().Is(ArrowCode::kCast));
}

TEST(Cast, StrictErrorNamesValueAndType) {
  auto r = Cast(*I64({300}), Int8(), CastOptions{false});
  ASSERT_TRUE(r.status().Is(ArrowCode::kCast));
  EXPECT_EQ(r.status().ToString(), "Cast error: Can't cast value 300 to type Int8");
}

TEST(Cast, DictionaryToValuesAndBack) {
  DictionaryBuilder b(Dictionary(Int16(), Utf8()), std::make_unique<StringBuilder>(Utf8()));
  for (const char* s : {"a", "b", "a"}) ASSERT_OK(b.Append(s));
  b.AppendNull();
  ASSERT_OK_AND_ASSIGN(auto dict, b.Finish());
  EXPECT_EQ(dict->dictionary()->length(), 2);
  ASSERT_OK_AND_ASSIGN(auto values, Cast(*dict->Slice(1, 3), Utf8()));
  EXPECT_EQ(values->ToString(), "[\"b\", \"a\", null]");
  ASSERT_OK_AND_ASSIGN(auto upper, Cast(*dict, LargeUtf8()));
  EXPECT_EQ(upper->ToString(), "[\"a\", \"b\", \"a\", null]");
  ASSERT_OK_AND_ASSIGN(auto again, Cast(*values, Dictionary(UInt8(), Utf8())));
  ASSERT_OK(again->ValidateFull());
  EXPECT_EQ(again->ToString(), "[\"b\", \"a\", null]");
  // Keys that do not fit the new key type fail even for a safe cast.
  DictionaryBuilder big(Dictionary(Int32(), Int64()),
                        std::make_unique<NumericBuilder<int64_t>>(Int64()));
  for (int64_t i = 0; i < 300; ++i) {
    ASSERT_OK(big.Append(std::string_view(reinterpret_cast<const char*>(&i), 8)));
  }
  ASSERT_OK_AND_ASSIGN(auto big_dict, big.Finish());
  EXPECT_TRUE(Cast(*big_dict, Dictionary(Int8(), Int64())).status().Is(ArrowCode::kCast));
}

TEST(Cast, UnsupportedPairsAreCastErrors) {
  EXPECT_FALSE(CanCast(*Utf8(), *Struct({})));
  EXPECT_TRUE(Cast(*I32({1}), Struct({})).status().Is(ArrowCode::kCast));
  EXPECT_TRUE(Cast(*I32({1}), Utf8View()).status().Is(ArrowCode::kNotImplemented));
  EXPECT_FALSE(CanCast(*FixedSizeList(Int32(), 2), *FixedSizeList(Int32(), 3)));
}

// Compare against a scalar loop over CompareValues, for every op and several
// types, on sliced inputs with nulls.
TEST(Compare, MatchesScalarOrder) {
  std::mt19937_64 rng(7);
  const CompareOp ops[] = {CompareOp::kEq,   CompareOp::kNotEq, CompareOp::kLt,
                           CompareOp::kLtEq, CompareOp::kGt,    CompareOp::kGtEq};
  for (const auto& type : {Int8(), UInt64(), Float32(), Float64(), Utf8(), LargeBinary(), Boolean(),
                           Date32(), Timestamp(TimeUnit::kNanosecond), FixedSizeBinary(3),
                           Decimal128(10, 2), Dictionary(Int8(), Utf8())}) {
    SCOPED_TRACE(type->ToString());
    auto l = testing::RandomInput(type, 70, true, true, rng);
    auto r = testing::RandomInput(type, 70, true, true, rng);
    auto s = Scalar::FromArray(*r, 1).ValueOr(Scalar());
    for (CompareOp op : ops) {
      ASSERT_OK_AND_ASSIGN(auto aa, Compare(op, *l, *r));
      ASSERT_OK_AND_ASSIGN(auto as, Compare(op, *l, s));
      for (int64_t i = 0; i < 70; ++i) {
        const bool null_aa = l->IsLogicallyNull(i) || r->IsLogicallyNull(i);
        ASSERT_EQ(aa->IsNull(i), null_aa) << i;
        const int c = CompareValues(*l, i, *r, i);
        const int cs = CompareValues(*l, i, *r, 1);
        auto expect = [op](int cmp) {
          switch (op) {
            case CompareOp::kEq:
              return cmp == 0;
            case CompareOp::kNotEq:
              return cmp != 0;
            case CompareOp::kLt:
              return cmp < 0;
            case CompareOp::kLtEq:
              return cmp <= 0;
            case CompareOp::kGt:
              return cmp > 0;
            case CompareOp::kGtEq:
              return cmp >= 0;
          }
          return false;
        };
        if (!null_aa) {
          ASSERT_EQ(BooleanView(*aa).Value(i), expect(c)) << i;
        }
        ASSERT_EQ(as->IsNull(i), l->IsLogicallyNull(i) || s.is_null());
        if (!as->IsNull(i)) {
          ASSERT_EQ(BooleanView(*as).Value(i), expect(cs)) << i;
        }
      }
    }
  }
}

TEST(Compare, FloatsUseTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto l = F64({nan, -0.0, 1.0});
  auto r = F64({nan, 0.0, nan});
  ASSERT_OK_AND_ASSIGN(auto eq, Compare(CompareOp::kEq, *l, *r));
  EXPECT_EQ(eq->ToString(), "[true, false, false]");
  ASSERT_OK_AND_ASSIGN(auto lt, Compare(CompareOp::kLt, *l, *r));
  EXPECT_EQ(lt->ToString(), "[false, true, true]");
}

TEST(Compare, RejectsMismatches) {
  EXPECT_TRUE(Compare(CompareOp::kEq, *I32({1}), *I64({1})).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(Compare(CompareOp::kEq, *I32({1}), *I32({1, 2})).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(
      Compare(CompareOp::kEq, *I32({1}), Scalar::MakeUtf8("x")).status().Is(ArrowCode::kInvalid));
  ASSERT_OK_AND_ASSIGN(auto nulls,
                       Compare(CompareOp::kEq, *I32({1, 2}), Scalar::MakeNull(Int32())));
  EXPECT_EQ(nulls->ToString(), "[null, null]");
}

TEST(IsIn, TruthTableWithNulls) {
  ASSERT_OK_AND_ASSIGN(auto r, IsIn(*Strs({"a", std::nullopt, "c", "b"})->Slice(1, 3),
                                    *Strs({"b", std::nullopt, "x"})));
  EXPECT_EQ(r->ToString(), "[null, false, true]");
  ASSERT_OK_AND_ASSIGN(auto ints, IsIn(*I64({1, 2, 3}), *I64({3, 1})));
  EXPECT_EQ(ints->ToString(), "[true, false, true]");
  EXPECT_TRUE(IsIn(*I64({1}), *I32({1})).status().Is(ArrowCode::kInvalid));
}

TEST(Kleene, TruthTables) {
  // All nine pairs of {true, false, null}, sliced so bitmaps start mid-byte.
  auto l = Bools({false, false, true, true, true, false, false, false, std::nullopt, std::nullopt,
                  std::nullopt})
               ->Slice(2, 9);
  auto r = Bools({true, true, true, false, std::nullopt, true, false, std::nullopt, true, false,
                  std::nullopt})
               ->Slice(2, 9);
  // l: T T T F F F N N N ; r: T F N T F N T F N
  ASSERT_OK_AND_ASSIGN(auto a, And(*l, *r));
  EXPECT_EQ(a->ToString(), "[true, false, null, false, false, false, null, false, null]");
  ASSERT_OK_AND_ASSIGN(auto o, Or(*l, *r));
  EXPECT_EQ(o->ToString(), "[true, true, true, true, false, null, true, null, null]");
  ASSERT_OK_AND_ASSIGN(auto n, Not(*l));
  EXPECT_EQ(n->ToString(), "[false, false, false, true, true, true, null, null, null]");
  ASSERT_OK_AND_ASSIGN(auto isnull, IsNull(*l));
  EXPECT_EQ(isnull->ToString(), "[false, false, false, false, false, false, true, true, true]");
  ASSERT_OK_AND_ASSIGN(auto notnull, IsNotNull(*r));
  EXPECT_EQ(notnull->ToString(), "[true, true, false, true, true, false, true, true, false]");
  EXPECT_TRUE(And(*l, *I32({1})).status().Is(ArrowCode::kInvalid));
}

TEST(NullTests, CountLogicalNulls) {
  ASSERT_OK_AND_ASSIGN(auto nulls, MakeArrayOfNulls(Null(), 2));
  ASSERT_OK_AND_ASSIGN(auto r, IsNull(*nulls));
  EXPECT_EQ(r->ToString(), "[true, true]");
  // A dictionary row whose key points at a null value is logically null.
  auto dict_values = Strs({"a", std::nullopt});
  auto keys = Buffer::Allocate(2);
  keys->mutable_data()[1] = 1;
  ASSERT_OK_AND_ASSIGN(
      auto dict, Array::Make(Dictionary(Int8(), Utf8()), 2, {nullptr, keys}, {}, dict_values));
  EXPECT_EQ(dict->null_count(), 0);
  EXPECT_EQ(dict->logical_null_count(), 1);
  ASSERT_OK_AND_ASSIGN(auto d, IsNotNull(*dict));
  EXPECT_EQ(d->ToString(), "[true, false]");
}

// SortToIndices against std::stable_sort over CompareValues.
TEST(Sort, MatchesReferenceWithNullsAndLimits) {
  std::mt19937_64 rng(3);
  for (const auto& type : {Int32(), UInt8(), Float64(), Utf8(), Boolean(), Decimal128(10, 2),
                           Dictionary(Int8(), Utf8()), List(Int32())}) {
    auto values = testing::RandomInput(type, 60, true, true, rng);
    for (bool desc : {false, true}) {
      for (bool nulls_first : {false, true}) {
        for (std::optional<int64_t> limit :
             {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(7),
              std::optional<int64_t>(100)}) {
          SCOPED_TRACE(StrCat(type->ToString(), desc ? " desc" : " asc",
                              nulls_first ? " nulls first" : " nulls last", " limit ",
                              limit ? *limit : -1));
          std::vector<uint32_t> expected(60);
          for (uint32_t i = 0; i < 60; ++i) expected[i] = i;
          std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
            const bool an = values->IsLogicallyNull(a);
            const bool bn = values->IsLogicallyNull(b);
            if (an || bn) return an != bn && (an == nulls_first);
            const int c = CompareValues(*values, a, *values, b);
            return desc ? c > 0 : c < 0;
          });
          if (limit) expected.resize(static_cast<size_t>(std::min<int64_t>(*limit, 60)));
          ASSERT_OK_AND_ASSIGN(auto idx,
                               SortToIndices(*values, SortOptions{desc, nulls_first}, limit));
          ASSERT_EQ(idx->length(), static_cast<int64_t>(expected.size()));
          for (size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(PrimitiveView<uint32_t>(*idx).Value(static_cast<int64_t>(k)), expected[k])
                << k;
          }
        }
      }
    }
  }
}

TEST(Sort, DefaultsToAscendingNullsFirst) {
  ASSERT_OK_AND_ASSIGN(auto idx, SortToIndices(*I32({3, std::nullopt, 1, 2})));
  EXPECT_EQ(idx->ToString(), "[1, 2, 3, 0]");
  EXPECT_TRUE(SortToIndices(*I32({1}), {}, -1).status().Is(ArrowCode::kInvalid));
}

TEST(Arithmetic, CheckedAddAndSubtract) {
  ASSERT_OK_AND_ASSIGN(auto sum, CheckedAdd(*I32({1, std::nullopt, -4}), *I32({2, 5, 4})));
  EXPECT_EQ(sum->ToString(), "[3, null, 0]");
  auto max = I32({std::numeric_limits<int32_t>::max(), std::nullopt});
  auto one = I32({1, 1});
  auto over = CheckedAdd(*max, *one);
  EXPECT_TRUE(over.status().Is(ArrowCode::kArithmeticOverflow));
  EXPECT_EQ(over.status().ToString(), "Arithmetic overflow: Overflow happened on: 2147483647 + 1");
  // An overflow under a null slot does not count.
  ASSERT_OK(CheckedAdd(*max->Slice(1, 1), *one->Slice(1, 1)));
  auto under =
      CheckedSubtract(*testing::Prim<uint8_t>(UInt8(), {0}), *testing::Prim<uint8_t>(UInt8(), {1}));
  EXPECT_TRUE(under.status().Is(ArrowCode::kArithmeticOverflow));
  ASSERT_OK_AND_ASSIGN(auto f, CheckedSubtract(*F64({1.5}), *F64({0.25})));
  EXPECT_EQ(f->ToString(), "[1.25]");
  EXPECT_TRUE(CheckedAdd(*Strs({"a"}), *Strs({"b"})).status().Is(ArrowCode::kNotImplemented));
}

TEST(ScalarValue, RoundTripsAndOrders) {
  std::mt19937_64 rng(11);
  for (const auto& type : testing::AllArrayTypes()) {
    SCOPED_TRACE(type->ToString());
    auto values = testing::RandomInput(type, 20, true, true, rng);
    for (int64_t i = 0; i < values->length(); ++i) {
      ASSERT_OK_AND_ASSIGN(auto s, Scalar::FromArray(*values, i));
      ASSERT_OK_AND_ASSIGN(auto one, s.ToArray(3));
      ASSERT_OK(one->ValidateFull());
      ASSERT_EQ(one->length(), 3);
      for (int64_t k = 0; k < 3; ++k) ASSERT_EQ(CompareValues(*one, k, *values, i), 0);
      ASSERT_OK_AND_ASSIGN(auto back, Scalar::FromArray(*one, 2));
      ASSERT_EQ(back.Compare(s), 0);
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Scalar> ordered{Scalar::MakeNull(Float64()),
                              Scalar::MakeFloat64(-nan),
                              Scalar::MakeFloat64(-1.0),
                              Scalar::MakeFloat64(-0.0),
                              Scalar::MakeFloat64(0.0),
                              Scalar::MakeFloat64(2.0),
                              Scalar::MakeFloat64(std::numeric_limits<double>::infinity()),
                              Scalar::MakeFloat64(nan)};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i].Compare(ordered[i + 1]), 0) << i;
  }
  EXPECT_EQ(Scalar::MakeInt(Int8(), 300).int_value(), 44);
  EXPECT_TRUE(Scalar::MakeBytes(Utf8(), "\xc3").status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(Scalar::MakeBytes(FixedSizeBinary(2), "abc").status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(Scalar::FromArray(*I32({1}), 1).status().Is(ArrowCode::kOutOfRange));
  EXPECT_EQ(Scalar::MakeUtf8("hi").ToString(), "\"hi\"");
  EXPECT_EQ(Scalar().ToString(), "null");
}

}  // namespace
}  // namespace vantri::arrow
