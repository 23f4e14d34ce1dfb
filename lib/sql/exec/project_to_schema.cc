#include <utility>

#include "lib/arrow/array.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/optimizer.h"

namespace vantri::sql {

namespace project_detail {

std::string FieldsDebug(const arrow::FieldVector& fields) {
  std::vector<std::string> parts;
  for (const auto& f : fields) parts.push_back(f->ToString());
  return StrCat("[", StrJoin(parts, ", "), "]");
}

Status NotFound(const std::string& name, const arrow::FieldVector& fields) {
  return SqlInternalError(StrFormat("compute_projection: projected field {} not found in schema {}",
                                    name, FieldsDebug(fields)));
}

const arrow::FieldPtr* FindField(const arrow::FieldVector& fields, const std::string& name) {
  for (const auto& f : fields) {
    if (f->name() == name) return &f;
  }
  return nullptr;
}

// The field a selection yields inside a rebuilt struct: always nullable.
arrow::FieldPtr MakeSelectedField(const arrow::Field& field, const Selection& selection) {
  if (selection.kind == Selection::Kind::kFullField) return field.WithNullable(true);
  arrow::FieldVector children;
  for (const auto& child : selection.children) {
    const arrow::FieldPtr* found = FindField(field.type()->fields(), child.name);
    if (found != nullptr) children.push_back(MakeSelectedField(**found, child));
  }
  return arrow::MakeField(field.name(), arrow::Struct(std::move(children)), true, field.metadata());
}

// Builds a struct from (name literal, value) argument pairs; the result's
// type is fixed by the planner, so the names only label the members.
std::shared_ptr<const ScalarFunction> NamedStructFunction(arrow::FieldPtr result_field) {
  auto type = result_field->type();
  return std::make_shared<const ScalarFunction>(
      "named_struct", Volatility::kImmutable, nullptr,
      [result_field](const ExprVector&, const std::vector<arrow::FieldPtr>&)
          -> Result<arrow::FieldPtr> { return result_field; },
      [type](const std::vector<ColumnarValue>& args, int64_t num_rows,
             const EvalContext&) -> Result<ColumnarValue> {
        arrow::ArrayVector members;
        for (size_t i = 1; i < args.size(); i += 2) {
          ASSIGN_OR_RETURN(auto member, args[i].ToArray(num_rows));
          members.push_back(std::move(member));
        }
        if (static_cast<int>(members.size()) != type->num_fields()) {
          return SqlInternalError("named_struct: member count does not match its type");
        }
        ASSIGN_OR_RETURN(auto array, arrow::Array::Make(type, num_rows, {nullptr}, members));
        return ColumnarValue(std::move(array));
      });
}

Result<ExprPtr> SelectionToExpr(const Selection& selection, const arrow::FieldVector& fields,
                                const ExprPtr& parent) {
  const arrow::FieldPtr* field = FindField(fields, selection.name);
  if (field == nullptr) return NotFound(selection.name, fields);
  ExprPtr base = parent != nullptr ? GetField(parent, selection.name) : Col(selection.name);
  if (selection.kind == Selection::Kind::kFullField) return base;
  ExprVector args;
  for (const auto& child : selection.children) {
    args.push_back(Lit(ScalarValue::MakeUtf8(child.name)));
    ASSIGN_OR_RETURN(auto child_expr, SelectionToExpr(child, (*field)->type()->fields(), base));
    args.push_back(std::move(child_expr));
  }
  return Call(NamedStructFunction(MakeSelectedField(**field, selection)), std::move(args));
}

}  // namespace project_detail

Result<std::vector<Selection>> ComputeProjection(const arrow::FieldVector& plan_fields,
                                                 const arrow::FieldVector& target_fields) {
  std::vector<Selection> out;
  for (const auto& target : target_fields) {
    if (target->type()->id() != arrow::Type::kStruct) {
      out.push_back({Selection::Kind::kFullField, target->name(), {}});
      continue;
    }
    const arrow::FieldPtr* found = project_detail::FindField(plan_fields, target->name());
    if (found == nullptr) return project_detail::NotFound(target->name(), plan_fields);
    const auto& plan_type = *(*found)->type();
    if (plan_type.id() == arrow::Type::kLargeBinary) {
      out.push_back({Selection::Kind::kFullField, target->name(), {}});
      continue;
    }
    if (plan_type.id() != arrow::Type::kStruct) {
      return SqlInternalError(StrFormat("Field '{}' expected struct or LargeBinary, found {}",
                                        (*found)->name(), plan_type.ToString()));
    }
    ASSIGN_OR_RETURN(auto children,
                     ComputeProjection(plan_type.fields(), target->type()->fields()));
    bool whole = target->type()->num_fields() == plan_type.num_fields();
    for (const auto& child : children) whole = whole && child.kind == Selection::Kind::kFullField;
    if (whole) {
      out.push_back({Selection::Kind::kFullField, target->name(), {}});
    } else {
      out.push_back({Selection::Kind::kStructProjection, target->name(), std::move(children)});
    }
  }
  return out;
}

Result<PlanPtr> ProjectPlanToSchema(const PlanPtr& plan, const arrow::SchemaPtr& target) {
  const auto& fields = plan->schema()->fields();
  ASSIGN_OR_RETURN(auto selections, ComputeProjection(fields, target->fields()));
  std::vector<NamedExpr> exprs;
  for (size_t i = 0; i < selections.size(); ++i) {
    ASSIGN_OR_RETURN(auto expr, project_detail::SelectionToExpr(selections[i], fields, nullptr));
    exprs.push_back({std::move(expr), target->field(static_cast<int>(i))->name()});
  }
  ASSIGN_OR_RETURN(auto projection, ProjectionExec::Make(exprs, plan));
  return PlanPtr(std::move(projection));
}

}  // namespace vantri::sql
