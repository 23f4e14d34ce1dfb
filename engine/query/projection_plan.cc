#include "engine/query/projection_plan.h"

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/core/system_fields.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

namespace projection_plan_detail {

// The output reading the column `name` as it is: no qualifier, never split.
OutputColumn ColumnOutput(const std::string& name) { return {sql::Col(name), name}; }

bool IsBareColumn(const sql::Expr& expr, std::string_view name) {
  return expr.kind == sql::ExprKind::kColumn && !expr.relation.has_value() && expr.name == name;
}

// The query engine resolves columns by name, so a schema whose top-level
// names repeat would make a reference ambiguous.
Status CheckUnambiguous(const arrow::Schema& schema) {
  std::set<std::string_view> seen;
  for (const arrow::FieldPtr& field : schema.fields()) {
    if (!seen.insert(field->name()).second) {
      return sql::SchemaError(
          StrCat("Schema contains duplicate unqualified field name ", field->name()));
    }
  }
  return Status::OK();
}

}  // namespace projection_plan_detail

namespace pd = projection_plan_detail;

ProjectionPlan ProjectionPlan::Full(std::shared_ptr<const ProjectionBase> base,
                                    BlobVersion blob_version) {
  // Every field id of the base is the union of what including each top-level
  // name selects; taking the ids directly also keeps a data column whose name
  // looks like a system column a data column.
  Projection projection = Projection::Full(base);
  projection.blob_version = blob_version;
  std::vector<OutputColumn> outputs;
  for (const Field& field : base->schema().fields) outputs.push_back(pd::ColumnOutput(field.name));
  return ProjectionPlan(std::move(projection), std::move(outputs), false);
}

Result<ProjectionPlan> ProjectionPlan::FromSchema(std::shared_ptr<const ProjectionBase> base,
                                                  const Schema& requested,
                                                  BlobVersion blob_version) {
  bool row_id = false;
  bool row_addr = false;
  bool row_offset = false;
  bool last_updated = false;
  bool created = false;
  Schema kept;
  kept.metadata = requested.metadata;
  for (const Field& field : requested.fields) {
    if (IsSystemColumn(field.name)) {
      if (field.name == kRowIdColumn) row_id = true;
      if (field.name == kRowAddrColumn) row_addr = true;
      // The read computes the offset from the row address.
      if (field.name == kRowOffsetColumn) row_offset = true;
      if (field.name == kRowLastUpdatedAtVersionColumn) last_updated = true;
      if (field.name == kRowCreatedAtVersionColumn) created = true;
      continue;
    }
    if (base->schema().ResolveFieldPath(field.name) == nullptr) {
      return Error::InvalidInputMessage(StrCat("Column '", field.name, "' not found in schema"));
    }
    kept.fields.push_back(field);
  }
  Projection projection = Projection::Empty(base);
  projection.blob_version = blob_version;
  projection = std::move(projection).IncludeSchema(kept);
  projection.with_row_id = row_id;
  projection.with_row_addr = row_addr || row_offset;
  projection.with_row_last_updated_at_version = last_updated;
  projection.with_row_created_at_version = created;
  std::vector<OutputColumn> outputs;
  for (const Field& field : requested.fields) outputs.push_back(pd::ColumnOutput(field.name));
  return ProjectionPlan(std::move(projection), std::move(outputs), row_offset);
}

void ProjectionPlan::IncludeRowId() {
  physical_projection.with_row_id = true;
  for (const OutputColumn& output : outputs) {
    if (output.name == kRowIdColumn) return;
  }
  outputs.push_back(pd::ColumnOutput(std::string(kRowIdColumn)));
}

void ProjectionPlan::IncludeRowAddr() {
  physical_projection.with_row_addr = true;
  for (const OutputColumn& output : outputs) {
    if (output.name == kRowAddrColumn) return;
  }
  outputs.push_back(pd::ColumnOutput(std::string(kRowAddrColumn)));
}

Result<std::vector<sql::NamedPhysicalExpr>> ProjectionPlan::ToPhysicalExprs(
    const arrow::Schema& input) const {
  TRY_WITH(pd::CheckUnambiguous(input), [](const Status& s) { return FromQueryEngineError(s); });
  ASSIGN_OR_RETURN_WITH(std::vector<sql::NamedPhysicalExpr> exprs,
                        sql::PlanPhysicalOutputs(outputs, input),
                        [](const Status& s) { return FromQueryEngineError(s); });
  return exprs;
}

Result<arrow::SchemaPtr> ProjectionPlan::LoadedSchema() const {
  ASSIGN_OR_RETURN(arrow::SchemaPtr physical, physical_projection.ToArrowSchema());
  if (!add_row_offset) return physical;
  arrow::FieldVector fields = physical->fields();
  fields.push_back(SystemFieldRowOffset());
  return arrow::MakeSchema(std::move(fields), physical->metadata());
}

Result<arrow::SchemaPtr> ProjectionPlan::OutputSchema() const {
  ASSIGN_OR_RETURN(arrow::SchemaPtr physical, LoadedSchema());
  ASSIGN_OR_RETURN(std::vector<sql::NamedPhysicalExpr> exprs, ToPhysicalExprs(*physical));
  ASSIGN_OR_RETURN_WITH(arrow::FieldVector fields, sql::DeriveOutputFields(exprs, *physical),
                        [](const Status& s) { return FromQueryEngineError(s); });
  return arrow::MakeSchema(std::move(fields), physical->metadata());
}

