// The commit loop's newer transactions through the one loader, and the
// deletion-vector form rule of extending a fragment's deletions.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/transaction.h"
#include "engine/io/io_tracker.h"
#include "lib/base/executor.h"
#include "lib/base/future.h"
#include "lib/base/strings.h"
#include "tests/fragment/fragment_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using fragment_testing::TableFixture;

class CommitNewerTransactionsTest : public TableFixture {
 protected:
  // A table at versions 1..5, each newer version one Delete.
  void SetUp() override {
    ASSERT_OK(Create(40, 10, false));
    for (uint64_t fragment = 0; fragment < 4; ++fragment) {
      ASSERT_OK(DeleteRows({{fragment, {1}}}));
    }
  }
  // The table without caches, so every load reaches the store.
  CommitTable Uncached(uint64_t version) {
    Result<CommitTable> latest = CommitTable::OpenLatest(
        dataset()->object_store(), dataset()->base(), dataset()->commit_handler(),
        QuarnCache::NoCache(), QuarnCache::NoCache());
    EXPECT_OK(latest.status());
    Result<CommitTable> at = latest->CheckoutVersion(version);
    EXPECT_OK(at.status());
    return std::move(at).value();
  }
};

TEST_F(CommitNewerTransactionsTest, AscendingVersionsAndTheLatestTable) {
  ASSERT_OK_AND_ASSIGN(NewerTransactions newer, LoadNewerTransactions(Uncached(1)));
  std::vector<uint64_t> versions;
  for (const auto& [version, transaction] : newer.transactions) {
    versions.push_back(version);
    EXPECT_EQ(transaction->read_version, version - 1);
    EXPECT_TRUE(std::holds_alternative<op::Delete>(transaction->operation));
  }
  EXPECT_EQ(versions, (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(newer.latest.version(), 5u);

  ASSERT_OK_AND_ASSIGN(NewerTransactions none, LoadNewerTransactions(Uncached(5)));
  EXPECT_TRUE(none.transactions.empty());
  EXPECT_EQ(none.latest.version(), 5u);
}

TEST_F(CommitNewerTransactionsTest, AFailedLoadFailsTheCommitAndWritesNoVersion) {
  const CommitTable v3 = Uncached(3);
  ASSERT_TRUE(v3.manifest->transaction_file.has_value());
  std::filesystem::remove(uri() + "/_transactions/" + *v3.manifest->transaction_file);

  const CommitTable v1 = Uncached(1);
  Result<NewerTransactions> loaded = LoadNewerTransactions(v1);
  EXPECT_FALSE(loaded.ok());

  const Transaction append = Transaction::New(1, op::Append{{}});
  Result<CommitResult> committed = CommitTransaction(
      v1, append, ManifestBuildOptions{}, CommitConfig{}, v1.location.naming_scheme, nullptr);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(testing::ErrorText(committed.status()), testing::ErrorText(loaded.status()));
  EXPECT_EQ(Uncached(5).commit_handler->LatestLocation(v1.base, *v1.store)->version, 5u);
}

class ExtendDeletionsFormTest : public TableFixture {
 protected:
  void SetUp() override { ASSERT_OK(Create(6000, 6000, false)); }
};

TEST_F(ExtendDeletionsFormTest, SetBelowTheThresholdBitmapAbove) {
  struct Case {
    uint32_t already;  // offsets [0, already) deleted by a first extension
    uint32_t added;    // offsets [already, already + added) added next
    DeletionFileType first;
    DeletionFileType expected;
  };
  constexpr auto kSet = DeletionFileType::kArrowArray;
  constexpr auto kBitmap = DeletionFileType::kBitmap;
  const Case cases[] = {
      {0, 1, kSet, kSet},     {0, 4999, kSet, kSet},     {0, 5000, kSet, kBitmap},
      {4990, 10, kSet, kSet}, {4990, 11, kSet, kBitmap}, {5000, 1, kBitmap, kBitmap},
      {100, 0, kSet, kSet},   {4999, 1, kSet, kSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.already << " + " << c.added);
    Fragment start = dataset()->fragments()[0];
    if (c.already > 0) {
      ASSERT_OK_AND_ASSIGN(
          std::optional<Fragment> first,
          FileFragment(dataset(), start).ExtendDeletions(Bitmap::FromRange(0, c.already)));
      ASSERT_TRUE(first.has_value() && first->deletion_file.has_value());
      EXPECT_EQ(first->deletion_file->file_type, c.first);
      start = *first;
    }
    // Re-adding every deleted offset besides the new ones changes nothing.
    ASSERT_OK_AND_ASSIGN(
        std::optional<Fragment> extended,
        FileFragment(dataset(), start).ExtendDeletions(Bitmap::FromRange(0, c.already + c.added)));
    ASSERT_TRUE(extended.has_value() && extended->deletion_file.has_value());
    EXPECT_EQ(extended->deletion_file->file_type, c.expected);
    EXPECT_EQ(extended->deletion_file->num_deleted_rows,
              std::optional<uint64_t>(c.already + c.added));
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<const DeletionVector> vector,
                         FileFragment(dataset(), *extended).GetDeletionVector());
    EXPECT_EQ(vector->ToSortedVector(), Bitmap::FromRange(0, c.already + c.added).ToVector());
  }
}

class FragmentOpenTest : public TableFixture {
 protected:
  // The values of column "a" that a fresh handle of `record` reads.
  static Result<std::string> ReadA(const std::shared_ptr<const Dataset>& dataset,
                                   const Fragment& record) {
    ASSIGN_OR_RETURN(Schema projection, dataset->schema().Project({"a"}));
    ASSIGN_OR_RETURN(FragmentReader reader, FileFragment(dataset, record).Open(projection));
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch,
                     reader.ReadRangeBatch(0, static_cast<uint32_t>(*record.physical_rows)));
    return batch->GetColumnByName("a")->ToString();
  }
};

