#include "engine/query/filter_plan.h"

#include <utility>

#include "engine/core/error.h"
#include "engine/index/scalar/substring.h"
#include "lib/base/strings.h"
#include "lib/sql/functions.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

namespace filter_plan_detail {

std::string ExprText(const sql::ExprPtr& expr) {
  return expr == nullptr ? std::string("None") : StrCat("Some(", expr->ToString(), ")");
}

}  // namespace filter_plan_detail

FilterPlan FilterPlan::NewRefineOnly(sql::ExprPtr expr) {
  FilterPlan plan;
  plan.refine_expr = expr;
  plan.full_expr = std::move(expr);
  plan.skip_recheck = true;
  return plan;
}

void FilterPlan::ToRefineOnly() {
  index_query = nullptr;
  refine_expr = full_expr;
}

std::string FilterPlan::DebugString() const {
  namespace fd = filter_plan_detail;
  return StrCat(
      "FilterPlan { refine: ", fd::ExprText(refine_expr), ", full: ", fd::ExprText(full_expr),
      ", index_query: ",
      index_query == nullptr ? std::string("None") : StrCat("Some(", index_query->ToString(), ")"),
      ", skip_recheck: ", skip_recheck ? "true" : "false", " }");
}

std::shared_ptr<const sql::FunctionRegistry> ScanFunctionRegistry() {
  static const std::shared_ptr<const sql::FunctionRegistry> kRegistry = [] {
    std::shared_ptr<sql::FunctionRegistry> registry = sql::FunctionRegistry::WithBuiltins();
    registry->RegisterScalar(ContainsTokensFunction());
    return std::shared_ptr<const sql::FunctionRegistry>(std::move(registry));
  }();
  return kRegistry;
}

Result<FilterPlan> CreateFilterPlan(const sql::ExprPlanner& planner, sql::ExprPtr filter,
                                    const ScalarIndexInfo& info, bool allow_index,
                                    const IndexSplitter& splitter) {
  ASSIGN_OR_RETURN_WITH(sql::ExprPtr simplified, planner.OptimizeExpr(std::move(filter)),
                        [](const Status& s) { return FromQueryEngineError(s); });
  if (!allow_index) return FilterPlan::NewRefineOnly(std::move(simplified));

  FilterPlan plan;
  plan.full_expr = simplified;
  plan.refine_expr = simplified;
  plan.skip_recheck = false;
  if (!splitter || info.empty()) return plan;

  ASSIGN_OR_RETURN(std::optional<IndexSplit> split, splitter(simplified, info));
  if (!split.has_value()) return plan;
  plan.index_query = std::move(split->index_query);
  plan.refine_expr = std::move(split->refine_expr);
  plan.skip_recheck = plan.index_query != nullptr && !plan.index_query->NeedsRecheck();
  return plan;
}

}  // namespace vantri::quarn
