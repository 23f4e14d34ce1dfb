// Committing transactions: the optimistic commit loop that turns a transaction
// into the next version of an existing table, the commit of a table's first
// version, and the steps they share (transaction file, next manifest,
// preparation, finalisation, caches, automatic cleanup).
//
// Concurrency is the point: any number of writers, in this process or others,
// may commit to one table at once. Nothing is locked; writers meet only at the
// commit handler's atomic creation of a version. A writer that loses that race
// reloads the versions committed since, checks its transaction against each
// (conflict.h), rebases it, and tries again after a randomised back-off.
//
// The loop works on a `CommitTable`: the table's store, base path, commit
// handler, caches and one version's manifest. An open dataset hands over these
// parts of itself.
//
// Thread safety: every function may run on any thread; the values passed are
// only read (caches synchronise themselves).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/cache.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/conflict.h"
#include "engine/dataset/transaction.h"
#include "engine/dataset/transaction_manifest.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/table/commit.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct CommitHooks;

// The table at one version, as the commit path sees it.
struct CommitTable {
  std::shared_ptr<const ObjectStore> store;
  ObjectPath base;
  std::shared_ptr<const CommitHandler> commit_handler;
  // Manifests, transactions and deletion vectors ("txn/{v}", "manifest/...",
  // "deletion/...").
  QuarnCache metadata_cache = QuarnCache::NoCache();
  // Index lists by version.
  QuarnCache index_cache = QuarnCache::NoCache();
  std::shared_ptr<const Manifest> manifest;
  ManifestLocation location;
  // The hooks commits of this table run; null: the engine's built-in ones.
  std::shared_ptr<const CommitHooks> hooks;

  uint64_t version() const { return manifest->version; }
  // `hooks`, or the built-in hooks when it is null.
  const CommitHooks& Hooks() const;

  // The latest version of the table at `base`. NotFound when there is none.
  static Result<CommitTable> OpenLatest(std::shared_ptr<const ObjectStore> store, ObjectPath base,
                                        std::shared_ptr<const CommitHandler> commit_handler,
                                        QuarnCache metadata_cache, QuarnCache index_cache);
  // The same table at `version`.
  Result<CommitTable> CheckoutVersion(uint64_t version) const;
  // The same table at a manifest already read.
  CommitTable WithManifest(std::shared_ptr<const Manifest> manifest,
                           ManifestLocation location) const;
  // This version's index entries (cached in the index cache).
  Result<std::shared_ptr<const std::vector<IndexMetadata>>> LoadIndices() const;
  // Where a fragment's deletion file lies: the table's base, or the dataset
  // root its `base_id` names.
  Result<ObjectPath> DeletionFileBase(const DeletionFile& file) const;
};

// Gathers the stream of newer transactions (newer_transactions.h) of `table`'s
// version: every version committed after it with its transaction, ascending
// by version, and the table at the newest version (`table` itself when there
// is none newer). Any failed load fails the whole, with the first error.
struct NewerTransactions {
  CommitTable latest;
  std::vector<std::pair<uint64_t, std::shared_ptr<const Transaction>>> transactions;
};
Result<NewerTransactions> LoadNewerTransactions(const CommitTable& table);

// How many attempts a commit makes and whether cleanup follows it.
struct CommitConfig {
  // Attempts in all, the first included; 0 counts as 1.
  uint32_t num_retries = 20;
  bool skip_auto_cleanup = false;
};

// The old versions the automatic cleanup removes.
struct AutoCleanupPolicy {
  // Versions created before this time may go.
  std::optional<std::chrono::system_clock::time_point> before_timestamp;
  // Versions below this number may go.
  std::optional<uint64_t> before_version;
  bool delete_unverified = false;
  bool error_if_tagged_old_versions = true;
};

// Whether the test-only hooks run. They are compiled out of release builds.
#ifdef NDEBUG
inline constexpr bool kCommitTestHooks = false;
#else
inline constexpr bool kCommitTestHooks = true;
#endif

// What `CommitTransaction` needs from layers above it. The engine's built-in
// hooks (`BuiltinCommitHooks`) serve every table whose session sets none of its
// own. Every hook may be left empty; what then happens is said per hook.
struct CommitHooks {
  // The physical row count of a fragment that does not record it (read from its
  // data files). Empty: such a fragment fails the commit with NotSupported.
  std::function<Result<uint64_t>(const CommitTable& table, const Fragment& fragment)> physical_rows;
  // The fragments an index covers, by opening it on column `column`. Empty: an
  // index whose bitmap must be recomputed fails the commit with NotSupported.
  std::function<Result<Bitmap>(const CommitTable& table, const IndexMetadata& index,
                               const std::string& column)>
      index_fragments;
  // Removes old versions by the policy the automatic cleanup derived. Empty:
  // the cleanup is skipped with a warning.
  std::function<Status(const CommitTable& table, const AutoCleanupPolicy& policy)> cleanup;
  // Folds the fragment-reuse entries committed concurrently (`concurrent`, in
  // commit order) into the CreateIndex's own new "__quarn_frag_reuse" entry of
  // `new_indices`, storing the merged versions as a fresh entry over `latest`.
  // Called only when `new_indices` holds such an entry and `concurrent` is not
  // empty. Empty: such a commit fails with NotSupported.
  std::function<Status(const CommitTable& latest, std::vector<IndexMetadata>& new_indices,
                       const std::vector<IndexMetadata>& concurrent)>
      rebase_frag_reuse_for_create_index;
  // Drops from a Rewrite's own fragment-reuse entry the versions that the
  // concurrently committed entries no longer keep, storing the rest as a fresh
  // entry over `latest`. Called only when the Rewrite carries an entry and
  // `concurrent` is not empty. Empty: such a commit fails with NotSupported.
  std::function<Status(const CommitTable& latest, IndexMetadata& frag_reuse_index,
                       const std::vector<IndexMetadata>& concurrent)>
      rebase_frag_reuse_for_rewrite;
  // Folds MemWAL generations (`merged`, in commit order) into the
  // "__quarn_mem_wal" entry of `new_indices`: the first such entry is replaced
  // by a new one for `latest`'s version at the end (a new entry when there is
  // none), each region keeping the larger generation. Called when a CreateIndex
  // carrying such an entry is rebased over concurrent merges, and when the
  // manifest of a transaction that merges generations is built (`latest` then
  // holds only that manifest). Empty: such a commit fails with NotSupported.
  std::function<Status(const CommitTable& latest, std::vector<IndexMetadata>& new_indices,
                       const std::vector<MergedGeneration>& merged)>
      merge_mem_wal_generations;
  // Test-only: runs after the transaction file is written and before the
  // manifest is committed, once per attempt, to force races. Never run when
  // `kCommitTestHooks` is false.
  std::function<void(uint32_t attempt)> before_commit_for_test;
};

