// The storage backend over the engine's directory database: a store is a
// directory holding the tables `memories`, `checkpoints`, `schema_metadata`,
// `vector_config` and, once vectors are enabled, `memory_embeddings`.
//
// Every operation blocks its caller until the engine work is done; called on
// a thread of an engine pool it fails with `AsyncRuntimeContext` before
// touching anything, since blocking there could starve the pool it waits on.
//
// The store's tables carry no automatic-cleanup settings and the backend's
// appends ask the engine to skip automatic cleanup, so no write of the
// backend ever removes old versions: checkpoints and history stay whole.
#pragma once

#include <memory>
#include <string_view>

#include "backend/store_api.h"

namespace vantri::backend {

// Opens (with `create`, first initialises) the store at `path`.
Result<std::unique_ptr<Store>> OpenStore(std::string_view path, bool create,
                                         std::shared_ptr<const EmbeddingProvider> provider);

// The backend that `OpenStore` implements.
StoreBackend& EngineStoreBackend();

// Whether a failed checkout of a version of an open table means that the
// version does not exist: the engine's VersionNotFound, NotFound or
// DatasetNotFound (no manifest of that version) carried by the table API's
// kQuarn error. Decided by kind, never by message text.
bool IsMissingVersionError(const Status& error);

}  // namespace vantri::backend
