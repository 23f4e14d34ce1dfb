#include "engine/core/list_helpers.h"

#include <optional>
#include <vector>

#include "lib/arrow/buffer.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

a::ArrayPtr Int32s(const std::vector<int32_t>& values) {
  a::NumericBuilder<int32_t> builder(a::Int32());
  builder.AppendValues(values.data(), static_cast<int64_t>(values.size()));
  return builder.Finish().value();
}

a::ArrayPtr Int64s(const std::vector<int64_t>& values) {
  a::NumericBuilder<int64_t> builder(a::Int64());
  builder.AppendValues(values.data(), static_cast<int64_t>(values.size()));
  return builder.Finish().value();
}

// A list over `values` with `offsets` and per-entry validity.
a::ArrayPtr MakeList(const std::vector<int32_t>& offsets, const std::vector<bool>& valid,
                     const a::ArrayPtr& values) {
  a::BitmapBuilder validity;
  for (bool v : valid) validity.Append(v);
  auto buffer = a::Buffer::CopyOf(offsets.data(), static_cast<int64_t>(offsets.size() * 4));
  return a::Array::Make(a::List(a::MakeField("item", values->type(), true)),
                        static_cast<int64_t>(valid.size()), {validity.Finish(), buffer}, {values})
      .value();
}

TEST(ListHelpersTest, RemoveValuesOfNullEntries) {
  a::ArrayPtr values = Int32s({0, 1, 2, 3, 4, 5, 6, 7, 8});
  a::ArrayPtr list = MakeList({1, 3, 6, 8}, {true, false, true}, values);
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr cleaned, RemoveValuesOfNullEntries(list));
  a::VarListView<int32_t> view(*cleaned);
  EXPECT_EQ(std::vector<int32_t>(view.offsets(), view.offsets() + 4),
            (std::vector<int32_t>{0, 2, 2, 4}));
  EXPECT_EQ(view.values()->ToString(), "[1, 2, 6, 7]");
  EXPECT_TRUE(cleaned->IsNull(1));
  EXPECT_FALSE(cleaned->type()->item_field()->nullable());

  // A window of the list keeps its own validity.
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr tail, RemoveValuesOfNullEntries(list->Slice(1, 2)));
  EXPECT_TRUE(tail->IsNull(0));
  EXPECT_TRUE(tail->IsValid(1));
  EXPECT_EQ(ListValuesInUse(*tail)->ToString(), "[6, 7]");

  a::ArrayPtr no_validity = ListArrayFromOffsets(values, *Int32s({0, 2})).value();
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr same, RemoveValuesOfNullEntries(no_validity));
  EXPECT_EQ(same, no_validity);
}

TEST(ListHelpersTest, ValuesInUseAndFromOffsets) {
  a::ArrayPtr values = Int32s({0, 1, 2, 3, 4, 5});
  a::ArrayPtr list = MakeList({3, 3, 5}, {false, true}, values);
  EXPECT_EQ(ListValuesInUse(*list)->ToString(), "[3, 4]");

  ASSERT_OK_AND_ASSIGN(a::ArrayPtr built,
                       ListArrayFromOffsets(Int32s({1, 2, 3, 4, 5}), *Int32s({0, 2, 5})));
  EXPECT_EQ(built->length(), 2);
  EXPECT_EQ(built->null_count(), 0);
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr large,
                       ListArrayFromOffsets(Int32s({1, 2, 3, 4, 5}), *Int64s({0, 2, 5})));
  EXPECT_EQ(large->type_id(), a::Type::kLargeList);
  EXPECT_FALSE(ListArrayFromOffsets(Int32s({1, 2, 3, 4, 5}), *Int32s({0, 6})).ok());
}

TEST(ListHelpersTest, FixedStrideWidth) {
  EXPECT_EQ(FixedStrideWidth(*a::Int32()).value() + FixedStrideWidth(*a::Float64()).value() +
                FixedStrideWidth(*a::UInt8()).value(),
            13);
  EXPECT_EQ(FixedStrideWidth(*a::FixedSizeList(a::Float32(), 4)).value(), 16);
  EXPECT_FALSE(FixedStrideWidth(*a::Utf8()).ok());
}

}  // namespace
}  // namespace vantri::quarn
