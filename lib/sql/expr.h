// Logical expressions: immutable trees shared through `ExprPtr`.
//
// Built by the planner from SQL text or by callers in code (CASE and aliases
// exist only in code). Display forms follow the shape of the SQL they stand for,
// with literals in their debug form: `x > Int32(2)`, `get_field(s, Utf8("a"))`.
//
// Thread safety: expressions are immutable and may be shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/arrow/type.h"
#include "lib/base/status.h"
#include "lib/sql/scalar_value.h"

namespace vantri::sql {

class ScalarFunction;
class AggregateFunction;

enum class Operator {
  kEq,
  kNotEq,
  kLt,
  kLtEq,
  kGt,
  kGtEq,
  kPlus,
  kMinus,
  kMultiply,
  kDivide,
  kModulo,
  kStringConcat,
  kAnd,
  kOr,
};

// "=", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/", "%", "||", "AND", "OR".
const char* OperatorText(Operator op);
bool IsComparison(Operator op);
bool IsArithmetic(Operator op);
// For a comparison, the operator with its operands swapped (a < b == b > a).
Operator SwapComparison(Operator op);

enum class ExprKind {
  kColumn,
  kLiteral,
  kBinary,
  kLike,
  kNot,
  kNegative,
  kIsNull,
  kIsNotNull,
  kIsTrue,
  kIsFalse,
  kIsNotTrue,
  kIsNotFalse,
  kBetween,
  kInList,
  kCast,
  kTryCast,
  kScalarFunction,
  kAggregateFunction,
  kAlias,
  kCase,
};

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
using ExprVector = std::vector<ExprPtr>;

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  // kColumn: the column name (never split at dots); kAlias: the alias.
  std::string name;
  // kColumn: an optional relation qualifier.
  std::optional<std::string> relation;
  // kLiteral.
  ScalarValue value;
  arrow::Metadata metadata;
  // kBinary.
  Operator op = Operator::kEq;
  // kLike, kBetween, kInList.
  bool negated = false;
  // kLike: ILIKE; escape: one character (UTF-8), or none.
  bool case_insensitive = false;
  std::optional<std::string> escape;
  // kCast, kTryCast.
  arrow::DataTypePtr cast_type;
  // kScalarFunction / kAggregateFunction.
  std::shared_ptr<const ScalarFunction> function;
  std::shared_ptr<const AggregateFunction> aggregate;
  bool distinct = false;
  // Operands, by kind:
  //   kBinary: left, right; kLike: expr, pattern; kBetween: expr, low, high;
  //   kInList: expr, items...; functions: arguments; unary kinds and kAlias: one;
  //   kCase: [operand if has_case_operand], when1, then1, ..., [else if has_else].
  ExprVector args;
  bool has_case_operand = false;
  bool has_else = false;

  // Display form (see the file comment).
  std::string ToString() const;
  // Structural equality (literals by value and type, functions by name).
  bool Equals(const Expr& other) const;
};

bool ExprEquals(const ExprPtr& a, const ExprPtr& b);

// Builders.
ExprPtr Col(std::string name);
ExprPtr Lit(ScalarValue value, arrow::Metadata metadata = {});
ExprPtr Binary(ExprPtr left, Operator op, ExprPtr right);
ExprPtr And(ExprPtr left, ExprPtr right);
ExprPtr Or(ExprPtr left, ExprPtr right);
ExprPtr Not(ExprPtr operand);
ExprPtr Negative(ExprPtr operand);
// kind: one of the IS kinds.
ExprPtr IsTest(ExprKind kind, ExprPtr operand);
ExprPtr Like(bool negated, ExprPtr expr, ExprPtr pattern, std::optional<std::string> escape,
             bool case_insensitive);
ExprPtr Between(ExprPtr expr, bool negated, ExprPtr low, ExprPtr high);
ExprPtr InList(ExprPtr expr, ExprVector list, bool negated);
ExprPtr Cast(ExprPtr expr, arrow::DataTypePtr type);
ExprPtr TryCast(ExprPtr expr, arrow::DataTypePtr type);
ExprPtr Call(std::shared_ptr<const ScalarFunction> function, ExprVector args);
ExprPtr Aggregate(std::shared_ptr<const AggregateFunction> function, ExprVector args,
                  bool distinct = false);
ExprPtr Alias(ExprPtr expr, std::string name);
// CASE [operand] WHEN w THEN t ... [ELSE e] END.
ExprPtr Case(ExprPtr operand, std::vector<std::pair<ExprPtr, ExprPtr>> when_then,
             ExprPtr otherwise);
// A copy of `expr` with other operands. REQUIRES: the same count as expr->args.
ExprPtr WithArgs(const Expr& expr, ExprVector args);

// The call of the nested-field function over `base` with the field name as a
// Utf8 literal: get_field(base, 'name').
ExprPtr GetField(ExprPtr base, std::string name);

// True when `expr` is a call of the function named exactly `name`.
bool IsCallOf(const Expr& expr, std::string_view name);

// Transforms. `fn` returns the replacement of a node, or null to keep it.
// Bottom-up: children first, then the node with its new children.
Result<ExprPtr> TransformUp(const ExprPtr& expr,
                            const std::function<Result<ExprPtr>(const ExprPtr&)>& fn);
// Visits every node top-down (a node before its operands, in order).
void VisitPreOrder(const Expr& expr, const std::function<void(const Expr&)>& fn);

// Columns read by `expr`, each once, in order of first appearance. A nested
// access get_field(a, 'b') reads the column a.
std::vector<std::string> ColumnNames(const Expr& expr);

// Dotted column paths read by `expr`, ascending by bytes, without duplicates:
// the column name, then each nested field name of an enclosing get_field chain
// (a name holding "." or "`" in backticks, backticks doubled). A chain broken by
// any other node records the column alone.
std::vector<std::string> ColumnPaths(const Expr& expr);
// The first segment of each path (top-level columns), ascending, once each.
std::vector<std::string> TopLevelColumns(const Expr& expr);

// Type and nullability of `expr` over `schema`. A column name is matched
// exactly; a missing one fails with SqlCode::kSchema.
Result<arrow::DataTypePtr> ExprType(const Expr& expr, const arrow::Schema& schema);
Result<bool> ExprNullable(const Expr& expr, const arrow::Schema& schema);
// The output field: name from ToString (alias name for an alias), type,
// nullability, and the metadata of a referenced column or of an alias's operand.
Result<arrow::FieldPtr> ExprField(const Expr& expr, const arrow::Schema& schema);

}  // namespace vantri::sql
