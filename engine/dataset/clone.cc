#include "engine/dataset/clone.h"

#include <utility>
#include <variant>
#include <vector>

#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/fragment.h"
#include "engine/encoding/version.h"
#include "engine/io/default_session.h"
#include "engine/table/commit.h"
#include "engine/table/manifest_io.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace clone_detail {

// The clone commit of `source`'s branch at `version` into the table at `uri`:
// through the source's store (copied) and commit handler, with the source's
// data storage version, and as the commit request's defaults otherwise.
Result<Dataset> CommitCloneTo(const Dataset& source, std::string uri, uint64_t version,
                              std::optional<std::string> branch_name,
                              std::optional<ObjectStoreParams> store_params) {
  ASSIGN_OR_RETURN(auto resolved, source.ResolveReference(VersionRef::Number(version)));
  op::Clone clone;
  clone.is_shallow = true;
  clone.ref_name = std::move(resolved.first);
  clone.ref_version = resolved.second;
  clone.ref_path = source.uri();
  clone.branch_name = std::move(branch_name);
  // Refused before anything is written.
  ASSIGN_OR_RETURN(QuarnFileVersion storage_version,
                   FileVersionFromStr(source.manifest()->data_storage_format.version));
  Transaction transaction = Transaction::New(resolved.second, Operation(std::move(clone)));

  CommitRequest request;
  request.destination = std::move(uri);
  request.store_params = std::move(store_params);
  request.object_store = std::make_shared<ObjectStore>(*source.object_store());
  request.commit_handler = source.commit_handler();
  request.data_storage_version = storage_version;
  return request.Commit(std::move(transaction));
}

}  // namespace clone_detail

Result<Dataset> ShallowClone(const Dataset& source, std::string_view target_path, uint64_t version,
                             std::optional<ObjectStoreParams> store_params) {
  if (!store_params.has_value()) store_params = source.store_params();
  if (!store_params.has_value()) store_params = ObjectStoreParams{};
  return clone_detail::CommitCloneTo(source, std::string(target_path), version, std::nullopt,
                                     std::move(store_params));
}

Result<Dataset> CreateBranch(const Dataset& source, std::string_view name, uint64_t version,
                             std::optional<ObjectStoreParams> store_params) {
  // Checked before anything is written: a name such as "main" or one with
  // ".." would otherwise place the commit at the root or outside "tree".
  TRY(ValidateBranchName(name));
  ASSIGN_OR_RETURN(auto resolved, source.ResolveReference(VersionRef::Number(version)));
  ASSIGN_OR_RETURN(BranchLocation location, source.branch_location().FindBranch(std::string(name)));
  ASSIGN_OR_RETURN(Dataset branch,
                   clone_detail::CommitCloneTo(source, location.uri, version, std::string(name),
                                               store_params.value_or(ObjectStoreParams{})));
  TRY(source.branches().Create(name, resolved.second, resolved.first));
  return branch;
}

Result<CommitResult> CommitCloneDataset(const std::shared_ptr<const ObjectStore>& store,
                                        const std::shared_ptr<const CommitHandler>& commit_handler,
                                        const ObjectPath& base, const Transaction& transaction,
                                        const ManifestBuildOptions& options,
                                        ManifestNamingScheme naming_scheme,
                                        const QuarnCache& metadata_cache,
                                        const ObjectStoreRegistry& registry) {
  const auto* clone = std::get_if<op::Clone>(&transaction.operation);
  if (clone == nullptr) {
    return Error::Internal("CommitCloneDataset needs a Clone transaction");
  }
  // A deep clone's manifest names files in the new table's own directory;
  // without a copy of those files the new table could not be read.
  if (!clone->is_shallow) {
    return Error::NotSupported(TextError::Box("deep clones are not supported"));
  }
  std::string transaction_file;
  if (!options.skip_transaction_file) {
    ASSIGN_OR_RETURN(transaction_file, WriteTransactionFile(*store, base, transaction));
  }

  ASSIGN_OR_RETURN(ObjectPath source_base, ExtractPathFromUri(registry, clone->ref_path));
  ASSIGN_OR_RETURN(ManifestLocation source_location,
                   commit_handler->VersionLocation(source_base, clone->ref_version, *store->inner));
  ASSIGN_OR_RETURN(Manifest source_manifest,
                   Dataset::LoadManifest(*store, source_location, base.str(), *DefaultSession()));

  uint32_t base_id = 0;
  if (!source_manifest.base_paths.empty()) base_id = source_manifest.base_paths.rbegin()->first + 1;
  ASSIGN_OR_RETURN(std::vector<IndexMetadata> indices,
                   ReadManifestIndexes(*store, source_location, source_manifest));
  for (IndexMetadata& index : indices) index.base_id = base_id;
  Manifest manifest = source_manifest.ShallowClone(clone->ref_name, clone->ref_path, base_id,
                                                   clone->branch_name, transaction_file);

  std::optional<std::vector<IndexMetadata>> index_arg;
  if (!indices.empty()) index_arg = std::move(indices);
  Result<ManifestLocation> committed = FinalizeManifestForCommit(
      *store, *commit_handler, base, manifest, index_arg, options, naming_scheme, transaction);
  if (!committed.ok()) {
    if (committed.status().Is(CommitErrorCode::kConflict)) {
      return Error::DatasetAlreadyExists(base.str());
    }
    return committed.status();
  }
  auto shared = std::make_shared<const Manifest>(std::move(manifest));
  metadata_cache.Insert<Transaction>(TransactionKeyText(shared->version),
                                     std::make_shared<const Transaction>(transaction));
  metadata_cache.Insert<Manifest>(ManifestKeyText(committed->version, committed->e_tag), shared);
  return CommitResult{std::move(shared), std::move(*committed)};
}

}  // namespace vantri::quarn
