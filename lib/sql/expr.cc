#include "lib/sql/expr.h"

#include <algorithm>
#include <set>
#include <utility>

#include "lib/base/strings.h"
#include "lib/sql/coercion.h"
#include "lib/sql/error.h"
#include "lib/sql/functions.h"

namespace vantri::sql {

const char* OperatorText(Operator op) {
  switch (op) {
    case Operator::kEq:
      return "=";
    case Operator::kNotEq:
      return "!=";
    case Operator::kLt:
      return "<";
    case Operator::kLtEq:
      return "<=";
    case Operator::kGt:
      return ">";
    case Operator::kGtEq:
      return ">=";
    case Operator::kPlus:
      return "+";
    case Operator::kMinus:
      return "-";
    case Operator::kMultiply:
      return "*";
    case Operator::kDivide:
      return "/";
    case Operator::kModulo:
      return "%";
    case Operator::kStringConcat:
      return "||";
    case Operator::kAnd:
      return "AND";
    case Operator::kOr:
      return "OR";
  }
  return "?";
}

bool IsComparison(Operator op) { return op <= Operator::kGtEq; }
bool IsArithmetic(Operator op) { return op >= Operator::kPlus && op <= Operator::kModulo; }

Operator SwapComparison(Operator op) {
  switch (op) {
    case Operator::kLt:
      return Operator::kGt;
    case Operator::kLtEq:
      return Operator::kGtEq;
    case Operator::kGt:
      return Operator::kLt;
    case Operator::kGtEq:
      return Operator::kLtEq;
    default:
      return op;
  }
}

namespace expr_detail {

int Precedence(Operator op) {
  switch (op) {
    case Operator::kOr:
      return 5;
    case Operator::kAnd:
      return 10;
    case Operator::kPlus:
    case Operator::kMinus:
      return 30;
    case Operator::kMultiply:
    case Operator::kDivide:
    case Operator::kModulo:
    case Operator::kStringConcat:
      return 40;
    default:
      return 20;
  }
}

void AppendExpr(std::string* out, const Expr& e);

void AppendOperand(std::string* out, const Expr& child, int parent_precedence) {
  if (child.kind == ExprKind::kBinary && Precedence(child.op) < parent_precedence) {
    out->push_back('(');
    AppendExpr(out, child);
    out->push_back(')');
  } else {
    AppendExpr(out, child);
  }
}

void AppendList(std::string* out, const ExprVector& list, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (i > from) out->append(", ");
    AppendExpr(out, *list[i]);
  }
}

void AppendExpr(std::string* out, const Expr& e) {
  switch (e.kind) {
    case ExprKind::kColumn:
      if (e.relation) StrAppend(out, *e.relation, ".");
      out->append(e.name);
      return;
    case ExprKind::kLiteral:
      out->append(ScalarDebugString(e.value));
      return;
    case ExprKind::kBinary: {
      const int p = Precedence(e.op);
      AppendOperand(out, *e.args[0], p);
      StrAppend(out, " ", OperatorText(e.op), " ");
      // Same precedence on the right needs parentheses: a - (b - c).
      AppendOperand(out, *e.args[1], p + 1);
      return;
    }
    case ExprKind::kLike:
      AppendExpr(out, *e.args[0]);
      StrAppend(out, e.negated ? " NOT " : " ", e.case_insensitive ? "ILIKE " : "LIKE ");
      AppendExpr(out, *e.args[1]);
      if (e.escape) StrAppend(out, " ESCAPE '", *e.escape, "'");
      return;
    case ExprKind::kNot:
      out->append("NOT ");
      AppendExpr(out, *e.args[0]);
      return;
    case ExprKind::kNegative:
      out->append("(- ");
      AppendExpr(out, *e.args[0]);
      out->append(")");
      return;
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull:
    case ExprKind::kIsTrue:
    case ExprKind::kIsFalse:
    case ExprKind::kIsNotTrue:
    case ExprKind::kIsNotFalse: {
      static constexpr const char* kSuffix[] = {" IS NULL",  " IS NOT NULL", " IS TRUE",
                                                " IS FALSE", " IS NOT TRUE", " IS NOT FALSE"};
      AppendExpr(out, *e.args[0]);
      out->append(kSuffix[static_cast<int>(e.kind) - static_cast<int>(ExprKind::kIsNull)]);
      return;
    }
    case ExprKind::kBetween:
      AppendExpr(out, *e.args[0]);
      out->append(e.negated ? " NOT BETWEEN " : " BETWEEN ");
      AppendExpr(out, *e.args[1]);
      out->append(" AND ");
      AppendExpr(out, *e.args[2]);
      return;
    case ExprKind::kInList:
      AppendExpr(out, *e.args[0]);
      out->append(e.negated ? " NOT IN ([" : " IN ([");
      AppendList(out, e.args, 1, e.args.size());
      out->append("])");
      return;
    case ExprKind::kCast:
    case ExprKind::kTryCast:
      out->append(e.kind == ExprKind::kCast ? "CAST(" : "TRY_CAST(");
      AppendExpr(out, *e.args[0]);
      StrAppend(out, " AS ", e.cast_type->ToString(), ")");
      return;
    case ExprKind::kScalarFunction:
      StrAppend(out, e.function->name(), "(");
      AppendList(out, e.args, 0, e.args.size());
      out->append(")");
      return;
    case ExprKind::kAggregateFunction:
      StrAppend(out, e.aggregate->name(), "(", e.distinct ? "DISTINCT " : "");
      AppendList(out, e.args, 0, e.args.size());
      out->append(")");
      return;
    case ExprKind::kAlias:
      AppendExpr(out, *e.args[0]);
      StrAppend(out, " AS ", e.name);
      return;
    case ExprKind::kCase: {
      out->append("CASE ");
      size_t i = 0;
      if (e.has_case_operand) {
        AppendExpr(out, *e.args[0]);
        out->push_back(' ');
        i = 1;
      }
      const size_t pairs_end = e.args.size() - (e.has_else ? 1 : 0);
      for (; i + 1 < pairs_end; i += 2) {
        out->append("WHEN ");
        AppendExpr(out, *e.args[i]);
        out->append(" THEN ");
        AppendExpr(out, *e.args[i + 1]);
        out->push_back(' ');
      }
      if (e.has_else) {
        out->append("ELSE ");
        AppendExpr(out, *e.args.back());
        out->push_back(' ');
      }
      out->append("END");
      return;
    }
  }
}

ExprPtr Make(ExprKind kind, ExprVector args) {
  auto e = std::make_shared<Expr>();
  e->kind = kind;
  e->args = std::move(args);
  return e;
}

}  // namespace expr_detail

