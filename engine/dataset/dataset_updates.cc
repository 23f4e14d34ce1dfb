#include "engine/dataset/dataset_updates.h"

#include <vector>

#include "engine/core/batch_ext.h"
#include "engine/core/error.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

Result<CompiledUpdates> CompileColumnUpdates(const Dataset& dataset, const ColumnUpdates& updates) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, dataset.schema().ToArrow());
  sql::ExprPlanner planner(std::move(schema));
  auto compiled =
      std::make_shared<std::map<std::string, std::shared_ptr<const sql::PhysicalExpr>>>();
  for (const auto& [column, expr] : updates) {
    ASSIGN_OR_RETURN(std::shared_ptr<const sql::PhysicalExpr> physical,
                     planner.CreatePhysicalExpr(expr));
    compiled->emplace(column, std::move(physical));
  }
  if (compiled->empty()) return Error::InvalidInputMessage("No updates provided");
  return CompiledUpdates(std::move(compiled));
}

Result<arrow::RecordBatchPtr> ApplyUpdates(const arrow::RecordBatchPtr& batch,
                                           const CompiledUpdates& updates) {
  std::vector<std::pair<const std::string*, arrow::ArrayPtr>> values;
  values.reserve(updates->size());
  for (const auto& [column, expr] : *updates) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr value, expr->EvaluateToArray(*batch));
    values.emplace_back(&column, std::move(value));
  }
  arrow::RecordBatchPtr current = batch;
  for (auto& [column, value] : values) {
    ASSIGN_OR_RETURN(current, ReplaceColumnByName(*current, *column, std::move(value)));
  }
  return current;
}

}  // namespace vantri::quarn
