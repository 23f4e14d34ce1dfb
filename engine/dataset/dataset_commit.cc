#include "engine/dataset/dataset_commit.h"

#include <chrono>
#include <utility>

#include "engine/core/builtins.h"
#include "engine/core/error.h"
#include "engine/core/session.h"
#include "engine/dataset/clone.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/fragment.h"
#include "engine/io/default_session.h"
#include "engine/table/commit.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace dataset_commit_detail {

constexpr std::string_view kCommitTarget = "quarn::io::commit";

CleanupPolicy ToCleanupPolicy(const AutoCleanupPolicy& policy) {
  CleanupPolicy out;
  if (policy.before_timestamp.has_value()) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           policy.before_timestamp->time_since_epoch())
                           .count();
    out.before_timestamp =
        UtcTimestamp::FromUnixNanos(nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos));
  }
  out.before_version = policy.before_version;
  out.delete_unverified = policy.delete_unverified;
  out.error_if_tagged_old_versions = policy.error_if_tagged_old_versions;
  return out;
}

// The cleanup after a commit: logged, never returned.
void RunAutoCleanup(const Dataset& dataset, const CommitTable& table, const Manifest& manifest) {
  Result<std::optional<AutoCleanupPolicy>> policy = AutoCleanupPolicyFor(table, manifest);
  Result<RemovalStats> stats = RemovalStats{};
  if (!policy.ok()) {
    stats = policy.status();
  } else if (!policy->has_value()) {
    return;
  } else {
    stats = dataset.CleanupWithPolicy(ToCleanupPolicy(**policy));
  }
  if (!stats.ok()) {
    if (LogEnabled(LogLevel::kError)) {
      Log(LogLevel::kError, kCommitTarget,
          StrFormat("Error encountered during auto_cleanup_hook: {}", stats.status().ToString()));
    }
    return;
  }
  if (LogEnabled(LogLevel::kInfo)) {
    Log(LogLevel::kInfo, kCommitTarget,
        StrFormat("Auto cleanup triggered: {}", stats->DebugString()));
  }
}

}  // namespace dataset_commit_detail

const CommitHooks& BuiltinCommitHooks() {
  static const CommitHooks hooks = [] {
    CommitHooks built;
    InstallFragmentCommitHooks(built);
    if (auto install = GetEngineBuiltins().install_commit_hooks) install(built);
    return built;
  }();
  return hooks;
}

CommitTable CommitTableOf(const Dataset& dataset) {
  CommitTable table;
  table.store = dataset.object_store();
  table.base = dataset.base();
  table.commit_handler = dataset.commit_handler();
  table.metadata_cache = dataset.metadata_cache();
  table.index_cache = dataset.index_cache();
  table.manifest = dataset.manifest();
  table.location = dataset.manifest_location();
  if (dataset.session() != nullptr) table.hooks = dataset.session()->commit_hooks();
  return table;
}

Status ApplyCommit(Dataset& dataset, Transaction transaction, const ManifestBuildOptions& options,
                   const CommitConfig& config) {
  const CommitTable table = CommitTableOf(dataset);
  CommitConfig loop_config = config;
  // The cleanup runs below with the dataset's own routine.
  loop_config.skip_auto_cleanup = true;
  ASSIGN_OR_RETURN(CommitResult committed,
                   CommitTransaction(table, transaction, options, loop_config,
                                     dataset.manifest_location().naming_scheme, nullptr));
  dataset.ReplaceVersion(committed.manifest, committed.location);
  if (!config.skip_auto_cleanup) {
    dataset_commit_detail::RunAutoCleanup(
        dataset, table.WithManifest(committed.manifest, committed.location), *committed.manifest);
  }
  return Status::OK();
}