std::string Expr::ToString() const {
  std::string out;
  expr_detail::AppendExpr(&out, *this);
  return out;
}

bool Expr::Equals(const Expr& o) const {
  if (kind != o.kind || args.size() != o.args.size()) return false;
  switch (kind) {
    case ExprKind::kColumn:
      if (name != o.name || relation != o.relation) return false;
      break;
    case ExprKind::kLiteral:
      if (!value.type()->Equals(*o.value.type()) || value.Compare(o.value) != 0) return false;
      break;
    case ExprKind::kBinary:
      if (op != o.op) return false;
      break;
    case ExprKind::kLike:
      if (negated != o.negated || case_insensitive != o.case_insensitive || escape != o.escape) {
        return false;
      }
      break;
    case ExprKind::kBetween:
    case ExprKind::kInList:
      if (negated != o.negated) return false;
      break;
    case ExprKind::kCast:
    case ExprKind::kTryCast:
      if (!cast_type->Equals(*o.cast_type)) return false;
      break;
    case ExprKind::kScalarFunction:
      if (function->name() != o.function->name()) return false;
      break;
    case ExprKind::kAggregateFunction:
      if (aggregate->name() != o.aggregate->name() || distinct != o.distinct) return false;
      break;
    case ExprKind::kAlias:
      if (name != o.name) return false;
      break;
    case ExprKind::kCase:
      if (has_case_operand != o.has_case_operand || has_else != o.has_else) return false;
      break;
    default:
      break;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i]->Equals(*o.args[i])) return false;
  }
  return true;
}

bool ExprEquals(const ExprPtr& a, const ExprPtr& b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(*b);
}

ExprPtr Col(std::string name) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kColumn;
  e->name = std::move(name);
  return e;
}

