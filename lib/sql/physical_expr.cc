#include "lib/sql/physical_expr.h"

#include <chrono>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "lib/sql/coercion.h"
#include "lib/sql/error.h"
#include "lib/sql/kernels.h"
#include "lib/sql/planner.h"

namespace vantri::sql {

struct PhysicalExpr::Node {
  ExprPtr expr;
  int column_index = -1;
  std::vector<std::unique_ptr<Node>> children;
  // IN lists whose items are all literals: the non-null items, hashed once
  // when bound, so each batch costs one probe per row.
  bool literal_list = false;
  // A type the set cannot hash fails when a batch is evaluated, not earlier.
  Result<arrow::HashedValueSet> value_set = Status::Make(arrow::ArrowCode::kInvalid, "unbound");
  bool set_has_null = false;
  arrow::DataTypePtr type;  // result type (CASE)
};

namespace physical_detail {

using Node = PhysicalExpr::Node;
using arrow::ArrayPtr;

// The items as one array of `type`, built in one pass for text, binary and
// integer types (an IN list may hold many thousands of ids).
Result<ArrayPtr> ValueSet(const arrow::DataTypePtr& type,
                          const std::vector<const ScalarValue*>& items) {
  switch (type->id()) {
    case arrow::Type::kUtf8:
    case arrow::Type::kBinary: {
      arrow::StringBuilder b(type);
      for (const ScalarValue* v : items) b.Append(v->bytes_value());
      return b.Finish();
    }
    case arrow::Type::kLargeUtf8:
    case arrow::Type::kLargeBinary: {
      arrow::LargeStringBuilder b(type);
      for (const ScalarValue* v : items) b.Append(v->bytes_value());
      return b.Finish();
    }
    case arrow::Type::kInt64: {
      arrow::NumericBuilder<int64_t> b(type);
      b.Reserve(static_cast<int64_t>(items.size()));
      for (const ScalarValue* v : items) b.Append(v->int_value());
      return b.Finish();
    }
    case arrow::Type::kUInt64: {
      arrow::NumericBuilder<uint64_t> b(type);
      b.Reserve(static_cast<int64_t>(items.size()));
      for (const ScalarValue* v : items) b.Append(v->uint_value());
      return b.Finish();
    }
    default:
      break;
  }
  if (items.empty()) return arrow::MakeEmptyArray(type);
  arrow::ArrayVector pieces;
  pieces.reserve(items.size());
  for (const ScalarValue* v : items) {
    ASSIGN_OR_RETURN(ArrayPtr a, v->ToArray(1));
    pieces.push_back(std::move(a));
  }
  return arrow::Concat(pieces);
}

Result<std::unique_ptr<Node>> Bind(const ExprPtr& expr, const arrow::Schema& schema) {
  auto node = std::make_unique<Node>();
  node->expr = expr;
  if (expr->kind == ExprKind::kColumn) {
    node->column_index = schema.GetFieldIndex(expr->name);
    if (node->column_index < 0) {
      ASSIGN_OR_RETURN(arrow::FieldPtr ignored, ExprField(*expr, schema));
    }
    return node;
  }
  if (expr->kind == ExprKind::kAggregateFunction) {
    return PlanError(
        StrFormat("Aggregate function {} cannot be evaluated per row", expr->ToString()));
  }
  if (expr->kind == ExprKind::kInList) {
    bool all_literal = true;
    for (size_t i = 1; i < expr->args.size(); ++i) {
      if (expr->args[i]->kind != ExprKind::kLiteral) {
        all_literal = false;
        break;
      }
    }
    if (all_literal) {
      ASSIGN_OR_RETURN(arrow::DataTypePtr type, ExprType(*expr->args[0], schema));
      ASSIGN_OR_RETURN(node->children.emplace_back(), Bind(expr->args[0], schema));
      node->literal_list = true;
      std::vector<const ScalarValue*> items;
      items.reserve(expr->args.size());
      for (size_t i = 1; i < expr->args.size(); ++i) {
        const ScalarValue& v = expr->args[i]->value;
        if (v.is_null()) {
          node->set_has_null = true;
          continue;
        }
        if (!v.type()->Equals(*type)) {
          return PlanError(StrFormat("IN list item {} does not have the type {}",
                                     ScalarDebugString(v), type->ToString()));
        }
        items.push_back(&v);
      }
      ASSIGN_OR_RETURN(ArrayPtr values, ValueSet(type, items));
      node->value_set = arrow::HashedValueSet::Make(std::move(values));
      return node;
    }
  }
  if (expr->kind == ExprKind::kCase) {
    ASSIGN_OR_RETURN(node->type, ExprType(*expr, schema));
  }
  node->children.reserve(expr->args.size());
  for (const auto& a : expr->args) {
    ASSIGN_OR_RETURN(auto child, Bind(a, schema));
    node->children.push_back(std::move(child));
  }
  return node;
}

Result<ColumnarValue> Eval(const Node& node, const arrow::RecordBatch& batch,
                           const EvalContext& ctx);

Result<ColumnarValue> EvalInList(const Node& node, const arrow::RecordBatch& batch,
                                 const EvalContext& ctx) {
  const Expr& e = *node.expr;
  const int64_t n = batch.num_rows();
  ASSIGN_OR_RETURN(ColumnarValue x, Eval(*node.children[0], batch, ctx));
  ColumnarValue result = ScalarValue::MakeBool(false);
  if (node.literal_list) {
    const bool scalar = x.is_scalar();
    if (x.type()->id() == arrow::Type::kNull) {
      result = ScalarValue::MakeNull(arrow::Boolean());
    } else {
      ASSIGN_OR_RETURN(ArrayPtr values, x.ToArray(scalar ? 1 : n));
      if (!node.value_set.ok()) return node.value_set.status();
      ASSIGN_OR_RETURN(ArrayPtr found, node.value_set->Lookup(*values));
      result = found;
      if (scalar) {
        ASSIGN_OR_RETURN(ScalarValue s, ScalarValue::FromArray(*found, 0));
        result = std::move(s);
      }
    }
    if (node.set_has_null) {
      // No match against a list holding NULL is unknown, not false.
      ASSIGN_OR_RETURN(
          result, LogicalValues(Operator::kOr, result, ScalarValue::MakeNull(arrow::Boolean()), n));
    }
  } else {
    for (size_t i = 1; i < node.children.size(); ++i) {
      ASSIGN_OR_RETURN(ColumnarValue item, Eval(*node.children[i], batch, ctx));
      ASSIGN_OR_RETURN(ColumnarValue eq, CompareValues(Operator::kEq, x, item, n));
      ASSIGN_OR_RETURN(result, LogicalValues(Operator::kOr, result, eq, n));
    }
  }
  if (e.negated) return NotValue(result);
  return result;
}

// The rows of `batch` where `mask` (no nulls) is set.
Result<arrow::RecordBatchPtr> SelectRows(const arrow::RecordBatch& batch, const arrow::Array& mask,
                                         int64_t count) {
  if (batch.num_columns() == 0) {
    return arrow::RecordBatch::MakeUnchecked(batch.schema(), {}, count);
  }
  return arrow::Filter(batch, mask);
}

// CASE evaluates each WHEN only on the rows no earlier WHEN took, and each
// THEN / ELSE only on the rows it answers, so that a branch never fails on rows
// it does not answer (CASE WHEN n = 0 THEN 0 ELSE 10 / n END).
Result<ColumnarValue> EvalCase(const Node& node, const arrow::RecordBatch& batch,
                               const EvalContext& ctx) {
  const Expr& e = *node.expr;
  const int64_t n = batch.num_rows();
  const size_t first = e.has_case_operand ? 1 : 0;
  const size_t pairs_end = node.children.size() - (e.has_else ? 1 : 0);
  // Row r of the result is row second of branches[first].
  std::vector<std::pair<size_t, size_t>> picks(static_cast<size_t>(n));
  arrow::ArrayVector branches;
  ASSIGN_OR_RETURN(ArrayPtr nulls, arrow::MakeArrayOfNulls(node.type, 1));
  branches.push_back(nulls);  // rows no branch answers
  std::vector<int64_t> rows(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) rows[static_cast<size_t>(r)] = r;
  arrow::RecordBatchPtr rest = batch.Slice(0, n);

  auto take_branch = [&](const Node& value, const arrow::RecordBatch& part,
                         const std::vector<int64_t>& part_rows) -> Status {
    ASSIGN_OR_RETURN(ColumnarValue v, Eval(value, part, ctx));
    ASSIGN_OR_RETURN(ColumnarValue cast, CastValue(v, node.type, false));
    ASSIGN_OR_RETURN(ArrayPtr array, cast.ToArray(part.num_rows()));
    const size_t index = branches.size();
    branches.push_back(std::move(array));
    for (size_t k = 0; k < part_rows.size(); ++k) {
      picks[static_cast<size_t>(part_rows[k])] = {index, k};
    }
    return Status::OK();
  };

  for (size_t i = first; i + 1 < pairs_end && !rows.empty(); i += 2) {
    const int64_t m = rest->num_rows();
    ASSIGN_OR_RETURN(ColumnarValue cond, Eval(*node.children[i], *rest, ctx));
    if (e.has_case_operand) {
      ASSIGN_OR_RETURN(ColumnarValue operand, Eval(*node.children[0], *rest, ctx));
      ASSIGN_OR_RETURN(cond, CompareValues(Operator::kEq, operand, cond, m));
    }
    ASSIGN_OR_RETURN(ArrayPtr cond_array, cond.ToArray(m));
    if (cond_array->type_id() != arrow::Type::kBoolean) {
      ASSIGN_OR_RETURN(cond_array, CastArray(*cond_array, arrow::Boolean(), false));
    }
    arrow::BooleanView conds(*cond_array);
    arrow::BooleanBuilder hit_mask, miss_mask;
    std::vector<int64_t> hit_rows, miss_rows;
    for (int64_t j = 0; j < m; ++j) {
      const bool hit = !conds.IsNull(j) && conds.Value(j);
      hit_mask.Append(hit);
      miss_mask.Append(!hit);
      (hit ? hit_rows : miss_rows).push_back(rows[static_cast<size_t>(j)]);
    }
    ASSIGN_OR_RETURN(ArrayPtr hits, hit_mask.Finish());
    ASSIGN_OR_RETURN(ArrayPtr misses, miss_mask.Finish());
    if (!hit_rows.empty()) {
      ASSIGN_OR_RETURN(auto part, SelectRows(*rest, *hits, static_cast<int64_t>(hit_rows.size())));
      TRY(take_branch(*node.children[i + 1], *part, hit_rows));
    }
    ASSIGN_OR_RETURN(rest, SelectRows(*rest, *misses, static_cast<int64_t>(miss_rows.size())));
    rows = std::move(miss_rows);
  }
  if (e.has_else && !rows.empty()) TRY(take_branch(*node.children.back(), *rest, rows));
  if (n == 0) {
    ASSIGN_OR_RETURN(ArrayPtr empty, arrow::MakeEmptyArray(node.type));
    return ColumnarValue(std::move(empty));
  }
  ASSIGN_OR_RETURN(ArrayPtr out, arrow::Interleave(branches, picks));
  return ColumnarValue(std::move(out));
}

Result<ColumnarValue> Eval(const Node& node, const arrow::RecordBatch& batch,
                           const EvalContext& ctx) {
  const Expr& e = *node.expr;
  const int64_t n = batch.num_rows();
  auto child = [&](size_t i) { return Eval(*node.children[i], batch, ctx); };
  switch (e.kind) {
    case ExprKind::kColumn: {
      int index = node.column_index;
      if (index < 0 || index >= batch.num_columns() ||
          batch.schema()->field(index)->name() != e.name) {
        index = batch.schema()->GetFieldIndex(e.name);
      }
      if (index < 0) {
        return SchemaError(StrFormat("No field named {} in the batch", QuoteString(e.name)));
      }
      return ColumnarValue(batch.column(index));
    }
    case ExprKind::kLiteral:
      return ColumnarValue(e.value);
    case ExprKind::kBinary: {
      ASSIGN_OR_RETURN(ColumnarValue l, child(0));
      if (e.op == Operator::kAnd || e.op == Operator::kOr) {
        // A decisive scalar on the left settles every row without the right.
        if (l.is_scalar() && l.scalar().is_valid() && l.type()->id() == arrow::Type::kBoolean &&
            l.scalar().bool_value() == (e.op == Operator::kOr)) {
          return l;
        }
        ASSIGN_OR_RETURN(ColumnarValue r, child(1));
        return LogicalValues(e.op, l, r, n);
      }
      ASSIGN_OR_RETURN(ColumnarValue r, child(1));
      if (IsComparison(e.op)) return CompareValues(e.op, l, r, n);
      if (e.op == Operator::kStringConcat) return ConcatValues(l, r, n);
      return ArithmeticValues(e.op, l, r, n);
    }
    case ExprKind::kLike: {
      ASSIGN_OR_RETURN(ColumnarValue text, child(0));
      ASSIGN_OR_RETURN(ColumnarValue pattern, child(1));
      return LikeValues(text, pattern, e.escape, e.case_insensitive, e.negated, n);
    }
    case ExprKind::kNot: {
      ASSIGN_OR_RETURN(ColumnarValue v, child(0));
      return NotValue(v);
    }
    case ExprKind::kNegative: {
      ASSIGN_OR_RETURN(ColumnarValue v, child(0));
      return NegateValue(v);
    }
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull:
    case ExprKind::kIsTrue:
    case ExprKind::kIsFalse:
    case ExprKind::kIsNotTrue:
    case ExprKind::kIsNotFalse: {
      ASSIGN_OR_RETURN(ColumnarValue v, child(0));
      return IsTestValue(e.kind, v);
    }
    case ExprKind::kBetween: {
      ASSIGN_OR_RETURN(ColumnarValue x, child(0));
      ASSIGN_OR_RETURN(ColumnarValue low, child(1));
      ASSIGN_OR_RETURN(ColumnarValue high, child(2));
      ASSIGN_OR_RETURN(ColumnarValue ge, CompareValues(Operator::kGtEq, x, low, n));
      ASSIGN_OR_RETURN(ColumnarValue le, CompareValues(Operator::kLtEq, x, high, n));
      ASSIGN_OR_RETURN(ColumnarValue both, LogicalValues(Operator::kAnd, ge, le, n));
      if (e.negated) return NotValue(both);
      return both;
    }
    case ExprKind::kInList:
      return EvalInList(node, batch, ctx);
    case ExprKind::kCast:
    case ExprKind::kTryCast: {
      ASSIGN_OR_RETURN(ColumnarValue v, child(0));
      return CastValue(v, e.cast_type, e.kind == ExprKind::kTryCast);
    }
    case ExprKind::kScalarFunction: {
      std::vector<ColumnarValue> args;
      args.reserve(node.children.size());
      for (size_t i = 0; i < node.children.size(); ++i) {
        ASSIGN_OR_RETURN(ColumnarValue v, child(i));
        args.push_back(std::move(v));
      }
      return e.function->Invoke(args, n, ctx);
    }
    case ExprKind::kAlias:
      return child(0);
    case ExprKind::kCase:
      return EvalCase(node, batch, ctx);
    case ExprKind::kAggregateFunction:
      break;
  }
  return ExecutionError(StrFormat("{} cannot be evaluated per row", e.ToString()));
}

}  // namespace physical_detail

PhysicalExpr::~PhysicalExpr() = default;

Result<std::shared_ptr<const PhysicalExpr>> PhysicalExpr::Make(const ExprPtr& expr,
                                                               const arrow::Schema& schema) {
  auto out = std::shared_ptr<PhysicalExpr>(new PhysicalExpr());
  out->expr_ = expr;
  ASSIGN_OR_RETURN(out->field_, ExprField(*expr, schema));
  ASSIGN_OR_RETURN(out->root_, physical_detail::Bind(expr, schema));
  return std::shared_ptr<const PhysicalExpr>(std::move(out));
}

Result<ColumnarValue> PhysicalExpr::Evaluate(const arrow::RecordBatch& batch,
                                             const EvalContext& context) const {
  return physical_detail::Eval(*root_, batch, context);
}

Result<arrow::ArrayPtr> PhysicalExpr::EvaluateToArray(const arrow::RecordBatch& batch,
                                                      const EvalContext& context) const {
  ASSIGN_OR_RETURN(ColumnarValue v, Evaluate(batch, context));
  return v.ToArray(batch.num_rows());
}

}  // namespace vantri::sql
