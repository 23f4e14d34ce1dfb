#include "engine/index/scalar/index_expr.h"

#include <utility>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "lib/base/strings.h"
#include "lib/sql/coercion.h"
#include "lib/sql/functions.h"

namespace vantri::quarn {

ScalarIndexExprPtr ScalarIndexExpr::Not(ScalarIndexExprPtr child) {
  return std::make_shared<const ScalarIndexExpr>(Kind::kNot, std::vector{std::move(child)},
                                                 ScalarIndexSearch{});
}
ScalarIndexExprPtr ScalarIndexExpr::And(ScalarIndexExprPtr left, ScalarIndexExprPtr right) {
  return std::make_shared<const ScalarIndexExpr>(
      Kind::kAnd, std::vector{std::move(left), std::move(right)}, ScalarIndexSearch{});
}
ScalarIndexExprPtr ScalarIndexExpr::Or(ScalarIndexExprPtr left, ScalarIndexExprPtr right) {
  return std::make_shared<const ScalarIndexExpr>(
      Kind::kOr, std::vector{std::move(left), std::move(right)}, ScalarIndexSearch{});
}
ScalarIndexExprPtr ScalarIndexExpr::Query(ScalarIndexSearch search) {
  return std::make_shared<const ScalarIndexExpr>(Kind::kQuery, std::vector<ScalarIndexExprPtr>{},
                                                 std::move(search));
}

bool ScalarIndexExpr::NeedsRecheck() const {
  if (kind_ == Kind::kQuery) return search_.needs_recheck;
  for (const ScalarIndexExprPtr& child : children_) {
    if (child->NeedsRecheck()) return true;
  }
  return false;
}

sql::ExprPtr ScalarIndexExpr::ToExpr() const {
  switch (kind_) {
    case Kind::kNot:
      return sql::Not(children_[0]->ToExpr());
    case Kind::kAnd:
      return sql::And(children_[0]->ToExpr(), children_[1]->ToExpr());
    case Kind::kOr:
      return sql::Or(children_[0]->ToExpr(), children_[1]->ToExpr());
    case Kind::kQuery:
      break;
  }
  return search_.query->ToExpr(search_.column);
}

std::string ScalarIndexExpr::DebugString() const {
  switch (kind_) {
    case Kind::kNot:
      return StrCat("Not(", children_[0]->DebugString(), ")");
    case Kind::kAnd:
      return StrCat("And(", children_[0]->DebugString(), ", ", children_[1]->DebugString(), ")");
    case Kind::kOr:
      return StrCat("Or(", children_[0]->DebugString(), ", ", children_[1]->DebugString(), ")");
    case Kind::kQuery:
      break;
  }
  return StrFormat(
      "Query(ScalarIndexSearch {{ column: {}, index_name: {}, query: {}, needs_recheck: {} }})",
      QuoteString(search_.column), QuoteString(search_.index_name), search_.query->DebugString(),
      search_.needs_recheck);
}

IndexExprResult IndexExprResult::Not(IndexExprResult r) {
  const NullableRowAddrSet& set = r.mask.set();
  NullableRowAddrMask swapped = r.mask.kind() == NullableRowAddrMask::Kind::kAllowList
                                    ? NullableRowAddrMask::BlockList(set)
                                    : NullableRowAddrMask::AllowList(set);
  return IndexExprResult{IndexSearchResult::NegatedKind(r.kind), std::move(swapped)};
}

IndexExprResult IndexExprResult::And(IndexExprResult l, IndexExprResult r) {
  using K = SearchResultKind;
  auto both = [&](K kind) {
    return IndexExprResult{kind, NullableRowAddrMask::And(std::move(l.mask), std::move(r.mask))};
  };
  if (l.kind == K::kAtLeast && r.kind == K::kAtLeast) return both(K::kAtLeast);
  if (r.kind == K::kAtLeast) return IndexExprResult{K::kAtMost, std::move(l.mask)};
  if (l.kind == K::kAtLeast) return IndexExprResult{K::kAtMost, std::move(r.mask)};
  if (l.kind == K::kExact && r.kind == K::kExact) return both(K::kExact);
  return both(K::kAtMost);
}

IndexExprResult IndexExprResult::Or(IndexExprResult l, IndexExprResult r) {
  using K = SearchResultKind;
  auto both = [&](K kind) {
    return IndexExprResult{kind, NullableRowAddrMask::Or(std::move(l.mask), std::move(r.mask))};
  };
  if (l.kind == K::kAtMost && r.kind == K::kAtLeast)
    return IndexExprResult{K::kAtLeast, std::move(r.mask)};
  if (l.kind == K::kAtLeast && r.kind == K::kAtMost)
    return IndexExprResult{K::kAtLeast, std::move(l.mask)};
  if (l.kind == K::kAtLeast || r.kind == K::kAtLeast) return both(K::kAtLeast);
  if (l.kind == K::kExact && r.kind == K::kExact) return both(K::kExact);
  return both(K::kAtMost);
}

RowAddrMask IndexExprResult::DropNulls() const {
  const NullableRowAddrSet& set = mask.set();
  if (mask.kind() == NullableRowAddrMask::Kind::kAllowList) {
    return RowAddrMask::AllowList(set.TrueRows());
  }
  RowAddrTreeMap blocked = set.selected();
  blocked.UnionWith(set.nulls());
  return RowAddrMask::BlockList(std::move(blocked));
}

Result<IndexExprResult> EvaluateIndexExpr(const ScalarIndexExpr& expr, const IndexLoader& loader,
                                          IndexMetricsRecorder& metrics) {
  switch (expr.kind()) {
    case ScalarIndexExpr::Kind::kNot: {
      ASSIGN_OR_RETURN(IndexExprResult child,
                       EvaluateIndexExpr(*expr.children()[0], loader, metrics));
      return IndexExprResult::Not(std::move(child));
    }
    case ScalarIndexExpr::Kind::kAnd:
    case ScalarIndexExpr::Kind::kOr: {
      ASSIGN_OR_RETURN(IndexExprResult l, EvaluateIndexExpr(*expr.children()[0], loader, metrics));
      ASSIGN_OR_RETURN(IndexExprResult r, EvaluateIndexExpr(*expr.children()[1], loader, metrics));
      return expr.kind() == ScalarIndexExpr::Kind::kAnd
                 ? IndexExprResult::And(std::move(l), std::move(r))
                 : IndexExprResult::Or(std::move(l), std::move(r));
    }
    case ScalarIndexExpr::Kind::kQuery:
      break;
  }
  const ScalarIndexSearch& search = expr.search();
  ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndex> index,
                   loader.Load(search.column, search.index_name, metrics));
  ASSIGN_OR_RETURN(IndexSearchResult outcome, index->Search(*search.query, metrics));
  return IndexExprResult{outcome.kind, NullableRowAddrMask::AllowList(std::move(outcome.rows))};
}

