// The table's optimisation: compaction, pruning, index optimisation and all
// three in turn, with the checked-out guard and a failure part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/native_table.h"
#include "engine/core/error.h"
#include "lib/base/log.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

using testing::ExpectApiError;
using testing::MemoryRows;
using testing::MemorySchema;

const std::string kOptimizeCheckedOut =
    "Invalid input, table cannot be modified when a specific version is checked out";

class OptimizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(db_, Connect(dir_.path()));
    ASSERT_OK_AND_ASSIGN(Table created, db_->CreateEmptyTable("memories", MemorySchema()));
    table_ = created;
  }
  // `fragments` appends of `rows` rows each.
  void Fill(int fragments, int rows) {
    for (int i = 0; i < fragments; ++i) {
      ASSERT_OK(table_->Add(MemorySchema(), {MemoryRows(next_, rows)}).status());
      next_ += rows;
    }
  }
  uint64_t Version() { return table_->Version().ValueOr(0); }
  size_t Fragments() {
    auto stats = table_->Stats();
    EXPECT_OK(stats.status());
    return stats.ok() ? stats->fragments.fragment_count : 0;
  }

  vantri::testing::TempDir dir_;
  std::optional<Connection> db_;
  std::optional<Table> table_;
  int next_ = 0;
};

TEST_F(OptimizeTest, CompactReportsWhatItRewroteAndNothingTheSecondTime) {
  Fill(3, 4);
  ASSERT_OK(table_->Delete("n = 1").status());
  const uint64_t before = Version();
  ASSERT_OK_AND_ASSIGN(OptimizeStats stats, table_->Optimize(OptimizeCompact{}));
  EXPECT_FALSE(stats.prune.has_value());
  ASSERT_TRUE(stats.compaction.has_value());
  EXPECT_EQ(*stats.compaction, (CompactionMetrics{3, 1, 4, 1}));
  EXPECT_EQ(Version(), before + 2);  // the task's reservation, then the rewrite
  EXPECT_EQ(Fragments(), 1u);
  EXPECT_EQ(table_->CountRows().ValueOr(0), 11u);

  // Nothing to rewrite: zero counts and no version; the same for All.
  ASSERT_OK_AND_ASSIGN(stats, table_->Optimize(OptimizeCompact{}));
  EXPECT_EQ(stats.compaction, CompactionMetrics{});
  ASSERT_OK_AND_ASSIGN(stats, table_->Optimize(OptimizeAll{}));
  EXPECT_EQ(stats.compaction, CompactionMetrics{});
  EXPECT_EQ(stats.prune, RemovalStats{});
  EXPECT_EQ(Version(), before + 2);
}

TEST_F(OptimizeTest, PruneDefaultsToSevenDays) {
  Fill(3, 2);
  ASSERT_OK_AND_ASSIGN(auto listed, table_->ListVersions());
  ASSERT_EQ(listed.size(), 4u);
  ASSERT_OK_AND_ASSIGN(OptimizeStats stats, table_->Optimize(OptimizePrune{}));
  EXPECT_FALSE(stats.compaction.has_value());
  EXPECT_EQ(stats.prune, RemovalStats{});  // every version is younger than a week

  ASSERT_OK(table_->Tags().Create("keep", 2));
  OptimizePrune now;
  now.older_than = std::chrono::nanoseconds(0);
  Status tagged = table_->Optimize(now).status();
  EXPECT_TRUE(tagged.Is(ApiErrorCode::kQuarn));
  EXPECT_NE(tagged.ToString().find("1 tagged version(s) have been marked for cleanup"),
            std::string::npos)
      << tagged.ToString();
  now.error_if_tagged_old_versions = false;
  ASSERT_OK_AND_ASSIGN(stats, table_->Optimize(now));
  ASSERT_TRUE(stats.prune.has_value());
  EXPECT_EQ(stats.prune->old_versions, 2u);  // 1 and 3; the tagged 2 stays
  EXPECT_GT(stats.prune->bytes_removed, 0u);
  ASSERT_OK_AND_ASSIGN(auto left, table_->ListVersions());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].version, 2u);
  EXPECT_EQ(table_->CountRows().ValueOr(0), 6u);
}

