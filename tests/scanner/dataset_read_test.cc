#include "engine/query/dataset_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "tests/dataset/rows_table_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using rows_testing::ColumnNames;
using rows_testing::IntValues;
using rows_testing::WriteRows;
using ::vantri::quarn::testing::ErrorText;
using ::vantri::quarn::testing::KindOf;
using ::vantri::testing::TempDir;

using SqlColumns = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<const Dataset> Table(const std::string& uri) {
  Result<Dataset> written = WriteRows(uri, 0, 10, DatasetWriteMode::kCreate, 4);
  EXPECT_OK(written.status());
  return std::make_shared<const Dataset>(*written);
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

std::vector<std::string> OutputNames(const ProjectionPlan& plan) {
  std::vector<std::string> names;
  for (const OutputColumn& output : plan.outputs) names.push_back(output.name);
  return names;
}

TEST(ProjectionRequestTest, PlansBothForms) {
  TempDir dir;
  auto dataset = Table(dir.Join("t.quarn"));
  struct Case {
    ProjectionRequest request;
    std::vector<std::string> outputs;  // empty: the request fails
    std::string error;
  };
  const std::vector<Case> cases = {
      // A meta column keeps the requested schema as given.
      {ProjectionRequest::FromSchema(Columns(*dataset, {"_rowid", "name"})),
       {"_rowid", "name"},
       ""},
      {ProjectionRequest::FromSchema(Columns(*dataset, {"name", "id"})), {"name", "id"}, ""},
      {ProjectionRequest::FromSchema(Columns(*dataset, {"zz"})), {}, "Field zz not found"},
      // "*" adds every dataset column under its own name; the pair's name is unused.
      {ProjectionRequest::FromSql(SqlColumns{{"x", "*"}}), {"id", "name"}, ""},
      {ProjectionRequest::FromSql(SqlColumns{{"double", "id * 2"}, {"id", "id"}}),
       {"double", "id"},
       ""},
      {ProjectionRequest::FromSql(SqlColumns{{"id", "*"}, {"id", "id + 1"}}),
       {},
       "Duplicate column name: id"},
      {ProjectionRequest::FromSql(SqlColumns{{"a", "*"}, {"b", "*"}}),
       {},
       "Duplicate column name: id"},
      {ProjectionRequest::FromSql(SqlColumns{{"bad", "nope + 1"}}), {}, "nope"},
  };
  for (const Case& c : cases) {
    ProjectionRequest request = c.request;
    Result<ProjectionPlan> plan = std::move(request).IntoProjectionPlan(dataset);
    if (c.outputs.empty()) {
      EXPECT_NE(ErrorText(plan.status()).find(c.error), std::string::npos)
          << ErrorText(plan.status());
      continue;
    }
    ASSERT_OK(plan.status());
    EXPECT_EQ(OutputNames(*plan), c.outputs);
  }
}

TEST(TakeRowsTest, ComputedColumnsInRequestOrder) {
  TempDir dir;
  auto dataset = Table(dir.Join("t.quarn"));
  const std::vector<uint64_t> ids = {RowAddress(2, 1), RowAddress(0, 0), RowAddress(1, 2)};
  ASSERT_OK_AND_ASSIGN(
      auto batch,
      TakeRows(*dataset, ids,
               ProjectionRequest::FromSql(SqlColumns{{"twice", "id * 2"}, {"rid", "_rowid"}})));
  EXPECT_EQ(ColumnNames(*batch), (std::vector<std::string>{"twice", "rid"}));
  EXPECT_EQ(IntValues(*batch, "twice"), (std::vector<int64_t>{18, 0, 12}));
  EXPECT_EQ(IntValues(*batch, "rid"), (std::vector<int64_t>(ids.begin(), ids.end())));

  ASSERT_OK_AND_ASSIGN(
      auto with_meta, TakeRows(*dataset, {RowAddress(1, 0)},
                               ProjectionRequest::FromSchema(Columns(*dataset, {"_rowid", "id"}))));
  EXPECT_EQ(ColumnNames(*with_meta), (std::vector<std::string>{"_rowid", "id"}));
  EXPECT_EQ(IntValues(*with_meta, "id"), (std::vector<int64_t>{4}));

  Result<arrow::RecordBatchPtr> offset = TakeRows(
      *dataset, {0}, ProjectionRequest::FromSchema(Columns(*dataset, {"id", "_rowoffset"})));
  EXPECT_EQ(KindOf(offset.status()), ErrorKind::kNotSupported) << ErrorText(offset.status());
}

TEST(TakeRowsTest, NothingAskedReadsNothingAndBadProjectionFailsFirst) {
  TempDir dir;
  auto dataset = Table(dir.Join("t.quarn"));
  std::filesystem::remove_all(dir.Join("t.quarn/data"));
  ASSERT_OK_AND_ASSIGN(
      auto empty, TakeRows(*dataset, {},
                           ProjectionRequest::FromSql(SqlColumns{{"n", "name"}, {"i", "id + 1"}})));
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(ColumnNames(*empty), (std::vector<std::string>{"n", "i"}));

  Result<RowIdTake> bad = RowIdTake::TryNewFromIds(
      dataset, {0}, ProjectionRequest::FromSchema(Columns(*dataset, {"missing"})));
  EXPECT_NE(ErrorText(bad.status()).find("Field missing not found"), std::string::npos)
      << ErrorText(bad.status());
}

TEST(ScanDatasetTest, ScansTheVersion) {
  TempDir dir;
  auto dataset = Table(dir.Join("t.quarn"));
  Scanner scanner = ScanDataset(*dataset);
  scanner.Filter("id >= 7");
  ASSERT_OK_AND_ASSIGN(auto batch, scanner.TryIntoBatch());
  EXPECT_EQ(IntValues(*batch, "id"), (std::vector<int64_t>{7, 8, 9}));
}

}  // namespace
}  // namespace vantri::quarn
