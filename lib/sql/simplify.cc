#include <chrono>

#include "lib/base/strings.h"
#include "lib/sql/coercion.h"
#include "lib/sql/error.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/planner.h"

namespace vantri::sql {

namespace simplify_detail {

using arrow::DataTypePtr;
using arrow::Type;

// `expr` (of type `from`) as `to`: literals are converted in place when that
// keeps their value, anything else gets a cast.
ExprPtr CastTo(const ExprPtr& expr, const DataTypePtr& from, const DataTypePtr& to) {
  if (from->Equals(*to)) return expr;
  if (expr->kind == ExprKind::kLiteral) {
    if (std::optional<ScalarValue> v = CoerceScalarToType(expr->value, to)) {
      if (v->type()->Equals(*to)) return Lit(std::move(*v), expr->metadata);
    }
    if (expr->value.is_null()) return Lit(ScalarValue::MakeNull(to), expr->metadata);
  }
  return Cast(expr, to);
}

Result<std::vector<DataTypePtr>> ArgTypes(const Expr& e, const arrow::Schema& schema) {
  std::vector<DataTypePtr> types;
  types.reserve(e.args.size());
  for (const auto& a : e.args) {
    ASSIGN_OR_RETURN(DataTypePtr t, ExprType(*a, schema));
    types.push_back(std::move(t));
  }
  return types;
}

bool IsBooleanish(const DataTypePtr& t) {
  return t->id() == Type::kBoolean || t->id() == Type::kNull;
}

Result<ExprPtr> ToBoolean(const ExprPtr& e, const DataTypePtr& t, std::string_view what) {
  if (t->id() == Type::kBoolean) return e;
  if (t->id() == Type::kNull) return CastTo(e, t, arrow::Boolean());
  return PlanError(StrFormat("Cannot infer common argument type for {}: {} is {}", what,
                             e->ToString(), t->ToString()));
}

Result<ExprPtr> ToText(const ExprPtr& e, const DataTypePtr& t, std::string_view what) {
  if (t->is_string()) return e;
  if (t->id() == Type::kNull) return CastTo(e, t, arrow::Utf8());
  if (t->id() == Type::kDictionary && t->value_type()->is_string()) {
    return CastTo(e, t, t->value_type());
  }
  return PlanError(StrFormat("There isn't a common type to coerce {} and Utf8 in {} expression",
                             t->ToString(), what));
}

Result<ExprPtr> CoerceNode(const ExprPtr& node, const arrow::Schema& schema) {
  const Expr& e = *node;
  switch (e.kind) {
    case ExprKind::kBinary: {
      ASSIGN_OR_RETURN(auto types, ArgTypes(e, schema));
      const DataTypePtr& lt = types[0];
      const DataTypePtr& rt = types[1];
      if (e.op == Operator::kAnd || e.op == Operator::kOr) {
        ASSIGN_OR_RETURN(ExprPtr l, ToBoolean(e.args[0], lt, "logical boolean operation"));
        ASSIGN_OR_RETURN(ExprPtr r, ToBoolean(e.args[1], rt, "logical boolean operation"));
        if (l == e.args[0] && r == e.args[1]) return node;
        return Binary(std::move(l), e.op, std::move(r));
      }
      if (IsComparison(e.op)) {
        if (lt->Equals(*rt)) return node;
        DataTypePtr common = ComparisonCommonType(lt, rt);
        if (common == nullptr) {
          return PlanError(
              StrFormat("Cannot infer common argument type for comparison operation {} {} {}",
                        lt->ToString(), OperatorText(e.op), rt->ToString()));
        }
        return Binary(CastTo(e.args[0], lt, common), e.op, CastTo(e.args[1], rt, common));
      }
      if (e.op == Operator::kStringConcat) {
        ExprPtr l = lt->is_string() ? e.args[0] : CastTo(e.args[0], lt, arrow::Utf8());
        ExprPtr r = rt->is_string() ? e.args[1] : CastTo(e.args[1], rt, arrow::Utf8());
        if (l == e.args[0] && r == e.args[1]) return node;
        return Binary(std::move(l), e.op, std::move(r));
      }
      ASSIGN_OR_RETURN(DataTypePtr common, ArithmeticResultType(e.op, lt, rt));
      if (lt->Equals(*common) && rt->Equals(*common)) return node;
      return Binary(CastTo(e.args[0], lt, common), e.op, CastTo(e.args[1], rt, common));
    }
    case ExprKind::kLike: {
      ASSIGN_OR_RETURN(auto types, ArgTypes(e, schema));
      ASSIGN_OR_RETURN(ExprPtr x, ToText(e.args[0], types[0], "LIKE"));
      ASSIGN_OR_RETURN(ExprPtr p, ToText(e.args[1], types[1], "LIKE"));
      if (x == e.args[0] && p == e.args[1]) return node;
      return WithArgs(e, {std::move(x), std::move(p)});
    }
    case ExprKind::kNot:
    case ExprKind::kIsTrue:
    case ExprKind::kIsFalse:
    case ExprKind::kIsNotTrue:
    case ExprKind::kIsNotFalse: {
      ASSIGN_OR_RETURN(auto types, ArgTypes(e, schema));
      ASSIGN_OR_RETURN(ExprPtr x, ToBoolean(e.args[0], types[0], "a boolean test"));
      if (x == e.args[0]) return node;
      return WithArgs(e, {std::move(x)});
    }
    case ExprKind::kNegative: {
      ASSIGN_OR_RETURN(auto types, ArgTypes(e, schema));
      if (!types[0]->is_numeric() && types[0]->id() != Type::kNull) {
        return PlanError(
            StrFormat("Negation only supports numeric types, got {}", types[0]->ToString()));
      }
      return node;
    }
    case ExprKind::kBetween:
    case ExprKind::kInList: {
      ASSIGN_OR_RETURN(auto types, ArgTypes(e, schema));
      DataTypePtr common = types[0];
      bool same = true;
      for (size_t i = 1; i < types.size(); ++i) {
        if (types[i]->Equals(*common)) continue;
        same = false;
        // A literal that converts losslessly to the tested type keeps that type.
        if (e.args[i]->kind == ExprKind::kLiteral && e.args[0]->kind != ExprKind::kLiteral &&
            CoerceScalarToType(e.args[i]->value, types[0]).has_value() &&
            common->Equals(*types[0])) {
          continue;
        }
        DataTypePtr next = ComparisonCommonType(common, types[i]);
        if (next == nullptr) {
          return PlanError(StrFormat("Cannot infer common argument type for {} {} and {}",
                                     e.kind == ExprKind::kBetween ? "BETWEEN" : "IN list",
                                     common->ToString(), types[i]->ToString()));
        }
        common = std::move(next);
      }
      if (same) return node;
      ExprVector args;
      args.reserve(e.args.size());
      for (size_t i = 0; i < e.args.size(); ++i) {
        args.push_back(CastTo(e.args[i], types[i], common));
      }
      return WithArgs(e, std::move(args));
    }
    case ExprKind::kScalarFunction: {
      ASSIGN_OR_RETURN(auto types, ArgTypes(e, schema));
      ASSIGN_OR_RETURN(auto wanted, e.function->CoerceTypes(types));
      bool changed = false;
      ExprVector args;
      for (size_t i = 0; i < e.args.size(); ++i) {
        args.push_back(CastTo(e.args[i], types[i], wanted[i]));
        changed |= args.back() != e.args[i];
      }
      ExprPtr out = changed ? WithArgs(e, std::move(args)) : node;
      // Typing the call checks its arguments (for example a get_field name).
      ASSIGN_OR_RETURN(arrow::FieldPtr ignored, ExprField(*out, schema));
      return out;
    }
    case ExprKind::kCase: {
      ASSIGN_OR_RETURN(auto types, ArgTypes(e, schema));
      ExprVector args = e.args;
      const size_t first = e.has_case_operand ? 1 : 0;
      const size_t pairs_end = args.size() - (e.has_else ? 1 : 0);
      DataTypePtr result = arrow::Null();
      for (size_t i = first; i + 1 < pairs_end; i += 2) {
        if (e.has_case_operand) {
          DataTypePtr c = ComparisonCommonType(types[0], types[i]);
          if (c == nullptr) return PlanError("CASE operand and WHEN values cannot be compared");
          args[i] = CastTo(args[i], types[i], c);
        } else {
          ASSIGN_OR_RETURN(args[i], ToBoolean(args[i], types[i], "a CASE condition"));
        }
        DataTypePtr c = ComparisonCommonType(result, types[i + 1]);
        if (c == nullptr) return PlanError("CASE branches have no common type");
        result = c;
      }
      if (e.has_else) {
        DataTypePtr c = ComparisonCommonType(result, types.back());
        if (c == nullptr) return PlanError("CASE branches have no common type");
        result = c;
      }
      for (size_t i = first + 1; i < pairs_end; i += 2) {
        args[i] = CastTo(args[i], types[i], result);
      }
      if (e.has_else) args.back() = CastTo(args.back(), types.back(), result);
      return WithArgs(e, std::move(args));
    }
    case ExprKind::kColumn: {
      ASSIGN_OR_RETURN(arrow::FieldPtr ignored, ExprField(e, schema));
      return node;
    }
    default:
      return node;
  }
}

bool IsLiteralBool(const Expr& e, bool value) {
  return e.kind == ExprKind::kLiteral && e.value.type()->id() == Type::kBoolean &&
         e.value.is_valid() && e.value.bool_value() == value;
}

bool IsNullLiteral(const Expr& e) { return e.kind == ExprKind::kLiteral && e.value.is_null(); }

bool Foldable(const Expr& e) {
  switch (e.kind) {
    case ExprKind::kColumn:
    case ExprKind::kLiteral:
    case ExprKind::kAggregateFunction:
    case ExprKind::kAlias:
      return false;
    case ExprKind::kScalarFunction:
      if (e.function->volatility() == Volatility::kVolatile) return false;
      break;
    default:
      break;
  }
  for (const auto& a : e.args) {
    if (a->kind != ExprKind::kLiteral) return false;
  }
  return true;
}

Result<ExprPtr> SimplifyNode(const ExprPtr& node, const EvalContext& ctx) {
  const Expr& e = *node;
  if (Foldable(e)) {
    // Constants are evaluated once over one row; an evaluation error leaves the
    // expression for the run to report.
    static const arrow::Schema kEmpty({});
    auto physical = PhysicalExpr::Make(node, kEmpty);
    if (physical.ok()) {
      auto batch =
          arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(kEmpty), {}, 1);
      auto value = (*physical)->Evaluate(*batch, ctx);
      if (value.ok()) {
        if (value->is_scalar()) return Lit(value->scalar());
        auto s = ScalarValue::FromArray(*value->array(), 0);
        if (s.ok()) return Lit(std::move(s).value());
      }
    }
    return node;
  }
  if (e.kind == ExprKind::kBinary) {
    const Expr& l = *e.args[0];
    const Expr& r = *e.args[1];
    if (e.op == Operator::kAnd) {
      if (IsLiteralBool(l, false) || IsLiteralBool(r, false)) {
        return Lit(ScalarValue::MakeBool(false));
      }
      if (IsLiteralBool(l, true)) return e.args[1];
      if (IsLiteralBool(r, true)) return e.args[0];
    } else if (e.op == Operator::kOr) {
      if (IsLiteralBool(l, true) || IsLiteralBool(r, true)) return Lit(ScalarValue::MakeBool(true));
      if (IsLiteralBool(l, false)) return e.args[1];
      if (IsLiteralBool(r, false)) return e.args[0];
    } else if (IsComparison(e.op) && (IsNullLiteral(l) || IsNullLiteral(r))) {
      return Lit(ScalarValue::MakeNull(arrow::Boolean()));
    } else if (e.op == Operator::kEq || e.op == Operator::kNotEq) {
      // b = true is b and b = false is NOT b, nulls included.
      for (int side = 0; side < 2; ++side) {
        const Expr& lit = side == 0 ? r : l;
        const ExprPtr& other = side == 0 ? e.args[0] : e.args[1];
        if (lit.kind != ExprKind::kLiteral || lit.value.type()->id() != Type::kBoolean ||
            lit.value.is_null() || other->kind == ExprKind::kLiteral) {
          continue;
        }
        const bool keep = lit.value.bool_value() == (e.op == Operator::kEq);
        return keep ? other : Not(other);
      }
    }
    return node;
  }
  if (e.kind == ExprKind::kNot && e.args[0]->kind == ExprKind::kNot) return e.args[0]->args[0];
  if (e.kind == ExprKind::kInList && e.args.size() == 2) {
    return Binary(e.args[0], e.negated ? Operator::kNotEq : Operator::kEq, e.args[1]);
  }
  return node;
}

}  // namespace simplify_detail