namespace index_expr_detail {

using sql::Expr;
using sql::ExprKind;
using sql::ExprPtr;
using sql::Operator;

struct Resolved {
  std::string column;
  arrow::DataTypePtr type;
  const IndexQueryParser* parser = nullptr;
};

std::optional<Resolved> Probe(const IndexedColumnLookup& lookup, const std::string& name,
                              const Expr& reference) {
  std::optional<IndexedColumnLookup::Entry> entry = lookup.FindIndex(name);
  if (!entry.has_value() || entry->parser == nullptr) return std::nullopt;
  std::optional<arrow::DataTypePtr> type = entry->parser->CheckReference(reference, entry->type);
  if (!type.has_value()) return std::nullopt;
  return Resolved{name, *type, entry->parser};
}

std::optional<Resolved> ResolveIndexedColumn(const Expr& expr, const IndexedColumnLookup& lookup) {
  // Path form: get_field(get_field(col, 'a'), 'b') is the column path col.a.b.
  std::vector<std::string> fields;
  const Expr* at = &expr;
  while (sql::IsCallOf(*at, "get_field") && at->args.size() == 2 &&
         at->args[1]->kind == ExprKind::kLiteral && at->args[1]->value.is_valid() &&
         at->args[1]->value.type()->id() == arrow::Utf8()->id()) {
    fields.push_back(sql::ScalarDisplay(at->args[1]->value));
    at = at->args[0].get();
  }
  if (at->kind == ExprKind::kColumn) {
    std::vector<std::string> segments{at->name};
    segments.insert(segments.end(), fields.rbegin(), fields.rend());
    if (auto found = Probe(lookup, FormatFieldPath(segments), expr)) return found;
  }
  if (expr.kind == ExprKind::kColumn) return Probe(lookup, expr.name, expr);
  if (expr.kind == ExprKind::kScalarFunction && !expr.args.empty() &&
      expr.args[0]->kind == ExprKind::kColumn) {
    return Probe(lookup, expr.args[0]->name, expr);
  }
  return std::nullopt;
}

// The literal of an operand, converted losslessly to `type`. Casts of
// literals are not evaluated here; such operands stay in the refine filter.
std::optional<sql::ScalarValue> LiteralForColumn(const Expr& expr, const arrow::DataTypePtr& type) {
  if (expr.kind != ExprKind::kLiteral) return std::nullopt;
  return sql::CoerceScalarToType(expr.value, type);
}

const Expr& Unalias(const Expr& expr) {
  const Expr* at = &expr;
  while (at->kind == ExprKind::kAlias) at = at->args[0].get();
  return *at;
}

bool IsBoolean(const arrow::DataTypePtr& type) { return type->id() == arrow::Boolean()->id(); }

std::optional<FilterSplit> Negate(const FilterSplit& split) {
  if (split.index_expr == nullptr) return FilterSplit::RefineOnly(sql::Not(split.refine_filter));
  if (split.refine_filter != nullptr || split.index_expr->NeedsRecheck()) return std::nullopt;
  return FilterSplit::IndexOnly(ScalarIndexExpr::Not(split.index_expr));
}

std::optional<FilterSplit> NegateIf(bool negate, std::optional<FilterSplit> split) {
  if (!negate || !split.has_value()) return split;
  return Negate(*split);
}

Result<std::optional<FilterSplit>> SplitNode(const Expr& node, const IndexedColumnLookup& lookup,
                                             int depth);

std::optional<FilterSplit> SplitComparison(const Expr& binary, const IndexedColumnLookup& lookup) {
  std::optional<Resolved> column = ResolveIndexedColumn(*binary.args[0], lookup);
  if (!column.has_value()) return std::nullopt;
  std::optional<sql::ScalarValue> value = LiteralForColumn(*binary.args[1], column->type);
  if (!value.has_value()) return std::nullopt;
  return column->parser->ParseComparison(column->column, *value, binary.op);
}

bool IsLower(Operator op) { return op == Operator::kGt || op == Operator::kGtEq; }
bool IsUpper(Operator op) { return op == Operator::kLt || op == Operator::kLtEq; }
ScalarBound BoundOf(Operator op, sql::ScalarValue value) {
  const bool strict = op == Operator::kGt || op == Operator::kLt;
  return strict ? ScalarBound::Excluded(std::move(value)) : ScalarBound::Included(std::move(value));
}

// "x > 3 AND x <= 5" as one range search.
std::optional<FilterSplit> MatchRange(const Expr& left, const Expr& right,
                                      const IndexedColumnLookup& lookup) {
  if (left.kind != ExprKind::kBinary || right.kind != ExprKind::kBinary) return std::nullopt;
  std::optional<Resolved> column = ResolveIndexedColumn(*left.args[0], lookup);
  if (!column.has_value()) return std::nullopt;
  if (right.args[0]->kind != ExprKind::kColumn || right.args[0]->name != column->column) {
    return std::nullopt;
  }
  std::optional<sql::ScalarValue> left_value = LiteralForColumn(*left.args[1], column->type);
  std::optional<sql::ScalarValue> right_value = LiteralForColumn(*right.args[1], column->type);
  if (!left_value.has_value() || !right_value.has_value()) return std::nullopt;
  if (IsLower(left.op) && IsUpper(right.op)) {
    return column->parser->ParseBetween(column->column, BoundOf(left.op, *left_value),
                                        BoundOf(right.op, *right_value));
  }
  if (IsUpper(left.op) && IsLower(right.op)) {
    return column->parser->ParseBetween(column->column, BoundOf(right.op, *right_value),
                                        BoundOf(left.op, *left_value));
  }
  return std::nullopt;
}

ExprPtr AndOf(const ExprPtr& a, const ExprPtr& b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return sql::And(a, b);
}

Result<std::optional<FilterSplit>> SplitAnd(const Expr& node, const IndexedColumnLookup& lookup,
                                            int depth) {
  const ExprPtr& left = node.args[0];
  const ExprPtr& right = node.args[1];
  if (auto range = MatchRange(*left, *right, lookup)) return range;
  ASSIGN_OR_RETURN(std::optional<FilterSplit> l, SplitNode(*left, lookup, depth + 1));
  ASSIGN_OR_RETURN(std::optional<FilterSplit> r, SplitNode(*right, lookup, depth + 1));
  if (!l.has_value() && !r.has_value()) return std::optional<FilterSplit>();
  if (!l.has_value()) return FilterSplit{r->index_expr, AndOf(r->refine_filter, left)};
  if (!r.has_value()) return FilterSplit{l->index_expr, AndOf(l->refine_filter, right)};
  ScalarIndexExprPtr index;
  if (l->index_expr != nullptr && r->index_expr != nullptr) {
    index = ScalarIndexExpr::And(l->index_expr, r->index_expr);
  } else {
    index = l->index_expr != nullptr ? l->index_expr : r->index_expr;
  }
  return FilterSplit{index, AndOf(l->refine_filter, r->refine_filter)};
}

Result<std::optional<FilterSplit>> SplitOr(const Expr& node, const IndexedColumnLookup& lookup,
                                           int depth) {
  ASSIGN_OR_RETURN(std::optional<FilterSplit> l, SplitNode(*node.args[0], lookup, depth + 1));
  ASSIGN_OR_RETURN(std::optional<FilterSplit> r, SplitNode(*node.args[1], lookup, depth + 1));
  if (!l.has_value() || !r.has_value() || l->index_expr == nullptr || r->index_expr == nullptr ||
      l->refine_filter != nullptr || r->refine_filter != nullptr) {
    return std::optional<FilterSplit>();
  }
  return FilterSplit::IndexOnly(ScalarIndexExpr::Or(l->index_expr, r->index_expr));
}

Result<std::optional<FilterSplit>> SplitNode(const Expr& raw, const IndexedColumnLookup& lookup,
                                             int depth) {
  if (depth >= kMaxIndexExprDepth) {
    return Error::InvalidInputMessage(StrFormat(
        "the filter expression is too long, quarn limit the max number of conditions to {}",
        kMaxIndexExprDepth));
  }
  const Expr& node = Unalias(raw);
  switch (node.kind) {
    case ExprKind::kColumn: {
      std::optional<Resolved> column = ResolveIndexedColumn(node, lookup);
      if (!column.has_value() || !IsBoolean(column->type)) return std::optional<FilterSplit>();
      return column->parser->ParseIsBool(column->column, true);
    }
    case ExprKind::kBinary:
      switch (node.op) {
        case Operator::kEq:
        case Operator::kLt:
        case Operator::kLtEq:
        case Operator::kGt:
        case Operator::kGtEq:
          return SplitComparison(node, lookup);
        case Operator::kNotEq:
          return NegateIf(true, SplitComparison(node, lookup));
        case Operator::kAnd:
          return SplitAnd(node, lookup, depth);
        case Operator::kOr:
          return SplitOr(node, lookup, depth);
        default:
          return std::optional<FilterSplit>();
      }
    case ExprKind::kNot: {
      ASSIGN_OR_RETURN(std::optional<FilterSplit> inner,
                       SplitNode(*node.args[0], lookup, depth + 1));
      return NegateIf(true, std::move(inner));
    }
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull: {
      std::optional<Resolved> column = ResolveIndexedColumn(*node.args[0], lookup);
      if (!column.has_value()) return std::optional<FilterSplit>();
      return NegateIf(node.kind == ExprKind::kIsNotNull,
                      column->parser->ParseIsNull(column->column));
    }
    case ExprKind::kIsTrue:
    case ExprKind::kIsFalse: {
      std::optional<Resolved> column = ResolveIndexedColumn(*node.args[0], lookup);
      if (!column.has_value() || !IsBoolean(column->type)) return std::optional<FilterSplit>();
      return column->parser->ParseIsBool(column->column, node.kind == ExprKind::kIsTrue);
    }
    case ExprKind::kBetween: {
      std::optional<Resolved> column = ResolveIndexedColumn(*node.args[0], lookup);
      if (!column.has_value()) return std::optional<FilterSplit>();
      std::optional<sql::ScalarValue> low = LiteralForColumn(*node.args[1], column->type);
      std::optional<sql::ScalarValue> high = LiteralForColumn(*node.args[2], column->type);
      if (!low.has_value() || !high.has_value()) return std::optional<FilterSplit>();
      return NegateIf(node.negated,
                      column->parser->ParseBetween(column->column, ScalarBound::Included(*low),
                                                   ScalarBound::Included(*high)));
    }
    case ExprKind::kScalarFunction: {
      if (node.args.empty() || node.function == nullptr) return std::optional<FilterSplit>();
      std::optional<Resolved> column = ResolveIndexedColumn(*node.args[0], lookup);
      if (!column.has_value()) return std::optional<FilterSplit>();
      return column->parser->ParseFunction(column->column, column->type, *node.function, node.args);
    }
    case ExprKind::kInList: {
      std::optional<Resolved> column = ResolveIndexedColumn(*node.args[0], lookup);
      if (!column.has_value()) return std::optional<FilterSplit>();
      std::vector<sql::ScalarValue> values;
      for (size_t i = 1; i < node.args.size(); ++i) {
        std::optional<sql::ScalarValue> value = LiteralForColumn(*node.args[i], column->type);
        if (!value.has_value()) return std::optional<FilterSplit>();
        values.push_back(std::move(*value));
      }
      return NegateIf(node.negated, column->parser->ParseInList(column->column, values));
    }
    default:
      return std::optional<FilterSplit>();
  }
}

}  // namespace index_expr_detail

Result<FilterSplit> SplitFilter(const sql::ExprPtr& filter, const IndexedColumnLookup& lookup) {
  ASSIGN_OR_RETURN(std::optional<FilterSplit> split,
                   index_expr_detail::SplitNode(*filter, lookup, 0));
  if (!split.has_value()) return FilterSplit::RefineOnly(filter);
  return std::move(*split);
}

}  // namespace vantri::quarn
