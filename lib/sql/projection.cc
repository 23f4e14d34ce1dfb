#include "lib/sql/projection.h"

namespace vantri::sql {

Result<std::vector<NamedPhysicalExpr>> PlanPhysicalOutputs(const std::vector<NamedExpr>& outputs,
                                                           const arrow::Schema& schema) {
  std::vector<NamedPhysicalExpr> out;
  out.reserve(outputs.size());
  for (const auto& o : outputs) {
    ASSIGN_OR_RETURN(ExprPtr coerced, CoerceTypes(o.expr, schema));
    ASSIGN_OR_RETURN(auto physical, PhysicalExpr::Make(coerced, schema));
    out.push_back({std::move(physical), o.name});
  }
  return out;
}

Result<arrow::FieldVector> DeriveOutputFields(const std::vector<NamedPhysicalExpr>& outputs,
                                              const arrow::Schema& schema) {
  arrow::FieldVector fields;
  fields.reserve(outputs.size());
  for (const auto& o : outputs) {
    ASSIGN_OR_RETURN(arrow::FieldPtr f, ExprField(*o.expr->expr(), schema));
    fields.push_back(arrow::MakeField(o.name, f->type(), f->nullable(), f->metadata()));
  }
  return fields;
}

Result<arrow::RecordBatchPtr> ProjectBatch(const std::vector<NamedPhysicalExpr>& outputs,
                                           const arrow::RecordBatch& batch,
                                           const EvalContext& context) {
  ASSIGN_OR_RETURN(arrow::FieldVector fields, DeriveOutputFields(outputs, *batch.schema()));
  arrow::ArrayVector columns;
  columns.reserve(outputs.size());
  for (const auto& o : outputs) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr a, o.expr->EvaluateToArray(batch, context));
    columns.push_back(std::move(a));
  }
  return arrow::RecordBatch::Make(arrow::MakeSchema(std::move(fields)), std::move(columns),
                                  batch.num_rows());
}

}  // namespace vantri::sql