ExprPtr Lit(ScalarValue value, arrow::Metadata metadata) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kLiteral;
  e->value = std::move(value);
  e->metadata = std::move(metadata);
  return e;
}

ExprPtr Binary(ExprPtr left, Operator op, ExprPtr right) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kBinary;
  e->op = op;
  e->args = {std::move(left), std::move(right)};
  return e;
}
ExprPtr And(ExprPtr l, ExprPtr r) { return Binary(std::move(l), Operator::kAnd, std::move(r)); }
ExprPtr Or(ExprPtr l, ExprPtr r) { return Binary(std::move(l), Operator::kOr, std::move(r)); }
ExprPtr Not(ExprPtr operand) { return expr_detail::Make(ExprKind::kNot, {std::move(operand)}); }
ExprPtr Negative(ExprPtr operand) {
  return expr_detail::Make(ExprKind::kNegative, {std::move(operand)});
}
ExprPtr IsTest(ExprKind kind, ExprPtr operand) {
  return expr_detail::Make(kind, {std::move(operand)});
}

ExprPtr Like(bool negated, ExprPtr expr, ExprPtr pattern, std::optional<std::string> escape,
             bool case_insensitive) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kLike;
  e->negated = negated;
  e->escape = std::move(escape);
  e->case_insensitive = case_insensitive;
  e->args = {std::move(expr), std::move(pattern)};
  return e;
}

ExprPtr Between(ExprPtr expr, bool negated, ExprPtr low, ExprPtr high) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kBetween;
  e->negated = negated;
  e->args = {std::move(expr), std::move(low), std::move(high)};
  return e;
}

ExprPtr InList(ExprPtr expr, ExprVector list, bool negated) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kInList;
  e->negated = negated;
  e->args.reserve(list.size() + 1);
  e->args.push_back(std::move(expr));
  for (auto& item : list) e->args.push_back(std::move(item));
  return e;
}

ExprPtr Cast(ExprPtr expr, arrow::DataTypePtr type) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kCast;
  e->cast_type = std::move(type);
  e->args = {std::move(expr)};
  return e;
}

ExprPtr TryCast(ExprPtr expr, arrow::DataTypePtr type) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kTryCast;
  e->cast_type = std::move(type);
  e->args = {std::move(expr)};
  return e;
}

ExprPtr Call(std::shared_ptr<const ScalarFunction> function, ExprVector args) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kScalarFunction;
  e->function = std::move(function);
  e->args = std::move(args);
  return e;
}

ExprPtr Aggregate(std::shared_ptr<const AggregateFunction> function, ExprVector args,
                  bool distinct) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kAggregateFunction;
  e->aggregate = std::move(function);
  e->distinct = distinct;
  e->args = std::move(args);
  return e;
}

ExprPtr Alias(ExprPtr expr, std::string name) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kAlias;
  e->name = std::move(name);
  e->args = {std::move(expr)};
  return e;
}

ExprPtr Case(ExprPtr operand, std::vector<std::pair<ExprPtr, ExprPtr>> when_then,
             ExprPtr otherwise) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::kCase;
  e->has_case_operand = operand != nullptr;
  e->has_else = otherwise != nullptr;
  if (operand) e->args.push_back(std::move(operand));
  for (auto& [w, t] : when_then) {
    e->args.push_back(std::move(w));
    e->args.push_back(std::move(t));
  }
  if (otherwise) e->args.push_back(std::move(otherwise));
  return e;
}

ExprPtr WithArgs(const Expr& expr, ExprVector args) {
  auto e = std::make_shared<Expr>(expr);
  e->args = std::move(args);
  return e;
}

ExprPtr GetField(ExprPtr base, std::string name) {
  return Call(GetFieldFunction(), {std::move(base), Lit(ScalarValue::MakeUtf8(name))});
}

bool IsCallOf(const Expr& expr, std::string_view name) {
  return expr.kind == ExprKind::kScalarFunction && expr.function->name() == name;
}

Result<ExprPtr> TransformUp(const ExprPtr& expr,
                            const std::function<Result<ExprPtr>(const ExprPtr&)>& fn) {
  ExprPtr node = expr;
  if (!expr->args.empty()) {
    ExprVector args;
    args.reserve(expr->args.size());
    bool changed = false;
    for (const auto& a : expr->args) {
      ASSIGN_OR_RETURN(ExprPtr na, TransformUp(a, fn));
      changed |= na != a;
      args.push_back(std::move(na));
    }
    if (changed) node = WithArgs(*expr, std::move(args));
  }
  ASSIGN_OR_RETURN(ExprPtr replaced, fn(node));
  return replaced ? replaced : node;
}

