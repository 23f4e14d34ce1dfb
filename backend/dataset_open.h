// Opening a store table directly as an engine dataset, for the operations
// that need its files, versions and branches rather than the table handle.
//
// Each call blocks until the dataset is loaded; called on a thread of an
// engine pool it fails with `AsyncRuntimeContext` and opens nothing. The
// dataset gets a session of its own, independent of any open store's tables.
#pragma once

#include <string_view>

#include "engine/dataset/dataset.h"
#include "lib/base/status.h"

namespace vantri::backend {

// The newest version of the main line of the table at `location` (a table
// directory, such as "{store}/memories.quarn"). Engine errors (no table
// there, an unreadable manifest) come back as `BackendErrorCode::kEngine`.
Result<quarn::Dataset> OpenDatasetAt(std::string_view location);

// The newest version of `branch` of the table at `location`; "main" is the
// main line. An unknown branch is the engine's error as `kEngine`.
Result<quarn::Dataset> OpenDatasetBranchAt(std::string_view location, std::string_view branch);

}  // namespace vantri::backend
