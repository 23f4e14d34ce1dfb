// `Dataset`: the handle of one table at one version: the decoded manifest of
// that version and where it was read from, the table's URI and base path, the
// shared object store, commit handler and session, the reference context of
// its tags and branches, the ids of its fragments, and the session caches seen
// through the table's key prefix (the session cache's prefix, the URI, "/").
//
// A handle shows one version for its whole life: checking out another
// version or branch yields a new handle; only `ReplaceVersion` (used by the
// in-place commit and by `CheckoutLatest`) moves one, and copies taken before
// keep the old version. Copies are cheap: every heavy part is shared.
//
// Thread safety: any number of threads may use one handle (or copies of it)
// at once, except that `ReplaceVersion` and `CheckoutLatest` need exclusive
// access to the handle they change. The shared parts synchronise themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/cache.h"
#include "engine/core/projection.h"
#include "engine/core/session.h"
#include "engine/dataset/tags.h"
#include "engine/file/reader_options.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "engine/table/naming.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class CommitHandler;
struct Transaction;

// The index list of one version as the index cache holds it (key: the version).
struct DatasetIndexList {
  std::vector<IndexMetadata> entries;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;
};

// The weight of a manifest held in a session cache ("manifest/{}").
uint64_t DeepSizeOfChildren(const Manifest& manifest, DeepSizeContext& context);

// A reference to one version of a table.
struct VersionRef {
  enum class Kind { kVersionNumber, kVersion, kTag };
  Kind kind = Kind::kVersion;
  // kVersionNumber: the number, on the branch of the handle it is resolved
  // against. kVersion: the branch (absent: main) and the version (absent: the
  // newest of that branch).
  std::optional<std::string> branch;
  std::optional<uint64_t> version;
  // kTag: the tag name.
  std::string tag;
  bool operator==(const VersionRef&) const = default;

  static VersionRef Number(uint64_t version);
  static VersionRef Version(std::optional<std::string> branch, std::optional<uint64_t> version);
  static VersionRef Tag(std::string name);

  // "7", "main:7", "dev:latest", or the tag name.
  std::string ToString() const;
  // "VersionNumber(5)", "Version(None, Some(3))", "Version(Some(\"dev\"), None)",
  // "Tag(\"t\")".
  std::string DebugString() const;
};

// A point in UTC time: seconds since the Unix epoch and the nanosecond.
struct UtcTimestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  auto operator<=>(const UtcTimestamp&) const = default;
  bool operator==(const UtcTimestamp&) const = default;

  // The commit time of a manifest; a time whose date cannot be represented
  // (beyond the years -262143..262142) is the Unix epoch.
  static UtcTimestamp FromUnixNanos(unsigned __int128 nanos);
  static UtcTimestamp Now();
  // "1970-01-01T00:00:00Z", with ".nnnnnnnnn" when the nanosecond is not 0.
  std::string ToString() const;
};

// The version a handle shows.
struct VersionInfo {
  uint64_t version = 0;
  UtcTimestamp timestamp;
  // The manifest summary, keys "total_fragments", "total_rows" ...
  std::map<std::string, std::string> metadata;
};

// The blob layout of a table (`BlobVersion`, engine/core/projection.h): V2
// exactly when its configuration maps "quarn.blob.version" to "2".

// Options of one old-version cleanup.
struct CleanupPolicy {
  // Only versions committed strictly earlier can be old.
  std::optional<UtcTimestamp> before_timestamp;
  // Only versions strictly below it can be old.
  std::optional<uint64_t> before_version;
  // Files that no manifest references are deleted at any age.
  bool delete_unverified = false;
  // A tagged version that the limits make old fails the whole cleanup.
  bool error_if_tagged_old_versions = true;

  std::string DebugString() const;
};

// What a cleanup removed.
struct RemovalStats {
  uint64_t bytes_removed = 0;
  uint64_t old_versions = 0;
  bool operator==(const RemovalStats&) const = default;
  std::string DebugString() const;
};

class Dataset {
 public:
  Dataset(const Dataset& other);
  Dataset& operator=(const Dataset& other);
  Dataset(Dataset&& other) noexcept;
  Dataset& operator=(Dataset&& other) noexcept;
  ~Dataset();

  // Reads and decodes one version's manifest file, refuses reader feature
  // flags above 63 (NotSupported), and seeds the session caches (seen through
  // the prefix of `uri`) with the index list and the transaction when the
  // file's last block holds them. A missing file is DatasetNotFound; a short
  // file, a position outside the file or a length running past its end is IO.
  static Result<Manifest> LoadManifest(const ObjectStore& store, const ManifestLocation& location,
                                       std::string_view uri, const Session& session);

  // Assembles a handle from a loaded manifest. Cannot fail.
  static Dataset CheckoutManifest(std::shared_ptr<ObjectStore> store, ObjectPath base,
                                  std::string uri, std::shared_ptr<const Manifest> manifest,
                                  ManifestLocation location, std::shared_ptr<Session> session,
                                  std::shared_ptr<CommitHandler> commit_handler,
                                  std::optional<FileReaderOptions> file_reader_options,
                                  std::optional<ObjectStoreParams> store_params);

  // The newest version of the table at `uri`, with default options.
  static Result<Dataset> Open(std::string_view uri);

