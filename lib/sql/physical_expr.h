// Physical expressions: a logical expression bound to a schema and evaluated
// over record batches of that schema, whole arrays at a time.
//
// Three-valued logic throughout: comparisons with a null give null; AND and OR
// follow Kleene logic; IS tests never give null; x IN (..., NULL) is null where
// no item matches.
//
// Thread safety: immutable after creation; Evaluate may run concurrently.
#pragma once

#include <memory>
#include <string>

#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/functions.h"

namespace vantri::sql {

class PhysicalExpr {
 public:
  // Binds `expr` (whose operand types are already coerced) to `schema`. Fails
  // with SqlCode::kSchema for a column missing from the schema.
  static Result<std::shared_ptr<const PhysicalExpr>> Make(const ExprPtr& expr,
                                                          const arrow::Schema& schema);
  ~PhysicalExpr();
  PhysicalExpr(const PhysicalExpr&) = delete;
  PhysicalExpr& operator=(const PhysicalExpr&) = delete;

  // The value over `batch` (a scalar when no column is read).
  Result<ColumnarValue> Evaluate(const arrow::RecordBatch& batch,
                                 const EvalContext& context = {}) const;
  // The value as a column of batch.num_rows() rows.
  Result<arrow::ArrayPtr> EvaluateToArray(const arrow::RecordBatch& batch,
                                          const EvalContext& context = {}) const;

  // The result field (named after the expression), its type and nullability.
  const arrow::FieldPtr& field() const { return field_; }
  const arrow::DataTypePtr& type() const { return field_->type(); }
  bool nullable() const { return field_->nullable(); }
  const ExprPtr& expr() const { return expr_; }
  std::string ToString() const { return expr_->ToString(); }

  struct Node;

 private:
  PhysicalExpr() = default;
  ExprPtr expr_;
  arrow::FieldPtr field_;
  std::unique_ptr<Node> root_;
};

// Makes the casts that operand types call for explicit: comparison, BETWEEN and
// IN operands to a common type (literals converted in place when lossless),
// arithmetic operands to a common numeric type, text for LIKE and ||, Boolean
// for logic, function arguments as each function asks. Fails (SqlCode::kPlan or
// kSchema) when operands cannot be brought together or a column is missing.
Result<ExprPtr> CoerceTypes(const ExprPtr& expr, const arrow::Schema& schema);

// Folds constant sub-expressions (no column, no volatile function; current-time
// functions read `context`) and applies boolean and IN-list rewrites, at most
// three rounds. REQUIRES: types coerced.
Result<ExprPtr> SimplifyExpr(const ExprPtr& expr, const EvalContext& context);

}  // namespace vantri::sql
