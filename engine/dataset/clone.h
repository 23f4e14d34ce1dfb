// Shallow clones and branch creation: a new table directory whose first
// version shows one version of an open dataset without copying its files.
// The first manifest lists the source version's fragments; every data and
// deletion file that lived in the source's own directory is reached through a
// new base path entry naming the source (so the source's files must stay in
// place for as long as the clone is read).
//
// A branch is such a clone placed under the table root's "tree" directory,
// with its record under "_refs/branches" written after the first version was
// committed.
//
// Thread safety: the source handle is only read; any number of clones may be
// made from one handle at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/core/cache.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/transaction.h"
#include "engine/io/object_store.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// A new table at `target_path` (a URI or local path reachable through the
// source's object store) whose first version shows `version` of `source`'s
// branch and keeps that version's number. The version is not checked before
// the commit: a missing one fails with DatasetNotFound when its manifest is
// read. Store parameters: `store_params`, else the source handle's, else the
// defaults. A target that already holds a table gets no new version (the
// commit loop refuses a clone with Internal).
Result<Dataset> ShallowClone(const Dataset& source, std::string_view target_path, uint64_t version,
                             std::optional<ObjectStoreParams> store_params = std::nullopt);

// Creates the branch `name` from `version` of `source`'s branch and returns
// the handle on its first version. The name is checked first (InvalidRef,
// nothing written); then the first version is committed into the branch's
// directory and the record written (`Branches::Create`). A directory that
// already holds a table fails the commit (Internal); a record written by a
// concurrent creator in between fails with RefConflict and leaves the
// committed version without a record.
Result<Dataset> CreateBranch(const Dataset& source, std::string_view name, uint64_t version,
                             std::optional<ObjectStoreParams> store_params = std::nullopt);

// The first version of a table made by a `Clone` transaction: writes the
// transaction file (unless the options skip it), builds the manifest from the
// source version (shallow: files kept in place through a new base path;
// deep: a plain copy without base paths), commits it under `naming_scheme`
// and seeds `metadata_cache` with the transaction and the manifest.
// DatasetAlreadyExists (the base path) when the version exists at `base`.
// REQUIRES: `transaction.operation` holds `op::Clone`.
Result<CommitResult> CommitCloneDataset(const std::shared_ptr<const ObjectStore>& store,
                                        const std::shared_ptr<const CommitHandler>& commit_handler,
                                        const ObjectPath& base, const Transaction& transaction,
                                        const ManifestBuildOptions& options,
                                        ManifestNamingScheme naming_scheme,
                                        const QuarnCache& metadata_cache,
                                        const ObjectStoreRegistry& registry);

}  // namespace vantri::quarn
