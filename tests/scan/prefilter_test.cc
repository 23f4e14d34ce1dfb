#include "engine/query/prefilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/nullable_row_addr.h"
#include "engine/core/row_addr.h"
#include "engine/index/scalar/index_expr_batch.h"
#include "engine/query/filtered_read.h"
#include "lib/arrow/builder.h"
#include "lib/sql/exec/plan.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using scan_test::MakeTable;
using scan_test::TestTable;

IndexMetadata Record(std::optional<std::vector<uint32_t>> fragments) {
  IndexMetadata record;
  record.name = "idx";
  if (fragments.has_value()) record.fragment_bitmap = Bitmap::FromValues(*fragments);
  return record;
}

std::vector<IndexMetadata> Records(const std::vector<uint32_t>& fragments) {
  return {Record(fragments)};
}

TEST(PrefilterTest, CoveredFragments) {
  struct Case {
    std::vector<std::optional<std::vector<uint32_t>>> records;
    std::optional<uint32_t> max_fragment_id;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, 9, {}},
      {{{{0, 2}}, {{5}}}, 9, {0, 2, 5}},
      {{{{1}}, std::nullopt}, 3, {0, 1, 2, 3}},
      {{std::nullopt}, std::nullopt, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Manifest manifest;
    manifest.max_fragment_id = cases[i].max_fragment_id;
    std::vector<IndexMetadata> records;
    for (const auto& r : cases[i].records) records.push_back(Record(r));
    EXPECT_EQ(DatasetPrefilter::CoveredFragments(manifest, records).ToVector(), cases[i].expected)
        << "case " << i;
  }
}

class PrefilterTableTest : public ::testing::Test {
 protected:
  static constexpr int32_t kRows = 30;
  static constexpr uint64_t kRowsPerFile = 10;
  static constexpr uint32_t kMissingFragment = 7;

  void SetUp() override {
    table_ = MakeTable(dir_.path() + "/t", kRows, kRowsPerFile, deleted_);
    // Every physical row's address, deleted ones included.
    for (const Fragment& fragment : table_.dataset->fragments()) {
      for (uint64_t offset = 0; offset < *fragment.physical_rows; ++offset) {
        all_.push_back(
            RowAddress(static_cast<uint32_t>(fragment.id), static_cast<uint32_t>(offset)));
      }
    }
    for (const scan_test::Row& row : table_.live) live_.insert(row.addr);
  }

  bool Deleted(uint64_t addr) const {
    return RowAddrFragment(addr) != kMissingFragment && live_.count(addr) == 0;
  }

  ::vantri::testing::TempDir dir_;
  std::set<int32_t> deleted_ = {3, 15, 16};
  TestTable table_;
  std::vector<uint64_t> all_;
  std::set<uint64_t> live_;
};

TEST_F(PrefilterTableTest, DeletionMaskMatchesModel) {
  struct Case {
    std::vector<uint32_t> covered;
    bool expect_deleted_rows;
  };
  const std::vector<Case> cases = {
      {{}, false}, {{2}, false}, {{0, 1, 2}, true}, {{1}, true}, {{2, kMissingFragment}, true},
  };
  std::vector<uint64_t> probes = all_;
  for (uint32_t offset = 0; offset < 3; ++offset) {
    probes.push_back(RowAddress(kMissingFragment, offset));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.covered));
    std::shared_ptr<DatasetPrefilter> prefilter =
        DatasetPrefilter::Create(table_.dataset, Records(c.covered), std::nullopt);
    EXPECT_EQ(prefilter->has_deleted_rows(), c.expect_deleted_rows);
    EXPECT_EQ(prefilter->FiltersNothing(), !c.expect_deleted_rows);
    ASSERT_OK(prefilter->WaitForReady());
    ASSERT_OK(prefilter->WaitForReady());
    std::set<uint32_t> covered(c.covered.begin(), c.covered.end());
    std::vector<uint64_t> expected_positions;
    for (size_t i = 0; i < probes.size(); ++i) {
      uint64_t addr = probes[i];
      bool dropped = covered.count(RowAddrFragment(addr)) > 0 &&
                     (RowAddrFragment(addr) == kMissingFragment || Deleted(addr));
      EXPECT_EQ(prefilter->Mask()->Selected(addr), !dropped) << addr;
      if (!dropped) expected_positions.push_back(i);
    }
    EXPECT_EQ(prefilter->FilterRowIds(probes), expected_positions);
  }
}

