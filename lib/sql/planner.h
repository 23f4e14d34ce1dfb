// The expression planner: SQL filter and expression texts to logical
// expressions over one schema, then simplification, type coercion and physical
// planning.
//
// Name resolution: an unquoted column name matches a field exactly or, failing
// that, the first field equal to it ignoring ASCII case; a name in backticks is
// taken verbatim; a dotted name a.b.c reaches nested struct fields through
// get_field calls. Inside function-call arguments unquoted names are folded to
// lower case and must then match exactly. A name that matches no field is not
// refused here; typing against the schema refuses it later.
//
// Every refusal of a text is SqlCode::kInvalidInput with its fixed message.
//
// Thread safety: a planner is immutable after construction and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/type.h"
#include "lib/base/status.h"
#include "lib/sql/ast.h"
#include "lib/sql/expr.h"
#include "lib/sql/functions.h"

namespace vantri::sql {

class PhysicalExpr;

class ExprPlanner {
 public:
  explicit ExprPlanner(arrow::SchemaPtr schema,
                       std::shared_ptr<const FunctionRegistry> registry = BuiltinFunctions());

  const arrow::SchemaPtr& schema() const { return schema_; }
  const std::shared_ptr<const FunctionRegistry>& registry() const { return registry_; }

  // A filter: parsed, planned, literals brought to the compared columns' types
  // (failure: "Error resolving filter expression {filter}: {error}"), and bare
  // regexp_match conditions turned into IS NOT NULL tests.
  Result<ExprPtr> ParseFilter(std::string_view filter) const;
  // An expression of any type. A text that names a top-level field (as
  // ResolveFieldName decides) is that column without parsing.
  Result<ExprPtr> ParseExpr(std::string_view text) const;

  // One syntax-tree expression to a logical expression.
  Result<ExprPtr> PlanSqlExpr(const ast::ParsedExpr& parsed) const;
  // An SQL type to a columnar type.
  Result<arrow::DataTypePtr> PlanDataType(const ast::DataType& type, std::string_view source) const;

  // Simplifies `expr` (constant folding, with the current-time functions
  // folded to the time of this call) and makes operand types explicit.
  Result<ExprPtr> OptimizeExpr(ExprPtr expr) const;
  // As above with a given query start time (nanoseconds since the epoch, UTC).
  Result<ExprPtr> OptimizeExpr(ExprPtr expr, int64_t query_start_ns) const;
  // The physical expression of `expr` over this schema. Types are coerced as by
  // OptimizeExpr; current-time functions read the Unix epoch.
  Result<std::shared_ptr<const PhysicalExpr>> CreatePhysicalExpr(const ExprPtr& expr) const;
  // The columns `expr` reads, each once (a nested access reads its column).
  std::vector<std::string> ColumnNamesInExpr(const Expr& expr) const { return ColumnNames(expr); }

 private:
  arrow::SchemaPtr schema_;
  std::shared_ptr<const FunctionRegistry> registry_;
};

// The field name to use for `name`: an exact match; else the first field equal
// ignoring ASCII case (A-Z only); else `name` unchanged.
std::string ResolveFieldName(const arrow::Schema& schema, std::string_view name);

// A number text (negated first when `negate`) as an Int64 literal when it is an
// integer that fits, else Float64; "'{text}' is not supported number value."
// otherwise.
Result<ScalarValue> PlanNumberLiteral(std::string_view text, bool negate);

// The type of a column reference, or of a get_field chain (Utf8 names) over
// one, walked through struct children; nothing when absent.
arrow::DataTypePtr ColumnPathType(const Expr& expr, const arrow::Schema& schema);

// Converts literals compared with columns to the columns' types: both sides of
// AND/OR; for other binary expressions the literal (or every literal of a
// binary-expression operand) opposite a column; BETWEEN bounds; IN items when
// the tested expression is a plain column. Other forms are not descended into.
// Failure: "Received literal {literal} and could not convert to literal of type
// '{type}'".
Result<ExprPtr> CoerceLiteralsToColumns(const ExprPtr& expr, const arrow::Schema& schema);

// `expr` converted to `type` when it is a literal; "Expected a literal of type
// '{type}' but received: {expr}" when it is none.
Result<ExprPtr> LiteralForColumnType(const ExprPtr& expr, const arrow::DataTypePtr& type);

// Bare regexp_match calls reached through AND, OR and NOT become
// "call IS NOT NULL" (with a warning). A call that is already the operand of
// IS [NOT] NULL is left as written.
ExprPtr RegexpMatchToBoolean(const ExprPtr& expr);

// Splits a dotted field path; a segment may be quoted in backticks (a doubled
// backtick stands for one).
Result<std::vector<std::string>> ParseFieldPath(std::string_view path);
// The expression reading a possibly nested column: a.b.c gives
// get_field(get_field(a, 'b'), 'c'). "Invalid empty field path: {path}".
Result<ExprPtr> FieldPathToExpr(std::string_view path);

}  // namespace vantri::sql