Result<Dataset> CommitRequest::Commit(Transaction transaction) const {
  const auto* dataset_destination = std::get_if<std::shared_ptr<const Dataset>>(&destination);
  const std::string* uri_destination = std::get_if<std::string>(&destination);
  std::shared_ptr<Session> use_session = session;
  if (use_session == nullptr && dataset_destination != nullptr) {
    use_session = (*dataset_destination)->session();
  }
  if (use_session == nullptr) use_session = DefaultSession();

  std::shared_ptr<ObjectStore> store;
  ObjectPath base;
  std::shared_ptr<CommitHandler> handler;
  std::optional<Dataset> existing;
  std::string uri;
  if (dataset_destination != nullptr) {
    const Dataset& d = **dataset_destination;
    store = d.object_store();
    base = d.base();
    handler = d.commit_handler();
    uri = d.uri();
    existing = d;
  } else {
    uri = *uri_destination;
    if (commit_handler != nullptr && object_store != nullptr) {
      handler = commit_handler;
    } else if (commit_handler != nullptr) {
      if (uri.starts_with("s3+ddb")) {
        return Error::InvalidInputMessage(
            "`s3+ddb://` scheme and custom commit handler are mutually exclusive");
      }
      handler = commit_handler;
    } else {
      if (store_params.has_value() && store_params->object_store.has_value()) {
        return Error::InvalidInputMessage(
            "when creating a dataset with a custom object store the commit_handler must also be "
            "specified");
      }
      ASSIGN_OR_RETURN(handler, CommitHandlerForUri(uri));
    }
    if (object_store != nullptr) {
      store = object_store;
      ASSIGN_OR_RETURN(base, ExtractPathFromUri(*use_session->registry(), uri));
    } else {
      ASSIGN_OR_RETURN(auto opened,
                       ObjectStoreFromUriAndParams(use_session->registry(), uri,
                                                   store_params.value_or(ObjectStoreParams{})));
      store = std::move(opened.first);
      base = std::move(opened.second);
    }
    ReadParams params;
    params.session = use_session;
    params.store_options = store_params;
    params.commit_handler = commit_handler;
    DatasetBuilder builder = DatasetBuilder::FromUri(uri).WithReadParams(std::move(params));
    if (IsDetachedVersion(transaction.read_version)) {
      builder = std::move(builder).WithVersion(transaction.read_version);
    }
    Result<Dataset> loaded = std::move(builder).Load();
    if (loaded.ok()) {
      existing = std::move(*loaded);
    } else {
      const ErrorKind kind = AsQuarnError(loaded.status()) != nullptr
                                 ? AsQuarnError(loaded.status())->kind()
                                 : ErrorKind::kExternal;
      if (kind != ErrorKind::kDatasetNotFound && kind != ErrorKind::kNotFound) {
        return loaded.status();
      }
    }
  }

  if (!existing.has_value() && !std::holds_alternative<op::Overwrite>(transaction.operation) &&
      !std::holds_alternative<op::Clone>(transaction.operation)) {
    return Error::DatasetNotFound(
        base.str(),
        TextError::Box("The dataset must already exist unless the operation is Overwrite"));
  }
  TRY(ValidateOperation(existing.has_value() ? existing->manifest().get() : nullptr,
                        transaction.operation));

  ManifestBuildOptions options;
  if (existing.has_value()) {
    options.stable_row_ids = (existing->manifest()->reader_feature_flags & kFlagStableRowIds) != 0;
  } else {
    options.stable_row_ids = enable_stable_row_ids.value_or(false);
  }
  if (data_storage_version.has_value()) {
    options.storage_format = DataStorageFormat::New(*data_storage_version);
    if (existing.has_value() && !std::holds_alternative<op::Overwrite>(transaction.operation) &&
        existing->manifest()->data_storage_format != *options.storage_format) {
      return Error::InvalidInputMessage(
          StrFormat("Storage format mismatch. Existing dataset uses {}, but new data uses {}",
                    existing->manifest()->data_storage_format.DebugString(),
                    options.storage_format->DebugString()));
    }
  }
  const ManifestNamingScheme naming_scheme =
      existing.has_value()
          ? existing->manifest_location().naming_scheme
          : (enable_v2_manifest_paths ? ManifestNamingScheme::kV2 : ManifestNamingScheme::kV1);

  CommitResult committed;
  if (existing.has_value()) {
    CommitTable table = CommitTableOf(*existing);
    table.hooks = use_session->commit_hooks();
    table.store = store;
    table.base = base;
    table.commit_handler = handler;
    if (detached) {
      if (naming_scheme == ManifestNamingScheme::kV1) {
        return Error::NotSupported(
            TextError::Box("detached commits cannot be used with v1 manifest paths"));
      }
      ASSIGN_OR_RETURN(committed,
                       CommitDetachedVersion(table, transaction, options, commit_options));
    } else {
      CommitConfig loop_config = commit_options;
      loop_config.skip_auto_cleanup = true;
      ASSIGN_OR_RETURN(committed, CommitTransaction(table, transaction, options, loop_config,
                                                    naming_scheme, changed_rows));
      if (!commit_options.skip_auto_cleanup) {
        Dataset at_new = *existing;
        at_new.ReplaceVersion(committed.manifest, committed.location);
        dataset_commit_detail::RunAutoCleanup(
            at_new, table.WithManifest(committed.manifest, committed.location),
            *committed.manifest);
      }
    }
  } else {
    if (detached) {
      return Error::NotSupported(
          TextError::Box("detached commits cannot currently be used to create new datasets"));
    }
    const QuarnCache metadata_cache = use_session->file_metadata_cache().WithKeyPrefix(uri);
    if (std::holds_alternative<op::Clone>(transaction.operation)) {
      const std::shared_ptr<ObjectStoreRegistry>& registry = use_session->registry();
      ASSIGN_OR_RETURN(
          committed, CommitCloneDataset(
                         store, handler, base, transaction, options, naming_scheme, metadata_cache,
                         registry != nullptr ? *registry : ObjectStoreRegistry::Global()));
    } else {
      ASSIGN_OR_RETURN(committed, CommitNewDataset(store, handler, base, transaction, options,
                                                   naming_scheme, metadata_cache));
    }
  }

  if (LogEnabled(LogLevel::kInfo)) {
    Log(LogLevel::kInfo, "quarn::dataset_events", "committed",
        {{"event", "committed"},
         {"uri", uri},
         {"read_version", transaction.read_version},
         {"committed_version", committed.manifest->version},
         {"detached", detached ? "true" : "false"},
         {"operation", OperationName(transaction.operation)}});
  }
  if (dataset_destination != nullptr) {
    Dataset out = **dataset_destination;
    out.ReplaceVersion(committed.manifest, committed.location);
    return out;
  }
  return Dataset::CheckoutManifest(store, base, uri, committed.manifest, committed.location,
                                   use_session, handler, std::nullopt, store_params);
}

}  // namespace vantri::quarn
