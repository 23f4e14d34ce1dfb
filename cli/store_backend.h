// What the command handlers need of the storage backend: the record types they
// read and the store operations they call, which live in the backend layer and
// are named here for the command layer.
#pragma once

#include "backend/store_api.h"
#include "cli/types.h"
#include "lib/base/status.h"

namespace vantri::cli {

using backend::Now;
using backend::Timestamp;

using backend::BackfillReport;
using backend::Checkpoint;
using backend::MaintenancePolicy;
using backend::MemoryRecord;
using backend::OptimizeReport;
using backend::PinState;
using backend::RecallEntryRecord;
using backend::RecallQuery;
using backend::RecallResult;
using backend::RestoreReport;
using backend::RestoreRequest;
using backend::SearchHit;
using backend::SearchQuery;
using backend::StagedImport;
using backend::StatsSummary;
using backend::VectorSettings;
using backend::VectorStatus;
using backend::VersionRecord;

using backend::EmbeddingProvider;
using backend::Store;
using backend::StoreBackend;

using backend::InvalidStorePath;
using backend::NotImplemented;

// The backend error kinds the command layer tells apart. They belong to the
// backend's error domain, so `status.Is(StoreErrorCode::kInvalidStorePath)`
// holds for the backend's own invalid-path error; `kOther` is no backend
// variant and serves test doubles.
enum class StoreErrorCode : int {
  kInvalidStorePath = static_cast<int>(backend::BackendErrorCode::kInvalidStorePath),
  kNotImplemented = static_cast<int>(backend::BackendErrorCode::kNotImplemented),
  kOther = backend::kBackendErrorCodeCount,
};
inline const ErrorDomain& ErrorDomainOf(StoreErrorCode) {
  return backend::ErrorDomainOf(backend::BackendErrorCode{});
}

// A backend that checks the store path as opening would and then refuses
// every opening as not implemented; it never creates anything. The program
// itself runs on `backend::EngineStoreBackend()` (cli/main.cc).
StoreBackend& DefaultStoreBackend();

}  // namespace vantri::cli