TEST_F(OptimizeTest, IndexBringsTheIndexOverNewRows) {
  Fill(1, 4);
  IndexRequest request;
  request.columns = {"kind"};
  request.kind = IndexKind::kFts;
  ASSERT_OK(table_->CreateIndex(request));
  Fill(2, 3);
  ASSERT_OK_AND_ASSIGN(auto before, table_->IndexStats("kind_idx"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->num_unindexed_rows, 6u);
  ASSERT_OK_AND_ASSIGN(OptimizeStats stats, table_->Optimize(OptimizeIndex{}));
  EXPECT_FALSE(stats.compaction.has_value());
  EXPECT_FALSE(stats.prune.has_value());
  ASSERT_OK_AND_ASSIGN(auto after, table_->IndexStats("kind_idx"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->num_indexed_rows, 10u);
  EXPECT_EQ(after->num_unindexed_rows, 0u);

  // Compacting rewrites the covered and uncovered fragments apart; the index
  // follows the rows it covers.
  ASSERT_OK(table_->Optimize(OptimizeAll{}).status());
  ASSERT_OK_AND_ASSIGN(after, table_->IndexStats("kind_idx"));
  EXPECT_EQ(after->num_indexed_rows, 10u);
  EXPECT_EQ(after->num_unindexed_rows, 0u);
}

TEST_F(OptimizeTest, CheckedOutHandleIsRefusedAndIndexStillLogs) {
  Fill(3, 2);
  ASSERT_OK(table_->Checkout(2));
  std::mutex mu;
  std::vector<std::string> logged;
  SetLogLevel(LogLevel::kInfo);
  LogSink previous = SetLogSink([&](const LogRecord& record) {
    if (record.target != "zidezur::table") return;
    std::lock_guard<std::mutex> lock(mu);
    logged.emplace_back(record.message);
  });
  for (const OptimizeAction& action : std::vector<OptimizeAction>{
           OptimizeAll{}, OptimizeCompact{}, OptimizePrune{}, OptimizeIndex{}}) {
    ExpectApiError(table_->Optimize(action).status(), ApiErrorCode::kInvalidInput,
                   kOptimizeCheckedOut);
  }
  SetLogSink(previous);
  SetLogLevel(LogLevel::kOff);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "ZidezUR: optimizing indices: OptimizeOptions { num_indices_to_merge: "
                        "None, index_names: None, retrain: false }"});
  ASSERT_OK(table_->CheckoutLatest());
  EXPECT_EQ(Version(), 4u);
  EXPECT_EQ(Fragments(), 3u);
}

TEST_F(OptimizeTest, APruneFailureInAllLeavesTheCompactionCommitted) {
  Fill(3, 2);
  // The oldest manifest no longer reads: the pruning step fails on it.
  std::string oldest;
  for (const auto& entry :
       std::filesystem::directory_iterator(dir_.Join("memories.quarn/_versions"))) {
    const std::string name = entry.path().string();
    if (name.ends_with(".manifest") && name > oldest) oldest = name;
  }
  ASSERT_FALSE(oldest.empty());
  std::ofstream(oldest, std::ios::trunc) << "not a manifest";
  const uint64_t before = Version();
  Status failed = table_->Optimize(OptimizeAll{}).status();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.Is(ApiErrorCode::kQuarn)) << failed.ToString();
  EXPECT_EQ(Version(), before + 2);
  EXPECT_EQ(Fragments(), 1u);
  EXPECT_EQ(table_->CountRows().ValueOr(0), 6u);
}

}  // namespace
}  // namespace vantri::quarn::api
