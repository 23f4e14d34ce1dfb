#include "engine/core/batch_ext.h"

#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/status.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

a::ArrayPtr BatchInt32s(const std::vector<int32_t>& values) {
  a::NumericBuilder<int32_t> builder(a::Int32());
  builder.AppendValues(values.data(), static_cast<int64_t>(values.size()));
  return builder.Finish().value();
}

// id: int32, s: struct{x, y, z: int32}; metadata {"m": "1"}
a::RecordBatchPtr SampleBatch() {
  a::ArrayPtr x = BatchInt32s({1, 2, 3});
  a::ArrayPtr y = BatchInt32s({4, 5, 6});
  a::ArrayPtr z = BatchInt32s({7, 8, 9});
  a::FieldVector members = {a::MakeField("x", a::Int32()), a::MakeField("y", a::Int32()),
                            a::MakeField("z", a::Int32())};
  a::ArrayPtr s = a::Array::Make(a::Struct(members), 3, {nullptr}, {x, y, z}).value();
  a::SchemaPtr schema = a::MakeSchema(
      {a::MakeField("id", a::Int32(), true, {{"k", "v"}}), a::MakeField("s", a::Struct(members))},
      {{"m", "1"}});
  return a::RecordBatch::Make(schema, {BatchInt32s({3, 1, 2}), s}, 3).value();
}

TEST(BatchExtTest, ColumnEdits) {
  a::RecordBatchPtr batch = SampleBatch();
  EXPECT_TRUE(BatchWithColumn(*batch, a::MakeField("id", a::Int32()), BatchInt32s({0, 0, 0}))
                  .status()
                  .Is(a::ArrowCode::kSchema));
  ASSERT_OK_AND_ASSIGN(
      a::RecordBatchPtr added,
      BatchWithColumn(*batch, a::MakeField("Id", a::Int32()), BatchInt32s({0, 0, 0})));
  EXPECT_EQ(added->num_columns(), 3);
  ASSERT_OK_AND_ASSIGN(
      a::RecordBatchPtr at_end,
      BatchWithColumnAt(*batch, 2, a::MakeField("n", a::Int32()), BatchInt32s({0, 0, 0})));
  EXPECT_EQ(at_end->schema()->field(2)->name(), "n");
  EXPECT_EQ(DropColumn(*batch, "id")->num_columns(), 1);
  EXPECT_TRUE(DropColumn(*batch, "nope")->Equals(*batch));
  ASSERT_OK_AND_ASSIGN(a::RecordBatchPtr renamed, RenameColumn(*batch, 0, "s"));
  EXPECT_TRUE(renamed->schema()->field(0)->metadata().empty());
  EXPECT_FALSE(RenameColumn(*batch, 2, "q").ok());
  EXPECT_FALSE(ReplaceColumnByName(*batch, "nope", BatchInt32s({1, 2, 3})).ok());
  EXPECT_TRUE(WithSchemaMetadata(*batch, {})->schema()->metadata().empty());
  EXPECT_EQ(AddMetadata(*batch, "m", "2")->schema()->metadata().at("m"), "2");
}

TEST(BatchExtTest, QualifiedNamesAndProjection) {
  a::RecordBatchPtr batch = SampleBatch();
  ASSERT_NE(ColumnByQualifiedName(*batch, "s.y"), nullptr);
  EXPECT_EQ(ColumnByQualifiedName(*batch, "s.y")->ToString(), "[4, 5, 6]");
  EXPECT_EQ(ColumnByQualifiedName(*batch, "id.x"), nullptr);
  EXPECT_EQ(ColumnByQualifiedName(*batch, "s.q"), nullptr);

  a::Schema target({a::MakeField("s", a::Struct({a::MakeField("z", a::Int32()),
                                                 a::MakeField("x", a::Int32())}))},
                   {{"other", "x"}});
  ASSERT_OK_AND_ASSIGN(a::RecordBatchPtr projected, ProjectBatchBySchema(*batch, target));
  EXPECT_EQ(projected->schema()->metadata().at("m"), "1");
  EXPECT_EQ(ColumnByQualifiedName(*projected, "s.z")->ToString(), "[7, 8, 9]");
  EXPECT_EQ(projected->column(0)->type()->field(0)->name(), "z");
  a::Schema missing({a::MakeField("s", a::Struct({a::MakeField("w", a::Int32())}))});
  Status status = ProjectBatchBySchema(*batch, missing).status();
  EXPECT_NE(status.ToString().find("field w does not exist in the RecordBatch"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(a::RecordBatchPtr empty, ProjectBatchBySchema(*batch, a::Schema({})));
  EXPECT_EQ(empty->num_columns(), 0);
  EXPECT_EQ(empty->num_rows(), 3);
}

TEST(BatchExtTest, SortAndBuffers) {
  ASSERT_OK_AND_ASSIGN(a::RecordBatchPtr sorted, SortByColumn(*SampleBatch(), 0));
  EXPECT_EQ(sorted->column(0)->ToString(), "[1, 2, 3]");
  EXPECT_EQ(ColumnByQualifiedName(*sorted, "s.x")->ToString(), "[2, 3, 1]");
  EXPECT_FALSE(SortByColumn(*SampleBatch(), 5).ok());

  auto bytes = std::make_shared<std::vector<uint8_t>>(33, 7);
  const uint8_t* odd = bytes->data() + 1;
  EXPECT_EQ(AlignedBufferFromBytes(odd, 8, bytes, 3)->data(), odd);
  EXPECT_EQ(AlignedBufferFromBytes(odd, 8, bytes, 1)->data(), odd);
  a::BufferPtr copied = AlignedBufferFromBytes(odd, 8, bytes, 8);
  EXPECT_NE(copied->data(), odd);
  EXPECT_EQ(copied->size(), 8);
  a::BufferPtr padded = PaddedBufferFromBytes(odd, 3, 10);
  EXPECT_EQ(padded->size(), 10);
  EXPECT_EQ(padded->data()[2], 7);
  EXPECT_EQ(padded->data()[9], 0);
}

}  // namespace
}  // namespace vantri::quarn
