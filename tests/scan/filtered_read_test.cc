#include "engine/query/filtered_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "engine/query/filtered_read_internal.h"
#include "lib/arrow/builder.h"
#include "lib/sql/exec/nodes.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using filtered_read_internal::Ranges;
using scan_test::Row;

Ranges R(std::initializer_list<std::pair<uint64_t, uint64_t>> pairs) {
  Ranges out;
  for (auto [s, e] : pairs) out.push_back({s, e});
  return out;
}

TEST(FilteredReadPlanTest, RangeHelpers) {
  auto deletions = std::make_shared<DeletionVector>(DeletionVector::FromOffsets({3, 4}));
  EXPECT_EQ(filtered_read_internal::FullFragRange(10, deletions.get()), R({{0, 3}, {5, 10}}));
  EXPECT_EQ(filtered_read_internal::FullFragRange(10, nullptr), R({{0, 10}}));
  EXPECT_EQ(filtered_read_internal::FullFragRange(0, nullptr), R({}));
  auto edges = std::make_shared<DeletionVector>(DeletionVector::FromOffsets({0, 9}));
  EXPECT_EQ(filtered_read_internal::FullFragRange(10, edges.get()), R({{1, 9}}));

  struct TrimCase {
    Ranges ranges;
    uint64_t frag_start, frag_end;
    RowRange window;
    Ranges expected;
  };
  const std::vector<TrimCase> trims = {
      {R({{0, 10}}), 0, 10, {5, 15}, R({{5, 10}})},
      {R({{0, 10}}), 10, 20, {5, 15}, R({{0, 5}})},
      {R({{0, 10}}), 20, 30, {20, 30}, R({{0, 10}})},
      {R({{0, 3}, {5, 10}}), 0, 8, {2, 6}, R({{2, 3}, {5, 8}})},
      {R({{0, 3}, {5, 10}}), 0, 8, {3, 4}, R({{5, 6}})},
      {R({{0, 10}}), 0, 10, {12, 14}, R({})},
  };
  for (const TrimCase& c : trims) {
    EXPECT_EQ(filtered_read_internal::TrimRanges(c.ranges, c.frag_start, c.frag_end, c.window),
              c.expected);
  }

  EXPECT_EQ(
      filtered_read_internal::IntersectRangeLists(R({{0, 5}, {8, 12}}), R({{3, 9}, {11, 20}})),
      R({{3, 5}, {8, 9}, {11, 12}}));

  struct WindowCase {
    Ranges ranges;
    uint64_t offset, limit;
    Ranges expected;
    uint64_t offset_after, limit_after;
  };
  const std::vector<WindowCase> windows = {
      {R({{0, 2}, {5, 7}}), 0, 3, R({{0, 2}, {5, 6}}), 0, 0},
      {R({{0, 2}, {5, 7}}), 3, 10, R({{6, 7}}), 0, 9},
      {R({{0, 2}}), 5, 10, R({}), 3, 10},
      {R({{0, 2}}), 0, 0, R({}), 0, 0},
      {R({}), 1, 2, R({}), 1, 2},
  };
  for (const WindowCase& c : windows) {
    uint64_t offset = c.offset;
    uint64_t limit = c.limit;
    EXPECT_EQ(filtered_read_internal::TakeWindowFromRanges(c.ranges, &offset, &limit), c.expected);
    EXPECT_EQ(offset, c.offset_after);
    EXPECT_EQ(limit, c.limit_after);
  }
}