Result<ExprPtr> CoerceTypes(const ExprPtr& expr, const arrow::Schema& schema) {
  return TransformUp(
      expr, [&](const ExprPtr& node) { return simplify_detail::CoerceNode(node, schema); });
}

Result<ExprPtr> SimplifyExpr(const ExprPtr& expr, const EvalContext& context) {
  constexpr int kMaxCycles = 3;
  ExprPtr current = expr;
  for (int cycle = 0; cycle < kMaxCycles; ++cycle) {
    ASSIGN_OR_RETURN(ExprPtr next, TransformUp(current, [&](const ExprPtr& node) {
                       return simplify_detail::SimplifyNode(node, context);
                     }));
    const bool changed = !next->Equals(*current);
    current = std::move(next);
    if (!changed) break;
  }
  return current;
}

Result<ExprPtr> ExprPlanner::OptimizeExpr(ExprPtr expr) const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return OptimizeExpr(std::move(expr),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Result<ExprPtr> ExprPlanner::OptimizeExpr(ExprPtr expr, int64_t query_start_ns) const {
  ASSIGN_OR_RETURN(ExprPtr coerced, CoerceTypes(expr, *schema_));
  EvalContext context;
  context.query_start_ns = query_start_ns;
  return SimplifyExpr(coerced, context);
}

Result<std::shared_ptr<const PhysicalExpr>> ExprPlanner::CreatePhysicalExpr(
    const ExprPtr& expr) const {
  ASSIGN_OR_RETURN(ExprPtr coerced, CoerceTypes(expr, *schema_));
  return PhysicalExpr::Make(coerced, *schema_);
}

}  // namespace vantri::sql