  // --- Fields -------------------------------------------------------------
  const std::string& uri() const;
  const ObjectPath& base() const;
  const std::shared_ptr<const Manifest>& manifest() const;
  const ManifestLocation& manifest_location() const;
  const std::shared_ptr<ObjectStore>& object_store() const;
  const std::shared_ptr<CommitHandler>& commit_handler() const;
  const std::shared_ptr<Session>& session() const;
  const Refs& refs() const;
  // The low 32 bits of every fragment id of the manifest.
  const std::shared_ptr<const Bitmap>& fragment_bitmap() const;
  const QuarnCache& index_cache() const;
  const QuarnCache& metadata_cache() const;
  const std::optional<FileReaderOptions>& file_reader_options() const;
  const std::optional<ObjectStoreParams>& store_params() const;

  uint64_t version_number() const { return manifest()->version; }
  const std::optional<std::string>& branch() const { return manifest()->branch; }
  const Schema& schema() const { return manifest()->schema; }
  Tags tags() const { return Tags(refs()); }
  Branches branches() const { return Branches(refs()); }

  // Moves this handle to another version: replaces the manifest, its
  // location and the fragment ids together. REQUIRES: exclusive access.
  void ReplaceVersion(std::shared_ptr<const Manifest> manifest, ManifestLocation location);

  // "Dataset { uri: .., base: .., version: 7, cache_num_items: 3 }".
  std::string DebugString() const;

  // --- Versions -------------------------------------------------------------
  // The handle's own location: base, URI and the manifest's branch.
  BranchLocation branch_location() const;
  // The location of another branch of the table (absent: main).
  Result<BranchLocation> FindBranchLocation(const std::optional<std::string>& branch) const;

  // A handle on `version` of this handle's branch.
  Result<Dataset> CheckoutVersion(uint64_t version) const;
  // A handle on the version `ref` names.
  Result<Dataset> CheckoutVersion(const VersionRef& ref) const;
  // A handle on `version` (absent: the newest) of `branch` (absent: main).
  // This handle itself, copied, when the resolved location provably holds
  // the manifest it already has (same branch, version, naming scheme and
  // entity tag).
  Result<Dataset> CheckoutBranchVersion(std::optional<uint64_t> version,
                                        std::optional<std::string> branch) const;
  // Moves this handle to the newest version of its branch. REQUIRES:
  // exclusive access. A failure leaves the handle as it was.
  Status CheckoutLatest();
  // The newest manifest of this handle's location, through the metadata
  // cache ("manifest/{version}[/{e_tag}]").
  Result<std::pair<std::shared_ptr<const Manifest>, ManifestLocation>> LatestManifest() const;
  Result<uint64_t> LatestVersionNumber() const;
  // Every version of this handle's location, ascending.
  Result<std::vector<VersionInfo>> ListVersions() const;
  // The version this handle shows, with its time and summary.
  VersionInfo Version() const;
  // The branch (absent: main) and version number `ref` stands for.
  Result<std::pair<std::optional<std::string>, uint64_t>> ResolveReference(
      const VersionRef& ref) const;

  // --- Fragments and files ----------------------------------------------------
  const std::vector<Fragment>& fragments() const { return *manifest()->fragments; }
  // The first fragment whose id is `id`.
  std::optional<Fragment> GetFragment(uint64_t id) const;
  // Physical rows less deleted rows, over every fragment. InvalidInput for a
  // fragment that does not record its physical row count.
  Result<uint64_t> CountAllRows() const;
  // The directory of a data file / an index's files / a deletion file's
  // base. InvalidInput "base_path id {} not found for ..." for an unknown
  // base id; Internal for a deletion file on a base that is no dataset root.
  Result<ObjectPath> DataFileDir(const DataFile& file) const;
  Result<ObjectPath> IndicesDir(const IndexMetadata& index) const;
  Result<ObjectPath> DeletionFileBase(const DeletionFile& file) const;
  BlobVersion blob_version() const;
  // True for the legacy storage format ("0.1", "legacy"). InvalidInput
  // "Unknown Quarn storage version: {}" for a text no version has.
  Result<bool> IsLegacyStorage() const;

  // The transaction that produced this version (inline section first, else
  // the "_transactions" file), through the metadata cache ("txn/{version}");
  // null when the version keeps none. IO "file size is too small" when fewer
  // than 4 bytes, or fewer than the stated length, follow the section offset.
  Result<std::shared_ptr<const Transaction>> ReadTransaction() const;

  // --- Cleanup ----------------------------------------------------------------
  // Removes old versions and the files no kept version needs.
  Result<RemovalStats> CleanupWithPolicy(const CleanupPolicy& policy) const;
  // Cleanup of versions committed before now less `older_than_ns`;
  // `error_if_tagged_old_versions` defaults to true.
  Result<RemovalStats> CleanupOldVersions(int64_t older_than_ns, bool delete_unverified,
                                          std::optional<bool> error_if_tagged_old_versions) const;

  struct Impl;

 private:
  explicit Dataset(std::shared_ptr<Impl> impl);
  // Copy-on-write: handles share one Impl until one of them is moved.
  std::shared_ptr<const Impl> impl_;
};

// Whether the engine may repair out-dated index fragment metadata by a write
// of its own (QUARN_AUTO_MIGRATION; read once per process, default true).
bool AutoMigrationEnabled();
// True for "1", "y", "on", "yes", "true" (ASCII case ignored), else false.
bool ParseBoolSetting(std::string_view text);

}  // namespace vantri::quarn
