// The MemWAL step of building a manifest: merged generations go to the
// layer above through the commit hook, for the version being built.
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/transaction_manifest.h"
#include "tests/commit/commit_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace build_manifest_mem_wal_test {
namespace {

using commit_testing::MakeFragment;
using commit_testing::TwoFieldSchema;

MergedGeneration At(uint8_t region, uint64_t generation) {
  UuidBytes id;
  id.fill(region);
  return MergedGeneration{id, generation};
}

Result<BuiltManifest> BuildOn(const Manifest& current, Operation operation,
                              const CommitHooks& hooks) {
  IndexMetadata kept;
  kept.name = "kept_idx";
  return BuildManifest(Transaction::New(current.version, std::move(operation)), &current, {kept},
                       "t.txn", ManifestBuildOptions{}, &hooks);
}

TEST(BuildManifestMemWalTest, MergedGenerationsGoThroughTheHook) {
  Manifest current =
      Manifest::Initial(TwoFieldSchema(),
                        std::make_shared<const std::vector<Fragment>>(
                            std::vector<Fragment>{MakeFragment(0, 3), MakeFragment(1, 2)}),
                        DataStorageFormat::New(QuarnFileVersion::kV2_0), {});
  current.version = 4;

  op::Update update;
  update.merged_generations = {At(2, 8)};
  const std::vector<Operation> operations = {op::UpdateMemWalState{{At(1, 5), At(2, 7)}}, update};

  // Without the MemWAL layer the step is refused, and nothing is built.
  const CommitHooks none;
  for (const Operation& operation : operations) {
    Result<BuiltManifest> refused = BuildOn(current, operation, none);
    ASSERT_FALSE(refused.ok());
    ASSERT_NE(AsQuarnError(refused.status()), nullptr);
    EXPECT_EQ(AsQuarnError(refused.status())->kind(), ErrorKind::kNotSupported);
  }
  // Nothing merged needs no hook.
  ASSERT_OK(BuildOn(current, op::UpdateMemWalState{}, none).status());

  struct Call {
    uint64_t version;
    std::vector<MergedGeneration> merged;
  };
  std::vector<Call> calls;
  CommitHooks recording;
  recording.merge_mem_wal_generations = [&calls](const CommitTable& latest,
                                                 std::vector<IndexMetadata>& indices,
                                                 const std::vector<MergedGeneration>& merged) {
    calls.push_back(Call{latest.version(), merged});
    IndexMetadata wal;
    wal.name = std::string(kMemWalIndexName);
    wal.dataset_version = latest.version();
    indices.push_back(wal);
    return Status::OK();
  };
  for (const Operation& operation : operations) {
    calls.clear();
    ASSERT_OK_AND_ASSIGN(BuiltManifest built, BuildOn(current, operation, recording));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].version, 5u);
    const auto* state = std::get_if<op::UpdateMemWalState>(&operation);
    EXPECT_EQ(calls[0].merged, state != nullptr
                                   ? state->merged_generations
                                   : std::get<op::Update>(operation).merged_generations);
    ASSERT_EQ(built.indices.size(), 2u);
    EXPECT_EQ(built.indices[0].name, "kept_idx");
    EXPECT_EQ(built.indices[1].dataset_version, 5u);
    EXPECT_EQ(built.manifest.version, 5u);
    EXPECT_EQ(built.manifest.fragments->size(), 2u);
  }

  // A failing hook fails the build.
  CommitHooks failing;
  failing.merge_mem_wal_generations = [](const CommitTable&, std::vector<IndexMetadata>&,
                                         const std::vector<MergedGeneration>&) {
    return Error::Index("unreadable MemWAL details");
  };
  Result<BuiltManifest> failed = BuildOn(current, operations[0], failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(AsQuarnError(failed.status())->kind(), ErrorKind::kIndex);
}

}  // namespace
}  // namespace build_manifest_mem_wal_test
}  // namespace vantri::quarn
