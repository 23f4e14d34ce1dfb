#include "engine/query/scan_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/fragment.h"
#include "engine/query/filtered_read.h"
#include "lib/arrow/builder.h"
#include "lib/base/log.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/streams.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using scan_test::Row;

class ScanNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = scan_test::MakeTable(dir_.path() + "/t", 25, 10, {2, 3, 11, 24});
  }

  std::shared_ptr<const Schema> ProjectionOf(const std::vector<std::string>& names) const {
    return std::make_shared<const Schema>(table_.dataset->schema().Project(names).value());
  }

  Projection Columns(const std::vector<std::string>& names) const {
    auto base = std::make_shared<const SchemaProjectionBase>(table_.dataset->schema());
    return Projection::Empty(base).IncludeColumns(names).value();
  }

  std::shared_ptr<const QuarnScanExec> Scan(std::vector<std::string> columns,
                                            std::optional<RowRange> range, QuarnScanConfig config,
                                            std::vector<Fragment> fragments = {}) const {
    auto list = fragments.empty() ? table_.dataset->manifest()->fragments
                                  : std::make_shared<const std::vector<Fragment>>(fragments);
    return QuarnScanExec::Make(table_.dataset, list, range, ProjectionOf(columns), config).value();
  }

  std::vector<int64_t> LiveIds(size_t from = 0, size_t to = SIZE_MAX) const {
    std::vector<int64_t> ids;
    for (size_t i = from; i < std::min(to, table_.live.size()); ++i)
      ids.push_back(table_.live[i].id);
    return ids;
  }

  // The map AddRowOffsetExec reads: live rows before each fragment.
  std::shared_ptr<const FragIdToOffset> OffsetMap() const {
    auto map = std::make_shared<FragIdToOffset>();
    uint64_t offset = 0;
    for (const Fragment& fragment : table_.dataset->fragments()) {
      FileFragment file(table_.dataset, fragment);
      (*map)[static_cast<uint32_t>(fragment.id)] = {offset, file.GetDeletionVector().value()};
      offset += file.CountRows().value();
    }
    return map;
  }

  vantri::testing::TempDir dir_;
  scan_test::TestTable table_;
};

TEST_F(ScanNodesTest, ScanReadsFragmentsAndRanges) {
  struct Case {
    std::optional<RowRange> range;
    uint32_t batch_size;
    uint64_t readahead;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 4, 1, LiveIds()},
      {std::nullopt, 100, 3, LiveIds()},
      {RowRange{5, 12}, 3, 2, LiveIds(5, 12)},
      {RowRange{0, 8}, 2, 0, LiveIds(0, 8)},
      {RowRange{15, 500}, 4, 2, LiveIds(15)},
      {RowRange{100, 200}, 4, 2, {}},
      {RowRange{3, 3}, 4, 2, {}},
  };
  for (const Case& c : cases) {
    QuarnScanConfig config;
    config.batch_size = c.batch_size;
    config.fragment_readahead = c.readahead;
    config.batch_readahead = 3;
    config.with_row_address = true;
    auto node = Scan({"id", "s"}, c.range, config);
    auto batches = scan_test::RunPlan(node);
    EXPECT_EQ(scan_test::IntColumn(batches, "id"), c.expected);
    std::vector<int64_t> addrs = scan_test::IntColumn(batches, "_rowaddr");
    for (size_t i = 0; i < addrs.size(); ++i) {
      const Row& row = *std::find_if(table_.live.begin(), table_.live.end(),
                                     [&](const Row& r) { return r.id == c.expected[i]; });
      EXPECT_EQ(static_cast<uint64_t>(addrs[i]), row.addr);
    }
  }
}

