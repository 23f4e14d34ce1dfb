// Deletion files: the deleted row offsets of one fragment, stored under the
// table's "_deletions" directory either as a columnar IPC file with one
// non-nullable UInt32 column "row_id" (ZSTD-compressed body, 64-byte alignment)
// or as a portable Roaring bitmap. Files are written once under a fresh random
// id and never changed; the cached read relies on that.
//
// Thread safety: all functions may be called from any thread; the object store
// and the cache synchronise themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/cache.h"
#include "engine/core/deletion_vector.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/table/manifest.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// base / "_deletions" / "{fragment_id}-{read_version}-{id}.{arrow|bin}". The one
// place that forms deletion file names; numbers are plain decimal.
ObjectPath DeletionFilePath(const ObjectPath& base, uint64_t fragment_id, const DeletionFile& file);

// A new schema of one field "row_id": UInt32, not nullable, no metadata.
arrow::SchemaPtr DeletionFileSchema();

// Stores `deletions` as a new deletion file under `base` and returns its
// reference, or nullopt (writing nothing) for a vector without deletions. A set
// becomes an IPC file, a bitmap a Roaring file, whatever their sizes. The id is
// drawn from the operating system's random source. An "INFO quarn::file_audit"
// event follows a successful store. Errors: IPC encoding errors converted with
// FromArrowError; object-store errors unchanged (no reference is returned then).
Result<std::optional<DeletionFile>> WriteDeletionFile(const ObjectPath& base, uint64_t fragment_id,
                                                      uint64_t read_version,
                                                      const DeletionVector& deletions,
                                                      const ObjectStore& store);

// Reads one deletion file: an IPC file gives the Set form, a bitmap file the
// Bitmap form (never NoDeletions). Errors: the store's read error unchanged;
// Arrow when the bytes do not open as an IPC file; CorruptFile (carrying the
// path) for a batch that does not decode, not exactly one batch ("Expected
// exactly one batch in deletion file, got {}"), another schema ("Expected
// schema {} in deletion file, got {}") or a malformed bitmap.
Result<DeletionVector> ReadDeletionFile(uint64_t fragment_id, const DeletionFile& file,
                                        const ObjectStore& store, const ObjectPath& base);

// "deletion/{fragment_id}/{read_version}/{id}/{arrow|bin}".
std::string DeletionVectorCacheKeyText(uint64_t fragment_id, const DeletionFile& file);

// The deletion vector of a fragment's deletion file, from `cache` when present,
// else read with ReadDeletionFile and stored in `cache` under the key above. A
// failed read caches nothing. REQUIRES: `base` is the file's resolved base (the
// caller resolves `base_id` first and stops on its error before calling).
Result<std::shared_ptr<const DeletionVector>> ReadCachedDeletionVector(const QuarnCache& cache,
                                                                       const ObjectStore& store,
                                                                       const ObjectPath& base,
                                                                       uint64_t fragment_id,
                                                                       const DeletionFile& file);

}  // namespace vantri::quarn