TEST_F(PrefilterTableTest, UnreadableDeletionFileFailsAtWait) {
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(dir_.path() + "/t/_deletions")) {
    if (entry.is_regular_file()) std::filesystem::remove(entry.path());
  }
  std::shared_ptr<DatasetPrefilter> prefilter =
      DatasetPrefilter::Create(table_.dataset, Records({0, 1, 2}), std::nullopt);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status waited = prefilter->WaitForReady();
    EXPECT_EQ(testing::KindOf(waited), ErrorKind::kPrerequisiteFailed) << waited.ToString();
  }
  // A prefilter over fragments without deletion files does not read them.
  EXPECT_OK(DatasetPrefilter::Create(table_.dataset, Records({2}), std::nullopt)->WaitForReady());
}

TEST(PrefilterStableRowIdTest, AllowListOfLiveRowIdsCachedPerVersion) {
  ::vantri::testing::TempDir dir;
  TestTable table = MakeTable(dir.path() + "/t", 30, 10, {3, 15, 16}, /*stable_row_ids=*/true);
  // Row ids follow the write order, which is the id column's.
  std::set<uint64_t> live_ids;
  for (const scan_test::Row& row : table.live) live_ids.insert(static_cast<uint64_t>(row.id));

  EXPECT_TRUE(
      DatasetPrefilter::Create(table.dataset, Records({2}), std::nullopt)->FiltersNothing());

  std::string key = StrFormat("row_addr_mask/{}", table.dataset->manifest()->version);
  EXPECT_EQ(table.dataset->metadata_cache().Get<RowAddrMask>(key), nullptr);
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<DatasetPrefilter> prefilter =
        DatasetPrefilter::Create(table.dataset, Records({0}), std::nullopt);
    ASSERT_OK(prefilter->WaitForReady());
    std::shared_ptr<const RowAddrMask> mask = prefilter->Mask();
    for (uint64_t id = 0; id < 32; ++id) {
      EXPECT_EQ(mask->Selected(id), live_ids.count(id) > 0) << id;
    }
    EXPECT_NE(table.dataset->metadata_cache().Get<RowAddrMask>(key), nullptr);
  }
}

// A node yielding one batch with a single column.
sql::PlanPtr OneColumnPlan(const std::string& name, arrow::ArrayPtr column) {
  auto schema = arrow::MakeSchema({arrow::MakeField(name, column->type())});
  int64_t rows = column->length();
  return scan_test::BatchesPlan(schema,
                                {arrow::RecordBatch::MakeUnchecked(schema, {column}, rows)});
}

IndexExprResult ExactAllow(const RowAddrTreeMap& rows) {
  return IndexExprResult{SearchResultKind::kExact, NullableRowAddrMask::AllowList(
                                                       NullableRowAddrSet(rows, RowAddrTreeMap()))};
}

TEST(IndexExprBatchTest, RoundTripThroughTheFilteredReadDecoder) {
  RowAddrTreeMap rows;
  rows.Insert(RowAddress(1, 3));
  rows.Insert(RowAddress(4, 0));
  RowAddrTreeMap nulls;
  nulls.Insert(RowAddress(4, 0));
  struct Case {
    SearchResultKind kind;
    NullableRowAddrMask mask;
    std::vector<uint32_t> covered;
    EvaluatedIndex::Kind decoded_kind;
    bool allow_list;
  };
  const std::vector<Case> cases = {
      {SearchResultKind::kExact,
       NullableRowAddrMask::AllowList(NullableRowAddrSet(rows, nulls)),
       {1, 4},
       EvaluatedIndex::Kind::kExact,
       true},
      {SearchResultKind::kAtMost,
       NullableRowAddrMask::BlockList(NullableRowAddrSet()),
       {},
       EvaluatedIndex::Kind::kAtMost,
       false},
      {SearchResultKind::kAtLeast,
       NullableRowAddrMask::BlockList(NullableRowAddrSet(rows, {})),
       {0, 9},
       EvaluatedIndex::Kind::kAtLeast,
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    IndexExprResult result{cases[i].kind, cases[i].mask};
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch,
                         SerializeIndexExprResult(result, Bitmap::FromValues(cases[i].covered)));
    EXPECT_EQ(batch->schema(), IndexExprResultSchema());
    ASSERT_OK_AND_ASSIGN(EvaluatedIndex decoded, EvaluatedIndex::FromBatch(*batch));
    EXPECT_EQ(decoded.kind, cases[i].decoded_kind);
    EXPECT_EQ(decoded.fragments_covered.ToVector(), cases[i].covered);
    EXPECT_EQ(decoded.mask.kind() == RowAddrMask::Kind::kAllowList, cases[i].allow_list);
    // Rows whose value is NULL travel as not selected.
    RowAddrMask expected = result.DropNulls();
    for (uint64_t addr : {RowAddress(1, 3), RowAddress(4, 0), RowAddress(0, 0)}) {
      EXPECT_EQ(decoded.mask.Selected(addr), expected.Selected(addr)) << addr;
    }
  }
}

