// The readiness protocol of an index search's prefilter over a table with
// deleted rows: the combined mask of deletions and a filter's selection, the
// failure of a background load, and reading the mask before readiness.
#include "engine/query/search_prefilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::search_prefilter_testing {

class SearchPrefilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = scan_test::MakeTable(dir_.path() + "/t", 10, 10, {5, 7});
    fragment_ = static_cast<uint32_t>(table_.live.front().addr >> 32);
    IndexMetadata index;
    index.name = "idx";
    index.fragment_bitmap = Bitmap::Of({fragment_});
    indices_ = {index};
  }

  uint64_t Addr(uint32_t offset) const { return RowAddress(fragment_, offset); }

  IndexSearchPrefilter Make(std::optional<RowSelectionLoader> filter) const {
    return IndexSearchPrefilter(DatasetPrefilter::Create(table_.dataset, indices_, filter));
  }

  vantri::testing::TempDir dir_;
  scan_test::TestTable table_;
  uint32_t fragment_ = 0;
  std::vector<IndexMetadata> indices_;
};

TEST_F(SearchPrefilterTest, DeletionsAndFilterCombine) {
  RowSelectionLoader allow_5_6 = [this]() -> Result<RowAddrMask> {
    RowAddrTreeMap rows;
    rows.Insert(Addr(5));
    rows.Insert(Addr(6));
    return RowAddrMask::AllowList(std::move(rows));
  };
  IndexSearchPrefilter prefilter = Make(allow_5_6);
  EXPECT_FALSE(prefilter.IsEmpty());
  ASSERT_OK(prefilter.WaitForReady());
  ASSERT_OK(prefilter.WaitForReady());  // a second wait finds the mask built
  EXPECT_EQ(prefilter.FilterRowIds({Addr(5), Addr(6), Addr(7)}), std::vector<uint64_t>{1});
  EXPECT_TRUE(prefilter.Mask()->Selected(Addr(6)));
  EXPECT_FALSE(prefilter.Mask()->Selected(Addr(5)));

  // Deletions only: every live row passes, the deleted ones do not.
  IndexSearchPrefilter deletions = Make(std::nullopt);
  ASSERT_OK(deletions.WaitForReady());
  EXPECT_EQ(deletions.FilterRowIds({Addr(4), Addr(5), Addr(6), Addr(7), Addr(8)}),
            (std::vector<uint64_t>{0, 2, 4}));
}

TEST_F(SearchPrefilterTest, NothingToFilterSelectsEveryRow) {
  // An index that covers no fragment has no deleted rows to load.
  IndexMetadata elsewhere;
  elsewhere.fragment_bitmap = Bitmap();
  IndexSearchPrefilter prefilter(
      DatasetPrefilter::Create(table_.dataset, {elsewhere}, std::nullopt));
  EXPECT_TRUE(prefilter.IsEmpty());
  ASSERT_OK(prefilter.WaitForReady());
  EXPECT_EQ(prefilter.FilterRowIds({Addr(5), Addr(7), 42}), (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(SearchPrefilterTest, FailedLoadFailsEveryWait) {
  IndexSearchPrefilter prefilter = Make(RowSelectionLoader(
      []() -> Result<RowAddrMask> { return Error::IO(TextError::Box("disk gone")); }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status status = prefilter.WaitForReady();
    EXPECT_EQ(testing::KindOf(status), ErrorKind::kPrerequisiteFailed) << status.ToString();
    EXPECT_NE(status.ToString().find("disk gone"), std::string::npos) << status.ToString();
  }
  EXPECT_DEATH((void)prefilter.Mask(), "mask called without call to wait_for_ready");
}

TEST_F(SearchPrefilterTest, ReadingBeforeReadinessStopsTheProcess) {
  IndexSearchPrefilter prefilter = Make(std::nullopt);
  EXPECT_DEATH((void)prefilter.FilterRowIds({Addr(1)}),
               "mask called without call to wait_for_ready");
}

}  // namespace vantri::quarn::search_prefilter_testing
