// Take, filter, concat and interleave against a reference model: the rows of the
// inputs as scalars, selected by plain loops.
#include <random>

#include "tests/arrow/arrow_test_util.h"

namespace vantri::arrow {
namespace {

using testing::RandomInput;
using testing::Rows;
using testing::RowsText;

struct SelectionCase {
  DataTypePtr type;
  bool sliced;
  bool nulls;
};

std::string CaseName(const SelectionCase& c) {
  std::string name;
  for (char c : c.type->ToString()) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return StrCat(name, c.sliced ? " sliced" : "", c.nulls ? " nulls" : "");
}

std::vector<SelectionCase> AllCases() {
  std::vector<SelectionCase> out;
  for (const auto& t : testing::AllArrayTypes()) {
    for (bool sliced : {false, true}) {
      for (bool nulls : {false, true}) out.push_back({t, sliced, nulls});
    }
  }
  return out;
}

void ExpectRows(const SelectionCase& c, const Array& actual, const std::vector<Scalar>& expected) {
  ASSERT_OK(actual.ValidateFull());
  ASSERT_TRUE(actual.type()->Equals(*c.type));
  const auto rows = Rows(actual);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Dictionary rows compare by value; a null key and a null value are both null.
    ASSERT_EQ(rows[i].Compare(expected[i]), 0)
        << "row " << i << "\nactual:   " << RowsText(rows) << "\nexpected: " << RowsText(expected);
  }
}

void CheckTake(const SelectionCase& c, std::mt19937_64& rng_) {
  auto values = RandomInput(c.type, 40, c.sliced, c.nulls, rng_);
  ASSERT_NE(values, nullptr);
  const auto rows = Rows(*values);
  for (const auto& index_type : {UInt32(), UInt64()}) {
    // Indices: repeats, reversed order, a null index, sliced mid-byte.
    auto builder = MakeBuilder(index_type).ValueOr(nullptr);
    std::vector<std::optional<uint64_t>> idx;
    for (int k = 0; k < 45; ++k) {
      idx.push_back(k % 9 == 4 ? std::nullopt : std::optional<uint64_t>(rng_() % 40));
    }
    idx.push_back(39);
    idx.push_back(0);
    ArrayPtr indices;
    if (index_type->id() == Type::kUInt32) {
      std::vector<std::optional<uint32_t>> v;
      for (auto i : idx)
        v.push_back(i ? std::optional<uint32_t>(static_cast<uint32_t>(*i)) : std::nullopt);
      indices = testing::Prim(index_type, v)->Slice(2, 45);
    } else {
      indices = testing::Prim(index_type, idx)->Slice(2, 45);
    }
    ASSERT_OK_AND_ASSIGN(auto taken, Take(*values, *indices));
    std::vector<Scalar> expected;
    for (int64_t k = 0; k < indices->length(); ++k) {
      expected.push_back(indices->IsNull(k) ? Scalar::MakeNull(c.type)
                                            : rows[*idx[static_cast<size_t>(k + 2)]]);
    }
    ExpectRows(c, *taken, expected);
  }
}

void CheckFilter(const SelectionCase& c, std::mt19937_64& rng_) {
  auto values = RandomInput(c.type, 70, c.sliced, c.nulls, rng_);
  const auto rows = Rows(*values);
  std::vector<std::optional<bool>> mask_values;
  for (int k = 0; k < 75; ++k) {
    mask_values.push_back(k % 7 == 3 ? std::nullopt : std::optional<bool>(rng_() % 2 == 0));
  }
  auto mask = testing::Bools(mask_values)->Slice(5, 70);
  ASSERT_OK_AND_ASSIGN(auto filtered, Filter(*values, *mask));
  std::vector<Scalar> expected;
  for (int64_t k = 0; k < 70; ++k) {
    const auto& m = mask_values[static_cast<size_t>(k + 5)];
    if (m && *m) expected.push_back(rows[static_cast<size_t>(k)]);
  }
  ExpectRows(c, *filtered, expected);
}

void CheckConcat(const SelectionCase& c, std::mt19937_64& rng_) {
  ArrayVector parts{RandomInput(c.type, 13, c.sliced, c.nulls, rng_),
                    RandomInput(c.type, 0, c.sliced, c.nulls, rng_),
                    RandomInput(c.type, 29, c.sliced, c.nulls, rng_)};
  // Two parts share one dictionary object; the third has its own.
  parts.push_back(parts[2]->Slice(5, 9));
  ASSERT_OK_AND_ASSIGN(auto joined, Concat(parts));
  std::vector<Scalar> expected;
  for (const auto& p : parts) {
    for (auto& r : Rows(*p)) expected.push_back(r);
  }
  ExpectRows(c, *joined, expected);
}

void CheckInterleave(const SelectionCase& c, std::mt19937_64& rng_) {
  ArrayVector parts{RandomInput(c.type, 11, c.sliced, c.nulls, rng_),
                    RandomInput(c.type, 17, c.sliced, c.nulls, rng_)};
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<Scalar> expected;
  for (int k = 0; k < 30; ++k) {
    const size_t a = rng_() % 2;
    const size_t row = rng_() % static_cast<size_t>(parts[a]->length());
    pairs.emplace_back(a, row);
    expected.push_back(Scalar::FromArray(*parts[a], static_cast<int64_t>(row)).ValueOr(Scalar()));
  }
  ASSERT_OK_AND_ASSIGN(auto out, Interleave(parts, pairs));
  ExpectRows(c, *out, expected);
}

// One loop per kernel over the table of (type x sliced? x nulls?).
TEST(Selection, MatchesReferenceForEveryTypeSliceAndNullPattern) {
  std::mt19937_64 rng(42);
  for (const auto& c : AllCases()) {
    SCOPED_TRACE(CaseName(c));
    CheckTake(c, rng);
    CheckFilter(c, rng);
    CheckConcat(c, rng);
    CheckInterleave(c, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SelectionErrors, RejectBadArguments) {
  auto values = testing::I32({1, 2, 3});
  EXPECT_TRUE(Take(*values, *testing::U32({0, 3})).status().Is(ArrowCode::kOutOfRange));
  EXPECT_TRUE(Take(*values, *testing::I64({-1})).status().Is(ArrowCode::kOutOfRange));
  EXPECT_TRUE(Take(*values, *testing::F64({0})).status().Is(ArrowCode::kInvalid));
  // An out-of-range value under a null index is not read.
  auto null_big = testing::U32({std::nullopt});
  EXPECT_OK(Take(*values, *null_big));
  EXPECT_TRUE(Filter(*values, *testing::Bools({true})).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(Filter(*values, *testing::I32({1, 0, 1})).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(Concat({values, testing::I64({1})}).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(Concat({}).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(Interleave({values}, {{0, 3}}).status().Is(ArrowCode::kOutOfRange));
  EXPECT_TRUE(Interleave({values}, {{1, 0}}).status().Is(ArrowCode::kOutOfRange));
}

TEST(SelectionErrors, TakeFromEmptyStructWithNullIndex) {
  auto type = Struct({MakeField("a", Int32())});
  ASSERT_OK_AND_ASSIGN(auto empty, MakeEmptyArray(type));
  ASSERT_OK_AND_ASSIGN(auto taken, Take(*empty, *testing::U32({std::nullopt, std::nullopt})));
  EXPECT_EQ(taken->length(), 2);
  EXPECT_EQ(taken->null_count(), 2);
  EXPECT_OK(taken->ValidateFull());
}

TEST(ConcatDictionary, KeyOverflowIsItsOwnKind) {
  // Two Int8-keyed dictionaries of 100 values each need keys up to 199.
  auto make = [](int base) {
    DictionaryBuilder b(Dictionary(Int8(), Utf8()), std::make_unique<StringBuilder>(Utf8()));
    for (int i = 0; i < 100; ++i) EXPECT_OK(b.Append(StrCat("v", base + i)));
    return b.Finish().ValueOr(nullptr);
  };
  auto a = make(0);
  auto b = make(100);
  auto joined = Concat({a, b});
  EXPECT_TRUE(joined.status().Is(ArrowCode::kDictionaryKeyOverflow)) << joined.status().ToString();
  // The same dictionary object twice needs no new keys.
  ASSERT_OK_AND_ASSIGN(auto same, Concat({a, a}));
  EXPECT_EQ(same->length(), 200);
  EXPECT_EQ(same->dictionary(), a->dictionary());
  // Cast to 32-bit keys, then the concatenation fits.
  ASSERT_OK_AND_ASSIGN(auto a32, Cast(*a, Dictionary(UInt32(), Utf8())));
  ASSERT_OK_AND_ASSIGN(auto b32, Cast(*b, Dictionary(UInt32(), Utf8())));
  ASSERT_OK_AND_ASSIGN(auto wide, Concat({a32, b32}));
  ASSERT_OK(wide->ValidateFull());
  ASSERT_OK_AND_ASSIGN(auto s, Scalar::FromArray(*wide, 150));
  ASSERT_OK_AND_ASSIGN(auto decoded, Cast(*wide, Utf8()));
  EXPECT_EQ(decoded->Slice(150, 1)->ToString(), "[\"v150\"]");
}

TEST(RecordBatchSelection, TakeFilterAndConcatKeepSchema) {
  auto schema = MakeSchema({MakeField("a", Int32()), MakeField("b", Utf8())}, {{"k", "v"}});
  ASSERT_OK_AND_ASSIGN(auto batch, RecordBatch::Make(schema, {testing::I32({1, 2, 3}),
                                                              testing::Strs({"x", "y", "z"})}));
  ASSERT_OK_AND_ASSIGN(auto taken, Take(*batch, *testing::U32({2, 0})));
  EXPECT_TRUE(taken->schema()->Equals(*schema));
  EXPECT_EQ(taken->column(1)->ToString(), "[\"z\", \"x\"]");
  ASSERT_OK_AND_ASSIGN(auto filtered, Filter(*batch, *testing::Bools({false, true, std::nullopt})));
  EXPECT_EQ(filtered->num_rows(), 1);
  EXPECT_EQ(filtered->column(0)->ToString(), "[2]");
  ASSERT_OK_AND_ASSIGN(auto both, ConcatBatches(schema, {batch, filtered}));
  EXPECT_EQ(both->num_rows(), 4);
  EXPECT_EQ(both->column(0)->ToString(), "[1, 2, 3, 2]");
  ASSERT_OK_AND_ASSIGN(auto none, ConcatBatches(schema, {}));
  EXPECT_EQ(none->num_rows(), 0);
}

}  // namespace
}  // namespace vantri::arrow
