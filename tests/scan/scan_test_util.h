// Tables written through the real write path, with deletions applied through
// fragment deletion files, and the in-memory model of their live rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/dataset/dataset.h"
#include "lib/arrow/record_batch.h"
#include "lib/sql/exec/plan.h"
#include "lib/sql/expr.h"

namespace vantri::quarn::scan_test {

// One row of the test table: id (Int32, not null), v (Int32, null when id is
// a multiple of 7, else id % 10), s (Utf8 "s<id>" zero-padded to 3 digits).
struct Row {
  int32_t id = 0;
  std::optional<int32_t> v;
  std::string s;
  uint64_t addr = 0;
};

struct TestTable {
  std::shared_ptr<const Dataset> dataset;
  // Live rows in fragment order, then offset order.
  std::vector<Row> live;
};

// `rows` rows written in files of `rows_per_file` rows; the rows whose id is
// in `deleted` are then deleted.
TestTable MakeTable(const std::string& uri, int32_t rows, uint64_t rows_per_file,
                    const std::set<int32_t>& deleted = {}, bool stable_row_ids = false);

// The filter parsed against the dataset's schema.
sql::ExprPtr ParseFilter(const Dataset& dataset, const std::string& text);

// Runs every partition of `plan` (partitions in turn).
std::vector<arrow::RecordBatchPtr> RunPlan(const sql::PlanPtr& plan);

// Values of an Int32 / UInt64 / Utf8 column over batches (nulls as -1 / "").
std::vector<int64_t> IntColumn(const std::vector<arrow::RecordBatchPtr>& batches,
                               const std::string& name);
std::vector<std::string> StringColumn(const std::vector<arrow::RecordBatchPtr>& batches,
                                      const std::string& name);

// A node yielding `batches` in one partition.
sql::PlanPtr BatchesPlan(arrow::SchemaPtr schema, std::vector<arrow::RecordBatchPtr> batches);

// A batch of one UInt64 column `name` (a null where the value is nullopt).
arrow::RecordBatchPtr U64Batch(const std::string& name,
                               const std::vector<std::optional<uint64_t>>& values);

// The metric of that name summed over partitions.
int64_t MetricSum(const sql::ExecutionPlan& plan, const std::string& name);

}  // namespace vantri::quarn::scan_test
