// The expression steps of a column update: planning the new value of each
// updated column against the table's schema, and computing those values for
// one batch of affected rows.
//
// Every update expression is evaluated on the batch as it came in, so an
// update that both reads and sets columns (a = b, b = a) never depends on the
// order in which the updates are applied.
//
// Thread safety: compiled updates are immutable and may be shared.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/dataset/dataset.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/physical_expr.h"

namespace vantri::quarn {

// Column name -> the new value's expression over the row's current values.
using ColumnUpdates = std::map<std::string, sql::ExprPtr>;
using CompiledUpdates =
    std::shared_ptr<const std::map<std::string, std::shared_ptr<const sql::PhysicalExpr>>>;

// Plans every update against the dataset's schema. InvalidInput "No updates
// provided" for none; the planner's error for an expression it cannot plan.
// The names of the columns to set are not checked here.
Result<CompiledUpdates> CompileColumnUpdates(const Dataset& dataset, const ColumnUpdates& updates);

// `batch` with each updated column replaced by its expression's value over
// the unchanged `batch` (a scalar result repeated for every row). The query
// engine's or the columnar layer's error when a value cannot be computed or
// put in place (an unknown column, a value of another type).
Result<arrow::RecordBatchPtr> ApplyUpdates(const arrow::RecordBatchPtr& batch,
                                           const CompiledUpdates& updates);

}  // namespace vantri::quarn