TEST_F(ScanNodesTest, ScanNodeAnswers) {
  QuarnScanConfig config;
  config.with_row_id = true;
  config.with_row_address = true;
  config.with_row_last_updated_at_version = true;
  config.with_row_created_at_version = true;
  auto node = Scan({"id"}, RowRange{1, 4}, config);
  std::vector<std::string> names;
  for (const auto& field : node->schema()->fields()) names.push_back(field->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"id", "_rowid", "_rowaddr", "_row_last_updated_at_version",
                                      "_row_created_at_version"}));
  const std::string data_dir = table_.dataset->base().Child("data").ToString();
  EXPECT_EQ(
      node->Display(sql::DisplayFormat::kDefault),
      StrCat("QuarnScan: uri=", data_dir,
             ", projection=[id], row_id=true, row_addr=true, ordered=true, range=Some(1..4)"));
  EXPECT_EQ(
      node->Display(sql::DisplayFormat::kTree),
      StrCat("QuarnScan\nuri=", data_dir,
             "\nprojection=[id]\nrow_id=true\nrow_addr=true\nordered=true\nrange=Some(1..4)"));
  ASSERT_OK_AND_ASSIGN(sql::PlanPtr same, node->WithNewChildren({}));
  EXPECT_EQ(same.get(), node.get());
  Result<sql::PlanPtr> child = node->WithNewChildren({node});
  EXPECT_TRUE(child.status().Is(sql::SqlCode::kInternal));
  EXPECT_NE(child.status().ToString().find("QuarnScanExec cannot be assigned children"),
            std::string::npos);

  // Statistics: live rows from metadata (25 - 4), none for an empty list.
  ASSERT_OK_AND_ASSIGN(sql::Statistics statistics, node->PartitionStatistics(std::nullopt));
  EXPECT_EQ(statistics.num_rows, 21u);
  EXPECT_TRUE(statistics.num_rows_exact);
  auto empty = QuarnScanExec::Make(table_.dataset, std::make_shared<const std::vector<Fragment>>(),
                                   std::nullopt, ProjectionOf({"id"}), QuarnScanConfig{})
                   .value();
  EXPECT_EQ(empty->PartitionStatistics(std::nullopt).value().num_rows, 0u);
  EXPECT_TRUE(scan_test::RunPlan(empty).empty());

  // Gauges follow the scheduler after a full read.
  scan_test::RunPlan(node);
  EXPECT_GT(scan_test::MetricSum(*node, "bytes_read"), 0);
}

TEST_F(ScanNodesTest, RangedScanNeedsRecordedCounts) {
  std::vector<Fragment> fragments = table_.dataset->fragments();
  fragments[0].physical_rows.reset();
  QuarnScanConfig config;
  auto ranged = Scan({"id"}, RowRange{0, 5}, config, fragments);
  auto stream = ranged->Execute(0, std::make_shared<const sql::TaskContext>()).value();
  auto item = stream->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->status().Is(ErrorKind::kInternal));
  EXPECT_NE(
      item->status().ToString().find("Encountered fragment without row count metadata in v2 file"),
      std::string::npos);
  EXPECT_FALSE(ranged->PartitionStatistics(std::nullopt).value().num_rows.has_value());
}

TEST_F(ScanNodesTest, TakeCompletesRowsInInputOrder) {
  // Input rows named by address in a scrambled order, with a duplicate.
  std::vector<std::optional<uint64_t>> addrs;
  std::vector<int64_t> expected_ids;
  for (size_t i : {7, 0, 15, 3, 3, 20, 1}) {
    addrs.push_back(table_.live[i].addr);
    expected_ids.push_back(table_.live[i].id);
  }
  auto first = scan_test::U64Batch("_rowaddr", addrs);
  auto ascending = scan_test::U64Batch("_rowaddr", {table_.live[0].addr, table_.live[1].addr});
  auto empty = scan_test::U64Batch("_rowaddr", {});
  auto input = scan_test::BatchesPlan(first->schema(), {first, empty, ascending});
  ASSERT_OK_AND_ASSIGN(auto take, TakeExec::TryNew(table_.dataset, input, Columns({"id", "s"})));
  ASSERT_NE(take, nullptr);
  EXPECT_EQ(take->Display(sql::DisplayFormat::kDefault), "Take: columns=_rowaddr, (id), (s)");
  EXPECT_EQ(take->Display(sql::DisplayFormat::kTree), "Take\ncolumns=_rowaddr, (id), (s)");
  auto batches = scan_test::RunPlan(take);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(scan_test::IntColumn({batches[0]}, "id"), expected_ids);
  EXPECT_EQ(batches[1]->num_rows(), 0);
  EXPECT_TRUE(batches[1]->schema()->Equals(*take->schema()));
  EXPECT_EQ(scan_test::IntColumn({batches[2]}, "id"), LiveIds(0, 2));
  std::vector<std::string> strings = scan_test::StringColumn({batches[0]}, "s");
  for (size_t i = 0; i < strings.size(); ++i) {
    EXPECT_EQ(strings[i], StrCat("s0", expected_ids[i] < 10 ? "0" : "", expected_ids[i]));
  }
  EXPECT_EQ(scan_test::MetricSum(*take, "batches_processed"), 2);

  // Nothing to take: no node, and a rebuild over such a child is the child.
  ASSERT_OK_AND_ASSIGN(auto none, TakeExec::TryNew(table_.dataset, input, Columns({})));
  EXPECT_EQ(none, nullptr);
  auto scan = Scan({"id", "s"}, std::nullopt, [] {
    QuarnScanConfig config;
    config.with_row_address = true;
    return config;
  }());
  ASSERT_OK_AND_ASSIGN(sql::PlanPtr replaced, take->WithNewChildren({scan}));
  EXPECT_EQ(replaced.get(), scan.get());
  EXPECT_FALSE(take->WithNewChildren({}).ok());
}

