// `DatasetBuilder`: the options of opening one table, and `Load`, which opens
// it: session, commit handler and object store for the URI, the manifest of
// the wanted version (the newest unless one is asked for), the handle, and,
// for a branch the URI does not name, the move onto that branch.
//
// Every load emits one INFO event "loading" (target "quarn::dataset_events")
// with uri, target_ref, version (on success) and status "success"/"error".
//
// Thread safety: a builder is a plain value; loads share only what their
// callers give them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/session.h"
#include "engine/dataset/dataset.h"
#include "engine/io/object_store.h"
#include "engine/io/storage_options.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class CommitHandler;

// Options of callers that open tables with non-default settings.
struct ReadParams {
  uint64_t index_cache_size_bytes = Session::kDefaultIndexCacheSize;
  uint64_t metadata_cache_size_bytes = Session::kDefaultMetadataCacheSize;
  std::shared_ptr<Session> session;
  std::optional<ObjectStoreParams> store_options;
  std::shared_ptr<CommitHandler> commit_handler;
  std::optional<FileReaderOptions> file_reader_options;
};

class DatasetBuilder {
 public:
  // A builder for the newest version of the main branch at `uri`.
  static DatasetBuilder FromUri(std::string uri);

  // `version` (absent: the newest) of `branch`; "main" is the main branch.
  DatasetBuilder WithBranch(std::string branch, std::optional<uint64_t> version) &&;
  // `version` of the location the URI names.
  DatasetBuilder WithVersion(uint64_t version) &&;
  // Always takes both cache sizes; the session, commit handler and file reader
  // options when given; the store options, whole, when given.
  DatasetBuilder WithReadParams(ReadParams params) &&;
  // Merges `options` into the initial options of the store parameters'
  // storage-options accessor (a given key replaces an equal one), keeping the
  // accessor's provider.
  DatasetBuilder WithStorageOptions(const StorageOptionsMap& options) &&;

  // Opens the table. Errors: those of the commit handler choice and the store
  // opening unchanged; DatasetNotFound naming the base path when no newest
  // manifest exists; the manifest load's errors (a missing version is its
  // DatasetNotFound); VersionNotFound "version {} not found" when the manifest
  // read is of another version than the one asked for.
  Result<Dataset> Load() &&;

  const std::string& uri() const { return uri_; }
  const std::optional<VersionRef>& version() const { return version_; }
  uint64_t index_cache_size_bytes() const { return index_cache_size_bytes_; }
  uint64_t metadata_cache_size_bytes() const { return metadata_cache_size_bytes_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  const ObjectStoreParams& store_params() const { return options_; }

 private:
  Result<Dataset> LoadInner();

  std::string uri_;
  std::optional<VersionRef> version_;
  uint64_t index_cache_size_bytes_ = Session::kDefaultIndexCacheSize;
  uint64_t metadata_cache_size_bytes_ = Session::kDefaultMetadataCacheSize;
  std::shared_ptr<Session> session_;
  std::shared_ptr<CommitHandler> commit_handler_;
  std::optional<FileReaderOptions> file_reader_options_;
  ObjectStoreParams options_;
};

}  // namespace vantri::quarn
