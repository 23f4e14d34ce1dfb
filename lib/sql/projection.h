// Named output expressions of a projection: their physical form, their output
// fields, and the projection of a batch through them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/physical_expr.h"

namespace vantri::sql {

struct NamedExpr {
  ExprPtr expr;
  std::string name;
};

struct NamedPhysicalExpr {
  std::shared_ptr<const PhysicalExpr> expr;
  std::string name;
};

// The physical expression of each output over `schema` (types coerced), in
// order; the first failure is returned and no partial list.
Result<std::vector<NamedPhysicalExpr>> PlanPhysicalOutputs(const std::vector<NamedExpr>& outputs,
                                                           const arrow::Schema& schema);

// One field per output: the output's name (not the expression's), the
// expression's type and nullability, and the metadata of the field it returns
// (a referenced column's metadata reaches the output).
Result<arrow::FieldVector> DeriveOutputFields(const std::vector<NamedPhysicalExpr>& outputs,
                                              const arrow::Schema& schema);

// Evaluates every output over `batch`; the result has the derived fields.
Result<arrow::RecordBatchPtr> ProjectBatch(const std::vector<NamedPhysicalExpr>& outputs,
                                           const arrow::RecordBatch& batch,
                                           const EvalContext& context = {});

}  // namespace vantri::sql
