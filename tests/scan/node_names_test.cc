#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/query/scan_nodes.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// Which of the engine's node types a node held only as an execution plan is.
std::string ConcreteType(const sql::ExecutionPlan& node) {
  if (dynamic_cast<const AddRowAddrExec*>(&node) != nullptr) return "AddRowAddrExec";
  if (dynamic_cast<const AddRowOffsetExec*>(&node) != nullptr) return "AddRowOffsetExec";
  if (dynamic_cast<const QuarnFilterExec*>(&node) != nullptr) return "QuarnFilterExec";
  return "other";
}

TEST(NodeNamesTest, NamesAreTheTypeNamesAndNodesDownCast) {
  vantri::testing::TempDir dir;
  scan_test::TestTable table = scan_test::MakeTable(dir.path() + "/t", 6, 3);
  auto projection =
      std::make_shared<const Schema>(table.dataset->schema().Project({"id", "v"}).value());
  ASSERT_OK_AND_ASSIGN(auto scan,
                       QuarnScanExec::Make(table.dataset, table.dataset->manifest()->fragments,
                                           std::nullopt, projection, QuarnScanConfig{}));
  auto row_ids = scan_test::U64Batch("_rowid", {0, 1});
  auto row_addrs = scan_test::U64Batch("_rowaddr", {0, 1});

  ASSERT_OK_AND_ASSIGN(sql::PlanPtr add_addr,
                       AddRowAddrExec::TryNew(scan_test::BatchesPlan(row_ids->schema(), {row_ids}),
                                              table.dataset, 0));
  ASSERT_OK_AND_ASSIGN(
      sql::PlanPtr add_offset,
      AddRowOffsetExec::TryNew(scan_test::BatchesPlan(row_addrs->schema(), {row_addrs}),
                               std::make_shared<const FragIdToOffset>()));
  ASSERT_OK_AND_ASSIGN(
      sql::PlanPtr filter,
      QuarnFilterExec::TryNew(scan_test::ParseFilter(*table.dataset, "v > 1"), scan));

  const struct {
    sql::PlanPtr node;
    const char* name;
  } cases[] = {
      {add_addr, "AddRowAddrExec"},
      {add_offset, "AddRowOffsetExec"},
      {filter, "QuarnFilterExec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->Name(), c.name);
    EXPECT_EQ(ConcreteType(*c.node), c.name);
    // A rebuilt instance answers the same name and is of the same type.
    ASSERT_OK_AND_ASSIGN(sql::PlanPtr rebuilt, c.node->WithNewChildren(c.node->children()));
    EXPECT_EQ(rebuilt->Name(), c.name);
    EXPECT_EQ(ConcreteType(*rebuilt), c.name);
  }
  EXPECT_EQ(ConcreteType(*scan), "other");
}

}  // namespace
}  // namespace vantri::quarn
