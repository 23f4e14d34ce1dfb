#include "engine/dataset/take.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_scan.h"
#include "lib/arrow/buffer.h"
#include "lib/arrow/builder.h"
#include "lib/sql/error.h"
#include "tests/fragment/fragment_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using fragment_testing::Rows;
using fragment_testing::TableFixture;

constexpr uint64_t Addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

class TakeTest : public TableFixture {
 protected:
  TakeProjection Projection(std::vector<std::string> columns, bool row_id = false,
                            bool row_addr = false) {
    return TakeProjection{dataset()->schema().Project(columns).value(), row_id, row_addr};
  }
  // The model's answer for addresses: live rows only, in request order.
  std::vector<uint64_t> LiveOnly(const std::vector<uint64_t>& addresses) const {
    std::vector<uint64_t> out;
    for (uint64_t a : addresses) {
      if (!IsDeleted(a >> 32, static_cast<uint32_t>(a))) out.push_back(a);
    }
    return out;
  }
};

TEST_F(TakeTest, ByAddressMatchesModel) {
  ASSERT_OK(Create(30, 10, false));
  ASSERT_OK(DeleteRows({{0, {4}}, {2, {1}}}));
  const std::vector<std::vector<uint64_t>> requests = {
      {Addr(2, 5), Addr(2, 6), Addr(2, 7)},              // contiguous
      {Addr(2, 5), Addr(2, 7)},                          // sorted, one fragment
      {Addr(0, 8), Addr(0, 9), Addr(1, 0)},              // sorted, two runs
      {Addr(1, 9), Addr(0, 3), Addr(1, 9)},              // unordered, duplicate
      {Addr(2, 0), Addr(0, 4), Addr(2, 1), Addr(0, 5)},  // unordered, deleted rows
      {Addr(0, 3), Addr(0, 4), Addr(0, 5)},              // contiguous over a deleted row
      {Addr(1, 2)},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(StrJoin(request, ","));
    for (bool row_addr : {false, true}) {
      TakeBuilder builder =
          TakeBuilder::FromAddresses(dataset(), request, Projection({"b", "a"}, false, row_addr));
      ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, builder.Execute());
      Rows got = Rows::Of({batch}, *batch->schema());
      const std::vector<uint64_t> want = LiveOnly(request);
      EXPECT_EQ(got.a, ModelA(want));
      EXPECT_EQ(got.b, ModelB(want));
      if (row_addr) {
        EXPECT_EQ(got.addresses, want);
        EXPECT_EQ(got.names, (std::vector<std::string>{"b", "a", "_rowaddr"}));
      } else {
        EXPECT_EQ(got.names, (std::vector<std::string>{"b", "a"}));
      }
    }
  }
}

TEST_F(TakeTest, ErrorsAndEmptyRequests) {
  ASSERT_OK(Create(20, 10, false));
  ASSERT_OK(DeleteRows({{1, {3}}}));
  struct ErrorCase {
    std::vector<uint64_t> addresses;
    bool with_row_address;
    ErrorKind kind;
    std::string text;
  };
  const ErrorCase cases[] = {
      {{Addr(5, 1)},
       false,
       ErrorKind::kInvalidInput,
       "rowaddr start: 21474836481 belongs to non-existent fragment: 5"},
      {{Addr(0, 1), Addr(7, 2)},
       false,
       ErrorKind::kInvalidInput,
       "rowaddr 30064771074 belongs to non-existent fragment: 7"},
      {{Addr(1, 2), Addr(1, 3)},
       true,
       ErrorKind::kNotSupported,
       "Expected 2 rows, got 1.  A take operation that includes row addresses must not target "
       "deleted rows."},
  };
  for (const ErrorCase& c : cases) {
    TakeBuilder builder = TakeBuilder::FromAddresses(dataset(), c.addresses, Projection({"a"}));
    builder.with_row_address = c.with_row_address;
    Status status = builder.Execute().status();
    EXPECT_TRUE(status.Is(c.kind)) << status.ToString();
    EXPECT_NE(status.ToString().find(c.text), std::string::npos) << status.ToString();
  }

  // Unordered addresses of missing fragments only: nothing comes back.
  TakeBuilder missing =
      TakeBuilder::FromAddresses(dataset(), {Addr(9, 1), Addr(9, 0)}, Projection({"a"}));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr none, missing.Execute());
  EXPECT_EQ(none->num_rows(), 0);

  // An empty request: the output schema, no address column even when asked.
  TakeBuilder empty = TakeBuilder::FromAddresses(dataset(), {}, Projection({"a"}, true));
  empty.with_row_address = true;
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, empty.Execute());
  EXPECT_EQ(batch->num_rows(), 0);
  EXPECT_EQ(batch->num_columns(), 2);
}