void VisitPreOrder(const Expr& expr, const std::function<void(const Expr&)>& fn) {
  fn(expr);
  for (const auto& a : expr.args) VisitPreOrder(*a, fn);
}

std::vector<std::string> ColumnNames(const Expr& expr) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  VisitPreOrder(expr, [&](const Expr& e) {
    if (e.kind == ExprKind::kColumn && seen.insert(e.name).second) out.push_back(e.name);
  });
  return out;
}

namespace expr_detail {

void CollectPaths(const Expr& e, std::vector<std::string>* pending, std::set<std::string>* paths) {
  if (e.kind == ExprKind::kColumn) {
    std::string path = e.name;
    // `pending` holds the outermost field first-pushed at its back.
    for (auto it = pending->rbegin(); it != pending->rend(); ++it) {
      const std::string& f = *it;
      path.push_back('.');
      if (f.find('.') != std::string::npos || f.find('`') != std::string::npos) {
        path.push_back('`');
        for (char c : f) {
          if (c == '`') path.push_back('`');
          path.push_back(c);
        }
        path.push_back('`');
      } else {
        path.append(f);
      }
    }
    paths->insert(std::move(path));
    pending->clear();
    return;
  }
  if (IsCallOf(e, "get_field") && e.args.size() >= 2 && e.args[1]->kind == ExprKind::kLiteral &&
      e.args[1]->value.type()->id() == arrow::Type::kUtf8 && e.args[1]->value.is_valid()) {
    pending->emplace_back(e.args[1]->value.bytes_value());
    CollectPaths(*e.args[0], pending, paths);
    for (size_t i = 1; i < e.args.size(); ++i) CollectPaths(*e.args[i], pending, paths);
    return;
  }
  pending->clear();
  for (const auto& a : e.args) CollectPaths(*a, pending, paths);
}

}  // namespace expr_detail

std::vector<std::string> ColumnPaths(const Expr& expr) {
  std::vector<std::string> pending;
  std::set<std::string> paths;
  expr_detail::CollectPaths(expr, &pending, &paths);
  return {paths.begin(), paths.end()};
}

std::vector<std::string> TopLevelColumns(const Expr& expr) {
  std::set<std::string> names;
  VisitPreOrder(expr, [&](const Expr& e) {
    if (e.kind == ExprKind::kColumn) names.insert(e.name);
  });
  return {names.begin(), names.end()};
}

namespace expr_detail {

Result<arrow::FieldPtr> ColumnField(const Expr& e, const arrow::Schema& schema) {
  arrow::FieldPtr f = schema.GetFieldByName(e.name);
  if (f == nullptr) {
    std::vector<std::string> names;
    for (const auto& field : schema.fields()) names.push_back(field->name());
    return SchemaError(StrFormat("No field named {}. Valid fields are {}.", QuoteString(e.name),
                                 StrJoin(names, ", ")));
  }
  return f;
}

}  // namespace expr_detail

Result<arrow::FieldPtr> ExprField(const Expr& e, const arrow::Schema& schema) {
  switch (e.kind) {
    case ExprKind::kColumn:
      return expr_detail::ColumnField(e, schema);
    case ExprKind::kAlias: {
      ASSIGN_OR_RETURN(arrow::FieldPtr inner, ExprField(*e.args[0], schema));
      return inner->WithName(e.name);
    }
    case ExprKind::kScalarFunction: {
      std::vector<arrow::FieldPtr> fields;
      for (const auto& a : e.args) {
        ASSIGN_OR_RETURN(arrow::FieldPtr f, ExprField(*a, schema));
        fields.push_back(std::move(f));
      }
      ASSIGN_OR_RETURN(arrow::FieldPtr f, e.function->ReturnField(e.args, fields));
      return f->WithName(e.ToString());
    }
    default:
      break;
  }
  ASSIGN_OR_RETURN(arrow::DataTypePtr type, ExprType(e, schema));
  ASSIGN_OR_RETURN(bool nullable, ExprNullable(e, schema));
  return arrow::MakeField(e.ToString(), std::move(type), nullable);
}

