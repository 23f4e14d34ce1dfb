// Reading rows of a dataset version by row id with computed columns, and the
// entry that starts a scanner. A read names its columns by a
// `ProjectionRequest`: a schema (dataset fields, possibly with meta columns
// such as `_rowid`) or (output name, SQL expression) pairs, resolved against
// one dataset into the `ProjectionPlan` that the read evaluates.
//
// Thread safety: the functions only read the dataset; a `RowIdTake` is owned
// and executed by one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/schema.h"
#include "engine/dataset/dataset.h"
#include "engine/query/projection_plan.h"
#include "engine/query/scanner.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The columns a read returns: the fields of a schema, or outputs computed by
// SQL expressions in order (the expression "*" stands for every dataset
// column under its own name; the pair's name is then unused).
struct ProjectionRequest {
  std::variant<std::shared_ptr<const Schema>, std::vector<std::pair<std::string, std::string>>>
      form;

  static ProjectionRequest FromSchema(Schema schema) {
    return {std::make_shared<const Schema>(std::move(schema))};
  }
  static ProjectionRequest FromSql(std::vector<std::pair<std::string, std::string>> columns) {
    return {std::move(columns)};
  }

  // The plan of this request over `dataset`'s schema and blob version. A
  // schema holding a meta column is used as given; any other schema narrows
  // the dataset schema first ("Field {} not found" and the narrowing's other
  // errors). SQL pairs fail with InvalidInput "Duplicate column name: {}" on
  // a repeated output name and with the planning error of an expression.
  Result<ProjectionPlan> IntoProjectionPlan(const std::shared_ptr<const Dataset>& dataset) &&;
};

// A take of rows by row id whose result is the plan's outputs.
struct RowIdTake {
  std::optional<std::vector<uint64_t>> row_ids;
  std::optional<std::vector<uint64_t>> row_addrs;
  std::shared_ptr<const ProjectionPlan> projection;
  std::shared_ptr<const Dataset> dataset;
  bool with_row_address = false;

  // Resolves the projection now, so an unknown column fails before any read.
  static Result<RowIdTake> TryNewFromIds(std::shared_ptr<const Dataset> dataset,
                                         std::vector<uint64_t> row_ids,
                                         ProjectionRequest projection);

  // The rows in request order (ids of rows that no longer exist give no
  // row). No row asked for: an empty batch of the plan's output schema and
  // no read. NotSupported when the plan needs `_rowoffset` or a row-version
  // column, which a take does not produce; the take's errors otherwise.
  Result<arrow::RecordBatchPtr> Execute() &&;
};

// The rows with `row_ids` (stable ids, or addresses without stable row ids)
// and the columns of `projection`, in request order.
Result<arrow::RecordBatchPtr> TakeRows(const Dataset& dataset, const std::vector<uint64_t>& row_ids,
                                       ProjectionRequest projection);

// A scanner over a shared copy of `dataset`, with the scanner's defaults.
Scanner ScanDataset(const Dataset& dataset);

}  // namespace vantri::quarn
