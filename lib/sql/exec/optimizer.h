// Physical rewrite rules applied to a finished plan, and the projection of a
// plan onto a target schema.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/exec/plan.h"

namespace vantri::sql {

// A stateless rewrite of a whole plan.
class PhysicalOptimizerRule {
 public:
  virtual ~PhysicalOptimizerRule() = default;
  virtual std::string_view Name() const = 0;
  // The record text form of the rule.
  virtual std::string DebugString() const = 0;
  virtual Result<PlanPtr> Optimize(PlanPtr plan) const = 0;
  // Whether the optimizer checks that the rule left the output schema unchanged.
  virtual bool SchemaCheck() const { return true; }
};
using RuleVector = std::vector<std::shared_ptr<const PhysicalOptimizerRule>>;

// The take node that CoalesceTake merges: a node of one child that adds
// columns to its input's rows by row id. Its answer to WithNewChildren rebuilds
// it over the new input reading every column it outputs (and may return the
// new input itself when that already holds them all).
class TakeExecBase : public ExecutionPlan {
 public:
  const PlanPtr& input() const { return input_; }

 protected:
  explicit TakeExecBase(PlanPtr input) : input_(std::move(input)) {}
  PlanPtr input_;
};

// Merges a take over a take (or over a batch-coalescing node over a take) into
// one take over the inner take's input.
class CoalesceTake final : public PhysicalOptimizerRule {
 public:
  std::string_view Name() const override { return "coalesce_take"; }
  std::string DebugString() const override { return "CoalesceTake"; }
  Result<PlanPtr> Optimize(PlanPtr plan) const override;
  // `outer` rebuilt over `new_input`, projected back onto `former_schema` (by
  // column name, in its order) when the rebuilt columns come in another order.
  static Result<PlanPtr> RewriteTake(const TakeExecBase& outer, PlanPtr new_input,
                                     const arrow::SchemaPtr& former_schema);
};

// Removes projections that select every input column in order under its own
// name and leave the schema unchanged.
class SimplifyProjection final : public PhysicalOptimizerRule {
 public:
  std::string_view Name() const override { return "simplify_projection"; }
  std::string DebugString() const override { return "SimplifyProjection"; }
  Result<PlanPtr> Optimize(PlanPtr plan) const override;
};

// Moves a global limit's fetch (skip + fetch) down: below nodes that let a
// limit pass (projections, batch coalescing, ...), into nodes that take a fetch
// (a sort becomes a top-k); stops at any other node. A limit without skip whose
// fetch was taken by a node below is removed.
class LimitPushdown final : public PhysicalOptimizerRule {
 public:
  std::string_view Name() const override { return "LimitPushdown"; }
  std::string DebugString() const override { return "LimitPushdown"; }
  Result<PlanPtr> Optimize(PlanPtr plan) const override;
};

// CoalesceTake, SimplifyProjection, LimitPushdown, in that order.
RuleVector GetPhysicalOptimizerRules();

// Applies the rules in order, each to the result of the one before; the first
// error ends the optimisation. A rule with the schema check that changes the
// output schema (field names, types, nullability) fails with kInternal.
Result<PlanPtr> OptimizePlan(PlanPtr plan, const RuleVector& rules);

// ---- Projection of a plan onto a schema ----

// Per target field: the plan's field whole, or a struct rebuilt from some of
// its children.
struct Selection {
  enum class Kind { kFullField, kStructProjection };
  Kind kind = Kind::kFullField;
  std::string name;
  std::vector<Selection> children;  // kStructProjection, in target order
};

// One selection per target field, in target order.
Result<std::vector<Selection>> ComputeProjection(const arrow::FieldVector& plan_fields,
                                                 const arrow::FieldVector& target_fields);

// A projection over `plan` whose output columns are the target's fields in the
// target's order, named after them.
Result<PlanPtr> ProjectPlanToSchema(const PlanPtr& plan, const arrow::SchemaPtr& target);

}  // namespace vantri::sql
