#include "engine/dataset/dataset_take.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "lib/base/stream_util.h"
#include "tests/dataset/rows_table_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using rows_testing::ColumnNames;
using rows_testing::IntValues;
using rows_testing::WithDeletions;
using rows_testing::WriteRows;
using ::vantri::quarn::testing::ErrorText;
using ::vantri::quarn::testing::KindOf;
using ::vantri::testing::TempDir;

// Ids 0..9 in fragments 0 (ids 0-3), 1 (4-7) and 2 (8-9); fragment 1 has
// offsets 1 and 3 deleted (ids 5 and 7).
std::shared_ptr<const Dataset> TableWithDeletions(const std::string& uri, bool stable_row_ids) {
  Result<Dataset> written = WriteRows(uri, 0, 10, DatasetWriteMode::kCreate, 4, stable_row_ids);
  EXPECT_OK(written.status());
  return WithDeletions(std::make_shared<const Dataset>(*written), {{1, {1, 3}}});
}

Schema Columns(const Dataset& dataset, const std::vector<std::string>& names) {
  Schema schema;
  for (const std::string& name : names) {
    if (const Field* field = dataset.schema().ResolveFieldPath(name)) {
      schema.fields.push_back(*field);
    } else {
      Field meta;
      meta.name = name;
      schema.fields.push_back(meta);
    }
  }
  return schema;
}

TEST(FilterLiveRowIdsTest, AddressesAgainstFragmentsAndDeletions) {
  TempDir dir;
  auto dataset = TableWithDeletions(dir.Join("t.quarn"), false);
  auto addr = [](uint32_t fragment, uint32_t offset) { return RowAddress(fragment, offset); };
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> live;
  };
  const Case cases[] = {
      {{}, {}},
      // Input order is kept, also descending.
      {{addr(2, 1), addr(1, 2), addr(0, 0)}, {addr(2, 1), addr(1, 2), addr(0, 0)}},
      // Deleted offsets 1 and 3 drop; 0, 2 and an offset past the rows stay.
      {{addr(1, 3), addr(1, 0), addr(1, 1), addr(1, 9), addr(1, 2)},
       {addr(1, 0), addr(1, 9), addr(1, 2)}},
      // Repeats: twice when live, never when deleted.
      {{addr(0, 2), addr(1, 1), addr(0, 2), addr(1, 1)}, {addr(0, 2), addr(0, 2)}},
      // Fragments that do not exist: above the last one.
      {{addr(7, 0), addr(0, 1), addr(3, 0)}, {addr(0, 1)}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> live, FilterLiveRowIds(*dataset, c.ids));
    EXPECT_EQ(live, c.live);
  }
}

TEST(FilterLiveRowIdsTest, MissingFragmentBetweenOthersAndStableIds) {
  TempDir dir;
  // Without fragment 1 in the list, its addresses are not live.
  auto full = TableWithDeletions(dir.Join("t.quarn"), false);
  Manifest manifest = *full->manifest();
  std::vector<Fragment> kept = {manifest.fragments->at(0), manifest.fragments->at(2)};
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(kept);
  Dataset gap = Dataset::CheckoutManifest(full->object_store(), full->base(), full->uri(),
                                          std::make_shared<const Manifest>(std::move(manifest)),
                                          full->manifest_location(), full->session(),
                                          full->commit_handler(), std::nullopt, std::nullopt);
  ASSERT_OK_AND_ASSIGN(
      auto live, FilterLiveRowIds(gap, {RowAddress(1, 0), RowAddress(2, 0), RowAddress(0, 3)}));
  EXPECT_EQ(live, (std::vector<uint64_t>{RowAddress(2, 0), RowAddress(0, 3)}));

  // Stable ids are the written positions; ids 5 and 7 were deleted, 42 never
  // existed. Every other id keeps its own verdict.
  auto stable = TableWithDeletions(dir.Join("s.quarn"), true);
  ASSERT_OK_AND_ASSIGN(auto stable_live, FilterLiveRowIds(*stable, {9, 5, 42, 6, 7, 0, 6}));
  EXPECT_EQ(stable_live, (std::vector<uint64_t>{9, 6, 0, 6}));
}

TEST(FilterLiveRowIdsTest, DeletionVectorFailureFailsTheCall) {
  TempDir dir;
  auto dataset = TableWithDeletions(dir.Join("t.quarn"), false);
  std::filesystem::remove_all(dir.Join("t.quarn/_deletions"));
  Result<std::vector<uint64_t>> live =
      FilterLiveRowIds(*dataset, {RowAddress(0, 0), RowAddress(1, 0)});
  EXPECT_FALSE(live.ok());
}

