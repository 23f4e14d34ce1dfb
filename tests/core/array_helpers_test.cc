#include "engine/core/array_helpers.h"

#include <string>
#include <vector>

#include "engine/core/batch_ext.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

// Int32 values; INT32_MIN stands for null.
a::ArrayPtr Ints(const std::vector<int32_t>& values) {
  a::NumericBuilder<int32_t> builder(a::Int32());
  for (int32_t v : values) {
    if (v == INT32_MIN) {
      builder.AppendNull();
    } else {
      builder.Append(v);
    }
  }
  return builder.Finish().value();
}

a::BufferPtr Bits(const std::vector<bool>& valid) {
  a::BitmapBuilder bits;
  for (bool v : valid) bits.Append(v);
  return bits.Finish();
}

a::ArrayPtr StructOf(const std::vector<std::string>& names, a::ArrayVector columns,
                     a::BufferPtr validity = nullptr) {
  a::FieldVector fields;
  for (size_t i = 0; i < names.size(); ++i) {
    fields.push_back(a::MakeField(names[i], columns[i]->type()));
  }
  const int64_t length = columns.empty() ? 0 : columns[0]->length();
  return a::Array::Make(a::Struct(fields), length, {validity}, std::move(columns)).value();
}

std::string Names(const a::Array& s) {
  std::string out;
  for (const a::FieldPtr& f : s.type()->fields()) out += f->name() + ";";
  return out;
}

TEST(ArrayHelpersTest, CombineAndPushDownValidity) {
  Validity all_null{Bits({false, false}), 2, 2};
  Validity partly{Bits({true, false}), 1, 2};
  Validity full{Bits({true, true}), 0, 2};
  EXPECT_EQ(CombineValidity(all_null, all_null).bitmap, nullptr);
  EXPECT_EQ(CombineValidity(all_null, partly).bitmap, partly.bitmap);
  EXPECT_EQ(CombineValidity(full, Validity{Bits({true, true}), 0, 2}).bitmap, full.bitmap);
  Validity both = CombineValidity(Validity{Bits({false, true}), 1, 2}, partly);
  EXPECT_EQ(both.null_count, 2);

  a::ArrayPtr child = Ints({1, 2, 3});
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr same, PushDownValidity(child, Validity{Bits({1, 1, 1}), 0, 3}));
  EXPECT_EQ(same, child);
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr pushed,
                       PushDownValidity(child, Validity{Bits({true, true, false}), 1, 3}));
  EXPECT_EQ(pushed->ToString(), "[1, 2, null]");
  // A sliced struct pairs row i of the child with row i of the slice.
  a::ArrayPtr s = StructOf({"v"}, {Ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
                           Bits({1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
  a::ArrayPtr window = s->Slice(7, 3);
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr tail, PushDownValidity(window->field(0), ValidityOf(*window)));
  EXPECT_EQ(tail->ToString(), "[8, 9, null]");
}

TEST(ArrayHelpersTest, MergeStructArrays) {
  a::ArrayPtr left = StructOf({"a", "s"}, {Ints({1, 2}), StructOf({"x"}, {Ints({3, 4})})});
  a::ArrayPtr right =
      StructOf({"c", "s", "a"}, {Ints({5, 6}), StructOf({"y"}, {Ints({7, 8})}), Ints({9, 9})});
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr merged, MergeStructArrays(*left, *right));
  EXPECT_EQ(Names(*merged), "a;s;c;");
  EXPECT_EQ(merged->field(0)->ToString(), "[1, 2]");
  EXPECT_EQ(Names(*merged->field(1)), "x;y;");

  a::FieldVector target = {a::MakeField("c", a::Int32()), a::MakeField("q", a::Int32()),
                           a::MakeField("a", a::Int64())};
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr by_fields, MergeStructArraysWithFields(*left, *right, target));
  EXPECT_EQ(Names(*by_fields), "c;a;");
  EXPECT_TRUE(by_fields->type()->field(1)->type()->Equals(*a::Int32()));  // the left field's type
}

