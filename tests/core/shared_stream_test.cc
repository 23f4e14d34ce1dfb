#include "engine/core/shared_stream.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

a::SchemaPtr OneColumn() { return a::MakeSchema({a::MakeField("v", a::Int32())}); }

a::RecordBatchPtr Batch(int32_t value) {
  a::NumericBuilder<int32_t> builder(a::Int32());
  builder.Append(value);
  return a::RecordBatch::Make(OneColumn(), {builder.Finish().value()}, 1).value();
}

// Yields the given items, then the end.
class ListStream final : public a::RecordBatchStream {
 public:
  explicit ListStream(std::vector<Result<a::RecordBatchPtr>> items) : items_(std::move(items)) {}
  a::SchemaPtr schema() const override { return OneColumn(); }
  std::optional<Result<a::RecordBatchPtr>> Next() override {
    if (next_ >= items_.size()) return std::nullopt;
    return items_[next_++];
  }

 private:
  std::vector<Result<a::RecordBatchPtr>> items_;
  size_t next_ = 0;
};

// "1", "2", ... for batches, "E:<text>" for errors, "end".
std::string Render(const std::optional<Result<a::RecordBatchPtr>>& item) {
  if (!item.has_value()) return "end";
  if (!item->ok()) return "E:" + item->status().ToString();
  return (**item)->column(0)->ToString();
}

TEST(SharedStreamTest, UnboundedHalvesSeeEveryItemWithClonedErrors) {
  auto [first, second] =
      ShareStream(std::make_unique<ListStream>(std::vector<Result<a::RecordBatchPtr>>{
                      Batch(1), Error::InvalidInputMessage("bad row"), Batch(2)}),
                  StreamCapacity::Unbounded());
  std::vector<std::string> seen0;
  for (int i = 0; i < 5; ++i) seen0.push_back(Render(first->Next()));
  std::vector<std::string> seen1;
  for (int i = 0; i < 4; ++i) seen1.push_back(Render(second->Next()));
  EXPECT_EQ(seen0[0], "[1]");
  EXPECT_EQ(seen0[2], "[2]");
  EXPECT_EQ(seen0[3], "end");
  EXPECT_EQ(seen0[4], "end");  // asking again after the end
  EXPECT_EQ(seen1[0], "[1]");
  EXPECT_EQ(seen1[2], "[2]");
  EXPECT_EQ(seen1[3], "end");
  EXPECT_NE(seen0[1].find("bad row"), std::string::npos);
  EXPECT_EQ(seen1[1].rfind("E:Cloned error: ", 0), 0U) << seen1[1];
  EXPECT_NE(seen1[1].find(seen0[1].substr(2)), std::string::npos);
}

TEST(SharedStreamTest, BoundedBufferBlocksTheFasterHalf) {
  auto [first, second] =
      ShareStream(std::make_unique<ListStream>(
                      std::vector<Result<a::RecordBatchPtr>>{Batch(1), Batch(2), Batch(3)}),
                  StreamCapacity::Bounded(2));
  EXPECT_EQ(Render(first->Next()), "[1]");
  EXPECT_EQ(Render(first->Next()), "[2]");
  std::atomic<bool> third_done{false};
  std::string third;
  std::thread reader([&, half = first.get()] {
    third = Render(half->Next());
    third_done = true;
  });
  // The buffer is full until the second half takes an item.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_done.load());
  EXPECT_EQ(Render(second->Next()), "[1]");
  reader.join();
  EXPECT_EQ(third, "[3]");
  EXPECT_EQ(Render(second->Next()), "[2]");
  EXPECT_EQ(Render(second->Next()), "[3]");
  EXPECT_EQ(Render(second->Next()), "end");
  EXPECT_EQ(Render(first->Next()), "end");
}

TEST(SharedStreamTest, UtcDateTime) {
  ASSERT_OK_AND_ASSIGN(UtcDateTime half_second, UtcDateTimeFromUnixNanos(500'000'000));
  EXPECT_EQ(half_second.days_from_ce, 719'163);
  EXPECT_EQ(half_second.second_of_day, 0U);
  EXPECT_EQ(half_second.nanosecond, 500'000'000U);
  ASSERT_OK_AND_ASSIGN(UtcDateTime later, UtcDateTimeFromUnixNanos(86'401'000'000'000));
  EXPECT_EQ(later.days_from_ce, 719'164);
  EXPECT_EQ(later.second_of_day, 1U);
  EXPECT_FALSE(UtcDateTimeFromUnixNanos(-1).ok());
  EXPECT_OK(UtcNow().status());
}

}  // namespace
}  // namespace vantri::quarn
