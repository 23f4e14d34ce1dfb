// The insides of a `Dataset` handle, shared by the files that implement it.
// Not for use outside engine/dataset.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/core/bitmap.h"
#include "engine/core/cache.h"
#include "engine/core/session.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/tags.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/table/manifest.h"
#include "engine/table/naming.h"

namespace vantri::quarn {

// Immutable once shared: a handle that changes version gets a new Impl.
struct Dataset::Impl {
  std::string uri;
  ObjectPath base;
  std::shared_ptr<const Manifest> manifest;
  ManifestLocation manifest_location;
  std::shared_ptr<ObjectStore> object_store;
  std::shared_ptr<CommitHandler> commit_handler;
  std::shared_ptr<Session> session;
  Refs refs;
  std::shared_ptr<const Bitmap> fragment_bitmap;
  QuarnCache index_cache;
  QuarnCache metadata_cache;
  std::optional<FileReaderOptions> file_reader_options;
  std::optional<ObjectStoreParams> store_params;
};

}  // namespace vantri::quarn
