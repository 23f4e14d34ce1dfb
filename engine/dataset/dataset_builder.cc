#include "engine/dataset/dataset_builder.h"

#include "engine/core/error.h"
#include "engine/table/commit.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace dataset_builder_detail {

constexpr std::string_view kEventsTarget = "quarn::dataset_events";
constexpr uint64_t kClientStoreIoParallelism = 64;

// The store and the table's base path inside it.
Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> BuildObjectStore(
    std::string_view uri, const ObjectStoreParams& options,
    std::shared_ptr<ObjectStoreRegistry> registry) {
  StorageOptions storage(options.InitialStorageOptions().value_or(StorageOptionsMap{}));
  const uint64_t retries = storage.download_retry_count();
  if (!options.object_store.has_value()) {
    return ObjectStoreFromUriAndParams(registry, uri, options);
  }
  const auto& [client, url_text] = *options.object_store;
  std::optional<Url> url = Url::Parse(url_text);
  if (!url.has_value()) {
    return Error::InvalidInputMessage(StrFormat("Invalid object store URL: {}", url_text));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<ObjectStore> store,
                   ObjectStore::New(client, *url, options.block_size, options.object_store_wrapper,
                                    options.use_constant_size_upload_parts, url->scheme != "file",
                                    kClientStoreIoParallelism, retries, std::nullopt));
  return std::make_pair(std::move(store), ObjectPath::FromLoose(url->path));
}

}  // namespace dataset_builder_detail

DatasetBuilder DatasetBuilder::FromUri(std::string uri) {
  DatasetBuilder builder;
  builder.uri_ = std::move(uri);
  return builder;
}

DatasetBuilder DatasetBuilder::WithBranch(std::string branch, std::optional<uint64_t> version) && {
  std::optional<std::string> name;
  if (branch != "main") name = std::move(branch);
  version_ = VersionRef::Version(std::move(name), version);
  return std::move(*this);
}

DatasetBuilder DatasetBuilder::WithVersion(uint64_t version) && {
  version_ = VersionRef::Number(version);
  return std::move(*this);
}

DatasetBuilder DatasetBuilder::WithReadParams(ReadParams params) && {
  index_cache_size_bytes_ = params.index_cache_size_bytes;
  metadata_cache_size_bytes_ = params.metadata_cache_size_bytes;
  if (params.session != nullptr) session_ = std::move(params.session);
  if (params.commit_handler != nullptr) commit_handler_ = std::move(params.commit_handler);
  if (params.file_reader_options.has_value()) {
    file_reader_options_ = std::move(params.file_reader_options);
  }
  if (params.store_options.has_value()) options_ = std::move(*params.store_options);
  return std::move(*this);
}

DatasetBuilder DatasetBuilder::WithStorageOptions(const StorageOptionsMap& options) && {
  const std::shared_ptr<StorageOptionsAccessor>& old = options_.storage_options_accessor;
  if (old == nullptr) {
    options_.storage_options_accessor = StorageOptionsAccessor::WithInitialOptions(options);
    return std::move(*this);
  }
  StorageOptionsMap merged = old->initial_options();
  for (const auto& [key, value] : options) merged[key] = value;
  options_.storage_options_accessor =
      old->has_provider() ? StorageOptionsAccessor::WithInitialOptionsAndProvider(std::move(merged),
                                                                                  old->provider())
                          : StorageOptionsAccessor::WithInitialOptions(std::move(merged));
  return std::move(*this);
}

Result<Dataset> DatasetBuilder::Load() && {
  const std::string uri = uri_;
  const std::string target_ref =
      version_.has_value() ? StrCat("Some(", version_->DebugString(), ")") : std::string("None");
  Result<Dataset> result = LoadInner();
  if (result.ok()) {
    LOG_EVENT(LogLevel::kInfo, dataset_builder_detail::kEventsTarget, "", {"event", "loading"},
              {"uri", uri}, {"target_ref", target_ref}, {"version", result->version_number()},
              {"status", "success"});
  } else {
    LOG_EVENT(LogLevel::kInfo, dataset_builder_detail::kEventsTarget, "", {"event", "loading"},
              {"uri", uri}, {"target_ref", target_ref}, {"status", "error"});
  }
  return result;
}

Result<Dataset> DatasetBuilder::LoadInner() {
  std::shared_ptr<Session> session = session_;
  if (session == nullptr) {
    session = std::make_shared<Session>(index_cache_size_bytes_, metadata_cache_size_bytes_,
                                        ObjectStoreRegistry::Default());
  }
  std::shared_ptr<CommitHandler> handler = commit_handler_;
  if (handler == nullptr) {
    ASSIGN_OR_RETURN(handler, CommitHandlerForUri(uri_));
  }
  // The registry of a session the caller gave; a load's own session does not
  // lend its registry to the store opening.
  std::shared_ptr<ObjectStoreRegistry> registry =
      session_ != nullptr && session_->registry() != nullptr ? session_->registry()
                                                             : ObjectStoreRegistry::Default();
  ASSIGN_OR_RETURN(auto opened,
                   dataset_builder_detail::BuildObjectStore(uri_, options_, std::move(registry)));
  auto& [store, base] = opened;

  std::optional<std::string> wanted_branch;
  std::optional<uint64_t> wanted_version;
  bool check_branch = false;
  if (version_.has_value()) {
    wanted_version = version_->version;
    if (version_->kind == VersionRef::Kind::kVersion && version_->branch.has_value()) {
      wanted_branch = version_->branch;
      check_branch = true;
    }
  }

  ManifestLocation location;
  if (wanted_version.has_value()) {
    ASSIGN_OR_RETURN(location, handler->VersionLocation(base, *wanted_version, *store->inner));
  } else {
    Result<ManifestLocation> latest = handler->LatestLocation(base, *store);
    if (!latest.ok()) return Error::DatasetNotFound(base.str(), latest.status());
    location = std::move(latest).value();
  }
  ASSIGN_OR_RETURN(Manifest manifest, Dataset::LoadManifest(*store, location, uri_, *session));
  Dataset dataset = Dataset::CheckoutManifest(
      store, base, uri_, std::make_shared<const Manifest>(std::move(manifest)), std::move(location),
      session, handler, file_reader_options_, options_);

  if (check_branch && dataset.branch() != wanted_branch) {
    return dataset.CheckoutBranchVersion(wanted_version, wanted_branch);
  }
  if (wanted_version.has_value() && dataset.version_number() != *wanted_version) {
    return Error::VersionNotFound(StrFormat("version {} not found", *wanted_version));
  }
  return dataset;
}

Result<Dataset> Dataset::Open(std::string_view uri) {
  return DatasetBuilder::FromUri(std::string(uri)).Load();
}

}  // namespace vantri::quarn
