#include "engine/dataset/row_id_capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using ::vantri::quarn::testing::ErrorText;

arrow::SchemaPtr CaptureSchema() {
  return arrow::MakeSchema({arrow::MakeField("a", arrow::Int32()),
                            arrow::MakeField("_rowid", arrow::UInt64()),
                            arrow::MakeField("b", arrow::Int32())});
}

// A batch of (a = id, _rowid = id, b = -id) rows.
arrow::RecordBatchPtr CaptureBatch(const std::vector<uint64_t>& ids) {
  arrow::NumericBuilder<int32_t> a(arrow::Int32());
  arrow::NumericBuilder<uint64_t> rowid(arrow::UInt64());
  arrow::NumericBuilder<int32_t> b(arrow::Int32());
  for (uint64_t id : ids) {
    a.Append(static_cast<int32_t>(id));
    rowid.Append(id);
    b.Append(-static_cast<int32_t>(id));
  }
  return arrow::RecordBatch::MakeUnchecked(
      CaptureSchema(), {a.Finish().value(), rowid.Finish().value(), b.Finish().value()},
      static_cast<int64_t>(ids.size()));
}

std::vector<uint64_t> TreeValues(const RowAddrTreeMap& map) {
  std::vector<uint64_t> out;
  if (auto iter = map.RowAddrs()) {
    while (auto value = iter->Next()) out.push_back(*value);
  }
  return out;
}

TEST(RowIdCaptureTest, StripsRowIdsAndCapturesByStyle) {
  struct Case {
    bool stable;
    std::vector<std::vector<uint64_t>> batches;
    // Per batch: the error text expected, empty for a batch passed on.
    std::vector<std::string> errors;
    std::vector<uint64_t> captured;
  };
  const Case cases[] = {
      {false, {{1, 2, 5}, {7, 9}}, {"", ""}, {1, 2, 5, 7, 9}},
      {false, {{1, 2, 5}, {4, 8}}, {"", "integers are ordered up to the 0th element"}, {1, 2, 5}},
      {false, {{10, 12, 11}}, {"integers are ordered up to the 2th element"}, {10, 12}},
      {true, {{0, 1, 2}, {3, 4}}, {"", ""}, {0, 1, 2, 3, 4}},
      {true, {}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<arrow::RecordBatchPtr> input;
    for (const auto& ids : c.batches) input.push_back(CaptureBatch(ids));
    ASSERT_OK_AND_ASSIGN(
        RowIdCapture capture,
        MakeRowIdCaptureStream(
            std::make_unique<arrow::MemoryRecordBatchStream>(CaptureSchema(), input), c.stable));
    ASSERT_EQ(capture.stream->schema()->num_fields(), 2);
    EXPECT_EQ(capture.stream->schema()->field(0)->name(), "a");
    EXPECT_EQ(capture.stream->schema()->field(1)->name(), "b");
    size_t index = 0;
    while (auto item = capture.stream->Next()) {
      ASSERT_LT(index, c.errors.size());
      if (c.errors[index].empty()) {
        ASSERT_OK(item->status());
        EXPECT_EQ((**item)->num_columns(), 2);
        EXPECT_EQ((**item)->num_rows(), static_cast<int64_t>(c.batches[index].size()));
      } else {
        EXPECT_NE(ErrorText(item->status()).find(c.errors[index]), std::string::npos)
            << ErrorText(item->status());
      }
      ++index;
    }
    EXPECT_EQ(index, c.batches.size());
    Result<CapturedRowIds> captured = capture.captured.Get();
    ASSERT_OK(captured.status());
    EXPECT_EQ(captured->is_address_style(), !c.stable);
    EXPECT_EQ(captured->Values(), c.captured);
  }
}

TEST(RowIdCaptureTest, CallerFaultsAreErrors) {
  // No `_rowid` column.
  auto plain = arrow::MakeSchema({arrow::MakeField("a", arrow::Int32())});
  Result<RowIdCapture> none = MakeRowIdCaptureStream(
      std::make_unique<arrow::MemoryRecordBatchStream>(plain, std::vector<arrow::RecordBatchPtr>{}),
      false);
  EXPECT_NE(ErrorText(none.status()).find("Received a batch without row ids"), std::string::npos);

  // A `_rowid` column of another type fails its batch.
  auto wrong = arrow::MakeSchema({arrow::MakeField("_rowid", arrow::Int32())});
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  ids.Append(1);
  auto batch = arrow::RecordBatch::MakeUnchecked(wrong, {ids.Finish().value()}, 1);
  ASSERT_OK_AND_ASSIGN(RowIdCapture capture,
                       MakeRowIdCaptureStream(std::make_unique<arrow::MemoryRecordBatchStream>(
                                                  wrong, std::vector<arrow::RecordBatchPtr>{batch}),
                                              false));
  auto item = capture.stream->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(ErrorText(item->status()).find("Row ids had an unexpected type"), std::string::npos);

  // A stream dropped before its end breaks the receiver instead of hanging it.
  Future<CapturedRowIds> receiver = std::move(capture.captured);
  capture.stream.reset();
  EXPECT_FALSE(receiver.Get().ok());
}

TEST(RowIdsToAddressesTest, ByStyle) {
  CapturedRowIds addresses = CapturedRowIds::AddressStyle();
  ASSERT_OK(addresses.Capture({RowAddress(0, 1), RowAddress(2, 5)}));
  ASSERT_OK_AND_ASSIGN(RowAddrTreeMap direct, RowIdsToAddresses(addresses, nullptr));
  EXPECT_EQ(TreeValues(direct), (std::vector<uint64_t>{RowAddress(0, 1), RowAddress(2, 5)}));

  // Stable ids 0..4: 0-2 in fragment 3, 3-4 in fragment 4.
  auto first =
      std::make_shared<const RowIdSequence>(RowIdSequence{{U64Segment::FromSlice({0, 1, 2})}});
  auto second =
      std::make_shared<const RowIdSequence>(RowIdSequence{{U64Segment::FromSlice({3, 4})}});
  ASSERT_OK_AND_ASSIGN(RowIdIndex index, RowIdIndex::New({FragmentRowIdEntry{first, nullptr, 3},
                                                          FragmentRowIdEntry{second, nullptr, 4}}));
  CapturedRowIds stable = CapturedRowIds::SequenceStyle();
  ASSERT_OK(stable.Capture({4, 0}));
  ASSERT_OK_AND_ASSIGN(RowAddrTreeMap resolved, RowIdsToAddresses(stable, &index));
  EXPECT_EQ(TreeValues(resolved), (std::vector<uint64_t>{RowAddress(3, 0), RowAddress(4, 1)}));

  EXPECT_NE(ErrorText(RowIdsToAddresses(stable, nullptr).status()).find("RowIdIndex required"),
            std::string::npos);
  ASSERT_OK(stable.Capture({99}));
  EXPECT_NE(ErrorText(RowIdsToAddresses(stable, &index).status()).find("row id missing"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn
