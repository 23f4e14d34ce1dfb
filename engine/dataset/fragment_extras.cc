#include "engine/dataset/fragment_extras.h"

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

Result<Transaction> MergeInsertTransaction(std::optional<Transaction> recorded,
                                           SourceLocation location) {
  if (!recorded.has_value()) {
    return Error::Internal("Transaction not available - execution may not have completed",
                           location);
  }
  return std::move(*recorded);
}

Status CapturedRowIdsAssigned(const Status& assignment, SourceLocation location) {
  if (assignment.ok()) return assignment;
  return Error::Internal(
      StrFormat("Captured row ids not equal to number of rows written: {}", assignment.ToString()),
      location);
}

Status IpcStreamReadError(const Status& arrow_error, SourceLocation location) {
  return Error::IOMessage(StrFormat("Failed to read IPC stream: {}", arrow_error.ToString()),
                          location);
}

Status IpcCollectError(const Status& arrow_error, SourceLocation location) {
  return Error::IOMessage(StrFormat("Failed to collect batches: {}", arrow_error.ToString()),
                          location);
}

std::optional<ObjectStoreParams> NamespaceObjectStoreParams(
    const std::optional<StorageOptionsMap>& storage_options) {
  if (!storage_options.has_value()) return std::nullopt;
  ObjectStoreParams params;
  params.storage_options_accessor = StorageOptionsAccessor::WithInitialOptions(*storage_options);
  return params;
}

}  // namespace vantri::quarn
