// Index statistics that meet out-dated fragment metadata: with migration on,
// one write that removes nothing brings the metadata up to date and the
// statistics are computed on the new version.
#include "engine/index/build/index_migration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/scalar_index.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace index_migration_test {

using testing::ErrorText;
using testing::KindOf;

// While `honest` is off, every index claims fragment 0 (so two records of
// one name overlap when a commit recomputes their coverage); once on, each
// claims the fragment its details value names.
std::atomic<bool> honest{false};

class CoverageIndex final : public ScalarIndex {
 public:
  explicit CoverageIndex(uint32_t fragment) : fragment_(fragment) {}
  std::string DebugString() const override { return "CoverageIndex"; }
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const override { return 0; }
  Result<std::string> Statistics() const override { return std::string("{}"); }
  Status Prewarm() const override { return Status::OK(); }
  IndexType index_type() const override { return IndexType::kBTree; }
  Result<Bitmap> CalculateIncludedFrags() const override {
    return Bitmap::FromValues(std::vector<uint32_t>{honest.load() ? fragment_ : 0u});
  }
  Result<IndexSearchResult> Search(const IndexQuery&, IndexMetricsRecorder&) const override {
    return IndexSearchResult{};
  }
  bool CanRemap() const override { return false; }
  Result<BuiltIndex> Remap(const RowAddrMapping&, const IndexStore&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream>,
                            const IndexStore&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  UpdateDataSpec UpdateCriteria() const override { return {}; }
  Result<ScalarIndexParams> DeriveIndexParams() const override {
    return ScalarIndexParams{"migrationfake", std::nullopt};
  }

 private:
  uint32_t fragment_;
};

class CoveragePlugin final : public ScalarIndexPlugin {
 public:
  std::string DebugString() const override { return "CoveragePlugin"; }
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view,
                                                              const Field&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  Result<BuiltIndex> TrainIndex(std::unique_ptr<arrow::RecordBatchStream>, const IndexStore&,
                                const TrainingRequest&,
                                const std::optional<std::vector<uint32_t>>&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  std::string_view Name() const override { return "MigrationFake"; }
  bool ProvidesExactAnswer() const override { return true; }
  uint32_t Version() const override { return 0; }
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view,
                                                         const pb::Any&) const override {
    return nullptr;
  }
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(std::shared_ptr<const IndexStore>,
                                                       const pb::Any& details,
                                                       std::shared_ptr<const FragReuseIndex>,
                                                       const QuarnCache&) const override {
    return std::shared_ptr<const ScalarIndex>(
        std::make_shared<CoverageIndex>(static_cast<uint32_t>(std::stoul(details.value))));
  }
};

// A record over fragment `covers` whose index claims `claims` once honest.
IndexMetadata Delta(uint8_t uuid, uint32_t covers, uint32_t claims) {
  IndexMetadata r;
  r.uuid.fill(uuid);
  r.name = "m";
  r.fields = {0};
  r.fragment_bitmap = Bitmap::FromValues(std::vector<uint32_t>{covers});
  r.index_details = std::make_shared<const pb::Any>(
      pb::Any{"/quarn.table.MigrationFakeIndexDetails", std::to_string(claims)});
  return r;
}

class IndexMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScalarIndexPluginRegistry::Global()->RegisterPlugin("MigrationFakeIndexDetails",
                                                        std::make_shared<CoveragePlugin>());
    ASSERT_OK_AND_ASSIGN(Dataset written,
                         write_testing::WriteIdTable(dir_.Join("t.quarn"), 30, 10));
    dataset_.emplace(std::move(written));
    // Two deltas that the commit records as both covering fragment 0: the
    // second commit overlaps them, so the commit asks the (committed)
    // indexes, which both claim fragment 0.
    honest = false;
    ASSERT_OK(CommitIndexChange(*dataset_, {Delta(1, 0, 0), Delta(2, 1, 1)}, {}));
    ASSERT_OK(CommitIndexChange(*dataset_, {Delta(1, 0, 0), Delta(2, 0, 1)}, {}));
    ASSERT_OK_AND_ASSIGN(auto covered, IndexedFragments(*dataset_, "m"));
    ASSERT_EQ(covered.size(), 2u);
    ASSERT_EQ(covered[1].front().id, 0u);
    honest = true;
  }
  void TearDown() override {
    ScalarIndexPluginRegistry::Global()->UnregisterPlugin("migrationfake");
  }

  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(IndexMigrationTest, OverlapMigratesOnceWhenOn) {
  const uint64_t version = dataset_->version_number();
  ASSERT_OK_AND_ASSIGN(uint64_t rows, dataset_->CountAllRows());

  StatisticsMigration off;
  off.enabled = false;
  Status refused = IndexStatisticsWithMigration(*dataset_, "m", off).status();
  EXPECT_EQ(KindOf(refused), ErrorKind::kInternal);
  EXPECT_NE(ErrorText(refused).find("Overlap in indexed fragments"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(Dataset latest, Dataset::Open(dir_.Join("t.quarn")));
  EXPECT_EQ(latest.version_number(), version);

  ASSERT_OK_AND_ASSIGN(std::string text, IndexStatisticsWithMigration(*dataset_, "m", {}));
  EXPECT_NE(text.find("\"num_indexed_fragments\":2"), std::string::npos) << text;
  EXPECT_NE(text.find("\"num_indexed_rows_per_delta\":[10,10]"), std::string::npos) << text;
  EXPECT_EQ(dataset_->version_number(), version);  // the caller's handle stays
  ASSERT_OK_AND_ASSIGN(Dataset migrated, Dataset::Open(dir_.Join("t.quarn")));
  EXPECT_EQ(migrated.version_number(), version + 1);
  ASSERT_OK_AND_ASSIGN(uint64_t rows_after, migrated.CountAllRows());
  EXPECT_EQ(rows_after, rows);
}

TEST_F(IndexMigrationTest, FailuresOfTheWriteAndOfTheRetry) {
  StatisticsMigration failing;
  failing.write = [](Dataset&) { return Error::IOMessage("disk full"); };
  Status s = IndexStatisticsWithMigration(*dataset_, "m", failing).status();
  EXPECT_EQ(KindOf(s), ErrorKind::kExecution);
  EXPECT_NE(ErrorText(s).find("Failed to migrate dataset while calculating index statistics. To "
                              "disable migration, set QUARN_AUTO_MIGRATION=false. Original "
                              "error: "),
            std::string::npos);
  EXPECT_NE(ErrorText(s).find("disk full"), std::string::npos);

  // A write that does not clear the condition: the retry's own error, with
  // no second migration.
  int writes = 0;
  StatisticsMigration useless;
  useless.write = [&writes](Dataset&) {
    ++writes;
    return Status::OK();
  };
  Status again = IndexStatisticsWithMigration(*dataset_, "m", useless).status();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(KindOf(again), ErrorKind::kInternal);
  EXPECT_NE(ErrorText(again).find("Overlap"), std::string::npos);

  // Other errors are not migrated.
  Status missing = IndexStatisticsWithMigration(*dataset_, "nope", useless).status();
  EXPECT_EQ(KindOf(missing), ErrorKind::kIndexNotFound);
  EXPECT_EQ(writes, 1);
}

}  // namespace index_migration_test
}  // namespace vantri::quarn