Result<arrow::RecordBatchPtr> ProjectionPlan::ProjectBatch(const arrow::RecordBatch& batch) const {
  ASSIGN_OR_RETURN(arrow::SchemaPtr physical, LoadedSchema());
  ASSIGN_OR_RETURN(std::vector<sql::NamedPhysicalExpr> exprs, ToPhysicalExprs(*physical));
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr projected, sql::ProjectBatch(exprs, batch),
                        [](const Status& s) { return FromQueryEngineError(s); });
  return projected;
}

// --- Builder ------------------------------------------------------------------

ProjectionPlanBuilder::ProjectionPlanBuilder(ProjectionPlanBuilder&&) noexcept = default;
ProjectionPlanBuilder& ProjectionPlanBuilder::operator=(ProjectionPlanBuilder&&) noexcept = default;
ProjectionPlanBuilder::~ProjectionPlanBuilder() = default;

Result<ProjectionPlanBuilder> ProjectionPlanBuilder::New(std::shared_ptr<const ProjectionBase> base,
                                                         BlobVersion blob_version,
                                                         const arrow::FieldVector& search_columns) {
  Projection full = Projection::Full(base);
  full.blob_version = blob_version;
  ASSIGN_OR_RETURN(arrow::SchemaPtr data, full.ToArrowSchema());
  arrow::FieldVector fields = data->fields();
  for (const arrow::FieldPtr* system :
       {&SystemFieldRowId(), &SystemFieldRowAddr(), &SystemFieldRowOffset(),
        &SystemFieldRowLastUpdatedAtVersion(), &SystemFieldRowCreatedAtVersion()}) {
    fields.push_back(*system);
  }
  // A data column of the same name wins: naming it reads the column.
  for (const arrow::FieldPtr& search : search_columns) {
    if (data->GetFieldIndex(search->name()) < 0) fields.push_back(search);
  }
  ProjectionPlanBuilder builder;
  builder.planner_schema_ = arrow::MakeSchema(std::move(fields));
  builder.planner_ = std::make_unique<sql::ExprPlanner>(builder.planner_schema_);
  builder.base_ = std::move(base);
  builder.blob_version_ = blob_version;
  return builder;
}

Status ProjectionPlanBuilder::CheckOutputName(std::string_view name) const {
  if (output_names_.count(name) != 0) {
    return Error::InvalidInputMessage(StrCat("Duplicate column name: ", name));
  }
  return Status::OK();
}

Status ProjectionPlanBuilder::AddColumn(std::string_view name, std::string_view sql) {
  TRY(CheckOutputName(name));
  auto convert = [](const Status& s) { return FromQueryEngineError(s); };
  ASSIGN_OR_RETURN_WITH(sql::ExprPtr expr, planner_->ParseExpr(sql), convert);
  // A column the schema lacks, or operands that cannot be typed, are refused
  // now rather than when the read plans its outputs.
  ASSIGN_OR_RETURN_WITH(arrow::DataTypePtr type, sql::ExprType(*expr, *planner_schema_), convert);
  static_cast<void>(type);

  if (pd::IsBareColumn(*expr, kRowIdColumn)) with_row_id_ = true;
  if (pd::IsBareColumn(*expr, kRowAddrColumn)) with_row_addr_ = true;
  if (pd::IsBareColumn(*expr, kRowOffsetColumn)) with_row_offset_ = true;
  if (pd::IsBareColumn(*expr, kRowLastUpdatedAtVersionColumn)) {
    with_row_last_updated_at_version_ = true;
  }
  if (pd::IsBareColumn(*expr, kRowCreatedAtVersionColumn)) with_row_created_at_version_ = true;

  for (std::string& path : sql::ColumnPaths(*expr)) {
    if (referenced_set_.insert(path).second) referenced_columns_.push_back(std::move(path));
  }
  output_names_.emplace(name);
  outputs_.push_back({std::move(expr), std::string(name)});
  return Status::OK();
}

Status ProjectionPlanBuilder::AddColumns(
    const std::vector<std::pair<std::string, std::string>>& columns) {
  for (const auto& [name, sql] : columns) {
    if (sql != "*") {
      TRY(AddColumn(name, sql));
      continue;
    }
    select_all_ = true;
    for (const Field& field : base_->schema().fields) {
      TRY(CheckOutputName(field.name));
      outputs_.push_back(pd::ColumnOutput(field.name));
      output_names_.insert(field.name);
    }
  }
  return Status::OK();
}

ProjectionPlan ProjectionPlanBuilder::Finalize() && {
  Projection projection = select_all_ ? Projection::Full(base_) : Projection::Empty(base_);
  if (!select_all_) {
    for (const std::string& name : referenced_columns_) {
      if (IsSystemColumn(name)) continue;
      std::optional<std::vector<const Field*>> chain =
          ResolveFieldChain(base_->schema().fields, name);
      if (!chain.has_value()) continue;
      for (const Field* field : *chain) projection.field_ids.insert(field->id);
      chain->back()->CollectChildIds(&projection.field_ids);
    }
  }
  projection.with_row_id = with_row_id_;
  projection.with_row_addr = with_row_addr_ || with_row_offset_;
  projection.with_row_last_updated_at_version = with_row_last_updated_at_version_;
  projection.with_row_created_at_version = with_row_created_at_version_;
  projection.blob_version = blob_version_;
  ProjectionPlan plan(std::move(projection), std::move(outputs_), with_row_offset_);
  planner_.reset();
  planner_schema_.reset();
  output_names_.clear();
  referenced_columns_.clear();
  referenced_set_.clear();
  return plan;
}

}  // namespace vantri::quarn
