#include "engine/dataset/dataset.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/dataset_updates.h"
#include "engine/dataset/transaction.h"
#include "engine/table/row_id_codec.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/sql/planner.h"
#include "tests/dataset/dataset_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using dataset_testing::ErrorText;
using dataset_testing::KindOf;
using dataset_testing::MakeFragment;
using dataset_testing::TestTable;
using dataset_testing::VersionSpec;

Fragment WithRowIds(Fragment fragment, std::vector<uint64_t> ids) {
  fragment.row_id_meta = WriteRowIdSequence(RowIdSequence{{U64Segment::FromSlice(ids)}});
  return fragment;
}

TEST(RowIdIndexTest, ResolvesIdsOfEveryFragment) {
  TestTable table;
  VersionSpec spec({WithRowIds(MakeFragment(0, "a.quarn", 3), {100, 101, 102}),
                    WithRowIds(MakeFragment(1, "b.quarn", 2), {200, 201})});
  spec.reader_feature_flags = kFlagStableRowIds;
  ASSERT_OK(table.Commit(1, std::move(spec)).status());
  ASSERT_OK_AND_ASSIGN(Dataset d, Dataset::Open(table.uri()));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const RowIdIndex> index, GetRowIdIndex(d));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Get(101), std::optional<uint64_t>(1));
  EXPECT_EQ(index->Get(201), std::optional<uint64_t>((uint64_t{1} << 32) | 1));
  EXPECT_EQ(index->Get(150), std::nullopt);
  // Served from the cache the second time.
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const RowIdIndex> again, GetRowIdIndex(d));
  EXPECT_EQ(again, index);
}

TEST(RowIdIndexTest, NoStableRowIds) {
  TestTable table;
  ASSERT_OK(table.Commit(1, VersionSpec({MakeFragment(0, "a.quarn", 3)})).status());
  ASSERT_OK_AND_ASSIGN(Dataset d, Dataset::Open(table.uri()));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const RowIdIndex> index, GetRowIdIndex(d));
  EXPECT_EQ(index, nullptr);
  Result<std::shared_ptr<const RowIdSequence>> none = LoadRowIdSequence(d, d.fragments()[0]);
  EXPECT_EQ(KindOf(none.status()), ErrorKind::kInternal);
  EXPECT_EQ(ErrorText(none.status()), "Missing row id meta");
}

TEST(RowIdIndexTest, ExternalSequenceReadsItsRange) {
  TestTable table;
  const std::string bytes = WriteRowIdSequence(RowIdSequence{{U64Segment::FromSlice({7, 9})}});
  ASSERT_OK(table.store()
                ->put(table.base().Child("seq.bin"), std::string(100, 'x') + bytes + "tail")
                .status());
  ASSERT_OK(table.Commit(1, VersionSpec{}).status());
  ASSERT_OK_AND_ASSIGN(Dataset d, Dataset::Open(table.uri()));
  Fragment fragment = MakeFragment(4, "a.quarn", 2);
  fragment.row_id_meta = ExternalFile{"seq.bin", 100, bytes.size()};
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const RowIdSequence> sequence,
                       LoadRowIdSequence(d, fragment));
  EXPECT_EQ(sequence->Len(), 2u);
  // Decoded once: the second load is the cached value.
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const RowIdSequence> cached, LoadRowIdSequence(d, fragment));
  EXPECT_EQ(cached, sequence);
}

arrow::ArrayPtr Ints(std::vector<int64_t> values) {
  arrow::NumericBuilder<int64_t> builder(arrow::Int64());
  for (int64_t v : values) builder.Append(v);
  return builder.Finish().ValueOr(nullptr);
}

std::vector<int64_t> Values(const arrow::ArrayPtr& array) {
  arrow::PrimitiveView<int64_t> view(*array);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

// Every update reads the batch as it came in: a swap is a swap, whatever
// order the updates are applied in.
TEST(ColumnUpdatesTest, SwapAndConstant) {
  TestTable table;
  arrow::SchemaPtr arrow_schema = arrow::MakeSchema({arrow::MakeField("a", arrow::Int64()),
                                                     arrow::MakeField("b", arrow::Int64()),
                                                     arrow::MakeField("c", arrow::Int64())});
  VersionSpec spec;
  spec.schema = Schema::TryFromArrow(*arrow_schema).value();
  ASSERT_OK(table.Commit(1, std::move(spec)).status());
  ASSERT_OK_AND_ASSIGN(Dataset d, Dataset::Open(table.uri()));
  sql::ExprPlanner planner(arrow_schema);
  ColumnUpdates updates = {{"a", planner.ParseExpr("b").value()},
                           {"b", planner.ParseExpr("a").value()},
                           {"c", planner.ParseExpr("5").value()}};
  ASSERT_OK_AND_ASSIGN(CompiledUpdates compiled, CompileColumnUpdates(d, updates));
  ASSERT_OK_AND_ASSIGN(
      arrow::RecordBatchPtr batch,
      arrow::RecordBatch::Make(arrow_schema, {Ints({1, 2, 3}), Ints({10, 20, 30}), Ints({0, 0, 0})},
                               3));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr updated, ApplyUpdates(batch, compiled));
  EXPECT_EQ(Values(updated->column(0)), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(Values(updated->column(1)), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Values(updated->column(2)), (std::vector<int64_t>{5, 5, 5}));

  Result<CompiledUpdates> none = CompileColumnUpdates(d, {});
  EXPECT_EQ(ErrorText(none.status()), "No updates provided");
  EXPECT_FALSE(CompileColumnUpdates(d, {{"a", planner.ParseExpr("b").value()},
                                        {"b", sql::FieldPathToExpr("missing").value()}})
                   .ok());
}

}  // namespace
}  // namespace vantri::quarn
