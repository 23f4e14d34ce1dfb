#include "engine/index/build/scalar_training.h"

#include <algorithm>
#include <utility>

#include "engine/core/error.h"
#include "engine/index/build/training_scan_internal.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace scalar_training_detail {

Result<const Field*> ResolveColumn(const Dataset& dataset, std::string_view column,
                                   SourceLocation location = SourceLocation::Current()) {
  const Field* field = dataset.schema().ResolveFieldPath(column);
  if (field == nullptr) {
    return Error::InvalidInputMessage(StrFormat("No column with name {}", column), location);
  }
  return field;
}

}  // namespace scalar_training_detail

arrow::SchemaPtr TrainingSchema(const arrow::DataTypePtr& value_type,
                                const TrainingDataSpec& spec) {
  arrow::FieldVector fields = {arrow::MakeField("value", value_type, /*nullable=*/true)};
  if (spec.with_row_ids) fields.push_back(arrow::MakeField("_rowid", arrow::UInt64(), false));
  if (spec.with_row_addrs) fields.push_back(arrow::MakeField("_rowaddr", arrow::UInt64(), false));
  return arrow::MakeSchema(std::move(fields));
}

Result<std::unique_ptr<arrow::RecordBatchStream>> LoadTrainingData(
    const Dataset& dataset, std::string_view column, const TrainingDataSpec& spec,
    const std::optional<std::vector<Fragment>>& fragments, bool train,
    const std::optional<std::vector<uint32_t>>& fragment_ids) {
  namespace sd = scalar_training_detail;
  if (!train) {
    ASSIGN_OR_RETURN(const Field* field, sd::ResolveColumn(dataset, column));
    ASSIGN_OR_RETURN(arrow::FieldPtr arrow_field, field->ToArrow());
    return std::unique_ptr<arrow::RecordBatchStream>(
        std::make_unique<arrow::MemoryRecordBatchStream>(TrainingSchema(arrow_field->type(), spec),
                                                         std::vector<arrow::RecordBatchPtr>{}));
  }
  if (!fragment_ids.has_value()) return ScanTrainingData(dataset, column, spec, fragments);

  std::vector<uint32_t> ids = *fragment_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Fragment> selected;
  selected.reserve(ids.size());
  for (uint32_t id : ids) {
    std::optional<Fragment> fragment = dataset.GetFragment(id);
    if (!fragment.has_value()) {
      return Error::InvalidInputMessage(StrFormat("No fragment with id {}", id));
    }
    selected.push_back(std::move(*fragment));
  }
  return ScanTrainingData(dataset, column, spec, std::move(selected));
}

Result<BuiltIndex> BuildScalarIndex(const Dataset& dataset, std::string_view column,
                                    std::string_view index_uuid, const ScalarIndexParams& params,
                                    bool train,
                                    const std::optional<std::vector<uint32_t>>& fragment_ids,
                                    std::unique_ptr<arrow::RecordBatchStream> preprocessed) {
  ASSIGN_OR_RETURN(const Field* field, scalar_training_detail::ResolveColumn(dataset, column));
  ASSIGN_OR_RETURN(std::shared_ptr<QuarnIndexStore> store, NewIndexStore(dataset, index_uuid));
  ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndexPlugin> plugin,
                   ScalarIndexPluginRegistry::Global()->GetPluginByName(params.index_type));
  ASSIGN_OR_RETURN(std::unique_ptr<TrainingRequest> request,
                   plugin->NewTrainingRequest(params.params.value_or("{}"), *field));
  std::unique_ptr<arrow::RecordBatchStream> data = std::move(preprocessed);
  if (data == nullptr) {
    ASSIGN_OR_RETURN(data, LoadTrainingData(dataset, column, request->Criteria(), std::nullopt,
                                            train, fragment_ids));
  }
  return plugin->TrainIndex(std::move(data), *store, *request, fragment_ids);
}

}  // namespace vantri::quarn
