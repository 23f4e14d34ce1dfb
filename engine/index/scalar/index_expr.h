// Index expressions: which pieces of a scan's filter the table's scalar
// indexes can answer. `SplitFilter` divides a filter into an index part (a
// tree of index searches) and a refine part (a filter applied to the rows
// read), so that filter = index part AND refine part. What each index type can
// answer is its query parser's decision.
//
// Thread safety: everything here is an immutable value or a stateless
// function; parsers and queries are shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/nullable_row_addr.h"
#include "engine/core/row_addr.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/scalar_value.h"

namespace vantri::quarn {

// Nested logical operators a filter may hold before splitting is refused.
inline constexpr int kMaxIndexExprDepth = 500;

struct ScalarBound {
  enum class Kind : uint8_t { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  sql::ScalarValue value;
  static ScalarBound Included(sql::ScalarValue v) { return {Kind::kIncluded, std::move(v)}; }
  static ScalarBound Excluded(sql::ScalarValue v) { return {Kind::kExcluded, std::move(v)}; }
};

// One leaf of an index expression.
struct ScalarIndexSearch {
  std::string column;
  std::string index_name;
  std::shared_ptr<const IndexQuery> query;
  // The rows the index returns must be confirmed against the filter.
  bool needs_recheck = false;
};

class ScalarIndexExpr;
using ScalarIndexExprPtr = std::shared_ptr<const ScalarIndexExpr>;

class ScalarIndexExpr {
 public:
  enum class Kind : uint8_t { kNot, kAnd, kOr, kQuery };

  static ScalarIndexExprPtr Not(ScalarIndexExprPtr child);
  static ScalarIndexExprPtr And(ScalarIndexExprPtr left, ScalarIndexExprPtr right);
  static ScalarIndexExprPtr Or(ScalarIndexExprPtr left, ScalarIndexExprPtr right);
  static ScalarIndexExprPtr Query(ScalarIndexSearch search);

  Kind kind() const { return kind_; }
  // kNot: one; kAnd, kOr: left, right; kQuery: none.
  const std::vector<ScalarIndexExprPtr>& children() const { return children_; }
  // REQUIRES: kind() == kQuery.
  const ScalarIndexSearch& search() const { return search_; }

  // True when some leaf needs its rows rechecked.
  bool NeedsRecheck() const;
  // The expression as a filter again.
  sql::ExprPtr ToExpr() const;
  // "And(Query(ScalarIndexSearch { column: x, index_name: i, query: .. }), ..)".
  std::string DebugString() const;

  // Use the factories.
  ScalarIndexExpr(Kind kind, std::vector<ScalarIndexExprPtr> children, ScalarIndexSearch search)
      : kind_(kind), children_(std::move(children)), search_(std::move(search)) {}

 private:
  Kind kind_;
  std::vector<ScalarIndexExprPtr> children_;
  ScalarIndexSearch search_;
};

// filter = index_expr AND refine_filter; an absent part counts as true. At
// least one part is present.
struct FilterSplit {
  ScalarIndexExprPtr index_expr;
  sql::ExprPtr refine_filter;

  static FilterSplit IndexOnly(ScalarIndexExprPtr expr) { return FilterSplit{std::move(expr), {}}; }
  static FilterSplit RefineOnly(sql::ExprPtr expr) { return FilterSplit{{}, std::move(expr)}; }
};

// Turns conditions on one indexed column into index searches. Each parse
// operation answers nothing when the index cannot serve the condition (the
// default), or a split with an index part and no refine part.
class IndexQueryParser {
 public:
  virtual ~IndexQueryParser() = default;
  virtual std::string DebugString() const = 0;
  virtual std::optional<FilterSplit> ParseBetween(std::string_view column, const ScalarBound& low,
                                                  const ScalarBound& high) const {
    return std::nullopt;
  }
  virtual std::optional<FilterSplit> ParseInList(
      std::string_view column, const std::vector<sql::ScalarValue>& values) const {
    return std::nullopt;
  }
  virtual std::optional<FilterSplit> ParseIsBool(std::string_view column, bool value) const {
    return std::nullopt;
  }
  virtual std::optional<FilterSplit> ParseIsNull(std::string_view column) const {
    return std::nullopt;
  }
  virtual std::optional<FilterSplit> ParseComparison(std::string_view column,
                                                     const sql::ScalarValue& value,
                                                     sql::Operator op) const {
    return std::nullopt;
  }
  virtual std::optional<FilterSplit> ParseFunction(std::string_view column,
                                                   const arrow::DataTypePtr& type,
                                                   const sql::ScalarFunction& function,
                                                   const sql::ExprVector& args) const {
    return std::nullopt;
  }
  // The type under which the parser accepts `expr` as a reference to its
  // column; by default a plain column reference, answered with `type`.
  virtual std::optional<arrow::DataTypePtr> CheckReference(const sql::Expr& expr,
                                                           const arrow::DataTypePtr& type) const {
    if (expr.kind == sql::ExprKind::kColumn) return type;
    return std::nullopt;
  }
};

// The indexes a scan may use, by column name or formatted field path.
class IndexedColumnLookup {
 public:
  virtual ~IndexedColumnLookup() = default;
  struct Entry {
    arrow::DataTypePtr type;
    const IndexQueryParser* parser = nullptr;
  };
  virtual std::optional<Entry> FindIndex(std::string_view column) const = 0;
};

// The answer of an index expression: how far `mask` can be trusted (see
// `SearchResultKind`) and the rows, three-valued.
struct IndexExprResult {
  SearchResultKind kind = SearchResultKind::kExact;
  NullableRowAddrMask mask = NullableRowAddrMask::AllowList(NullableRowAddrSet());

  static IndexExprResult And(IndexExprResult l, IndexExprResult r);
  static IndexExprResult Or(IndexExprResult l, IndexExprResult r);
  static IndexExprResult Not(IndexExprResult r);
  // The mask with rows whose value is NULL never selected.
  RowAddrMask DropNulls() const;
};

// Opens the index a leaf searches; the dataset's loader serves repeated
// loads from the session cache.
class IndexLoader {
 public:
  virtual ~IndexLoader() = default;
  virtual Result<std::shared_ptr<const ScalarIndex>> Load(std::string_view column,
                                                          std::string_view index_name,
                                                          IndexMetricsRecorder& metrics) const = 0;
};

// Evaluates `expr` against the loaded indexes. Errors of loads and searches
// are returned unchanged; under And and Or the left side's error decides.
Result<IndexExprResult> EvaluateIndexExpr(const ScalarIndexExpr& expr, const IndexLoader& loader,
                                          IndexMetricsRecorder& metrics);

// Splits `filter`. InvalidInput "the filter expression is too long, quarn limit
// the max number of conditions to 500" when logical operators nest that deep.
// When nothing can be indexed the whole filter is the refine part.
Result<FilterSplit> SplitFilter(const sql::ExprPtr& filter, const IndexedColumnLookup& lookup);

}  // namespace vantri::quarn
