#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/error.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/query/scanner.h"
#include "engine/query/update.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/type.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

arrow::DataTypePtr VectorType() { return arrow::FixedSizeList(arrow::Float32(), 2); }

// "id" 0..3 and a nullable two-float vector column "vec" = [id, -id].
Result<Dataset> WriteVectorTable(const std::string& uri) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  auto items = std::make_unique<arrow::NumericBuilder<float>>(arrow::Float32());
  arrow::NumericBuilder<float>* item_builder = items.get();
  arrow::FixedSizeListBuilder vectors(VectorType(), std::move(items));
  for (int32_t i = 0; i < 4; ++i) {
    ids.Append(i);
    vectors.Append();
    item_builder->Append(static_cast<float>(i));
    item_builder->Append(static_cast<float>(-i));
  }
  auto schema = std::make_shared<arrow::Schema>(
      arrow::FieldVector{arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                         arrow::MakeField("vec", VectorType(), /*nullable=*/true)});
  auto batch = arrow::RecordBatch::MakeUnchecked(
      schema, {ids.Finish().value(), vectors.Finish().value()}, 4);
  return write_testing::WriteBatch(uri, batch, 2);
}

TEST(UpdateCastTest, LiteralTheVectorColumnCannotHoldFailsAtPlanning) {
  const struct {
    const char* value;
    arrow::DataTypePtr literal_type;
  } cases[] = {
      {"5", arrow::Int64()},
      {"'abc'", arrow::Utf8()},
      {"true", arrow::Boolean()},
  };
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Dataset table, WriteVectorTable(dir.Join("t")));
  auto ds = std::make_shared<const Dataset>(table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    UpdateBuilder builder(ds);
    Status status = builder.Set("vec", c.value);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(testing::KindOf(status), ErrorKind::kArrow);
    EXPECT_THAT(
        testing::ErrorText(status),
        ::testing::HasSubstr(StrFormat("Failed to cast {} to {} during planning",
                                       c.literal_type->ToString(), VectorType()->ToString())));
    // Nothing was planned, so the update cannot run and the table stays.
    EXPECT_FALSE(builder.Execute().ok());
  }
  ASSERT_OK_AND_ASSIGN(Dataset latest, DatasetBuilder::FromUri(dir.Join("t")).Load());
  EXPECT_EQ(latest.version_number(), table.version_number());
}

TEST(UpdateCastTest, CastableLiteralUpdatesTheVectorColumn) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Dataset table, WriteVectorTable(dir.Join("t")));
  UpdateBuilder builder(std::make_shared<const Dataset>(table));
  ASSERT_OK(builder.SetCondition("id >= 2"));
  ASSERT_OK(builder.Set("vec", "NULL"));
  ASSERT_OK_AND_ASSIGN(UpdateOutcome outcome, builder.Execute());
  EXPECT_EQ(outcome.num_updated_rows, 2u);

  Scanner scanner(outcome.dataset);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr rows, scanner.TryIntoBatch());
  const arrow::ArrayPtr ids = rows->GetColumnByName("id");
  const arrow::ArrayPtr vectors = rows->GetColumnByName("vec");
  ASSERT_NE(vectors, nullptr);
  ASSERT_TRUE(vectors->type()->Equals(VectorType()));
  for (int64_t r = 0; r < rows->num_rows(); ++r) {
    const int32_t id = arrow::PrimitiveView<int32_t>(*ids).Value(r);
    EXPECT_EQ(vectors->IsNull(r), id >= 2) << "id " << id;
  }
}

}  // namespace
}  // namespace vantri::quarn