TEST(FilteredReadPlanTest, RangeProgressCountsEachRangeOnce) {
  struct Case {
    Ranges ranges;
    std::vector<uint64_t> batches;
    std::vector<uint64_t> counted;
  };
  const std::vector<Case> cases = {
      {R({{0, 10}, {20, 30}, {40, 50}}), {7, 7, 16}, {1, 1, 1}},
      {R({{0, 5}, {10, 13}, {20, 24}}), {10, 2}, {3, 0}},
      {R({{0, 10}, {20, 30}}), {10, 10}, {2, 0}},
      {R({{0, 10}}), {10}, {1}},
      {R({{0, 10}}), {0, 4, 6}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    filtered_read_internal::RangeProgress progress(c.ranges);
    std::vector<uint64_t> counted;
    for (uint64_t rows : c.batches) counted.push_back(progress.Record(rows));
    EXPECT_EQ(counted, c.counted);
  }
}

// A two-row index-result batch: block list in row 0, allow list in row 1.
arrow::RecordBatchPtr IndexBatch(const RowAddrMask& mask, uint32_t kind,
                                 const std::vector<uint32_t>& covered, int rows = 2) {
  auto [block, allow] = mask.ToByteForms();
  arrow::StringBuilder result(arrow::Binary());
  arrow::NumericBuilder<uint32_t> discriminant(arrow::UInt32());
  arrow::StringBuilder fragments(arrow::Binary());
  std::string bitmap;
  Bitmap::FromValues(covered).SerializePortable(&bitmap);
  for (int row = 0; row < rows; ++row) {
    const std::optional<std::string>& entry = row == 0 ? block : allow;
    if (entry.has_value()) {
      result.Append(*entry);
    } else {
      result.AppendNull();
    }
    discriminant.Append(kind);
    if (row == 0) {
      fragments.Append(bitmap);
    } else {
      fragments.AppendNull();
    }
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("result", arrow::Binary()),
                                   arrow::MakeField("discriminant", arrow::UInt32()),
                                   arrow::MakeField("fragments_covered", arrow::Binary())});
  return arrow::RecordBatch::MakeUnchecked(
      schema, {result.Finish().value(), discriminant.Finish().value(), fragments.Finish().value()},
      rows);
}

TEST(FilteredReadPlanTest, IndexResultBatchDecoding) {
  RowAddrTreeMap allow;
  allow.Insert(RowAddress(1, 3));
  ASSERT_OK_AND_ASSIGN(EvaluatedIndex index, EvaluatedIndex::FromBatch(*IndexBatch(
                                                 RowAddrMask::AllowList(allow), 1, {1, 2})));
  EXPECT_EQ(index.kind, EvaluatedIndex::Kind::kAtMost);
  EXPECT_TRUE(index.mask.Selected(RowAddress(1, 3)));
  EXPECT_FALSE(index.mask.Selected(RowAddress(1, 4)));
  EXPECT_EQ(index.fragments_covered, Bitmap::Of({1, 2}));

  Result<EvaluatedIndex> one_row =
      EvaluatedIndex::FromBatch(*IndexBatch(RowAddrMask::AllRows(), 0, {}, 1));
  EXPECT_TRUE(one_row.status().Is(ErrorKind::kInvalidInput));
  EXPECT_NE(
      one_row.status().ToString().find("Expected a batch with exactly 2 rows but there are 1 rows"),
      std::string::npos);
  Result<EvaluatedIndex> bad_kind =
      EvaluatedIndex::FromBatch(*IndexBatch(RowAddrMask::AllRows(), 3, {}));
  EXPECT_NE(bad_kind.status().ToString().find("Invalid IndexExprResult discriminant: 3"),
            std::string::npos);
  auto batch = IndexBatch(RowAddrMask::AllRows(), 0, {});
  auto two_columns = arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema({batch->schema()->field(0), batch->schema()->field(1)}),
      {batch->column(0), batch->column(1)}, 2);
  EXPECT_FALSE(EvaluatedIndex::FromBatch(*two_columns).ok());
}

class FilteredReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 46 rows in files of 10: five fragments, deletions in three of them
    // (fragment 3 loses a run, so its ranges split).
    table_ = scan_test::MakeTable(dir_.path() + "/t", 46, 10, {0, 4, 5, 17, 31, 32, 33, 45});
  }

  std::string S(int64_t id) const {
    for (const Row& row : table_.live) {
      if (row.id == id) return row.s;
    }
    return "?";
  }

  Projection Columns(const std::vector<std::string>& names) const {
    auto base = std::make_shared<const SchemaProjectionBase>(table_.dataset->schema());
    return Projection::Empty(base).IncludeColumns(names).value();
  }

  FilteredReadOptions Options() const { return FilteredReadOptions::ForDataset(*table_.dataset); }

  vantri::testing::TempDir dir_;
  scan_test::TestTable table_;
};

// The ids a read must return: live rows, cut to the before-window by
// position, filtered, cut to the after-window.
std::vector<int64_t> ModelIds(const std::vector<Row>& live,
                              const std::function<bool(const Row&)>& keep,
                              std::optional<RowRange> before, std::optional<RowRange> after) {
  std::vector<int64_t> out;
  uint64_t passed = 0;
  for (size_t pos = 0; pos < live.size(); ++pos) {
    if (before.has_value() && (pos < before->start || pos >= before->end)) continue;
    if (!keep(live[pos])) continue;
    if (!after.has_value() || (passed >= after->start && passed < after->end)) {
      out.push_back(live[pos].id);
    }
    ++passed;
  }
  return out;
}

TEST_F(FilteredReadTest, MatchesModel) {
  struct Case {
    std::string filter;  // empty: none
    std::function<bool(const Row&)> keep;
    std::optional<RowRange> before;
    std::optional<RowRange> after;
    uint32_t batch_size;
    uint64_t threads;
  };
  auto all = [](const Row&) { return true; };
  auto v_gt_5 = [](const Row& r) { return r.v.has_value() && *r.v > 5; };
  auto two_columns = [](const Row& r) { return r.v.has_value() && *r.v < 4 && r.s < "s030"; };
  const std::vector<Case> cases = {
      {"", all, std::nullopt, std::nullopt, 3, 4},
      {"v > 5", v_gt_5, std::nullopt, std::nullopt, 4, 1},
      {"v > 5", v_gt_5, std::nullopt, std::nullopt, 7, 4},
      {"v < 4 AND s < 's030'", two_columns, std::nullopt, std::nullopt, 5, 2},
      {"v IS NULL", [](const Row& r) { return !r.v.has_value(); }, std::nullopt, std::nullopt, 64,
       3},
      {"id < 0", [](const Row&) { return false; }, std::nullopt, std::nullopt, 8, 2},
      {"", all, RowRange{5, 21}, std::nullopt, 4, 3},
      {"", all, RowRange{30, 100}, std::nullopt, 4, 3},
      {"", all, RowRange{7, 7}, std::nullopt, 4, 3},
      {"v > 5", v_gt_5, RowRange{3, 30}, std::nullopt, 4, 2},
      {"v > 5", v_gt_5, std::nullopt, RowRange{2, 5}, 4, 4},
      {"v > 5", v_gt_5, std::nullopt, RowRange{0, 1}, 3, 1},
      {"v > 5", v_gt_5, std::nullopt, RowRange{6, 1000}, 10, 3},
      {"v > 5", v_gt_5, RowRange{10, 40}, RowRange{1, 4}, 2, 2},
      {"v > 5", v_gt_5, std::nullopt, RowRange{3, 3}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrFormat("filter={} batch={} threads={}", c.filter, c.batch_size, c.threads));
    FilteredReadOptions options = Options();
    options.projection = Columns({"id", "s"});
    if (!c.filter.empty()) {
      sql::ExprPtr expr = scan_test::ParseFilter(*table_.dataset, c.filter);
      options = std::move(options).WithFilters(expr, expr);
    }
    options.scan_range_before_filter = c.before;
    options.scan_range_after_filter = c.after;
    options.batch_size = c.batch_size;
    options.threading_mode = FilteredReadThreadingMode::OnePartitionMultipleThreads(c.threads);
    ASSERT_OK_AND_ASSIGN(auto node, FilteredReadExec::TryNew(table_.dataset, std::move(options)));
    std::vector<std::string> names;
    for (const auto& field : node->schema()->fields()) names.push_back(field->name());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "s"}));
    auto batches = scan_test::RunPlan(node);
    std::vector<int64_t> ids = scan_test::IntColumn(batches, "id");
    EXPECT_EQ(ids, ModelIds(table_.live, c.keep, c.before, c.after));
    std::vector<std::string> strings = scan_test::StringColumn(batches, "s");
    ASSERT_EQ(strings.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(strings[i], S(ids[i]));
    for (const auto& batch : batches) EXPECT_TRUE(batch->schema()->Equals(*node->schema()));
  }
}

TEST_F(FilteredReadTest, SystemColumnsAndDeletedRows) {
  FilteredReadOptions options = Options();
  options.projection = Columns({"id", "_rowid", "_rowaddr"});
  ASSERT_OK_AND_ASSIGN(auto node, FilteredReadExec::TryNew(table_.dataset, std::move(options)));
  auto batches = scan_test::RunPlan(node);
  std::vector<int64_t> addrs = scan_test::IntColumn(batches, "_rowaddr");
  std::vector<int64_t> expected;
  for (const Row& row : table_.live) expected.push_back(static_cast<int64_t>(row.addr));
  EXPECT_EQ(addrs, expected);
  EXPECT_EQ(scan_test::IntColumn(batches, "_rowid"), expected);

  // With deleted rows: every physical row, the deleted ones with a null row id.
  ASSERT_OK_AND_ASSIGN(FilteredReadOptions with_deleted, Options().WithDeletedRows());
  with_deleted.projection = Columns({"id"});
  ASSERT_OK_AND_ASSIGN(auto all_rows, FilteredReadExec::TryNew(table_.dataset, with_deleted));
  EXPECT_EQ(all_rows->schema()->field(1)->name(), "_rowid");
  auto all_batches = scan_test::RunPlan(all_rows);
  std::vector<int64_t> ids = scan_test::IntColumn(all_batches, "id");
  std::vector<int64_t> row_ids = scan_test::IntColumn(all_batches, "_rowid");
  ASSERT_EQ(ids.size(), 46u);
  const std::set<int64_t> deleted = {0, 4, 5, 17, 31, 32, 33, 45};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], static_cast<int64_t>(i));
    EXPECT_EQ(row_ids[i] == -1, deleted.count(ids[i]) > 0) << ids[i];
  }
}

TEST_F(FilteredReadTest, MultiplePartitionsShareOneQueue) {
  sql::ExprPtr expr = scan_test::ParseFilter(*table_.dataset, "v > 2");
  auto make = [&](FilteredReadThreadingMode mode) {
    FilteredReadOptions options = Options();
    options.projection = Columns({"id"});
    options.batch_size = 3;
    options.threading_mode = mode;
    return FilteredReadExec::TryNew(table_.dataset, std::move(options).WithFilters(expr, expr))
        .value();
  };
  auto single = make(FilteredReadThreadingMode::OnePartitionMultipleThreads(2));
  std::vector<int64_t> expected = scan_test::IntColumn(scan_test::RunPlan(single), "id");

  auto multi = make(FilteredReadThreadingMode::MultiplePartitions(3));
  ASSERT_EQ(multi->properties().output_partitions, 3);
  auto context = std::make_shared<const sql::TaskContext>();
  std::vector<std::vector<int64_t>> per_partition(3);
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      auto stream = multi->Execute(p, context).value();
      while (auto item = stream->Next()) {
        ASSERT_OK(item->status());
        auto ids = scan_test::IntColumn({**item}, "id");
        per_partition[p].insert(per_partition[p].end(), ids.begin(), ids.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int64_t> all;
  for (const auto& ids : per_partition) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, expected);
  for (const char* name : {"fragments_scanned", "ranges_scanned", "rows_scanned"}) {
    EXPECT_EQ(scan_test::MetricSum(*multi, name), scan_test::MetricSum(*single, name)) << name;
  }
  // The queue is consumed once: executing a partition again yields nothing.
  auto again = multi->Execute(0, context).value();
  EXPECT_FALSE(again->Next().has_value());
}

TEST_F(FilteredReadTest, Metrics) {
  sql::ExprPtr none = scan_test::ParseFilter(*table_.dataset, "id < 0");
  FilteredReadOptions options = Options();
  options.projection = Columns({"id"});
  options.batch_size = 4;
  ASSERT_OK_AND_ASSIGN(auto node, FilteredReadExec::TryNew(
                                      table_.dataset, std::move(options).WithFilters(none, none)));
  EXPECT_TRUE(scan_test::RunPlan(node).empty());
  // Fragments 0..4 hold 2, 2, 1, 2 and 1 ranges (deleted rows split them).
  EXPECT_EQ(scan_test::MetricSum(*node, "fragments_scanned"), 5);
  EXPECT_EQ(scan_test::MetricSum(*node, "ranges_scanned"), 2 + 2 + 1 + 2 + 1);
  EXPECT_EQ(scan_test::MetricSum(*node, "rows_scanned"), static_cast<int64_t>(table_.live.size()));
  EXPECT_GT(scan_test::MetricSum(*node, "bytes_read"), 0);
}

TEST_F(FilteredReadTest, IndexInputNarrowsTheRead) {
  // An exact allow list over fragments 0 and 1 (fragment 2 not covered): the
  // covered fragments read only the listed rows; fragment 2 onwards reads
  // everything through the full filter.
  RowAddrTreeMap allow;
  std::vector<int64_t> expected;
  for (const Row& row : table_.live) {
    uint32_t fragment = RowAddrFragment(row.addr);
    if (fragment <= 1 && row.id % 3 == 0) allow.Insert(row.addr);
  }
  auto index_batch = IndexBatch(RowAddrMask::AllowList(allow), 0, {0, 1});
  sql::ExprPtr full = scan_test::ParseFilter(*table_.dataset, "id % 3 = 0");
  for (const Row& row : table_.live) {
    if (row.id % 3 == 0) expected.push_back(row.id);
  }
  FilteredReadOptions options = Options();
  options.projection = Columns({"id"});
  options = std::move(options).WithFilters(nullptr, full);
  ASSERT_OK_AND_ASSIGN(
      auto node, FilteredReadExec::TryNew(
                     table_.dataset, options,
                     scan_test::BatchesPlan(index_batch->schema(), {index_batch, index_batch})));
  EXPECT_EQ(node->children().size(), 1u);
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(node), "id"), expected);

  // Exact, no refine filter, an after-filter window settled while planning.
  options.scan_range_after_filter = RowRange{1, 3};
  ASSERT_OK_AND_ASSIGN(
      auto windowed,
      FilteredReadExec::TryNew(table_.dataset, options,
                               scan_test::BatchesPlan(index_batch->schema(), {index_batch})));
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(windowed), "id"),
            std::vector<int64_t>(expected.begin() + 1, expected.begin() + 3));

  // An index input without a batch fails every partition's set-up.
  ASSERT_OK_AND_ASSIGN(auto empty_index,
                       FilteredReadExec::TryNew(table_.dataset, options,
                                                scan_test::BatchesPlan(index_batch->schema(), {})));
  auto stream = empty_index->Execute(0, std::make_shared<const sql::TaskContext>()).value();
  auto item = stream->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->status().Is(ErrorKind::kInternal));
  EXPECT_NE(item->status().ToString().find("Index search did not yield any results"),
            std::string::npos);
}

TEST_F(FilteredReadTest, AtLeastIndexResultStillReturnsEveryMatch) {
  // The selection holds only some matching rows: the read must fall back to
  // the full filter and return them all.
  RowAddrTreeMap allow;
  allow.Insert(table_.live[2].addr);
  auto index_batch = IndexBatch(RowAddrMask::AllowList(allow), 2, {0, 1, 2, 3, 4});
  sql::ExprPtr full = scan_test::ParseFilter(*table_.dataset, "v > 5");
  FilteredReadOptions options = Options();
  options.projection = Columns({"id"});
  ASSERT_OK_AND_ASSIGN(
      auto node,
      FilteredReadExec::TryNew(table_.dataset, std::move(options).WithFilters(nullptr, full),
                               scan_test::BatchesPlan(index_batch->schema(), {index_batch})));
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(node), "id"),
            ModelIds(
                table_.live, [](const Row& r) { return r.v.has_value() && *r.v > 5; }, std::nullopt,
                std::nullopt));
}

TEST_F(FilteredReadTest, ConstructionChecks) {
  sql::ExprPtr expr = scan_test::ParseFilter(*table_.dataset, "v > 5");
  struct Case {
    std::function<FilteredReadOptions()> options;
    bool index_input;
    std::optional<ErrorKind> kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] {
         auto o = Options();
         o.projection = Columns({});
         return o;
       },
       false, ErrorKind::kInvalidInput,
       "no columns were selected and with_row_id / with_row_address is false, there is nothing "
       "to scan"},
      {[&] {
         auto o = Options().WithDeletedRows().value();
         o.projection = Columns({});
         return o;
       },
       false, std::nullopt, ""},
      {[&] {
         auto o = Options();
         o.scan_range_after_filter = RowRange{0, 4};
         o.threading_mode = FilteredReadThreadingMode::MultiplePartitions(4);
         return o;
       },
       false, ErrorKind::kInvalidInput,
       "scan_range_after_filter requires a filter to be applied. Use scan_range_before_filter "
       "for unfiltered scans."},
      {[&] {
         auto o = Options();
         o.scan_range_after_filter = RowRange{0, 4};
         return o;
       },
       true, std::nullopt, ""},
      {[&] {
         auto o = Options().WithFilters(expr, expr);
         o.scan_range_after_filter = RowRange{0, 4};
         o.threading_mode = FilteredReadThreadingMode::MultiplePartitions(4);
         return o;
       },
       false, ErrorKind::kNotSupported,
       "scan_range_after_filter not yet supported with multiple partitions"},
  };
  auto index_batch = IndexBatch(RowAddrMask::AllRows(), 0, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sql::PlanPtr index =
        c.index_input ? scan_test::BatchesPlan(index_batch->schema(), {index_batch}) : nullptr;
    auto node = FilteredReadExec::TryNew(table_.dataset, c.options(), index);
    if (!c.kind.has_value()) {
      EXPECT_OK(node.status());
      continue;
    }
    EXPECT_TRUE(node.status().Is(*c.kind)) << node.status().ToString();
    EXPECT_NE(node.status().ToString().find(c.message), std::string::npos)
        << node.status().ToString();
  }
  // A window and deleted rows exclude each other, whichever comes first.
  EXPECT_FALSE(Options().WithScanRangeBeforeFilter({0, 1}).value().WithDeletedRows().ok());
  EXPECT_FALSE(Options().WithDeletedRows().value().WithScanRangeBeforeFilter({0, 1}).ok());
}