TEST_F(TakeTest, ByRowIdWithStableIdsSurvivesDeletes) {
  ASSERT_OK(Create(30, 10, true));
  ASSERT_OK(DeleteRows({{1, {0, 2}}}));
  // Ids equal the original positions; 10 and 12 are deleted.
  const std::vector<uint64_t> ids = {25, 10, 3, 12, 25, 99, 11};
  TakeBuilder builder = TakeBuilder::FromIds(dataset(), ids, Projection({"a"}, true));
  builder.with_row_address = true;
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, builder.Execute());
  Rows got = Rows::Of({batch}, *batch->schema());
  EXPECT_EQ(got.a, (std::vector<int32_t>{25, 3, 25, 11}));
  EXPECT_EQ(got.row_ids, (std::vector<uint64_t>{25, 3, 25, 11}));
  EXPECT_EQ(got.addresses, (std::vector<uint64_t>{Addr(2, 5), Addr(0, 3), Addr(2, 5), Addr(1, 1)}));

  TakeBuilder unknown = TakeBuilder::FromIds(dataset(), {10, 12}, Projection({"a"}));
  unknown.with_row_address = true;
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr nothing, unknown.Execute());
  EXPECT_EQ(nothing->num_rows(), 0);
  EXPECT_GE(nothing->schema()->GetFieldIndex("_rowaddr"), 0);
}

TEST_F(TakeTest, ByOffsetsMatchesModel) {
  ASSERT_OK(Create(25, 5, false));
  ASSERT_OK(DeleteRows({{0, {1, 2}}, {3, {0, 1, 2, 3, 4}}}));
  const std::vector<uint64_t> live = LiveAddresses();
  ASSERT_EQ(live.size(), 18u);
  const std::vector<std::vector<uint64_t>> requests = {
      {0, 1, 2}, {7, 3, 7}, {17, 0}, {1, 3}, {12, 13, 14, 15}};
  for (const auto& offsets : requests) {
    SCOPED_TRACE(StrJoin(offsets, ","));
    ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> addresses,
                         OffsetsToRowAddresses(*dataset(), offsets));
    std::vector<uint64_t> want;
    for (uint64_t o : offsets) want.push_back(live[o]);
    EXPECT_EQ(addresses, want);
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch,
                         TakeByOffsets(dataset(), offsets, Projection({"a"})));
    EXPECT_EQ(Rows::Of({batch}, *batch->schema()).a, ModelA(want));
  }
  ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> past, OffsetsToRowAddresses(*dataset(), {18, 2}));
  EXPECT_EQ(past, (std::vector<uint64_t>{kNoRowAddress, live[2]}));
  Status status = TakeByOffsets(dataset(), {18}, Projection({"a"})).status();
  EXPECT_NE(status.ToString().find("rowaddr start: 18446744073709551615 belongs to "
                                   "non-existent fragment: 4294967295"),
            std::string::npos)
      << status.ToString();
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr empty,
                       TakeByOffsets(dataset(), {}, Projection({"a"})));
  EXPECT_EQ(empty->num_rows(), 0);
}

class RangeList final : public Stream<RowRange> {
 public:
  explicit RangeList(std::vector<Result<RowRange>> items) : items_(std::move(items)) {}
  std::optional<Result<RowRange>> Next() override {
    if (next_ >= items_.size()) return std::nullopt;
    return items_[next_++];
  }

 private:
  std::vector<Result<RowRange>> items_;
  size_t next_ = 0;
};

TEST_F(TakeTest, TakeScanYieldsOneBatchPerRangeInOrder) {
  ASSERT_OK(Create(10, 5, false));
  std::vector<Result<RowRange>> items = {
      RowRange{0, 2}, RowRange{5, 6}, Status(Error::Internal("upstream failed")), RowRange{4, 4}};
  DatasetRecordBatchStream stream(
      TakeScan(dataset(), std::make_unique<RangeList>(std::move(items)), Projection({"a"}), 2));
  std::vector<std::string> seen;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = stream.Next()) {
    seen.push_back(item->ok() ? item->value()->GetColumnByName("a")->ToString() : "error");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"[0, 1]", "[5]", "error", "[]"}));
}

