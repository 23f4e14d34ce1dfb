#include <utility>

#include "engine/api/native_table.h"
#include "engine/query/delete.h"
#include "engine/query/update.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn::api {

Result<DeleteResult> NativeTable::Delete(std::string_view predicate) {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Write());
  LOG_EVENT(LogLevel::kInfo, "quarn::dataset_events", "deleting", {"event", "deleting"},
            {"uri", guard->uri()}, {"predicate", predicate});
  DeleteBuilder job(std::make_shared<const Dataset>(*guard), std::string(predicate));
  Result<DatasetHandle> committed = job.Execute();
  if (!committed.ok()) return ApiError::Quarn(committed.status());
  const uint64_t version = (*committed)->version_number();
  // Installed under the same exclusive access the delete ran under.
  if (guard->version_number() < version) *guard = **committed;
  return DeleteResult{version};
}

Result<UpdateResult> NativeTable::Update(const TableUpdate& update) {
  TRY(wrapper_->CheckWritable());
  DatasetHandle base;
  {
    // Only a copy is taken: the update itself holds no lock while it runs.
    ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
    base = std::make_shared<const Dataset>(*guard);
  }
  quarn::UpdateBuilder job(std::move(base));
  if (update.filter.has_value()) {
    Status condition = job.SetCondition(*update.filter);
    if (!condition.ok()) return ApiError::Quarn(condition);
  }
  for (const auto& [column, expression] : update.columns) {
    Status set = job.Set(column, expression);
    if (!set.ok()) return ApiError::Quarn(set);
  }
  Result<UpdateOutcome> outcome = job.Execute();
  if (!outcome.ok()) return ApiError::Quarn(outcome.status());
  const uint64_t version = outcome->dataset->version_number();
  wrapper_->OfferLatest(*outcome->dataset);
  return UpdateResult{outcome->num_updated_rows, version};
}

}  // namespace vantri::quarn::api
