#pragma once

// Small outcome conversions that write, namespace and store-opening
// operations apply at one point each, so that their messages stay fixed.

#include <optional>
#include <utility>

#include "engine/dataset/transaction.h"
#include "engine/io/object_store.h"
#include "engine/io/storage_options.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The transaction a merge-insert run recorded. None means the plan did not
// run to its end: Internal "Transaction not available - execution may not
// have completed".
Result<Transaction> MergeInsertTransaction(std::optional<Transaction> recorded,
                                           SourceLocation location = SourceLocation::Current());

// The outcome of assigning captured row ids to an update's new fragments.
// An error is replaced by Internal "Captured row ids not equal to number of
// rows written: <display text of the error>".
Status CapturedRowIdsAssigned(const Status& assignment,
                              SourceLocation location = SourceLocation::Current());

// Replace an Arrow error of opening, or of collecting the batches of, a
// namespace request's IPC stream with IO "Failed to read IPC stream: <text>"
// or IO "Failed to collect batches: <text>". REQUIRES: !arrow_error.ok().
Status IpcStreamReadError(const Status& arrow_error,
                          SourceLocation location = SourceLocation::Current());
Status IpcCollectError(const Status& arrow_error,
                       SourceLocation location = SourceLocation::Current());

template <typename T>
Result<T> NamespaceIpcStream(Result<T> opened,
                             SourceLocation location = SourceLocation::Current()) {
  if (!opened.ok()) return IpcStreamReadError(opened.status(), location);
  return opened;
}

template <typename T>
Result<T> NamespaceIpcBatches(Result<T> collected,
                              SourceLocation location = SourceLocation::Current()) {
  if (!collected.ok()) return IpcCollectError(collected.status(), location);
  return collected;
}

// Object-store parameters of a table the directory namespace creates: none
// without namespace storage options; otherwise defaults with an accessor
// holding a copy of the options.
std::optional<ObjectStoreParams> NamespaceObjectStoreParams(
    const std::optional<StorageOptionsMap>& storage_options);

}  // namespace vantri::quarn