TEST_F(ScanNodesTest, TakeByRowIdAndRefusals) {
  // Row ids are addresses without stable row ids.
  auto by_id = scan_test::U64Batch("_rowid", {table_.live[9].addr, table_.live[2].addr});
  ASSERT_OK_AND_ASSIGN(
      auto take, TakeExec::TryNew(table_.dataset, scan_test::BatchesPlan(by_id->schema(), {by_id}),
                                  Columns({"id"})));
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(take), "id"),
            (std::vector<int64_t>{table_.live[9].id, table_.live[2].id}));

  auto no_rows = scan_test::U64Batch("x", {1});
  Result<std::shared_ptr<const TakeExec>> refused = TakeExec::TryNew(
      table_.dataset, scan_test::BatchesPlan(no_rows->schema(), {no_rows}), Columns({"id"}));
  EXPECT_TRUE(refused.status().Is(sql::SqlCode::kPlan));
  EXPECT_NE(refused.status().ToString().find(
                "TakeExec requires the input plan to have a column named '_rowaddr' or '_rowid'"),
            std::string::npos);
  Result<std::shared_ptr<const TakeExec>> system =
      TakeExec::TryNew(table_.dataset, scan_test::BatchesPlan(by_id->schema(), {by_id}),
                       Columns({"id", "_rowaddr"}));
  EXPECT_NE(system.status().ToString().find("Take should not be used to insert row_id / row_addr"),
            std::string::npos);

  // An address of a fragment the dataset lacks fails that batch.
  auto missing = scan_test::U64Batch("_rowaddr", {RowAddress(77, 0)});
  ASSERT_OK_AND_ASSIGN(
      auto bad,
      TakeExec::TryNew(table_.dataset, scan_test::BatchesPlan(missing->schema(), {missing}),
                       Columns({"id"})));
  auto stream = bad->Execute(0, std::make_shared<const sql::TaskContext>()).value();
  auto item = stream->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(item->status().ToString().find(
                "The input to a take operation specified fragment id 77 but this fragment does not "
                "exist in the dataset"),
            std::string::npos)
      << item->status().ToString();
}

