#include "engine/io/stream_adapters.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using io_testing::IsKind;
using io_testing::P;

// Yields fixed items; `before_pull` runs before each pull.
class ItemStream final : public arrow::RecordBatchStream {
 public:
  ItemStream(std::vector<Result<arrow::RecordBatchPtr>> items, std::function<void(size_t)> hook)
      : items_(std::move(items)), hook_(std::move(hook)) {}
  arrow::SchemaPtr schema() const override { return Schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (hook_) hook_(next_);
    if (next_ >= items_.size()) return std::nullopt;
    return items_[next_++];
  }
  static arrow::SchemaPtr Schema() {
    return arrow::MakeSchema({arrow::MakeField("x", arrow::Int64())});
  }

 private:
  std::vector<Result<arrow::RecordBatchPtr>> items_;
  std::function<void(size_t)> hook_;
  size_t next_ = 0;
};

arrow::RecordBatchPtr Rows(int64_t n) {
  arrow::NumericBuilder<int64_t> b(arrow::Int64());
  for (int64_t i = 0; i < n; ++i) b.Append(i);
  auto column = b.Finish();
  EXPECT_OK(column.status());
  return arrow::RecordBatch::MakeUnchecked(ItemStream::Schema(), {*column}, n);
}

sql::MetricPtr M(const char* name, sql::MetricKind kind) {
  return std::make_shared<sql::Metric>(name, kind, 0);
}

TEST(ScanOutputStreamTest, PassesBatchesAndKeepsEngineErrorsWhole) {
  Status engine_error = Error::IOMessage("read failed");
  arrow::RecordBatchPtr batch = Rows(3);
  RecordBatchStreamPtr out = ScanOutputStream(std::make_unique<ItemStream>(
      std::vector<Result<arrow::RecordBatchPtr>>{batch, engine_error}, nullptr));
  EXPECT_TRUE(out->schema()->Equals(*ItemStream::Schema()));
  auto a = out->Next();
  ASSERT_TRUE(a.has_value() && a->ok());
  EXPECT_EQ(**a, batch);
  auto b = out->Next();
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(IsKind(b->status(), ErrorKind::kIO));
  EXPECT_EQ(b->status().ToString(), engine_error.ToString());
  EXPECT_FALSE(out->Next().has_value());
}

TEST(FilteredReadOutputStreamTest, CountsRowsRaisesGaugesAndRecordsEndOnce) {
  auto totals = std::make_shared<FilteredReadIoTotals>();
  FilteredReadStreamMetrics metrics{M("output_rows", sql::MetricKind::kOutputRows),
                                    M("iops", sql::MetricKind::kGauge),
                                    M("requests", sql::MetricKind::kGauge),
                                    M("bytes_read", sql::MetricKind::kGauge),
                                    totals,
                                    M("end_time", sql::MetricKind::kEndTimestamp)};
  metrics.iops->Set(100);  // larger than any total below: never lowered
  FilteredReadStreamMetrics seen = metrics;

  // Running totals grow as the reader works: before pull i they stand at
  // (i + 1) * {2, 3, 40}.
  auto grow = [totals](size_t i) {
    totals->iops = static_cast<int64_t>(i + 1) * 2;
    totals->requests = static_cast<int64_t>(i + 1) * 3;
    totals->bytes_read = static_cast<int64_t>(i + 1) * 40;
  };
  Status error = Error::IOMessage("late failure");
  RecordBatchStreamPtr out = FilteredReadOutputStream(
      std::make_unique<ItemStream>(
          std::vector<Result<arrow::RecordBatchPtr>>{Rows(10), Rows(0), Rows(5), error}, grow),
      std::move(metrics));

  for (int i = 0; i < 3; ++i) ASSERT_OK(out->Next()->status());
  EXPECT_EQ(seen.output_rows->value(), 15);
  EXPECT_EQ(seen.iops->value(), 100);
  EXPECT_EQ(seen.requests->value(), 9);
  EXPECT_EQ(seen.bytes_read->value(), 120);
  EXPECT_EQ(seen.end_time->value(), 0);

  // An error changes no metric, though the totals moved.
  auto failed = out->Next();
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(IsKind(failed->status(), ErrorKind::kIO));
  EXPECT_EQ(seen.requests->value(), 9);
  EXPECT_EQ(seen.end_time->value(), 0);

  EXPECT_FALSE(out->Next().has_value());
  EXPECT_GT(seen.end_time->value(), 0);
  seen.end_time->Set(1);
  EXPECT_FALSE(out->Next().has_value());
  EXPECT_EQ(seen.end_time->value(), 1) << "the end time is recorded once";
  EXPECT_EQ(seen.output_rows->value(), 15);
}

TEST(ListModifiedAtOrBeforeTest, KeepsObjectsUpToTheLimitAndEveryError) {
  auto listing = [] {
    std::vector<Result<ObjectMeta>> items;
    for (int64_t t : {5, 10, 15}) {
      ObjectMeta meta;
      meta.location = P(StrFormat("d/{}", t));
      meta.last_modified_ns = t;
      items.emplace_back(meta);
      if (t == 10) items.emplace_back(Error::IOMessage("list failed"));
    }
    return std::make_unique<VectorStream<ObjectMeta>>(std::move(items));
  };
  struct Case {
    std::optional<int64_t> limit;
    std::vector<std::string> expected;  // "!" for an error
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"d/5", "d/10", "!", "d/15"}},
      {10, {"d/5", "d/10", "!"}},
      {4, {"!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.value_or(-1));
    auto stream = ListModifiedAtOrBefore(listing(), c.limit);
    std::vector<std::string> got;
    while (auto item = stream->Next()) {
      got.push_back(item->ok() ? (*item)->location.ToString() : "!");
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace vantri::quarn