TEST_F(FragmentOpenTest, DataFileOnAnotherBasePathIsReadThroughItsOwnStore) {
  ASSERT_OK(Create(8, 4, false));
  // The same manifest, its files now named through base path 7 (this table's
  // directory), checked out on an empty in-memory store: the rows can only
  // come through the base path's store.
  Manifest moved = *dataset()->manifest();
  moved.base_paths[7] = BasePath{7, std::nullopt, /*is_dataset_root=*/true, uri()};
  std::vector<Fragment> fragments = *moved.fragments;
  for (Fragment& fragment : fragments) {
    for (DataFile& file : fragment.files) file.base_id = 7;
  }
  moved.fragments = std::make_shared<const std::vector<Fragment>>(fragments);
  auto elsewhere = std::make_shared<const Dataset>(Dataset::CheckoutManifest(
      ObjectStore::Memory(), ObjectPath::FromLoose("elsewhere"), "memory://elsewhere",
      std::make_shared<const Manifest>(moved), dataset()->manifest_location(), dataset()->session(),
      dataset()->commit_handler(), std::nullopt, std::nullopt));
  for (size_t i = 0; i < fragments.size(); ++i) {
    ASSERT_OK_AND_ASSIGN(std::string here, ReadA(dataset(), dataset()->fragments()[i]));
    ASSERT_OK_AND_ASSIGN(std::string there, ReadA(elsewhere, fragments[i]));
    EXPECT_EQ(there, here);
  }

  // An id the manifest does not know: the open's own message, and the data
  // directory's message where only the location is asked for.
  Fragment unknown = fragments[0];
  unknown.files[0].base_id = 9;
  Status status = ReadA(elsewhere, unknown).status();
  EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << status.ToString();
  EXPECT_EQ(testing::ErrorText(status), "Dataset base path with ID 9 not found");
  Result<ObjectPath> location = DataFileLocation(CommitTableOf(*elsewhere), unknown.files[0]);
  EXPECT_EQ(testing::ErrorText(location.status()),
            StrFormat("base_path id 9 not found for data_file {}", unknown.files[0].path));
}

TEST_F(FragmentOpenTest, LearnedFileSizeIsKeptByTheHandle) {
  ASSERT_OK(Create(4, 4, false));
  const std::shared_ptr<IOTracker>& tracker = dataset()->object_store()->io_tracker;
  ASSERT_NE(tracker, nullptr);
  Fragment unsized = dataset()->fragments()[0];
  for (DataFile& file : unsized.files) file.file_size_bytes = 0;
  ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project({"a"}));
  auto requests_of_open = [&](const FileFragment& handle) -> uint64_t {
    const uint64_t before = tracker->stats().read_iops;
    EXPECT_OK(handle.Open(projection).status());
    return tracker->stats().read_iops - before;
  };
  FileFragment handle(dataset(), unsized);
  requests_of_open(handle);  // learns the size (and caches the file's metadata)
  const uint64_t again = requests_of_open(handle);
  const uint64_t fresh = requests_of_open(FileFragment(dataset(), unsized));
  EXPECT_LT(again, fresh);
}

TEST_F(FragmentOpenTest, OpensOnAPoolThreadAndReportsTheReadersFailureFirst) {
  ASSERT_OK(Create(20, 10, true));
  ASSERT_OK(DeleteRows({{0, {1, 3}}}));
  FragmentReadOptions options;
  options.with_row_id = true;
  auto read = [&]() -> Result<std::string> {
    ASSIGN_OR_RETURN(
        FragmentReader reader,
        FileFragment(dataset(), dataset()->fragments()[0]).Open(dataset()->schema(), options));
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, reader.ReadRangeBatch(0, 10));
    return batch->GetColumnByName("_rowid")->ToString();
  };
  ASSERT_OK_AND_ASSIGN(std::string here, read());
  EXPECT_EQ(here, "[0, 2, 4, 5, 6, 7, 8, 9]");
  // From a CPU pool thread, which may wait on the I/O pool's loads.
  Future<std::string> on_pool = CpuPool().Submit(read);
  ASSERT_OK_AND_ASSIGN(std::string there, on_pool.Get());
  EXPECT_EQ(there, here);

  // Data files and deletion files both gone, in a fresh session: the data
  // file's failure is the one reported.
  RemoveDataFiles();
  RemoveDeletionFiles();
  ASSERT_OK_AND_ASSIGN(Dataset reopened, DatasetBuilder::FromUri(uri()).Load());
  auto shared = std::make_shared<const Dataset>(std::move(reopened));
  Status status = FileFragment(shared, shared->fragments()[0]).Open(shared->schema()).status();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.ToString().find("/data/"), std::string::npos) << status.ToString();
  EXPECT_EQ(status.ToString().find("_deletions"), std::string::npos) << status.ToString();
}

}  // namespace
}  // namespace vantri::quarn
