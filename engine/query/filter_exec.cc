// QuarnFilterExec: the query layer's filter node with its logical filter.
#include <utility>

#include "engine/core/error.h"
#include "engine/query/scan_nodes.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

namespace filter_exec_detail {

const sql::FilterExec& AsFilter(const sql::PlanPtr& plan) {
  return static_cast<const sql::FilterExec&>(*plan);
}

}  // namespace filter_exec_detail

QuarnFilterExec::QuarnFilterExec(sql::ExprPtr expr, sql::PlanPtr filter)
    : expr_(std::move(expr)), filter_(std::move(filter)) {}

Result<std::shared_ptr<const QuarnFilterExec>> QuarnFilterExec::TryNew(sql::ExprPtr expr,
                                                                       sql::PlanPtr input) {
  sql::ExprPlanner planner(input->schema());
  auto physical = planner.CreatePhysicalExpr(expr);
  if (!physical.ok()) return FromQueryEngineError(physical.status());
  auto filter = sql::FilterExec::Make((*physical)->expr(), std::move(input));
  if (!filter.ok()) return FromQueryEngineError(filter.status());
  return std::make_shared<const QuarnFilterExec>(std::move(expr), sql::PlanPtr(std::move(*filter)));
}

std::string QuarnFilterExec::Display(sql::DisplayFormat format) const {
  return filter_->Display(format);
}

std::string QuarnFilterExec::DebugString() const {
  return StrFormat("QuarnFilterExec { expr: {}, filter: {} }", expr_->ToString(),
                   filter_->DebugString());
}

const arrow::SchemaPtr& QuarnFilterExec::schema() const { return filter_->schema(); }

const sql::PlanProperties& QuarnFilterExec::properties() const { return filter_->properties(); }

std::vector<sql::PlanPtr> QuarnFilterExec::children() const {
  return {filter_exec_detail::AsFilter(filter_).input()};
}

Result<sql::PlanPtr> QuarnFilterExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  ASSIGN_OR_RETURN(sql::PlanPtr replaced, filter_->WithNewChildren(std::move(children)));
  if (dynamic_cast<const sql::FilterExec*>(replaced.get()) == nullptr) {
    return Error::Internal(
        "QuarnFilterExec: replacing the children of the filter node must return a filter node");
  }
  return sql::PlanPtr(std::make_shared<const QuarnFilterExec>(expr_, std::move(replaced)));
}

Result<sql::RecordBatchStreamPtr> QuarnFilterExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  return filter_->Execute(partition, context);
}

std::optional<std::vector<sql::MetricValue>> QuarnFilterExec::Metrics() const {
  return filter_->Metrics();
}

Result<sql::Statistics> QuarnFilterExec::PartitionStatistics(std::optional<int> partition) const {
  if (!partition.has_value()) return sql::Statistics{};
  return filter_->PartitionStatistics(partition);
}

}  // namespace vantri::quarn
