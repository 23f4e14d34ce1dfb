#include "engine/query/dataset_read.h"

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/take.h"
#include "engine/query/scanner_internal.h"
#include "lib/arrow/array.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

Result<ProjectionPlan> ProjectionRequest::IntoProjectionPlan(
    const std::shared_ptr<const Dataset>& dataset) && {
  std::shared_ptr<const ProjectionBase> base = DatasetProjectionBase(dataset);
  const BlobVersion blob_version = dataset->blob_version();
  if (auto* schema = std::get_if<std::shared_ptr<const Schema>>(&form)) {
    const Schema& requested = **schema;
    for (const Field& field : requested.fields) {
      if (IsSystemColumn(field.name)) {
        return ProjectionPlan::FromSchema(base, requested, blob_version);
      }
    }
    ASSIGN_OR_RETURN(Schema narrowed, dataset->schema().ProjectBySchema(requested));
    return ProjectionPlan::FromSchema(base, narrowed, blob_version);
  }
  auto& columns = std::get<std::vector<std::pair<std::string, std::string>>>(form);
  ASSIGN_OR_RETURN(ProjectionPlanBuilder builder,
                   ProjectionPlanBuilder::New(std::move(base), blob_version));
  TRY(builder.AddColumns(columns));
  return std::move(builder).Finalize();
}

Result<RowIdTake> RowIdTake::TryNewFromIds(std::shared_ptr<const Dataset> dataset,
                                           std::vector<uint64_t> row_ids,
                                           ProjectionRequest projection) {
  ASSIGN_OR_RETURN(ProjectionPlan plan, std::move(projection).IntoProjectionPlan(dataset));
  RowIdTake take;
  take.row_ids = std::move(row_ids);
  take.projection = std::make_shared<const ProjectionPlan>(std::move(plan));
  take.dataset = std::move(dataset);
  return take;
}

Result<arrow::RecordBatchPtr> RowIdTake::Execute() && {
  const size_t count = row_ids.has_value() ? row_ids->size() : (row_addrs ? row_addrs->size() : 0);
  if (count == 0) {
    ASSIGN_OR_RETURN(arrow::SchemaPtr schema, projection->OutputSchema());
    arrow::ArrayVector columns;
    for (const arrow::FieldPtr& field : schema->fields()) {
      ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr column, arrow::MakeEmptyArray(field->type()),
                            [](const Status& s) { return FromArrowError(s); });
      columns.push_back(std::move(column));
    }
    return arrow::RecordBatch::MakeUnchecked(std::move(schema), std::move(columns), 0);
  }
  const Projection& physical = projection->physical_projection;
  if (projection->add_row_offset || physical.with_row_last_updated_at_version ||
      physical.with_row_created_at_version) {
    return Error::NotSupported(
        TextError::Box("a take by row id does not produce _rowoffset or the row version columns"));
  }
  TakeProjection take_projection;
  take_projection.schema = physical.ToBareSchema();
  take_projection.with_row_id = physical.with_row_id;
  take_projection.with_row_addr = physical.with_row_addr;
  TakeBuilder take =
      row_ids.has_value()
          ? TakeBuilder::FromIds(dataset, std::move(*row_ids), std::move(take_projection))
          : TakeBuilder::FromAddresses(dataset, std::move(*row_addrs), std::move(take_projection));
  take.with_row_address = with_row_address;
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, take.Execute());
  return projection->ProjectBatch(*batch);
}

Result<arrow::RecordBatchPtr> TakeRows(const Dataset& dataset, const std::vector<uint64_t>& row_ids,
                                       ProjectionRequest projection) {
  ASSIGN_OR_RETURN(RowIdTake take,
                   RowIdTake::TryNewFromIds(std::make_shared<const Dataset>(dataset), row_ids,
                                            std::move(projection)));
  return std::move(take).Execute();
}

Scanner ScanDataset(const Dataset& dataset) {
  return Scanner(std::make_shared<const Dataset>(dataset));
}

}  // namespace vantri::quarn