Result<arrow::DataTypePtr> ExprType(const Expr& e, const arrow::Schema& schema) {
  switch (e.kind) {
    case ExprKind::kColumn: {
      ASSIGN_OR_RETURN(arrow::FieldPtr f, expr_detail::ColumnField(e, schema));
      return f->type();
    }
    case ExprKind::kLiteral:
      return e.value.type();
    case ExprKind::kBinary: {
      if (IsComparison(e.op) || e.op == Operator::kAnd || e.op == Operator::kOr) {
        return arrow::Boolean();
      }
      ASSIGN_OR_RETURN(arrow::DataTypePtr l, ExprType(*e.args[0], schema));
      ASSIGN_OR_RETURN(arrow::DataTypePtr r, ExprType(*e.args[1], schema));
      if (e.op == Operator::kStringConcat) {
        return (l->id() == arrow::Type::kLargeUtf8 || r->id() == arrow::Type::kLargeUtf8)
                   ? arrow::LargeUtf8()
                   : arrow::Utf8();
      }
      return ArithmeticResultType(e.op, l, r);
    }
    case ExprKind::kLike:
    case ExprKind::kNot:
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull:
    case ExprKind::kIsTrue:
    case ExprKind::kIsFalse:
    case ExprKind::kIsNotTrue:
    case ExprKind::kIsNotFalse:
    case ExprKind::kBetween:
    case ExprKind::kInList:
      return arrow::Boolean();
    case ExprKind::kNegative:
    case ExprKind::kAlias:
      return ExprType(*e.args[0], schema);
    case ExprKind::kCast:
    case ExprKind::kTryCast:
      return e.cast_type;
    case ExprKind::kScalarFunction: {
      ASSIGN_OR_RETURN(arrow::FieldPtr f, ExprField(e, schema));
      return f->type();
    }
    case ExprKind::kAggregateFunction: {
      std::vector<arrow::DataTypePtr> types;
      for (const auto& a : e.args) {
        ASSIGN_OR_RETURN(arrow::DataTypePtr t, ExprType(*a, schema));
        types.push_back(std::move(t));
      }
      return e.aggregate->ReturnType(types);
    }
    case ExprKind::kCase: {
      const size_t first_then = e.has_case_operand ? 2 : 1;
      arrow::DataTypePtr result = arrow::Null();
      for (size_t i = first_then; i < e.args.size(); i += 2) {
        ASSIGN_OR_RETURN(arrow::DataTypePtr t, ExprType(*e.args[i], schema));
        if (t->id() != arrow::Type::kNull) return t;
      }
      if (e.has_else) return ExprType(*e.args.back(), schema);
      return result;
    }
  }
  return SqlInternalError("unknown expression kind");
}

Result<bool> ExprNullable(const Expr& e, const arrow::Schema& schema) {
  switch (e.kind) {
    case ExprKind::kColumn: {
      ASSIGN_OR_RETURN(arrow::FieldPtr f, expr_detail::ColumnField(e, schema));
      return f->nullable();
    }
    case ExprKind::kLiteral:
      return e.value.is_null();
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull:
    case ExprKind::kIsTrue:
    case ExprKind::kIsFalse:
    case ExprKind::kIsNotTrue:
    case ExprKind::kIsNotFalse:
      return false;
    case ExprKind::kTryCast:
    case ExprKind::kAggregateFunction:
      return true;
    case ExprKind::kScalarFunction: {
      ASSIGN_OR_RETURN(arrow::FieldPtr f, ExprField(e, schema));
      return f->nullable();
    }
    case ExprKind::kCase:
      if (!e.has_else) return true;
      [[fallthrough]];
    default: {
      for (size_t i = 0; i < e.args.size(); ++i) {
        if (e.kind == ExprKind::kCase && !e.has_case_operand && i % 2 == 0 &&
            i + 1 < e.args.size()) {
          continue;  // a WHEN condition does not make the result null
        }
        ASSIGN_OR_RETURN(bool n, ExprNullable(*e.args[i], schema));
        if (n) return true;
      }
      return false;
    }
  }
}

}  // namespace vantri::sql
