// Scans planned through the query layer's table provider, against the model
// of the test table's live rows.
#include "engine/query/table_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using scan_test::IntColumn;
using scan_test::Row;

class TableProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = scan_test::MakeTable(dir_.path() + "/t", 25, 10, {2, 3, 11, 24});
    provider_ = QuarnTableProvider::Make(table_.dataset, true, true, true).value();
  }

  std::vector<arrow::RecordBatchPtr> Scan(const std::optional<std::vector<size_t>>& projection,
                                          const std::vector<std::string>& filters,
                                          std::optional<size_t> limit) const {
    std::vector<sql::ExprPtr> exprs;
    for (const std::string& text : filters) {
      exprs.push_back(scan_test::ParseFilter(*table_.dataset, text));
    }
    Result<sql::PlanPtr> plan = ScanTableProvider(provider_, projection, exprs, limit);
    EXPECT_TRUE(plan.ok()) << plan.status().ToString();
    if (!plan.ok()) return {};
    return scan_test::RunPlan(*plan);
  }

  static std::vector<std::string> Names(const std::vector<arrow::RecordBatchPtr>& batches) {
    std::vector<std::string> names;
    if (batches.empty()) return names;
    for (const auto& field : batches.front()->schema()->fields()) names.push_back(field->name());
    return names;
  }

  std::vector<int64_t> Ids(bool (*keep)(const Row&)) const {
    std::vector<int64_t> ids;
    for (const Row& row : table_.live) {
      if (keep(row)) ids.push_back(row.id);
    }
    return ids;
  }

  vantri::testing::TempDir dir_;
  scan_test::TestTable table_;
  QuarnTableProvider provider_;
};

TEST_F(TableProviderTest, EveryFilterIsExact) {
  std::vector<sql::ExprPtr> three(3, scan_test::ParseFilter(*table_.dataset, "id > 1"));
  EXPECT_EQ(SupportsFiltersPushdown(provider_, three),
            std::vector<FilterPushdown>(3, FilterPushdown::kExact));
  EXPECT_TRUE(SupportsFiltersPushdown(provider_, {}).empty());
}

TEST_F(TableProviderTest, ProjectionsChooseColumnsAndMetaColumns) {
  const size_t row_id = *provider_.row_id_idx();
  const size_t row_addr = *provider_.row_addr_idx();
  struct Case {
    std::string name;
    std::optional<std::vector<size_t>> projection;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"no projection", std::nullopt, {"id", "v", "s"}},
      {"row id alone keeps the default columns",
       std::vector<size_t>{row_id},
       {"id", "v", "s", "_rowid"}},
      {"columns in the order asked, then the address",
       std::vector<size_t>{2, 0, row_addr},
       {"s", "id", "_rowaddr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<arrow::RecordBatchPtr> batches = Scan(c.projection, {}, std::nullopt);
    EXPECT_EQ(Names(batches), c.columns);
    EXPECT_EQ(IntColumn(batches, "id"), Ids([](const Row&) { return true; }));
  }
  std::vector<arrow::RecordBatchPtr> with_addr =
      Scan(std::vector<size_t>{0, row_addr}, {}, std::nullopt);
  std::vector<int64_t> addresses;
  for (const Row& row : table_.live) addresses.push_back(static_cast<int64_t>(row.addr));
  EXPECT_EQ(IntColumn(with_addr, "_rowaddr"), addresses);
}

TEST_F(TableProviderTest, FiltersAreAndedAndTheLimitCaps) {
  std::vector<arrow::RecordBatchPtr> filtered =
      Scan(std::nullopt, {"id > 2", "id < 20", "v IS NOT NULL"}, std::nullopt);
  EXPECT_EQ(IntColumn(filtered, "id"),
            Ids([](const Row& row) { return row.id > 2 && row.id < 20 && row.v.has_value(); }));
  std::vector<arrow::RecordBatchPtr> limited = Scan(std::nullopt, {"id > 2"}, 5);
  std::vector<int64_t> expected = Ids([](const Row& row) { return row.id > 2; });
  expected.resize(5);
  EXPECT_EQ(IntColumn(limited, "id"), expected);
}

TEST_F(TableProviderTest, PositionPastTheSchemaIsRefused) {
  Result<sql::PlanPtr> plan =
      ScanTableProvider(provider_, std::vector<size_t>{9}, {}, std::nullopt);
  EXPECT_TRUE(plan.status().Is(ErrorKind::kInternal)) << plan.status().ToString();
}

TEST_F(TableProviderTest, DebugFormNamesEveryField) {
  const std::string text = TableProviderDebugString(provider_);
  EXPECT_NE(text.find("QuarnTableProvider { dataset: "), std::string::npos) << text;
  EXPECT_NE(text.find("row_id_idx: Some(3), row_addr_idx: Some(4), ordered: true }"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vantri::quarn