TEST_F(PrefilterTableTest, BuildPrefilterFromEachInput) {
  // all_[3] is deleted; the others are live.
  const std::vector<uint64_t> wanted = {all_[1], all_[2], all_[3], all_[25]};
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (uint64_t addr : wanted) ids.Append(addr);
  RowAddrTreeMap allowed;
  for (uint64_t addr : wanted) allowed.Insert(addr);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr index_batch,
                       SerializeIndexExprResult(ExactAllow(allowed), Bitmap::Of({0, 1, 2})));
  auto index_plan = scan_test::BatchesPlan(index_batch->schema(), {index_batch});

  struct Case {
    std::string name;
    PrefilterInput input;
    std::vector<uint64_t> expected;  // selected addresses among all_
  };
  std::vector<uint64_t> live_all;
  for (uint64_t addr : all_) {
    if (!Deleted(addr)) live_all.push_back(addr);
  }
  const std::vector<Case> cases = {
      {"none", PrefilterInput::None(), live_all},
      {"row ids",
       PrefilterInput::FilteredRowIds(OneColumnPlan("_rowid", ids.Finish().value())),
       {all_[1], all_[2], all_[25]}},
      {"index query", PrefilterInput::ScalarIndexQuery(index_plan), {all_[1], all_[2], all_[25]}},
  };
  auto context = std::make_shared<const sql::TaskContext>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<DatasetPrefilter> prefilter,
                         BuildPrefilter(context, 0, c.input, table_.dataset, Records({0, 1, 2})));
    EXPECT_TRUE(prefilter->has_deleted_rows());
    EXPECT_EQ(prefilter->has_filter_rows(), c.input.kind != PrefilterInput::Kind::kNone);
    ASSERT_OK(prefilter->WaitForReady());
    std::vector<uint64_t> selected;
    for (size_t position : prefilter->FilterRowIds(all_)) selected.push_back(all_[position]);
    EXPECT_EQ(selected, c.expected);
  }
}

TEST_F(PrefilterTableTest, BuildPrefilterRejectsMistypedInput) {
  arrow::NumericBuilder<int32_t> wrong_ids(arrow::Int32());
  wrong_ids.Append(1);
  arrow::StringBuilder wrong_result(arrow::Utf8());
  wrong_result.Append("x");
  struct Case {
    PrefilterInput input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {PrefilterInput::FilteredRowIds(OneColumnPlan("_rowid", wrong_ids.Finish().value())),
       "row id column in input batch had incorrect type"},
      {PrefilterInput::ScalarIndexQuery(OneColumnPlan("result", wrong_result.Finish().value())),
       "Expected selection vector input to yield binary arrays but got"},
  };
  auto context = std::make_shared<const sql::TaskContext>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Covering only fragment 2 (no deletions) isolates the filter job.
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<DatasetPrefilter> prefilter,
                         BuildPrefilter(context, 0, c.input, table_.dataset, Records({2})));
    EXPECT_FALSE(prefilter->has_deleted_rows());
    Status waited = prefilter->WaitForReady();
    EXPECT_EQ(testing::KindOf(waited), ErrorKind::kPrerequisiteFailed);
    EXPECT_NE(testing::ErrorText(waited).find(c.message), std::string::npos)
        << testing::ErrorText(waited);
  }
}

}  // namespace
}  // namespace vantri::quarn
