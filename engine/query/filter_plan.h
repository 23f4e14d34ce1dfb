// `FilterPlan`: a scan filter split into the part scalar indexes answer (the
// index query), the part evaluated on rows (the refine expression) and the
// whole filter; and `CreateFilterPlan`, which simplifies a filter once and
// lets the index layer split it.
//
// The index layer owns the concrete index query and the splitter; planning
// only carries the query and asks it whether its rows need a re-check. A
// version without scalar indexes has empty index information, and then the
// whole filter is the refine expression.
//
// Thread safety: plans are plain values of immutable parts; the splitter must
// be callable from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/status.h"
#include "lib/sql/expr.h"

namespace vantri::sql {
class ExprPlanner;
class FunctionRegistry;
}  // namespace vantri::sql

namespace vantri::quarn {

// The part of a filter that scalar indexes answer.
class PlannedIndexQuery {
 public:
  virtual ~PlannedIndexQuery() = default;
  // True when the rows the query selects must be tested against the query's
  // own conditions again (the index answer is a superset).
  virtual bool NeedsRecheck() const = 0;
  virtual std::string ToString() const = 0;
};
using PlannedIndexQueryPtr = std::shared_ptr<const PlannedIndexQuery>;

// One scalar index able to serve filters on a column.
struct IndexedColumn {
  std::string index_name;
  std::string index_type;
};

// The scalar indexes of one table version, by the column they serve; empty
// for a version without scalar indexes.
struct ScalarIndexInfo {
  std::map<std::string, IndexedColumn, std::less<>> columns;
  bool empty() const { return columns.empty(); }
};

// The index layer's split of one simplified filter: the index query and what
// remains to test on rows (null when the query answers everything).
struct IndexSplit {
  PlannedIndexQueryPtr index_query;
  sql::ExprPtr refine_expr;
};
// Returns none when no part of the filter can use an index.
using IndexSplitter = std::function<Result<std::optional<IndexSplit>>(const sql::ExprPtr& filter,
                                                                      const ScalarIndexInfo& info)>;

struct FilterPlan {
  // Evaluated on rows; null when absent.
  sql::ExprPtr refine_expr;
  // The whole simplified filter; null when absent. Invariant: present whenever
  // `refine_expr` or `index_query` is.
  sql::ExprPtr full_expr;
  // Answered by scalar indexes; null when absent.
  PlannedIndexQueryPtr index_query;
  // The index query's rows need no re-check.
  bool skip_recheck = false;

  // No expression, no index query, `skip_recheck` false.
  static FilterPlan Empty() { return FilterPlan{}; }
  // `expr` as both refine and full expression, no index query, no re-check.
  static FilterPlan NewRefineOnly(sql::ExprPtr expr);

  // Drops the index query; the refine expression becomes the full one.
  void ToRefineOnly();
  // Removes every expression and the index query; `skip_recheck` false.
  void Clear() { *this = Empty(); }

  bool has_refine() const { return refine_expr != nullptr; }
  bool has_index_query() const { return index_query != nullptr; }
  // Neither a refine expression nor an index query: nothing filters rows.
  bool is_empty() const { return refine_expr == nullptr && index_query == nullptr; }

  // "FilterPlan { refine: .., full: .., index_query: .., skip_recheck: .. }".
  std::string DebugString() const;
};

// The functions a scan filter may call: the SQL built-ins and the engine's own
// "contains_tokens". Built once per process on first use, then shared
// read-only by every planning thread.
std::shared_ptr<const sql::FunctionRegistry> ScanFunctionRegistry();

// Simplifies `filter` once against the planner's schema (its error is
// returned unchanged). Without `allow_index`: the simplified filter is the
// refine and full expression, no index query, `skip_recheck` true. With it:
// `splitter` (when set and `info` is not empty) splits the simplified filter;
// when nothing can use an index the whole filter is the refine expression and
// `skip_recheck` false; otherwise `skip_recheck` is true exactly when the
// index query needs no re-check.
Result<FilterPlan> CreateFilterPlan(const sql::ExprPlanner& planner, sql::ExprPtr filter,
                                    const ScalarIndexInfo& info, bool allow_index,
                                    const IndexSplitter& splitter = {});

}  // namespace vantri::quarn