// Yields one batch, then a query-engine error.
class FailingAfterOne final : public arrow::RecordBatchStream {
 public:
  arrow::SchemaPtr schema() const override { return arrow::MakeSchema({}); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    switch (step_++) {
      case 0:
        return Result<arrow::RecordBatchPtr>(
            arrow::RecordBatch::MakeUnchecked(arrow::MakeSchema({}), {}, 3));
      case 1:
        return Result<arrow::RecordBatchPtr>(sql::ExecutionError("division by zero"));
      default:
        return std::nullopt;
    }
  }

 private:
  int step_ = 0;
};

TEST(DatasetRecordBatchStreamTest, PassesBatchesAndConvertsQueryEngineErrors) {
  DatasetRecordBatchStream stream(std::make_unique<FailingAfterOne>());
  std::optional<Result<arrow::RecordBatchPtr>> first = stream.Next();
  ASSERT_TRUE(first.has_value() && first->ok());
  EXPECT_EQ(first->value()->num_rows(), 3);
  std::optional<Result<arrow::RecordBatchPtr>> second = stream.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->status().Is(ErrorKind::kExecution)) << second->status().ToString();
  EXPECT_NE(second->status().ToString().find("division by zero"), std::string::npos);
  EXPECT_FALSE(stream.Next().has_value());
}

TEST(TakeStructArrayTest, NestedValidityIsGathered) {
  // outer struct {x: int32, inner: struct {y: int32}}, 3 rows:
  // row 0 valid (inner valid), row 1 null, row 2 valid (inner null).
  arrow::NumericBuilder<int32_t> x(arrow::Int32());
  arrow::NumericBuilder<int32_t> y(arrow::Int32());
  for (int i = 0; i < 3; ++i) {
    x.Append(i);
    y.Append(10 + i);
  }
  auto bitmap = [](std::vector<bool> bits) {
    auto buffer = arrow::Buffer::Allocate(1);
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i]) arrow::bits::Set(buffer->mutable_data(), static_cast<int64_t>(i));
    }
    return arrow::BufferPtr(buffer);
  };
  arrow::FieldVector inner_fields{arrow::MakeField("y", arrow::Int32())};
  arrow::ArrayPtr inner = arrow::Array::MakeUnchecked(
      arrow::Struct(inner_fields), 3, {bitmap({true, true, false})}, {y.Finish().value()});
  arrow::FieldVector outer_fields{arrow::MakeField("x", arrow::Int32()),
                                  arrow::MakeField("inner", arrow::Struct(inner_fields))};
  arrow::ArrayPtr outer = arrow::Array::MakeUnchecked(
      arrow::Struct(outer_fields), 3, {bitmap({true, false, true})}, {x.Finish().value(), inner});
  arrow::NumericBuilder<uint64_t> indices(arrow::UInt64());
  for (uint64_t i : {2, 1, 0, 2}) indices.Append(i);
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr taken, TakeStructArray(*outer, *indices.Finish().value()));
  ASSERT_EQ(taken->length(), 4);
  EXPECT_EQ(taken->null_count(), 1);
  EXPECT_TRUE(taken->IsValid(0) && taken->IsNull(1) && taken->IsValid(2) && taken->IsValid(3));
  const arrow::ArrayPtr gathered_inner = taken->field(1);
  EXPECT_TRUE(gathered_inner->IsNull(0) && gathered_inner->IsValid(2) && gathered_inner->IsNull(3));
  EXPECT_EQ(taken->field(0)->ToString(), "[2, 1, 0, 2]");

  // No children: the length still follows the indices.
  arrow::ArrayPtr bare = arrow::Array::MakeUnchecked(arrow::Struct({}), 3, {nullptr}, {});
  arrow::NumericBuilder<uint64_t> two(arrow::UInt64());
  two.Append(0);
  two.Append(2);
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr bare_taken, TakeStructArray(*bare, *two.Finish().value()));
  EXPECT_EQ(bare_taken->length(), 2);
}

}  // namespace
}  // namespace vantri::quarn
