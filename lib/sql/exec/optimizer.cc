#include "lib/sql/exec/optimizer.h"

#include <functional>
#include <optional>
#include <utility>

#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/nodes.h"

namespace vantri::sql {

namespace optimizer_detail {

// Top-down walk: a replaced node is not examined again; the walk continues
// with the children of the node that took its place. A parent whose children
// changed is rebuilt over them.
using NodeRewrite = std::function<Result<std::optional<PlanPtr>>(const PlanPtr&)>;

Result<PlanPtr> TransformDown(const PlanPtr& node, const NodeRewrite& rewrite) {
  ASSIGN_OR_RETURN(auto replaced, rewrite(node));
  PlanPtr current = replaced.has_value() ? std::move(*replaced) : node;
  std::vector<PlanPtr> children = current->children();
  bool changed = false;
  for (auto& child : children) {
    ASSIGN_OR_RETURN(auto new_child, TransformDown(child, rewrite));
    if (new_child != child) {
      child = std::move(new_child);
      changed = true;
    }
  }
  if (!changed) return current;
  return current->WithNewChildren(std::move(children));
}

bool SameSchemaShape(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& fa = *a.field(i);
    const auto& fb = *b.field(i);
    if (fa.name() != fb.name() || fa.nullable() != fb.nullable() ||
        !fa.type()->Equals(*fb.type())) {
      return false;
    }
  }
  return true;
}

// (new plan, whether the plan now yields at most `n` rows).
Result<std::pair<PlanPtr, bool>> PushFetch(const PlanPtr& node, size_t n) {
  if (node->SupportsLimitPushdown()) {
    std::vector<PlanPtr> children = node->children();
    if (children.size() == 1) {
      ASSIGN_OR_RETURN(auto pushed, PushFetch(children[0], n));
      PlanPtr child = std::move(pushed.first);
      if (!pushed.second) {
        // A node that takes the fetch itself needs no limit below it.
        PlanPtr fetched = node->WithFetch(n);
        if (fetched != nullptr) return std::make_pair(std::move(fetched), true);
        // The limit moves below the pass-through node.
        ASSIGN_OR_RETURN(auto limit, GlobalLimitExec::Make(child, 0, n));
        child = std::move(limit);
      }
      ASSIGN_OR_RETURN(auto rebuilt, node->WithNewChildren({std::move(child)}));
      if (node->cardinality_effect() == CardinalityEffect::kEqual) {
        return std::make_pair(std::move(rebuilt), true);
      }
      // A node that may yield more rows than its input keeps the limit above.
      return std::make_pair(std::move(rebuilt), false);
    }
  }
  if (node->fetch().has_value() && *node->fetch() <= n) return std::make_pair(node, true);
  PlanPtr fetched = node->WithFetch(n);
  if (fetched != nullptr) return std::make_pair(std::move(fetched), true);
  return std::make_pair(node, false);
}

}  // namespace optimizer_detail

Result<PlanPtr> CoalesceTake::RewriteTake(const TakeExecBase& outer, PlanPtr new_input,
                                          const arrow::SchemaPtr& former_schema) {
  ASSIGN_OR_RETURN(auto rebuilt, outer.WithNewChildren({std::move(new_input)}));
  const auto& schema = *rebuilt->schema();
  int common = std::min(schema.num_fields(), former_schema->num_fields());
  bool same_order = true;
  for (int i = 0; i < common && same_order; ++i) {
    same_order = schema.field(i)->name() == former_schema->field(i)->name();
  }
  if (same_order) return rebuilt;
  std::vector<std::string> names;
  for (const auto& field : former_schema->fields()) names.push_back(field->name());
  ASSIGN_OR_RETURN(auto projection, ProjectionExec::MakeColumns(names, std::move(rebuilt)));
  return PlanPtr(std::move(projection));
}