TEST(FragmentsBySortedIdsTest, OneEntryPerId) {
  TempDir dir;
  auto dataset = TableWithDeletions(dir.Join("t.quarn"), false);
  const auto entries = FragmentsBySortedIds(dataset, {0, 2, 3, 9});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]->id(), 0u);
  EXPECT_EQ(entries[1]->id(), 2u);
  EXPECT_FALSE(entries[2].has_value());
  EXPECT_FALSE(entries[3].has_value());
}

TEST(TakePositionsTest, ColumnsInRequestedOrderAndErrors) {
  TempDir dir;
  auto dataset = TableWithDeletions(dir.Join("t.quarn"), false);
  // Live ids by position: 0 1 2 3 4 6 8 9.
  ASSERT_OK_AND_ASSIGN(auto batch,
                       TakePositions(*dataset, {5, 0, 7}, Columns(*dataset, {"_rowid", "id"})));
  EXPECT_EQ(ColumnNames(*batch), (std::vector<std::string>{"_rowid", "id"}));
  EXPECT_EQ(IntValues(*batch, "id"), (std::vector<int64_t>{6, 0, 9}));
  EXPECT_EQ(IntValues(*batch, "_rowid"),
            (std::vector<int64_t>{static_cast<int64_t>(RowAddress(1, 2)), 0,
                                  static_cast<int64_t>(RowAddress(2, 1))}));

  struct Case {
    std::vector<std::string> columns;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {{"nope"}, ErrorKind::kSchema, "Field nope not found"},
      {{"_rowid", "nope"}, ErrorKind::kInvalidInput, "Column 'nope' not found in schema"},
      {{"id", "_rowoffset"}, ErrorKind::kNotSupported, "_rowoffset"},
  };
  for (const Case& c : cases) {
    Result<arrow::RecordBatchPtr> failed =
        TakePositions(*dataset, {0}, Columns(*dataset, c.columns));
    EXPECT_EQ(KindOf(failed.status()), c.kind) << ErrorText(failed.status());
    EXPECT_NE(ErrorText(failed.status()).find(c.message), std::string::npos)
        << ErrorText(failed.status());
  }
}

TEST(SampleRowsTest, AllRowsOrDistinctLiveRows) {
  TempDir dir;
  auto dataset = TableWithDeletions(dir.Join("t.quarn"), false);
  const Schema ids = Columns(*dataset, {"id"});
  const std::vector<int64_t> live = {0, 1, 2, 3, 4, 6, 8, 9};
  for (uint64_t n : {8, 20}) {
    ASSERT_OK_AND_ASSIGN(auto all, SampleRows(*dataset, n, ids));
    EXPECT_EQ(IntValues(*all, "id"), live);
  }
  ASSERT_OK_AND_ASSIGN(auto none, SampleRows(*dataset, 0, ids));
  EXPECT_EQ(none->num_rows(), 0);
  for (int round = 0; round < 5; ++round) {
    ASSERT_OK_AND_ASSIGN(auto some, SampleRows(*dataset, 3, ids));
    const std::vector<int64_t> got = IntValues(*some, "id");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 3u);
    for (int64_t id : got) EXPECT_NE(std::find(live.begin(), live.end(), id), live.end()) << id;
  }
}

TEST(TakeRowRangesTest, BatchesInRangeOrder) {
  TempDir dir;
  auto dataset = TableWithDeletions(dir.Join("t.quarn"), false);
  for (uint32_t readahead : {1u, 8u}) {
    std::vector<RowRange> ranges = {{0, 3}, {3, 8}, {5, 5}, {6, 2}};
    ASSERT_OK_AND_ASSIGN(auto stream,
                         TakeRowRanges(*dataset, MakeVectorStream(std::move(ranges)),
                                       Columns(*dataset, {"_rowaddr", "id"}), readahead));
    EXPECT_EQ(stream->schema()->field(0)->name(), "_rowaddr");
    std::vector<std::vector<int64_t>> got;
    while (auto item = stream->Next()) {
      ASSERT_OK(item->status());
      EXPECT_EQ(ColumnNames(***item), (std::vector<std::string>{"_rowaddr", "id"}));
      got.push_back(IntValues(***item, "id"));
    }
    EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{{0, 1, 2}, {3, 4, 6, 8, 9}, {}, {}}));
  }
}

}  // namespace
}  // namespace vantri::quarn