TEST_F(ScanNodesTest, AddRowAddrAndRowOffset) {
  QuarnScanConfig config;
  config.with_row_id = true;
  auto scan = Scan({"id"}, std::nullopt, config);
  ASSERT_OK_AND_ASSIGN(auto with_addr, AddRowAddrExec::TryNew(scan, table_.dataset, 0));
  std::vector<std::string> names;
  for (const auto& field : with_addr->schema()->fields()) names.push_back(field->name());
  EXPECT_EQ(names, (std::vector<std::string>{"_rowaddr", "id", "_rowid"}));
  auto batches = scan_test::RunPlan(with_addr);
  EXPECT_EQ(scan_test::IntColumn(batches, "_rowaddr"), scan_test::IntColumn(batches, "_rowid"));
  EXPECT_EQ(scan_test::MetricSum(*with_addr, "output_batches"),
            static_cast<int64_t>(batches.size()));
  EXPECT_TRUE(
      AddRowAddrExec::TryNew(scan_test::BatchesPlan(arrow::MakeSchema({}), {}), table_.dataset, 0)
          .status()
          .Is(sql::SqlCode::kInternal));
  EXPECT_FALSE(with_addr->WithNewChildren({}).ok());

  // _rowoffset: the row's position among the live rows.
  ASSERT_OK_AND_ASSIGN(auto with_offset, AddRowOffsetExec::TryNew(with_addr, OffsetMap()));
  auto offset_batches = scan_test::RunPlan(with_offset);
  std::vector<int64_t> offsets = scan_test::IntColumn(offset_batches, "_rowoffset");
  ASSERT_EQ(offsets.size(), table_.live.size());
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], static_cast<int64_t>(i));
  EXPECT_EQ(with_offset->Display(sql::DisplayFormat::kTree), "AddRowOffsetExec");

  // Scrambled addresses restart the deletion walk; a null address stays null.
  auto scrambled = scan_test::U64Batch(
      "_rowaddr", {table_.live[5].addr, table_.live[1].addr, std::nullopt, table_.live[20].addr});
  ASSERT_OK_AND_ASSIGN(auto direct,
                       AddRowOffsetExec::TryNew(
                           scan_test::BatchesPlan(scrambled->schema(), {scrambled}), OffsetMap()));
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(direct), "_rowoffset"),
            (std::vector<int64_t>{5, 1, -1, 20}));

  // Refusals: no _rowaddr, an existing _rowoffset, a fragment the map lacks.
  EXPECT_TRUE(AddRowOffsetExec::TryNew(scan, OffsetMap()).status().Is(ErrorKind::kInternal));
  auto already = scan_test::U64Batch("_rowoffset", {});
  auto both = arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema({scrambled->schema()->field(0), already->schema()->field(0)}),
      {scrambled->column(0), scrambled->column(0)}, 4);
  EXPECT_NE(AddRowOffsetExec::TryNew(scan_test::BatchesPlan(both->schema(), {both}), OffsetMap())
                .status()
                .ToString()
                .find("Input plan already has a _rowoffset column"),
            std::string::npos);
  auto stranger = scan_test::U64Batch("_rowaddr", {RowAddress(9, 1)});
  ASSERT_OK_AND_ASSIGN(
      auto unknown, AddRowOffsetExec::TryNew(scan_test::BatchesPlan(stranger->schema(), {stranger}),
                                             OffsetMap()));
  auto stream = unknown->Execute(0, std::make_shared<const sql::TaskContext>()).value();
  EXPECT_NE(stream->Next()->status().ToString().find(
                "A row address referred to a fragment 9 that wasn't in the frag_id_to_offset map"),
            std::string::npos);
}

TEST(ScanNodesStableRowIdsTest, AddRowAddrMapsThroughTheIndex) {
  vantri::testing::TempDir dir;
  auto table = scan_test::MakeTable(dir.path() + "/t", 12, 5, {}, /*stable_row_ids=*/true);
  std::vector<std::optional<uint64_t>> ids = {0, std::nullopt, 11};
  auto batch = scan_test::U64Batch("_rowid", ids);
  ASSERT_OK_AND_ASSIGN(
      auto node,
      AddRowAddrExec::TryNew(scan_test::BatchesPlan(batch->schema(), {batch}), table.dataset, 1));
  auto batches = scan_test::RunPlan(node);
  EXPECT_EQ(scan_test::IntColumn(batches, "_rowaddr"),
            (std::vector<int64_t>{static_cast<int64_t>(table.live[0].addr), -1,
                                  static_cast<int64_t>(table.live[11].addr)}));
  auto unknown = scan_test::U64Batch("_rowid", {999});
  ASSERT_OK_AND_ASSIGN(auto bad,
                       AddRowAddrExec::TryNew(scan_test::BatchesPlan(unknown->schema(), {unknown}),
                                              table.dataset, 1));
  auto stream = bad->Execute(0, std::make_shared<const sql::TaskContext>()).value();
  EXPECT_NE(
      stream->Next()->status().ToString().find("AddRowAddrExec: rowid not found in index: 999"),
      std::string::npos);
}

