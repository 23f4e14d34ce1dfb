// Commits on an open dataset handle: the handle moves to the committed
// version, and the table's automatic cleanup runs without failing commits.
#include "engine/dataset/dataset_commit.h"

#include "lib/base/log.h"
#include "tests/commit/commit_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using commit_testing::KindOf;
using commit_testing::MakeFragment;
using commit_testing::TwoFieldSchema;

class DatasetCommitTest : public ::testing::Test {
 protected:
  // A local table of one fragment, created with `config`, opened as a dataset.
  Dataset CreateAndOpen(std::map<std::string, std::string> config) {
    const std::string uri = dir_.path() + "/table";
    auto store = ObjectStore::Local();
    Result<std::shared_ptr<CommitHandler>> handler = CommitHandlerForUri(uri);
    EXPECT_OK(handler.status());
    op::Overwrite overwrite{{MakeFragment(0, 5)}, TwoFieldSchema(), config, std::nullopt};
    EXPECT_OK(CommitNewDataset(store, *handler, ObjectPath::FromLoose(uri),
                               Transaction::New(0, overwrite), {}, ManifestNamingScheme::kV2,
                               QuarnCache::NoCache())
                  .status());
    Result<Dataset> dataset = Dataset::Open(uri);
    EXPECT_OK(dataset.status());
    return std::move(dataset).value();
  }

  vantri::testing::TempDir dir_;
};

TEST_F(DatasetCommitTest, HandleMovesToTheCommittedVersion) {
  Dataset dataset = CreateAndOpen({});
  Dataset before = dataset;
  ASSERT_OK(ApplyCommit(dataset, Transaction::New(1, op::Append{{MakeFragment(0, 3)}}), {}, {}));
  EXPECT_EQ(dataset.version_number(), 2u);
  EXPECT_EQ(dataset.manifest_location().version, 2u);
  EXPECT_EQ(dataset.fragment_bitmap()->Cardinality(), 2u);
  EXPECT_EQ(before.version_number(), 1u);

  // A refused commit leaves the handle as it was.
  Status refused =
      ApplyCommit(before, Transaction::New(1, op::Overwrite{{}, TwoFieldSchema(), {}, {}}), {},
                  CommitConfig{0});
  EXPECT_EQ(KindOf(refused), ErrorKind::kCommitConflict);
  EXPECT_EQ(before.version_number(), 1u);
  // A handle behind the table rebases its append onto the newer version.
  ASSERT_OK(ApplyCommit(before, Transaction::New(1, op::Append{{MakeFragment(0, 4)}}), {}, {}));
  EXPECT_EQ(before.version_number(), 3u);
  EXPECT_EQ(before.manifest()->fragments->size(), 3u);
}

TEST_F(DatasetCommitTest, DefaultAutoCleanupRunsOnTheTwentiethCommit) {
  Dataset dataset = CreateAndOpen(
      {{std::string(kAutoCleanupInterval), "20"}, {std::string(kAutoCleanupOlderThan), "14days"}});
  std::vector<std::string> messages;
  SetLogLevel(LogLevel::kInfo);
  LogSink previous = SetLogSink([&](const LogRecord& record) {
    if (record.target == "quarn::io::commit") messages.emplace_back(record.message);
  });
  for (int i = 0; i < 19; ++i) {
    ASSERT_OK(ApplyCommit(
        dataset, Transaction::New(dataset.version_number(), op::Append{{MakeFragment(0, 1)}}), {},
        {}));
  }
  SetLogSink(previous);
  SetLogLevel(LogLevel::kWarn);
  EXPECT_EQ(dataset.version_number(), 20u);
  // The cleanup ran once, at version 20, and removed nothing.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("Auto cleanup triggered: RemovalStats"));
  // Nothing is old enough to go; every version is still there.
  ASSERT_OK_AND_ASSIGN(auto versions, dataset.ListVersions());
  EXPECT_EQ(versions.size(), 20u);
}

TEST_F(DatasetCommitTest, CommitRequests) {
  const std::string uri = dir_.path() + "/requested";
  CommitRequest request;
  request.destination = uri;
  Result<Dataset> missing = request.Commit(Transaction::New(0, op::Append{{MakeFragment(0, 1)}}));
  EXPECT_EQ(KindOf(missing.status()), ErrorKind::kDatasetNotFound);
  request.detached = true;
  Result<Dataset> detached_new =
      request.Commit(Transaction::New(0, op::Overwrite{{}, TwoFieldSchema(), {}, {}}));
  EXPECT_EQ(KindOf(detached_new.status()), ErrorKind::kNotSupported);
  request.detached = false;

  ASSERT_OK_AND_ASSIGN(Dataset created,
                       request.Commit(Transaction::New(
                           0, op::Overwrite{{MakeFragment(0, 2)}, TwoFieldSchema(), {}, {}})));
  EXPECT_EQ(created.version_number(), 1u);
  EXPECT_EQ(created.uri(), uri);
  ASSERT_OK_AND_ASSIGN(Dataset appended,
                       request.Commit(Transaction::New(1, op::Append{{MakeFragment(0, 3)}})));
  EXPECT_EQ(appended.version_number(), 2u);
  EXPECT_EQ(appended.manifest()->fragments->size(), 2u);

  CommitRequest on_dataset;
  on_dataset.destination = std::make_shared<const Dataset>(appended);
  on_dataset.data_storage_version = QuarnFileVersion::kV2_1;
  EXPECT_THAT(
      commit_testing::ErrorText(on_dataset.Commit(Transaction::New(2, op::Append{})).status()),
      ::testing::StartsWith("Storage format mismatch. Existing dataset uses "
                            "DataStorageFormat { file_format: \"quarn\", version: "
                            "\"2.0\" }"));
  on_dataset.data_storage_version.reset();
  on_dataset.detached = true;
  ASSERT_OK_AND_ASSIGN(Dataset detached,
                       on_dataset.Commit(Transaction::New(2, op::Append{{MakeFragment(0, 1)}})));
  EXPECT_TRUE(IsDetachedVersion(detached.version_number()));
}

}  // namespace
}  // namespace vantri::quarn
