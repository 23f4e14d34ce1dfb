#include "engine/index/scalar/index_commit_hooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

// An index whose covered fragments are written in its details ("0,2").
class CoverageIndex final : public ScalarIndex {
 public:
  explicit CoverageIndex(Bitmap covered) : covered_(std::move(covered)) {}
  std::string DebugString() const override { return "CoverageIndex"; }
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const override { return 0; }
  Result<std::string> Statistics() const override { return std::string("{}"); }
  Status Prewarm() const override { return Status::OK(); }
  IndexType index_type() const override { return IndexType::kBTree; }
  Result<Bitmap> CalculateIncludedFrags() const override { return covered_; }
  Result<IndexSearchResult> Search(const IndexQuery&, IndexMetricsRecorder&) const override {
    return IndexSearchResult{};
  }
  bool CanRemap() const override { return false; }
  Result<BuiltIndex> Remap(const RowAddrMapping&, const IndexStore&) const override {
    return Error::InvalidInputMessage("no");
  }
  Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream>,
                            const IndexStore&) const override {
    return Error::InvalidInputMessage("no");
  }
  UpdateDataSpec UpdateCriteria() const override { return {}; }
  Result<ScalarIndexParams> DeriveIndexParams() const override {
    return ScalarIndexParams{"coverage", std::nullopt};
  }

 private:
  Bitmap covered_;
};

class CoveragePlugin final : public ScalarIndexPlugin {
 public:
  std::string DebugString() const override { return "CoveragePlugin"; }
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view,
                                                              const Field&) const override {
    return Error::NotSupported(TextError::Box("coverage"));
  }
  Result<BuiltIndex> TrainIndex(std::unique_ptr<arrow::RecordBatchStream>, const IndexStore&,
                                const TrainingRequest&,
                                const std::optional<std::vector<uint32_t>>&) const override {
    return Error::NotSupported(TextError::Box("coverage"));
  }
  std::string_view Name() const override { return "Coverage"; }
  bool ProvidesExactAnswer() const override { return false; }
  uint32_t Version() const override { return 0; }
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view,
                                                         const pb::Any&) const override {
    return nullptr;
  }
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(std::shared_ptr<const IndexStore>,
                                                       const pb::Any& details,
                                                       std::shared_ptr<const FragReuseIndex>,
                                                       const QuarnCache&) const override {
    Bitmap covered;
    for (std::string_view part : StrSplit(details.value, ',')) {
      covered.Add(static_cast<uint32_t>(std::stoul(std::string(part))));
    }
    return std::shared_ptr<const ScalarIndex>(std::make_shared<CoverageIndex>(covered));
  }
};

IndexMetadata CoverageRecord(std::string name, uint8_t uuid_byte, std::vector<uint32_t> bitmap,
                             std::string covered) {
  IndexMetadata r;
  r.uuid.fill(uuid_byte);
  r.name = std::move(name);
  r.fields = {1};
  r.fragment_bitmap = Bitmap::FromValues(bitmap);
  r.index_details = std::make_shared<const pb::Any>(
      pb::Any{"/quarn.table.CoverageIndexDetails", std::move(covered)});
  return r;
}

std::vector<std::pair<std::string, std::vector<uint32_t>>> Coverage(const Dataset& dataset) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> out;
  Result<std::shared_ptr<const IndexList>> list = LoadIndices(dataset);
  EXPECT_OK(list.status());
  if (!list.ok()) return out;
  for (const IndexMetadata& r : **list) {
    out.emplace_back(r.name,
                     r.fragment_bitmap ? r.fragment_bitmap->ToVector() : std::vector<uint32_t>{});
  }
  return out;
}

class IndexCommitHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScalarIndexPluginRegistry::Global()->RegisterPlugin("CoverageIndexDetails",
                                                        std::make_shared<CoveragePlugin>());
    ASSERT_OK_AND_ASSIGN(Dataset written,
                         write_testing::WriteIdTable(dir_.Join("t.quarn"), 30, 10));
    dataset_.emplace(std::move(written));
  }
  void TearDown() override { ScalarIndexPluginRegistry::Global()->UnregisterPlugin("coverage"); }

  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(IndexCommitHooksTest, OverlappingEntriesAreRecomputedByACommit) {
  Dataset& ds = *dataset_;
  IndexMetadata a = CoverageRecord("a_idx", 0xa1, {0, 1}, "0");
  IndexMetadata b = CoverageRecord("b_idx", 0xb1, {2}, "2");
  ASSERT_OK(CommitIndexChange(ds, {a, b}, {}));

  // The same indexes filed under one name with overlapping coverage: the
  // commit opens both (they are in the version it builds on) and asks them.
  IndexMetadata b_as_a = b;
  b_as_a.name = "a_idx";
  b_as_a.fragment_bitmap = Bitmap::Of({1, 2});
  ASSERT_OK(CommitIndexChange(ds, {a, b_as_a}, {}));
  using Entries = std::vector<std::pair<std::string, std::vector<uint32_t>>>;
  EXPECT_EQ(Coverage(ds), (Entries{{"b_idx", {2}}, {"a_idx", {0}}, {"a_idx", {2}}}));

  // An overlapping entry the base version does not hold cannot be opened:
  // the commit fails and writes nothing.
  const uint64_t version = ds.version_number();
  Status failed = CommitIndexChange(
      ds, {CoverageRecord("c_idx", 0xc1, {0}, "0"), CoverageRecord("c_idx", 0xc2, {0}, "0")}, {});
  EXPECT_NE(testing::ErrorText(failed).find("does not exist"), std::string::npos)
      << failed.ToString();
  EXPECT_EQ(ds.version_number(), version);
}

TEST_F(IndexCommitHooksTest, HookOpensTheIndexOfTheCommittedVersion) {
  Dataset& ds = *dataset_;
  IndexMetadata a = CoverageRecord("a_idx", 0xa1, {0, 1}, "1,2");
  ASSERT_OK(CommitIndexChange(ds, {a}, {}));
  ASSERT_OK_AND_ASSIGN(Bitmap covered, IndexFragmentsAtCommit(CommitTableOf(ds), a, "v"));
  EXPECT_EQ(covered.ToVector(), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace vantri::quarn
