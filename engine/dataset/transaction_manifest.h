// Building the next version from a transaction: the manifest and index list
// that each operation produces, the bookkeeping of row ids, version records
// and index coverage, and the checks an operation must pass before a commit.
//
// Everything here works on values in memory; nothing reads or writes storage.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/schema.h"
#include "engine/dataset/transaction.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Manifest feature-flag bits written at commit (reader and writer flags unless
// marked writer-only).
inline constexpr uint64_t kFlagDeletionFiles = 1;
inline constexpr uint64_t kFlagTableConfig = 8;  // writer only
inline constexpr uint64_t kFlagBasePaths = 16;
inline constexpr uint64_t kFlagNoTransactionFile = 32;  // writer only

// How a commit writes its manifest.
struct ManifestBuildOptions {
  // Data storage format requested for the table; only its version is read.
  std::optional<DataStorageFormat> storage_format;
  // Stamped instead of the present time.
  std::optional<std::chrono::system_clock::time_point> commit_time;
  // Recompute the feature flags of the new manifest.
  bool set_feature_flags = true;
  // The table carries stable row ids.
  bool stable_row_ids = false;
  // No transaction file is written (writer flag 32).
  bool skip_transaction_file = false;
  // Without `storage_format`: true asks for the legacy version, false for 2.0.
  std::optional<bool> legacy_format;
};

// Nanoseconds since the Unix epoch of `commit_time`, or of now. InvalidInput
// for a time before the epoch, which a manifest cannot record.
Result<unsigned __int128> CommitTimestampNanos(
    const std::optional<std::chrono::system_clock::time_point>& commit_time);

// The flags a manifest gets at commit, from its own contents. InvalidInput
// "All fragments must have row ids" when row ids are required (some fragment
// has them, or `stable_row_ids`) and a fragment lacks them.
Status SetFeatureFlags(Manifest& manifest, bool stable_row_ids, bool skip_transaction_file);

// Raises `max_fragment_id` to the largest fragment id. InvalidInput when an id
// does not fit in 32 bits.
Status RaiseMaxFragmentId(Manifest& manifest);

struct CommitHooks;

struct BuiltManifest {
  Manifest manifest;
  std::vector<IndexMetadata> indices;
};

// The next version after `current` (none for a new table) with `indices` as the
// current index list. The version number is current + 1 (1 for a new table).
// A Restore is refused: its manifest is read from storage (LoadRestoredManifest).
// Steps that need a layer above this one go through `hooks` (null: the
// built-in hooks).
Result<BuiltManifest> BuildManifest(const Transaction& transaction, const Manifest* current,
                                    std::vector<IndexMetadata> indices,
                                    const std::string& transaction_file,
                                    const ManifestBuildOptions& options,
                                    const CommitHooks* hooks = nullptr);

// ---------------------------------------------------------------- Row ids and versions

// Gives every fragment the row ids it lacks, from `*next_row_id` on.
Status AssignStableRowIds(uint64_t* next_row_id, std::vector<Fragment>* fragments);
// Ids of the fragments whose row-id count equals their row count.
Result<std::vector<uint64_t>> FragmentsWithCompleteRowIds(const std::vector<Fragment>& fragments);
// Removes the updated fragments from the bitmaps of indexes over modified fields.
void DropUpdatedFragmentsFromIndices(std::vector<IndexMetadata>* indices,
                                     const std::vector<Fragment>& updated_fragments,
                                     const std::vector<uint32_t>& fields_modified);
// Adds `new_ids` to indexes that covered every touched fragment.
void ExtendIndexCoverage(std::vector<IndexMetadata>* indices, const std::vector<uint64_t>& new_ids,
                         const std::vector<uint64_t>& touched_ids,
                         const std::vector<uint32_t>& fields_for_preserving_frag_bitmap);

// ---------------------------------------------------------------- Rewrites and indexes

// Replaces each group's old fragments by copies of its new ones (given ids from
// `*next_fragment_id` when they have none): in place for a contiguous run,
// else removed and appended. CommitConflict carrying `version` when a group's
// first old fragment is missing.
Status ReplaceRewrittenFragments(std::vector<Fragment>* fragments,
                                 const std::vector<RewriteGroup>& groups,
                                 uint64_t* next_fragment_id, uint64_t version);
// The bitmap mapped through the groups. InvalidInput when a group covers both
// indexed and non-indexed fragments.
Result<Bitmap> RecomputeFragmentBitmap(const Bitmap& bitmap,
                                       const std::vector<RewriteGroup>& groups);
// Gives each rewritten index its remapped bitmap and its new uuid.
Status RemapRewrittenIndices(std::vector<IndexMetadata>* indices,
                             const std::vector<RewrittenIndex>& rewritten,
                             const std::vector<RewriteGroup>& groups);
// Removes entries over fields the schema lost and, per name, entries that no
// longer cover any fragment.
void PruneIndexEntries(std::vector<IndexMetadata>* indices, const Schema& schema,
                       const std::vector<Fragment>& fragments);

// ---------------------------------------------------------------- Configuration

// InvalidInput "Field with id {} does not exist" for an unknown field.
Status ApplyUpdateConfig(Manifest& manifest, const op::UpdateConfig& update);
// InvalidInput for a base whose name or path is already registered.
Status ApplyUpdateBases(Manifest& manifest, const std::vector<BasePath>& new_bases);

// ---------------------------------------------------------------- Validation

// Checks an operation against the table's manifest (none for a new table).
// InvalidInput for fragments with a data file without fields (legacy tables:
// fragments that miss a schema field) and for merges that drop fragments or
// change their row counts.
Status ValidateOperation(const Manifest* manifest, const Operation& operation);
Status CheckFragmentsAgainstSchema(const Manifest* manifest, const Schema& schema,
                                   const std::vector<Fragment>& fragments);

}  // namespace vantri::quarn
