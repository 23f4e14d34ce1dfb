#include "tests/scan/scan_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "engine/core/bitmap.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/write_params.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/planner.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::scan_test {

namespace util_detail {

Row MakeRow(int32_t id) {
  Row row;
  row.id = id;
  if (id % 7 != 0) row.v = id % 10;
  std::string digits = StrCat(id);
  row.s = StrCat("s", std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0'), digits);
  return row;
}

}  // namespace util_detail

TestTable MakeTable(const std::string& uri, int32_t rows, uint64_t rows_per_file,
                    const std::set<int32_t>& deleted, bool stable_row_ids) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::NumericBuilder<int32_t> vs(arrow::Int32());
  arrow::StringBuilder ss(arrow::Utf8());
  std::vector<Row> all;
  for (int32_t id = 0; id < rows; ++id) {
    Row row = util_detail::MakeRow(id);
    ids.Append(row.id);
    if (row.v.has_value()) {
      vs.Append(*row.v);
    } else {
      vs.AppendNull();
    }
    ss.Append(row.s);
    all.push_back(row);
  }
  arrow::FieldVector fields{arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                            arrow::MakeField("v", arrow::Int32()),
                            arrow::MakeField("s", arrow::Utf8())};
  auto schema = arrow::MakeSchema(fields);
  auto batch = arrow::RecordBatch::MakeUnchecked(
      schema, {ids.Finish().value(), vs.Finish().value(), ss.Finish().value()}, rows);
  WriteParams params;
  params.mode = DatasetWriteMode::kCreate;
  params.max_rows_per_file = rows_per_file;
  params.enable_stable_row_ids = stable_row_ids;
  arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
  Result<Dataset> written = InsertBatches(uri, data, schema, params);
  EXPECT_OK(written.status());
  auto dataset = std::make_shared<const Dataset>(std::move(*written));

  // Row addresses follow the fragments in order.
  size_t next = 0;
  std::vector<Fragment> fragments;
  for (const Fragment& fragment : dataset->fragments()) {
    Bitmap offsets;
    for (uint64_t offset = 0; offset < *fragment.physical_rows; ++offset, ++next) {
      all[next].addr =
          RowAddress(static_cast<uint32_t>(fragment.id), static_cast<uint32_t>(offset));
      if (deleted.count(all[next].id) > 0) offsets.Add(static_cast<uint32_t>(offset));
    }
    if (offsets.IsEmpty()) {
      fragments.push_back(fragment);
      continue;
    }
    Result<std::optional<Fragment>> extended =
        FileFragment(dataset, fragment).ExtendDeletions(offsets);
    EXPECT_OK(extended.status());
    if (extended.ok() && extended->has_value()) fragments.push_back(**extended);
  }
  TestTable table;
  for (const Row& row : all) {
    if (deleted.count(row.id) == 0) table.live.push_back(row);
  }
  if (deleted.empty()) {
    table.dataset = dataset;
    return table;
  }
  Manifest manifest = *dataset->manifest();
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  table.dataset = std::make_shared<const Dataset>(Dataset::CheckoutManifest(
      dataset->object_store(), dataset->base(), dataset->uri(),
      std::make_shared<const Manifest>(std::move(manifest)), dataset->manifest_location(),
      dataset->session(), dataset->commit_handler(), dataset->file_reader_options(),
      dataset->store_params()));
  return table;
}

sql::ExprPtr ParseFilter(const Dataset& dataset, const std::string& text) {
  auto schema = dataset.schema().ToArrow();
  EXPECT_OK(schema.status());
  sql::ExprPlanner planner(*schema);
  auto expr = planner.ParseFilter(text);
  EXPECT_TRUE(expr.ok()) << text << ": " << expr.status().ToString();
  return expr.ok() ? *expr : nullptr;
}

std::vector<arrow::RecordBatchPtr> RunPlan(const sql::PlanPtr& plan) {
  auto batches = sql::CollectPlan(plan, std::make_shared<const sql::TaskContext>());
  EXPECT_OK(batches.status());
  return batches.ok() ? *batches : std::vector<arrow::RecordBatchPtr>{};
}

std::vector<int64_t> IntColumn(const std::vector<arrow::RecordBatchPtr>& batches,
                               const std::string& name) {
  std::vector<int64_t> out;
  for (const auto& batch : batches) {
    arrow::ArrayPtr column = batch->GetColumnByName(name);
    EXPECT_NE(column, nullptr) << name;
    if (column == nullptr) continue;
    for (int64_t i = 0; i < column->length(); ++i) {
      if (column->IsNull(i)) {
        out.push_back(-1);
      } else if (column->type()->id() == arrow::Type::kInt32) {
        out.push_back(arrow::PrimitiveView<int32_t>(*column).Value(i));
      } else {
        out.push_back(static_cast<int64_t>(arrow::PrimitiveView<uint64_t>(*column).Value(i)));
      }
    }
  }
  return out;
}

std::vector<std::string> StringColumn(const std::vector<arrow::RecordBatchPtr>& batches,
                                      const std::string& name) {
  std::vector<std::string> out;
  for (const auto& batch : batches) {
    arrow::ArrayPtr column = batch->GetColumnByName(name);
    EXPECT_NE(column, nullptr) << name;
    if (column == nullptr) continue;
    arrow::VarBinaryView<int32_t> view(*column);
    for (int64_t i = 0; i < view.length(); ++i) {
      out.push_back(view.IsNull(i) ? "" : std::string(view.Value(i)));
    }
  }
  return out;
}

sql::PlanPtr BatchesPlan(arrow::SchemaPtr schema, std::vector<arrow::RecordBatchPtr> batches) {
  return sql::MemoryExec::Make(std::move(schema), {std::move(batches)});
}

arrow::RecordBatchPtr U64Batch(const std::string& name,
                               const std::vector<std::optional<uint64_t>>& values) {
  arrow::NumericBuilder<uint64_t> builder(arrow::UInt64());
  for (const auto& value : values) {
    if (value.has_value()) {
      builder.Append(*value);
    } else {
      builder.AppendNull();
    }
  }
  auto schema = arrow::MakeSchema({arrow::MakeField(name, arrow::UInt64())});
  return arrow::RecordBatch::MakeUnchecked(schema, {builder.Finish().value()},
                                           static_cast<int64_t>(values.size()));
}

int64_t MetricSum(const sql::ExecutionPlan& plan, const std::string& name) {
  int64_t sum = 0;
  auto metrics = plan.Metrics();
  if (!metrics.has_value()) return 0;
  for (const sql::MetricValue& metric : *metrics) {
    if (metric.name == name) sum += metric.value;
  }
  return sum;
}

}  // namespace vantri::quarn::scan_test