TEST_F(ScanNodesTest, QuarnFilterKeepsItsExpression) {
  auto scan = Scan({"id", "v"}, std::nullopt, QuarnScanConfig{});
  sql::ExprPtr expr = scan_test::ParseFilter(*table_.dataset, "v > 5");
  ASSERT_OK_AND_ASSIGN(auto filter, QuarnFilterExec::TryNew(expr, scan));
  ASSERT_EQ(filter->children().size(), 1u);
  EXPECT_EQ(filter->children()[0].get(), scan.get());
  EXPECT_EQ(filter->Name(), "QuarnFilterExec");
  EXPECT_EQ(filter->Display(sql::DisplayFormat::kDefault),
            filter->filter()->Display(sql::DisplayFormat::kDefault));
  std::vector<int64_t> expected;
  for (const Row& row : table_.live) {
    if (row.v.has_value() && *row.v > 5) expected.push_back(row.id);
  }
  EXPECT_EQ(scan_test::IntColumn(scan_test::RunPlan(filter), "id"), expected);

  auto other = Scan({"id", "v"}, RowRange{0, 5}, QuarnScanConfig{});
  ASSERT_OK_AND_ASSIGN(sql::PlanPtr replaced, filter->WithNewChildren({other}));
  auto as_filter = std::dynamic_pointer_cast<const QuarnFilterExec>(replaced);
  ASSERT_NE(as_filter, nullptr);
  EXPECT_EQ(as_filter->expr(), expr);
  EXPECT_EQ(as_filter->children()[0].get(), other.get());

  // A column the input lacks is refused at construction.
  auto narrow = Scan({"id"}, std::nullopt, QuarnScanConfig{});
  EXPECT_FALSE(QuarnFilterExec::TryNew(expr, narrow).ok());
}

TEST(CollectRowIdsTest, FoldsRowIdsIntoOneMap) {
  auto first = scan_test::U64Batch("_rowid", {7, (1ull << 32) + 5, std::nullopt, 7});
  auto second = scan_test::U64Batch("_rowid", {(1ull << 32) + 9});
  auto stream = std::make_unique<arrow::MemoryRecordBatchStream>(
      first->schema(), std::vector<arrow::RecordBatchPtr>{first, second});
  ASSERT_OK_AND_ASSIGN(RowAddrTreeMap map, CollectRowIds(std::move(stream)));
  EXPECT_EQ(map.Len(), 3u);
  EXPECT_TRUE(map.Contains(7));
  EXPECT_TRUE(map.Contains((1ull << 32) + 5));
  EXPECT_TRUE(map.Contains((1ull << 32) + 9));
  EXPECT_EQ(map.fragments().size(), 2u);

  auto empty = std::make_unique<arrow::MemoryRecordBatchStream>(
      first->schema(), std::vector<arrow::RecordBatchPtr>{});
  EXPECT_TRUE(CollectRowIds(std::move(empty)).value().IsEmpty());

  auto wrong = scan_test::U64Batch("other", {1});
  auto missing = std::make_unique<arrow::MemoryRecordBatchStream>(
      wrong->schema(), std::vector<arrow::RecordBatchPtr>{wrong});
  EXPECT_TRUE(CollectRowIds(std::move(missing)).status().Is(ErrorKind::kInternal));

  std::vector<sql::BatchItem> items = {Result<arrow::RecordBatchPtr>(first),
                                       Result<arrow::RecordBatchPtr>(sql::ExecutionError("boom"))};
  size_t next = 0;
  auto failing = sql::MakeFunctionStream(first->schema(), [&]() -> sql::BatchItem {
    if (next >= items.size()) return std::nullopt;
    return items[next++];
  });
  Result<RowAddrTreeMap> failed = CollectRowIds(std::move(failing));
  EXPECT_TRUE(failed.status().Is(ErrorKind::kExecution)) << failed.status().ToString();
}

TEST_F(ScanNodesTest, TableProviderAppendsSystemColumns) {
  ASSERT_OK_AND_ASSIGN(auto both, QuarnTableProvider::Make(table_.dataset, true, true, true));
  EXPECT_EQ(both.row_id_idx(), 3u);
  EXPECT_EQ(both.row_addr_idx(), 4u);
  ASSERT_OK_AND_ASSIGN(auto addr_only,
                       QuarnTableProvider::Make(table_.dataset, false, true, false));
  EXPECT_FALSE(addr_only.row_id_idx().has_value());
  EXPECT_EQ(addr_only.row_addr_idx(), 3u);
  EXPECT_EQ(addr_only.full_schema()->field(3)->name(), "_rowaddr");
}

