// Commit handlers: how a new version's manifest becomes visible atomically, and
// how the versions of a table are found again.
//
// Three handlers, chosen by the table URI's scheme (`CommitHandlerForUri`):
//  - `RenameCommitHandler` (local paths, "file", "file-object-store"): writes
//    the manifest under a temporary name, then renames it into place only if
//    the final name is free;
//  - `ConditionalPutCommitHandler` ("s3", "gs", "az", "oss", "memory"): builds
//    the file in memory and stores it with one create-only put, so the
//    manifest appears whole or not at all and needs no rename;
//  - `UnsafeCommitHandler` (every other scheme): writes in place, unprotected.
// A commit that finds its version taken fails with `CommitErrorCode::kConflict`;
// every other failure is an engine error. No handler retries.
//
// Thread safety: handlers hold no state (but the unsafe handler's process-wide
// warning flag); any number of commits and lookups may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/object_store.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "engine/table/manifest_io.h"
#include "engine/table/messages.h"
#include "engine/table/naming.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// The error domain of a lost commit race.
enum class CommitErrorCode : int {
  // Another writer made this version visible first; reload and retry.
  kConflict = 0,
};
const ErrorDomain& ErrorDomainOf(CommitErrorCode);

// Writes one manifest file; the standard value is `WriteManifestObject`.
using ManifestWriteFn = std::function<Result<WrittenObject>(
    const ObjectStore& store, Manifest& manifest,
    const std::optional<std::vector<IndexMetadata>>& indices, const ObjectPath& path,
    const std::optional<pb::Transaction>& transaction)>;

ManifestWriteFn DefaultManifestWriter();

// Every listed object under `base`/_versions that names an attached version's
// manifest, in listing order; listing errors are passed on as items.
std::unique_ptr<Stream<ManifestLocation>> ListManifestFiles(const ObjectPath& base,
                                                            ObjectClient& client);

// The latest version's location. On a "file" store the directory is read
// directly first; otherwise (or when that finds nothing) the store is listed.
// NotFound with the versions directory when there is no manifest; Internal
// "Found multiple manifest naming schemes in the same directory: ..." when a
// full scan meets both schemes.
Result<ManifestLocation> LatestManifestLocation(const ObjectPath& base, const ObjectStore& store);

// The location of `version`: computed for a detached version; the V2 name when
// it exists, else the V1 name without size.
Result<ManifestLocation> VersionManifestLocation(const ObjectPath& base, uint64_t version,
                                                 ObjectClient& client);

class CommitHandler {
 public:
  virtual ~CommitHandler() = default;

  // The handler's type name.
  virtual std::string DebugString() const = 0;

  Result<ManifestLocation> LatestLocation(const ObjectPath& base, const ObjectStore& store) const {
    return LatestManifestLocation(base, store);
  }
  Result<ManifestLocation> VersionLocation(const ObjectPath& base, uint64_t version,
                                           ObjectClient& client) const {
    return VersionManifestLocation(base, version, client);
  }
  // All manifest locations; `descending` orders them newest first.
  std::unique_ptr<Stream<ManifestLocation>> ManifestLocations(const ObjectPath& base,
                                                              const ObjectStore& store,
                                                              bool descending) const;

  // Writes `manifest` (whose `version` is the version to commit) with
  // `manifest_writer` and makes it visible at its final path under
  // `naming_scheme`. Returns that location, with its size.
  virtual Result<ManifestLocation> Commit(
      Manifest& manifest, const std::optional<std::vector<IndexMetadata>>& indices,
      const ObjectPath& base_path, const ObjectStore& store, const ManifestWriteFn& manifest_writer,
      ManifestNamingScheme naming_scheme,
      const std::optional<pb::Transaction>& transaction) const = 0;

  // Nothing to forget for these handlers.
  Status Forget(std::string_view path) const { return Status::OK(); }
};

class RenameCommitHandler final : public CommitHandler {
 public:
  std::string DebugString() const override { return "RenameCommitHandler"; }
  Result<ManifestLocation> Commit(Manifest& manifest,
                                  const std::optional<std::vector<IndexMetadata>>& indices,
                                  const ObjectPath& base_path, const ObjectStore& store,
                                  const ManifestWriteFn& manifest_writer,
                                  ManifestNamingScheme naming_scheme,
                                  const std::optional<pb::Transaction>& transaction) const override;
};

class ConditionalPutCommitHandler final : public CommitHandler {
 public:
  std::string DebugString() const override { return "ConditionalPutCommitHandler"; }
  Result<ManifestLocation> Commit(Manifest& manifest,
                                  const std::optional<std::vector<IndexMetadata>>& indices,
                                  const ObjectPath& base_path, const ObjectStore& store,
                                  const ManifestWriteFn& manifest_writer,
                                  ManifestNamingScheme naming_scheme,
                                  const std::optional<pb::Transaction>& transaction) const override;
};

class UnsafeCommitHandler final : public CommitHandler {
 public:
  std::string DebugString() const override { return "UnsafeCommitHandler"; }
  Result<ManifestLocation> Commit(Manifest& manifest,
                                  const std::optional<std::vector<IndexMetadata>>& indices,
                                  const ObjectPath& base_path, const ObjectStore& store,
                                  const ManifestWriteFn& manifest_writer,
                                  ManifestNamingScheme naming_scheme,
                                  const std::optional<pb::Transaction>& transaction) const override;
};

// The handler for a table URI or local path. InvalidInput for "s3+ddb".
Result<std::shared_ptr<CommitHandler>> CommitHandlerForUri(std::string_view uri);

}  // namespace vantri::quarn
