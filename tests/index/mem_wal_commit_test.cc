// Committing the MemWAL generations a transaction merged: the commit records
// them in the table's "__quarn_mem_wal" index entry of the new version.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/dataset/dataset_commit.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_commit_hooks.h"
#include "engine/index/scalar/mem_wal.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace mem_wal_commit_test {
namespace {

MergedGeneration RegionAt(uint8_t region, uint64_t generation) {
  UuidBytes id;
  id.fill(region);
  return MergedGeneration{id, generation};
}

// The MemWAL entries of the dataset's current version.
std::vector<IndexMetadata> MemWalEntries(const Dataset& dataset) {
  std::vector<IndexMetadata> out;
  Result<std::shared_ptr<const IndexList>> list = LoadIndices(dataset);
  EXPECT_OK(list.status());
  if (!list.ok()) return out;
  for (const IndexMetadata& r : **list) {
    if (r.name == kMemWalIndexName) out.push_back(r);
  }
  return out;
}

Status CommitMerged(Dataset& dataset, std::vector<MergedGeneration> merged) {
  Transaction txn =
      Transaction::New(dataset.version_number(), op::UpdateMemWalState{std::move(merged)});
  return ApplyCommit(dataset, std::move(txn), ManifestBuildOptions{}, CommitConfig{});
}

TEST(MemWalCommitTest, MergedGenerationsAreRecordedInTheNewVersion) {
  ::vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Dataset ds, write_testing::WriteIdTable(dir.Join("t.quarn"), 20, 10));
  ASSERT_TRUE(MemWalEntries(ds).empty());

  // The first merge creates the entry, for the version being committed.
  ASSERT_OK(CommitMerged(ds, {RegionAt(1, 4), RegionAt(2, 1)}));
  std::vector<IndexMetadata> entries = MemWalEntries(ds);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].dataset_version, ds.version_number());
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails first, LoadMemWalIndexDetails(entries[0]));
  EXPECT_EQ(first.merged_generations,
            (std::vector<MergedGeneration>{RegionAt(1, 4), RegionAt(2, 1)}));
  const UuidBytes first_uuid = entries[0].uuid;

  // A later merge keeps the larger generation of each region and adds new
  // regions; the entry is replaced, not duplicated. The table's fragments are
  // untouched.
  const size_t fragments = ds.manifest()->fragments->size();
  ASSERT_OK(CommitMerged(ds, {RegionAt(1, 2), RegionAt(2, 6), RegionAt(3, 0)}));
  entries = MemWalEntries(ds);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].uuid, first_uuid);
  EXPECT_EQ(entries[0].dataset_version, ds.version_number());
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails second, LoadMemWalIndexDetails(entries[0]));
  EXPECT_EQ(second.merged_generations,
            (std::vector<MergedGeneration>{RegionAt(1, 4), RegionAt(2, 6), RegionAt(3, 0)}));
  EXPECT_EQ(ds.manifest()->fragments->size(), fragments);

  // Nothing merged: the version commits and the entry stays as it was.
  ASSERT_OK(CommitMerged(ds, {}));
  entries = MemWalEntries(ds);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails third, LoadMemWalIndexDetails(entries[0]));
  EXPECT_EQ(third, second);

  // An update that merged generations records them the same way.
  op::Update update;
  update.merged_generations = {RegionAt(3, 9)};
  ASSERT_OK(ApplyCommit(ds, Transaction::New(ds.version_number(), std::move(update)),
                        ManifestBuildOptions{}, CommitConfig{}));
  entries = MemWalEntries(ds);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].dataset_version, ds.version_number());
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails fourth, LoadMemWalIndexDetails(entries[0]));
  EXPECT_EQ(fourth.merged_generations,
            (std::vector<MergedGeneration>{RegionAt(1, 4), RegionAt(2, 6), RegionAt(3, 9)}));
}

}  // namespace
}  // namespace mem_wal_commit_test
}  // namespace vantri::quarn