TEST_F(ScanNodesTest, PerChildAnswers) {
  QuarnScanConfig config;
  config.with_row_id = true;
  config.with_row_address = true;
  auto scan = Scan({"id", "v"}, std::nullopt, config);
  auto base = std::make_shared<const SchemaProjectionBase>(table_.dataset->schema());
  FilteredReadOptions options = FilteredReadOptions::ForDataset(*table_.dataset);
  auto read = FilteredReadExec::TryNew(table_.dataset, options).value();
  auto index_batch = scan_test::U64Batch("result", {});
  auto read_with_index = FilteredReadExec::TryNew(table_.dataset, options,
                                                  scan_test::BatchesPlan(index_batch->schema(), {}))
                             .value();
  auto offsets = AddRowOffsetExec::TryNew(scan, OffsetMap()).value();
  struct Case {
    sql::PlanPtr node;
    std::vector<bool> keeps_order;
    std::vector<bool> benefits;
  };
  const std::vector<Case> cases = {
      {scan, {}, {}},
      {read, {}, {}},
      {read_with_index, {false}, {true}},
      {TakeExec::TryNew(table_.dataset, scan, Columns({"s"})).value(), {false}, {false}},
      {AddRowAddrExec::TryNew(Scan({"id"}, std::nullopt,
                                   [] {
                                     QuarnScanConfig c;
                                     c.with_row_id = true;
                                     return c;
                                   }()),
                              table_.dataset, 1)
           .value(),
       {false},
       {false}},
      {offsets, {true}, {false}},
      {QuarnFilterExec::TryNew(scan_test::ParseFilter(*table_.dataset, "v > 1"), scan).value(),
       {true},
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node->Name());
    EXPECT_EQ(c.node->MaintainsInputOrder(), c.keeps_order);
    EXPECT_EQ(c.node->BenefitsFromInputPartitioning(), c.benefits);
    EXPECT_EQ(c.node->RequiredInputDistribution().size(), c.keeps_order.size());
    EXPECT_OK(sql::CheckChildAnswers(*c.node));
    // A reset rebuilds the node over its own children.
    ASSERT_OK_AND_ASSIGN(sql::PlanPtr reset, c.node->ResetState());
    EXPECT_EQ(reset->Name(), c.node->Name());
  }
  // The row-offset node reports its input's row count.
  EXPECT_EQ(offsets->PartitionStatistics(0).value().num_rows, 21u);
}

TEST(TrainingProgressTest, LogsEveryMillionRows) {
  std::vector<std::string> lines;
  SetLogLevel(LogLevel::kInfo);
  LogSink previous = SetLogSink([&lines](const LogRecord& record) {
    if (record.target == "quarn::index::scalar") lines.emplace_back(record.message);
  });
  struct Case {
    std::vector<int64_t> batches;
    size_t lines;
  };
  const std::vector<Case> cases = {
      {{999999}, 0},
      {{1000000}, 1},
      {{3500000, 1, 1, 1}, 3},
  };
  for (const Case& c : cases) {
    lines.clear();
    // Batches of `rows` rows without columns.
    std::vector<arrow::RecordBatchPtr> batches;
    auto schema = arrow::MakeSchema({});
    for (int64_t rows : c.batches) {
      batches.push_back(arrow::RecordBatch::MakeUnchecked(schema, {}, rows));
    }
    auto stream =
        TrainingProgressStream(std::make_unique<arrow::MemoryRecordBatchStream>(schema, batches),
                               "job-1", std::make_shared<const uint64_t>(4000000));
    size_t items = 0;
    while (auto item = stream->Next()) {
      ASSERT_OK(item->status());
      ++items;
    }
    EXPECT_EQ(items, c.batches.size());
    EXPECT_EQ(lines.size(), c.lines);
  }
  EXPECT_EQ(lines.front(), "Training index (job_id=job-1): 3500000/4000000");
  SetLogSink(previous);
}

}  // namespace
}  // namespace vantri::quarn