TEST(ArrayHelpersTest, MergeListsAndBatches) {
  // Lists of structs with one side entirely null take the other side's data.
  a::ArrayPtr right_values = StructOf({"y"}, {Ints({1, 2, 3})});
  const int32_t offsets[] = {0, 1, 3};
  a::ArrayPtr right =
      a::Array::Make(a::List(a::MakeField("item", right_values->type())), 2,
                     {nullptr, a::Buffer::CopyOf(offsets, sizeof(offsets))}, {right_values})
          .value();
  a::ArrayPtr left_values = StructOf({"x"}, {Ints({})});
  const int32_t zero[] = {0, 0, 0};
  a::ArrayPtr left =
      a::Array::Make(a::List(a::MakeField("item", left_values->type(), false)), 2,
                     {Bits({false, false}), a::Buffer::CopyOf(zero, sizeof(zero))}, {left_values})
          .value();
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr merged,
                       MergeStructArrays(*StructOf({"l"}, {left}), *StructOf({"l"}, {right})));
  const a::ArrayPtr& list = merged->field(0);
  EXPECT_TRUE(list->type()->item_field()->nullable());
  EXPECT_EQ(Names(*list->child(0)), "x;y;");
  EXPECT_EQ(list->child(0)->field(0)->null_count(), 3);
  EXPECT_EQ(list->child(0)->field(1)->ToString(), "[1, 2, 3]");

  a::SchemaPtr s3 = a::MakeSchema({a::MakeField("a", a::Int32())});
  a::RecordBatchPtr three = a::RecordBatch::Make(s3, {Ints({1, 2, 3})}, 3).value();
  a::RecordBatchPtr four = a::RecordBatch::Make(s3, {Ints({1, 2, 3, 4})}, 4).value();
  EXPECT_NE(MergeBatches(*three, *four)
                .status()
                .ToString()
                .find("Attempt to merge two RecordBatch with different sizes: 3 != 4"),
            std::string::npos);
}

TEST(ArrayHelpersTest, TextInterleaveCastAndBytes) {
  a::VarBinaryBuilder<int64_t> strings(a::LargeUtf8());
  strings.Append("x");
  strings.AppendNull();
  strings.Append("yz");
  a::ArrayPtr text_array = strings.Finish().value();
  ASSERT_OK_AND_ASSIGN(std::vector<std::optional<std::string_view>> texts,
                       IterStrArray(*text_array));
  ASSERT_EQ(texts.size(), 3U);
  EXPECT_EQ(texts[0], "x");
  EXPECT_FALSE(texts[1].has_value());
  EXPECT_EQ(texts[2], "yz");
  EXPECT_NE(IterStrArray(*Ints({1})).status().ToString().find("Expecting Utf8 or LargeUtf8, found"),
            std::string::npos);

  a::SchemaPtr schema = a::MakeSchema({a::MakeField("a", a::Int32())});
  a::RecordBatchPtr b0 = a::RecordBatch::Make(schema, {Ints({1, 2})}, 2).value();
  a::RecordBatchPtr b1 = a::RecordBatch::Make(schema, {Ints({3, 4})}, 2).value();
  ASSERT_OK_AND_ASSIGN(a::RecordBatchPtr mixed, InterleaveBatches({b0, b1}, {{1, 1}, {0, 0}}));
  EXPECT_EQ(mixed->column(0)->ToString(), "[4, 1]");
  EXPECT_NE(
      InterleaveBatches({}, {}).status().ToString().find("Cannot interleave zero RecordBatches"),
      std::string::npos);

  a::ArrayPtr fsl = a::Array::Make(a::FixedSizeList(a::Int32(), 3), 2, {Bits({true, false})},
                                   {Ints({1, 2, 3, 4, 5, 6})})
                        .value();
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr cast, CastArray(*fsl, a::FixedSizeList(a::Float64(), 3)));
  EXPECT_TRUE(cast->type()->Equals(*a::FixedSizeList(a::Float64(), 3)));
  EXPECT_TRUE(cast->IsNull(1));

  a::NumericBuilder<uint8_t> bytes(a::UInt8());
  for (uint8_t i = 0; i < 10; ++i) bytes.Append(i);
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr fixed, FixedSizeBinaryFromBytes(*bytes.Finish().value(), 4));
  EXPECT_EQ(fixed->length(), 2);
}

}  // namespace
}  // namespace vantri::quarn
