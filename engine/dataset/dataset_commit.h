// Committing on an open dataset: the commit loop run on the handle's own table,
// after which the handle shows the committed version.
//
// Thread safety: `ApplyCommit` needs exclusive use of the handle it moves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/core/row_addr.h"
#include "engine/core/session.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/transaction.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The parts of an open dataset that the commit path works on.
CommitTable CommitTableOf(const Dataset& dataset);

// Commits `transaction` (prepared against the version the handle shows, or an
// earlier one) through the commit loop and moves the handle to the committed
// version. Unless `config.skip_auto_cleanup`, the cleanup the table's
// configuration asks for then runs with the dataset's own cleanup; its failure
// is logged and never fails the commit. On failure the handle is unchanged.
Status ApplyCommit(Dataset& dataset, Transaction transaction, const ManifestBuildOptions& options,
                   const CommitConfig& config);

// Where and how a writer commits a transaction; callers fill the fields they
// need and leave the rest at their defaults.
struct CommitRequest {
  // An open dataset, or the URI of a table that may not exist yet.
  std::variant<std::shared_ptr<const Dataset>, std::string> destination;
  std::shared_ptr<Session> session;
  // For a URI destination: the store and commit handler to use.
  std::shared_ptr<ObjectStore> object_store;
  std::shared_ptr<CommitHandler> commit_handler;
  std::optional<ObjectStoreParams> store_params;
  CommitConfig commit_options;
  // Commit a detached version instead of the next version.
  bool detached = false;
  // Naming scheme of a new table: V2 when set.
  bool enable_v2_manifest_paths = true;
  // Stable row ids for a new table.
  std::optional<bool> enable_stable_row_ids;
  // Data file format the new version must use.
  std::optional<QuarnFileVersion> data_storage_version;
  // Rows the transaction deleted or rewrote, for merging concurrent deletions.
  std::shared_ptr<const RowAddrTreeMap> changed_rows;

  // Commits through the commit loop (existing table), as a detached version,
  // or as the first version of a new table (Overwrite), emits the "committed"
  // event and returns the dataset at the committed version.
  Result<Dataset> Commit(Transaction transaction) const;
};

}  // namespace vantri::quarn
