// The row-address stream over tables with and without stable row ids.
#include "engine/query/row_addr_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/batch_ext.h"
#include "engine/core/error.h"
#include "engine/core/system_fields.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/plan.h"
#include "lib/sql/exec/streams.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Ids = std::vector<std::optional<uint64_t>>;

constexpr uint64_t kFragment1 = uint64_t{1} << 32;

// Every value of a UInt64 column, nulls as none.
Ids Values(const arrow::RecordBatch& batch, const std::string& name) {
  Ids out;
  arrow::PrimitiveView<uint64_t> view(*batch.GetColumnByName(name));
  for (int64_t i = 0; i < view.length(); ++i) {
    out.push_back(view.IsNull(i) ? std::nullopt : std::optional<uint64_t>(view.Value(i)));
  }
  return out;
}

class RowAddrStreamTest : public ::testing::Test {
 protected:
  // Runs partition 0 of the row-address stream over one-column `_rowid`
  // batches and returns every item.
  std::vector<Result<arrow::RecordBatchPtr>> Run(const std::shared_ptr<const Dataset>& dataset,
                                                 const std::vector<Ids>& inputs,
                                                 size_t rowaddr_pos = 1) {
    std::vector<arrow::RecordBatchPtr> batches;
    for (const Ids& ids : inputs) batches.push_back(scan_test::U64Batch("_rowid", ids));
    arrow::SchemaPtr input_schema = batches.front()->schema();
    arrow::SchemaPtr output =
        SchemaWithColumnAt(*input_schema, rowaddr_pos, SystemFieldRowAddr()).value();
    sql::MetricsSet metrics;
    Result<sql::RecordBatchStreamPtr> stream =
        ExecuteAddRowAddr(scan_test::BatchesPlan(input_schema, batches), dataset, output, 0,
                          rowaddr_pos, 0, std::make_shared<const sql::TaskContext>(), metrics);
    EXPECT_OK(stream.status());
    std::vector<Result<arrow::RecordBatchPtr>> items;
    if (!stream.ok()) return items;
    while (auto item = (*stream)->Next()) items.push_back(std::move(*item));
    return items;
  }

  vantri::testing::TempDir dir_;
};

TEST_F(RowAddrStreamTest, AddressStyleIdsAreSharedAsAddresses) {
  scan_test::TestTable table = scan_test::MakeTable(dir_.path() + "/t", 25, 10);
  auto items = Run(table.dataset, {{1, std::nullopt, kFragment1 | 5}, {}});
  ASSERT_EQ(items.size(), 2u);
  ASSERT_OK(items[0].status());
  EXPECT_EQ(Values(**items[0], "_rowaddr"), (Ids{1, std::nullopt, kFragment1 | 5}));
  // The id column itself, not a copy.
  EXPECT_EQ((*items[0])->GetColumnByName("_rowaddr"), (*items[0])->GetColumnByName("_rowid"));
  ASSERT_OK(items[1].status());
  EXPECT_EQ((*items[1])->num_rows(), 0);
  EXPECT_EQ((*items[1])->num_columns(), 2);
}

TEST_F(RowAddrStreamTest, StableIdsGoThroughTheIndex) {
  scan_test::TestTable table =
      scan_test::MakeTable(dir_.path() + "/t", 25, 10, {}, /*stable_row_ids=*/true);
  auto items = Run(table.dataset, {{0, 12, std::nullopt}, {999}, {24}});
  ASSERT_EQ(items.size(), 3u);
  ASSERT_OK(items[0].status());
  EXPECT_EQ(Values(**items[0], "_rowaddr"), (Ids{0, kFragment1 | 2, std::nullopt}));
  // A missing id fails its batch only; the stream goes on.
  EXPECT_TRUE(items[1].status().Is(sql::SqlCode::kInternal));
  EXPECT_EQ(items[1].status().message(), "AddRowAddrExec: rowid not found in index: 999");
  ASSERT_OK(items[2].status());
  EXPECT_EQ(Values(**items[2], "_rowaddr"), (Ids{(uint64_t{2} << 32) | 4}));
}

TEST_F(RowAddrStreamTest, ColumnGoesWhereAsked) {
  scan_test::TestTable table = scan_test::MakeTable(dir_.path() + "/t", 5, 10);
  for (size_t pos : {size_t{0}, size_t{1}}) {
    auto items = Run(table.dataset, {{3}}, pos);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_OK(items[0].status());
    EXPECT_EQ((*items[0])->schema()->field(static_cast<int>(pos))->name(), "_rowaddr");
  }
}

TEST_F(RowAddrStreamTest, BadInputAndFailedIndexAreItems) {
  arrow::NumericBuilder<int32_t> ints(arrow::Int32());
  ints.Append(7);
  auto wrong_schema = arrow::MakeSchema({arrow::MakeField("_rowid", arrow::Int32(), true)});
  arrow::RecordBatchPtr wrong =
      arrow::RecordBatch::MakeUnchecked(wrong_schema, {ints.Finish().value()}, 1);
  arrow::SchemaPtr output = SchemaWithColumnAt(*wrong_schema, 1, SystemFieldRowAddr()).value();
  auto no_index = RowIdIndexPrerequisite::Start(
      []() -> Result<std::shared_ptr<const RowIdIndex>> { return nullptr; });
  auto typed = MakeAddRowAddrStream(
      sql::MakeFunctionStream(wrong_schema,
                              [wrong, done = false]() mutable -> sql::BatchItem {
                                if (done) return std::nullopt;
                                done = true;
                                return Result<arrow::RecordBatchPtr>(wrong);
                              }),
      no_index, output, 0, 1);
  auto item = typed->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->status().message(), "AddRowAddrExec: rowid column is not a UInt64Array");

  auto failing = RowIdIndexPrerequisite::Start(
      []() -> Result<std::shared_ptr<const RowIdIndex>> { return Error::Internal("no index"); });
  arrow::RecordBatchPtr ids = scan_test::U64Batch("_rowid", {1});
  auto failed = MakeAddRowAddrStream(
      sql::MakeFunctionStream(ids->schema(),
                              [ids, done = false]() mutable -> sql::BatchItem {
                                if (done) return std::nullopt;
                                done = true;
                                return Result<arrow::RecordBatchPtr>(ids);
                              }),
      failing, SchemaWithColumnAt(*ids->schema(), 1, SystemFieldRowAddr()).value(), 0, 1);
  item = failed->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->status().Is(ErrorKind::kPrerequisiteFailed)) << item->status().ToString();
  EXPECT_NE(item->status().ToString().find("no index"), std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn
