// Restore and optimize on temporary stores: targets, automatic checkpoints,
// failures that leave the store as it was, compaction of one-row commits and
// pruning that keeps every checkpoint restorable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/store.h"
#include "engine/api/error.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset.h"
#include "engine/index/scalar/dataset_indices.h"
#include "lib/base/strings.h"
#include "tests/backend/backend_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::backend {
namespace {

using testing::At;

MemoryRecord Memory(const std::string& id) {
  MemoryRecord r;
  r.id = id;
  r.scope_id = "proj";
  r.kind = MemoryKind::kFact;
  r.title = "title " + id;
  r.summary = "summary";
  r.detail = "detail";
  r.fts_text = "deploy " + id;
  r.created_at = At(100);
  r.updated_at = At(100);
  return r;
}

class StoreMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("store");
    ASSERT_OK_AND_ASSIGN(store_, OpenStore(path_, true, nullptr));
  }
  void Remember(const std::string& id) { ASSERT_OK(store_->RememberMemory(Memory(id)).status()); }
  uint64_t VersionCount() {
    auto stats = store_->GetStoreStats(std::nullopt);
    EXPECT_OK(stats.status());
    return stats.ok() ? stats->version_count : 0;
  }
  std::vector<std::string> CheckpointNames() {
    std::vector<std::string> names;
    auto history = store_->ListVersions(std::nullopt, 10000);
    EXPECT_OK(history.status());
    if (!history.ok()) return names;
    for (const VersionRecord& v : *history) {
      if (v.checkpoint_name.has_value()) names.push_back(*v.checkpoint_name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Has(const std::string& id) {
    auto memory = store_->GetMemory(id);
    EXPECT_OK(memory.status());
    return memory.ok() && memory->has_value();
  }
  quarn::Dataset Memories() {
    auto dataset = quarn::Dataset::Open(path_ + "/memories.quarn");
    EXPECT_OK(dataset.status());
    return std::move(dataset).value();
  }
  // A fresh handle, as the next command would open.
  void Reopen() {
    store_.reset();
    ASSERT_OK_AND_ASSIGN(store_, OpenStore(path_, false, nullptr));
  }

  vantri::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

TEST(MissingVersionTest, DecidedByTheKindOfTheWrappedError) {
  using quarn::Error;
  using quarn::api::ApiError;
  struct Case {
    Status error;
    bool missing;
  };
  for (const Case& c : std::vector<Case>{
           {ApiError::Quarn(Error::VersionNotFound("version 9 not found")), true},
           {ApiError::Quarn(Error::NotFound("no manifest")), true},
           {ApiError::Quarn(Error::DatasetNotFound("t/_versions/9.manifest", Status::OK())), true},
           {ApiError::Quarn(Error::IO(quarn::TextError::Box("version not found"))), false},
           {ApiError::Quarn(Error::InvalidInputMessage("version does not exist")), false},
           {ApiError::InvalidInput("version not found"), false},
           {ApiError::TableNotFound("memories"), false},
           {Error::VersionNotFound("version 9 not found"), false},
       }) {
    EXPECT_EQ(IsMissingVersionError(c.error), c.missing) << c.error.ToString();
  }
}

TEST_F(StoreMaintenanceTest, RestoreByVersionAndUndoThroughTheAutomaticCheckpoint) {
  Remember("m1");
  ASSERT_OK_AND_ASSIGN(Checkpoint before, store_->CreateCheckpoint("before", std::nullopt));
  Remember("m2");
  ASSERT_OK_AND_ASSIGN(Checkpoint later, store_->CreateCheckpoint("later", std::nullopt));
  const uint64_t versions = VersionCount();

  RestoreRequest request;
  request.version = before.version;
  ASSERT_OK_AND_ASSIGN(RestoreReport report, store_->RestoreStore(request));
  EXPECT_FALSE(report.target_is_checkpoint);
  EXPECT_EQ(report.target_name, std::nullopt);
  EXPECT_EQ(report.restored_version, before.version);
  EXPECT_EQ(report.target_version, before.version);
  EXPECT_EQ(report.previous_version, later.version);
  EXPECT_EQ(report.current_version, later.version + 1);
  // The current version already had a checkpoint: it is reused.
  ASSERT_TRUE(report.pre_restore_checkpoint.has_value());
  EXPECT_EQ(report.pre_restore_checkpoint->name, "later");
  EXPECT_FALSE(Has("m2"));
  EXPECT_TRUE(Has("m1"));
  EXPECT_EQ(VersionCount(), versions + 1);
  EXPECT_EQ(CheckpointNames(), (std::vector<std::string>{"before", "later"}));

  Remember("m3");
  RestoreRequest undo;
  undo.checkpoint = "later";
  ASSERT_OK_AND_ASSIGN(report, store_->RestoreStore(undo));
  EXPECT_TRUE(report.target_is_checkpoint);
  EXPECT_EQ(report.target_name, "later");
  ASSERT_TRUE(report.pre_restore_checkpoint.has_value());
  EXPECT_EQ(report.pre_restore_checkpoint->name,
            StrFormat("pre-restore-v{}", report.previous_version));
  EXPECT_EQ(report.pre_restore_checkpoint->description,
            "automatic checkpoint before restore to checkpoint later");
  EXPECT_TRUE(Has("m2"));
  EXPECT_FALSE(Has("m3"));

  // The automatic checkpoint undoes the restore, also from a new process.
  Reopen();
  RestoreRequest back;
  back.checkpoint = report.pre_restore_checkpoint->name;
  ASSERT_OK(store_->RestoreStore(back).status());
  EXPECT_TRUE(Has("m3"));
  EXPECT_FALSE(Has("m2"));
}

TEST_F(StoreMaintenanceTest, TheDefaultAutomaticCheckpointNamesTheVersionAndTheTarget) {
  Remember("m1");
  ASSERT_OK_AND_ASSIGN(Checkpoint target, store_->CreateCheckpoint("target", std::nullopt));
  Remember("m2");
  Remember("m3");
  RestoreRequest request;
  request.version = target.version;
  ASSERT_OK_AND_ASSIGN(RestoreReport report, store_->RestoreStore(request));
  EXPECT_EQ(report.previous_version, target.version + 2);
  ASSERT_TRUE(report.pre_restore_checkpoint.has_value());
  EXPECT_EQ(report.pre_restore_checkpoint->name,
            StrFormat("pre-restore-v{}", report.previous_version));
  EXPECT_EQ(report.pre_restore_checkpoint->version, report.previous_version);
  EXPECT_EQ(report.pre_restore_checkpoint->description,
            StrFormat("automatic checkpoint before restore to version {}", target.version));
  EXPECT_FALSE(Has("m2"));
}

TEST_F(StoreMaintenanceTest, RestoreFailuresWriteNothing) {
  Remember("m1");
  ASSERT_OK(store_->CreateCheckpoint("Before", std::nullopt).status());
  Remember("m2");
  const uint64_t versions = VersionCount();
  const std::vector<std::string> checkpoints = CheckpointNames();
  struct Case {
    std::optional<std::string> checkpoint;
    uint64_t version;
    CheckpointMode mode;
    BackendErrorCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", 0, CheckpointMode::kAuto, BackendErrorCode::kCheckpointNotFound,
            "checkpoint `nope` was not found"},
           {"before", 0, CheckpointMode::kAuto, BackendErrorCode::kCheckpointNotFound,
            "checkpoint `before` was not found"},
           {" Before", 0, CheckpointMode::kAuto, BackendErrorCode::kCheckpointNotFound,
            "checkpoint ` Before` was not found"},
           {std::nullopt, 999, CheckpointMode::kAuto, BackendErrorCode::kVersionNotFound,
            "version `999` was not found"},
           {"Before", 0, CheckpointMode::kRequired, BackendErrorCode::kCheckpointRequired,
            "restore requires a caller-provided checkpoint before continuing"},
       }) {
    RestoreRequest request;
    request.checkpoint = c.checkpoint;
    request.version = c.version;
    request.policy.restore_checkpoint = c.mode;
    Status status = store_->RestoreStore(request).status();
    EXPECT_TRUE(status.Is(c.code)) << status.ToString();
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(VersionCount(), versions);
    EXPECT_EQ(CheckpointNames(), checkpoints);
    EXPECT_TRUE(Has("m2"));
  }

  // Without an automatic checkpoint none is reported or made.
  RestoreRequest skip;
  skip.checkpoint = "Before";
  skip.policy.restore_checkpoint = CheckpointMode::kSkip;
  ASSERT_OK_AND_ASSIGN(RestoreReport report, store_->RestoreStore(skip));
  EXPECT_FALSE(report.pre_restore_checkpoint.has_value());
  EXPECT_EQ(CheckpointNames(), checkpoints);
  EXPECT_FALSE(Has("m2"));
}

TEST_F(StoreMaintenanceTest, OptimizeCompactsIndexesAndKeepsCheckpointsWhenPruning) {
  for (const char* id : {"m1", "m2", "m3"}) Remember(id);
  ASSERT_OK_AND_ASSIGN(Checkpoint early, store_->CreateCheckpoint("early", std::nullopt));
  const uint64_t fragments_before = Memories().fragments().size();
  ASSERT_EQ(fragments_before, 3u);

  MaintenancePolicy policy;
  ASSERT_OK_AND_ASSIGN(OptimizeReport report, store_->OptimizeStore(policy, false));
  EXPECT_TRUE(report.compacted);
  EXPECT_EQ(report.previous_version, early.version);
  EXPECT_GT(report.current_version, report.previous_version);
  ASSERT_TRUE(report.pre_optimize_checkpoint.has_value());
  EXPECT_EQ(report.pre_optimize_checkpoint->name, "early");  // reused
  EXPECT_EQ(report.pruned_versions, 0u);
  EXPECT_EQ(report.bytes_removed, 0u);

  quarn::Dataset memories = Memories();
  ASSERT_EQ(memories.fragments().size(), 1u);
  EXPECT_EQ(memories.fragments()[0].physical_rows, 3u);
  ASSERT_OK_AND_ASSIGN(auto unindexed, quarn::UnindexedFragments(memories, "fts_text_idx"));
  EXPECT_TRUE(unindexed.empty());
  SearchQuery query;
  query.text = "deploy";
  ASSERT_OK_AND_ASSIGN(auto hits, store_->SearchMemories(query));
  EXPECT_EQ(hits.size(), 3u);

  // A second run rewrites no data file, yet checkpoints its own version.
  Reopen();
  ASSERT_OK_AND_ASSIGN(OptimizeReport again, store_->OptimizeStore(policy, false));
  EXPECT_FALSE(again.compacted);
  ASSERT_TRUE(again.pre_optimize_checkpoint.has_value());
  EXPECT_EQ(again.pre_optimize_checkpoint->name,
            StrFormat("pre-optimize-v{}", report.current_version));
  EXPECT_EQ(again.pre_optimize_checkpoint->description, "automatic checkpoint before optimize");
  EXPECT_EQ(Memories().fragments()[0].files, memories.fragments()[0].files);

  // Pruning is refused unless the policy allows it; the steps before stay.
  Status refused = store_->OptimizeStore(policy, true).status();
  EXPECT_TRUE(refused.Is(BackendErrorCode::kPruneNotAllowed));
  EXPECT_EQ(refused.message(), "retention policy does not allow pruning old versions");

  // Pruning everything older than now keeps the checkpointed versions. The
  // run adds one version (its index step) before it prunes.
  const uint64_t versions = VersionCount();
  policy.prune_old_versions = true;
  policy.minimum_age_days = 0;
  policy.error_if_tagged_old_versions = false;
  ASSERT_OK_AND_ASSIGN(OptimizeReport pruned, store_->OptimizeStore(policy, true));
  EXPECT_GT(pruned.pruned_versions, 0u);
  EXPECT_GT(pruned.bytes_removed, 0u);
  EXPECT_EQ(VersionCount(), versions + 1 - pruned.pruned_versions);
  for (const std::string& name : CheckpointNames()) {
    RestoreRequest request;
    request.checkpoint = name;
    Status restored = store_->RestoreStore(request).status();
    ASSERT_TRUE(restored.ok()) << name << ": " << restored.ToString();
  }
  RestoreRequest early_again;
  early_again.checkpoint = "early";
  ASSERT_OK(store_->RestoreStore(early_again).status());
  for (const char* id : {"m1", "m2", "m3"}) EXPECT_TRUE(Has(id)) << id;

  // The command's default still fails on tagged old versions, by request.
  policy.error_if_tagged_old_versions = true;
  Status tagged = store_->OptimizeStore(policy, true).status();
  EXPECT_TRUE(tagged.Is(BackendErrorCode::kDatabase)) << tagged.ToString();
}

TEST_F(StoreMaintenanceTest, OptimizeThatRequiresACheckpointWritesNothing) {
  Remember("m1");
  Remember("m2");
  const uint64_t versions = VersionCount();
  MaintenancePolicy policy;
  policy.optimize_checkpoint = CheckpointMode::kRequired;
  Status status = store_->OptimizeStore(policy, false).status();
  EXPECT_TRUE(status.Is(BackendErrorCode::kCheckpointRequired));
  EXPECT_EQ(status.message(), "optimize requires a caller-provided checkpoint before continuing");
  EXPECT_EQ(VersionCount(), versions);
  EXPECT_EQ(Memories().fragments().size(), 2u);

  policy.optimize_checkpoint = CheckpointMode::kSkip;
  ASSERT_OK_AND_ASSIGN(OptimizeReport report, store_->OptimizeStore(policy, false));
  EXPECT_FALSE(report.pre_optimize_checkpoint.has_value());
  EXPECT_TRUE(CheckpointNames().empty());
}

// Stores written by older builds hold full-text index directories that no
// version names; pruning removes those past the cleanup's age for unverified
// files and keeps the index the store uses.
TEST_F(StoreMaintenanceTest, PruningRemovesOldOrphanedIndexDirectories) {
  Remember("m1");
  const std::filesystem::path indices = std::filesystem::path(path_) / "memories.quarn/_indices";
  const std::filesystem::path orphan = indices / "00000000-0000-4000-8000-000000000001";
  std::filesystem::create_directories(orphan);
  std::ofstream(orphan / "metadata.quarn") << std::string(100, 'x');
  std::filesystem::last_write_time(
      orphan / "metadata.quarn",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  MaintenancePolicy policy;
  policy.prune_old_versions = true;
  policy.error_if_tagged_old_versions = false;
  ASSERT_OK_AND_ASSIGN(OptimizeReport report, store_->OptimizeStore(policy, true));
  EXPECT_GE(report.bytes_removed, 100u);
  EXPECT_FALSE(std::filesystem::exists(orphan / "metadata.quarn"));
  SearchQuery query;
  query.text = "deploy";
  ASSERT_OK_AND_ASSIGN(auto hits, store_->SearchMemories(query));
  EXPECT_EQ(hits.size(), 1u);
  ASSERT_OK_AND_ASSIGN(auto unindexed, quarn::UnindexedFragments(Memories(), "fts_text_idx"));
  EXPECT_TRUE(unindexed.empty());
}

}  // namespace
}  // namespace vantri::backend