Result<PlanPtr> CoalesceTake::Optimize(PlanPtr plan) const {
  return optimizer_detail::TransformDown(
      plan, [](const PlanPtr& node) -> Result<std::optional<PlanPtr>> {
        const auto* outer = dynamic_cast<const TakeExecBase*>(node.get());
        if (outer == nullptr) return std::optional<PlanPtr>();
        const PlanPtr& input = outer->input();
        const auto* inner = dynamic_cast<const TakeExecBase*>(input.get());
        if (inner == nullptr) {
          if (const auto* coalesce = dynamic_cast<const CoalesceBatchesExec*>(input.get())) {
            inner = dynamic_cast<const TakeExecBase*>(coalesce->input().get());
          }
        }
        if (inner == nullptr) return std::optional<PlanPtr>();
        ASSIGN_OR_RETURN(auto rewritten, RewriteTake(*outer, inner->input(), node->schema()));
        return std::optional<PlanPtr>(std::move(rewritten));
      });
}

Result<PlanPtr> SimplifyProjection::Optimize(PlanPtr plan) const {
  return optimizer_detail::TransformDown(
      plan, [](const PlanPtr& node) -> Result<std::optional<PlanPtr>> {
        const auto* projection = dynamic_cast<const ProjectionExec*>(node.get());
        if (projection == nullptr) return std::optional<PlanPtr>();
        const auto& out = projection->schema();
        const auto& in = projection->input()->schema();
        if (out != in) {
          if (out->num_fields() != in->num_fields() || out->metadata() != in->metadata()) {
            return std::optional<PlanPtr>();
          }
          for (int i = 0; i < out->num_fields(); ++i) {
            if (out->field(i) != in->field(i) && !out->field(i)->Equals(*in->field(i))) {
              return std::optional<PlanPtr>();
            }
          }
        }
        const auto& exprs = projection->exprs();
        for (size_t i = 0; i < exprs.size(); ++i) {
          const Expr& e = *exprs[i].expr;
          if (e.kind != ExprKind::kColumn || e.relation.has_value() ||
              e.name != in->field(static_cast<int>(i))->name() || e.name != exprs[i].name ||
              in->GetFieldIndex(e.name) != static_cast<int>(i)) {
            return std::optional<PlanPtr>();
          }
        }
        return std::optional<PlanPtr>(projection->input());
      });
}

Result<PlanPtr> LimitPushdown::Optimize(PlanPtr plan) const {
  return optimizer_detail::TransformDown(
      plan, [](const PlanPtr& node) -> Result<std::optional<PlanPtr>> {
        const auto* limit = dynamic_cast<const GlobalLimitExec*>(node.get());
        if (limit == nullptr || !limit->fetch().has_value()) return std::optional<PlanPtr>();
        size_t n = limit->skip() + *limit->fetch();
        ASSIGN_OR_RETURN(auto pushed, optimizer_detail::PushFetch(limit->input(), n));
        if (pushed.second && limit->skip() == 0) return std::optional<PlanPtr>(pushed.first);
        if (pushed.first == limit->input()) return std::optional<PlanPtr>();
        ASSIGN_OR_RETURN(auto rebuilt, limit->WithNewChildren({pushed.first}));
        return std::optional<PlanPtr>(std::move(rebuilt));
      });
}

RuleVector GetPhysicalOptimizerRules() {
  return {std::make_shared<const CoalesceTake>(), std::make_shared<const SimplifyProjection>(),
          std::make_shared<const LimitPushdown>()};
}

Result<PlanPtr> OptimizePlan(PlanPtr plan, const RuleVector& rules) {
  for (const auto& rule : rules) {
    auto before = plan->schema();
    ASSIGN_OR_RETURN(plan, rule->Optimize(plan));
    if (rule->SchemaCheck() && !optimizer_detail::SameSchemaShape(*before, *plan->schema())) {
      return SqlInternalError(StrFormat(
          "PhysicalOptimizer rule '{}' failed. Schema mismatch. Expected original schema: {}, got "
          "new schema: {}",
          rule->Name(), before->ToString(), plan->schema()->ToString()));
    }
  }
  return plan;
}

}  // namespace vantri::sql