TEST_F(FilteredReadTest, LimitStatisticsAndChildren) {
  sql::ExprPtr expr = scan_test::ParseFilter(*table_.dataset, "v > 5");
  FilteredReadOptions plain = Options();
  plain.projection = Columns({"id"});
  ASSERT_OK_AND_ASSIGN(auto node, FilteredReadExec::TryNew(table_.dataset, plain));
  auto limited = std::dynamic_pointer_cast<const FilteredReadExec>(node->WithFetch(10));
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->options().scan_range_before_filter, (RowRange{0, 10}));
  EXPECT_EQ(limited->fetch(), 10u);
  EXPECT_EQ(limited->WithFetch(5), nullptr);
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(limited), "id").size(), 10u);

  auto filtered =
      FilteredReadExec::TryNew(table_.dataset, FilteredReadOptions(plain).WithFilters(expr, expr))
          .value();
  auto filtered_limited =
      std::dynamic_pointer_cast<const FilteredReadExec>(filtered->WithFetch(10));
  ASSERT_NE(filtered_limited, nullptr);
  EXPECT_EQ(filtered_limited->options().scan_range_after_filter, (RowRange{0, 10}));

  FilteredReadOptions partitioned = plain;
  partitioned.threading_mode = FilteredReadThreadingMode::MultiplePartitions(3);
  auto multi = FilteredReadExec::TryNew(table_.dataset, partitioned).value();
  EXPECT_EQ(multi->WithFetch(10), nullptr);

  // Statistics from fragment metadata: 38 live rows.
  ASSERT_OK_AND_ASSIGN(sql::Statistics whole, node->PartitionStatistics(std::nullopt));
  EXPECT_EQ(whole.num_rows, 38u);
  EXPECT_TRUE(whole.num_rows_exact);
  ASSERT_OK_AND_ASSIGN(sql::Statistics part, multi->PartitionStatistics(1));
  EXPECT_EQ(part.num_rows, 38u / 3);
  EXPECT_FALSE(multi->PartitionStatistics(3).ok());
  ASSERT_OK_AND_ASSIGN(sql::Statistics capped, limited->PartitionStatistics(std::nullopt));
  EXPECT_EQ(capped.num_rows, 10u);

  // Children: replacing with two fails; with none drops the index input.
  EXPECT_FALSE(node->WithNewChildren({node, node}).ok());
  ASSERT_OK_AND_ASSIGN(sql::PlanPtr copy, node->WithNewChildren({}));
  EXPECT_TRUE(copy->children().empty());
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(copy), "id").size(), 38u);
  EXPECT_NE(node->Display(sql::DisplayFormat::kDefault).find("FilteredRead: "), std::string::npos);
}

TEST_F(FilteredReadTest, ErrorsAreItemsInPlace) {
  // A filter that fails on the rows it reads.
  FilteredReadOptions options = Options();
  options.projection = Columns({"id"});
  sql::ExprPtr bad = scan_test::ParseFilter(*table_.dataset, "CAST(s AS INT) > 1");
  ASSERT_OK_AND_ASSIGN(auto node, FilteredReadExec::TryNew(
                                      table_.dataset, std::move(options).WithFilters(bad, bad)));
  auto stream = node->Execute(0, std::make_shared<const sql::TaskContext>()).value();
  auto item = stream->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->status().Is(ErrorKind::kExecution));
  EXPECT_NE(item->status().ToString().find("Error applying filter expression to batch: "),
            std::string::npos)
      << item->status().ToString();

  // A fragment whose data file is gone: the fragments before it come first.
  std::vector<Fragment> fragments = table_.dataset->fragments();
  fragments[1].files[0].path = "missing.quarn";
  FilteredReadOptions broken = Options();
  broken.projection = Columns({"id"});
  broken.fragments = std::make_shared<const std::vector<Fragment>>(fragments);
  broken.threading_mode = FilteredReadThreadingMode::OnePartitionMultipleThreads(1);
  ASSERT_OK_AND_ASSIGN(auto read, FilteredReadExec::TryNew(table_.dataset, broken));
  auto reads = read->Execute(0, std::make_shared<const sql::TaskContext>()).value();
  std::vector<int64_t> ids;
  Status error;
  while (auto next = reads->Next()) {
    if (!next->ok()) {
      error = next->status();
      break;
    }
    auto batch_ids = scan_test::IntColumn({**next}, "id");
    ids.insert(ids.end(), batch_ids.begin(), batch_ids.end());
  }
  EXPECT_FALSE(error.ok());
  std::vector<int64_t> first_fragment;
  for (const Row& row : table_.live) {
    if (row.id < 10) first_fragment.push_back(row.id);
  }
  EXPECT_EQ(ids, first_fragment);
}

}  // namespace
}  // namespace vantri::quarn
