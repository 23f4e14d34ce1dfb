#include <thread>

#include "lib/sql/exec/replay.h"
#include "tests/sql/exec_test_util.h"

namespace vantri::sql {
namespace exec_replay_test {

using exec_testing::Ctx;
using exec_testing::RowsCsv;
using exec_testing::ScriptedExec;

std::vector<std::string> Drain(arrow::RecordBatchStream& stream) {
  std::vector<std::string> out;
  while (auto item = stream.Next()) {
    out.push_back(item->ok() ? RowsCsv(arrow::testing::Rows(*(**item)->column(0))) : "E");
  }
  return out;
}

TEST(ReplayExecTest, SecondExecutionReplaysTheFirst) {
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{2, -1, 1});
  auto replay = ReplayExec::Make(StreamCapacity::Unbounded(), source);
  EXPECT_EQ(replay->Execute(1, Ctx()).status().message(),
            "Invalid partition index: 1, the partition count is 1");
  ASSERT_OK_AND_ASSIGN(auto first, replay->Execute(0, Ctx()));
  const std::vector<std::string> expected = {"0,1", "E", "2"};
  EXPECT_EQ(Drain(*first), expected);
  ASSERT_OK_AND_ASSIGN(auto second, replay->Execute(0, Ctx()));
  EXPECT_EQ(Drain(*second), expected);
  EXPECT_EQ(source->pulls(), 4);  // the input ran once
  auto third = replay->Execute(0, Ctx());
  EXPECT_EQ(third.status().message(), "ReplayExec can only be executed twice");
  EXPECT_TRUE(replay->WithNewChildren({source}).status().Is(SqlCode::kNotImplemented));
  EXPECT_EQ(replay->WithNewChildren({}).status().message(), "not implemented");
}

TEST(ShareStreamTest, BoundedHalvesOnTwoThreads) {
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>(50, 1));
  ASSERT_OK_AND_ASSIGN(auto inner, source->Execute(0, Ctx()));
  auto halves = ShareStream(std::move(inner), StreamCapacity::Bounded(1));
  std::vector<std::string> other;
  std::thread reader([&] { other = Drain(*halves[1]); });
  auto mine = Drain(*halves[0]);
  reader.join();
  EXPECT_EQ(mine.size(), 50u);
  EXPECT_EQ(mine, other);
  EXPECT_EQ(source->pulls(), 51);
}

TEST(ShareStreamTest, DroppedHalfNoLongerHoldsTheOtherBack) {
  auto source = std::make_shared<ScriptedExec>(std::vector<int64_t>{1, 1, 1});
  ASSERT_OK_AND_ASSIGN(auto inner, source->Execute(0, Ctx()));
  auto halves = ShareStream(std::move(inner), StreamCapacity::Bounded(1));
  ASSERT_TRUE(halves[0]->Next().has_value());
  halves[1].reset();
  EXPECT_EQ(Drain(*halves[0]), (std::vector<std::string>{"1", "2"}));
}

}  // namespace exec_replay_test
}  // namespace vantri::sql