// The hooks of this layer (physical row counts read from data files) and those
// the engine's built-ins install for the layers above (engine/core/builtins.h),
// built once on first use and never changed.
const CommitHooks& BuiltinCommitHooks();

inline constexpr std::string_view kAutoCleanupInterval = "quarn.auto_cleanup.interval";
inline constexpr std::string_view kAutoCleanupOlderThan = "quarn.auto_cleanup.older_than";
inline constexpr std::string_view kAutoCleanupRetainVersions = "quarn.auto_cleanup.retain_versions";

// The policy the configuration of the committed `manifest` asks for at its
// version, or none when no cleanup is due. Cleanup errors for unparsable keys.
Result<std::optional<AutoCleanupPolicy>> AutoCleanupPolicyFor(const CommitTable& table,
                                                              const Manifest& manifest);
// Runs the cleanup due after committing `manifest`; true when one ran.
Result<bool> AutoCleanupHook(const CommitTable& table, const Manifest& manifest);

// A human duration ("14 days", "1h 30m", "90s") as whole nanoseconds,
// saturating. InvalidInput for any other text.
Result<std::chrono::nanoseconds> ParseHumanDuration(std::string_view text);

// The steps before a manifest is written, in this order. Fragments missing
// statistics are refreshed (those left without live rows dropped); field ids
// used twice within a fragment are renumbered; the data files must agree with
// the storage version; suspect index bitmaps are recomputed.
Status RefreshFragmentMetadata(const CommitTable& table, Manifest& manifest, bool force_refresh);
void PrepareManifestForCommit(Manifest& manifest);
Status CheckDataFileVersions(Manifest& manifest);
Status RepairIndexFragmentBitmaps(const CommitTable& table, std::vector<IndexMetadata>& indices);
// Whether an index bitmap is suspect under the writer of the base version.
bool IndexBitmapNeedsRebuild(const IndexMetadata& index,
                             const std::optional<WriterVersion>& writer_version);

// Stamps flags, time and max fragment id, then commits through the handler. A
// lost race is `CommitErrorCode::kConflict`.
Result<ManifestLocation> FinalizeManifestForCommit(
    const ObjectStore& store, const CommitHandler& handler, const ObjectPath& base,
    Manifest& manifest, const std::optional<std::vector<IndexMetadata>>& indices,
    const ManifestBuildOptions& options, ManifestNamingScheme naming_scheme,
    const Transaction& transaction);

// The manifest of `version` as the next version's content: fresh time stamp,
// this commit's transaction file, and the larger max fragment id.
Result<BuiltManifest> LoadRestoredManifest(const CommitTable& latest, uint64_t version,
                                           const ManifestBuildOptions& options,
                                           const std::string& transaction_file);

// Merges the deletions of fragments a concurrent transaction also gave new
// deletions; moves a Delete's or Update's read version to `latest`'s.
Result<Transaction> RebaseDeletions(RebaseState state, const CommitTable& latest);
// Finishes a CreateIndex or Rewrite after the conflict checks.
Result<Transaction> FinishIndexOperation(RebaseState state, const CommitTable& latest);

struct CommitResult {
  std::shared_ptr<const Manifest> manifest;
  ManifestLocation location;
};

// Commits `transaction` (prepared against `transaction.read_version`) to the
// table `table` was opened on; `table` may be at another version.
Result<CommitResult> CommitTransaction(const CommitTable& table, const Transaction& transaction,
                                       const ManifestBuildOptions& options,
                                       const CommitConfig& config,
                                       ManifestNamingScheme naming_scheme,
                                       std::shared_ptr<const RowAddrTreeMap> affected_rows);

// Adds a version whose number is random with the top bit set, beside the
// table's line of versions; nothing is rebased. CommitConflict "Failed find
// unused random u64 after {} retries." when every drawn number was taken.
Result<CommitResult> CommitDetachedVersion(const CommitTable& table, const Transaction& transaction,
                                           const ManifestBuildOptions& options,
                                           const CommitConfig& config);

// Writes version 1 of a table at `base` (an Overwrite). DatasetAlreadyExists
// when another writer created it first.
Result<CommitResult> CommitNewDataset(std::shared_ptr<const ObjectStore> store,
                                      std::shared_ptr<const CommitHandler> commit_handler,
                                      const ObjectPath& base, const Transaction& transaction,
                                      const ManifestBuildOptions& options,
                                      ManifestNamingScheme naming_scheme,
                                      const QuarnCache& metadata_cache);

}  // namespace vantri::quarn
