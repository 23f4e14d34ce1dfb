// `ObjectStore`: the engine's handle over one object store (the local file
// system, a store in memory, or a cloud bucket), what its readers, writer and
// the I/O scheduler need to know about it, and its path operations; the
// registry that turns a location text into a shared handle and a path through
// the provider of the location's scheme, with its cache of live handles.
//
// Thread safety: a handle does not change once shared and may be used from any
// thread; the registry may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/client.h"
#include "engine/io/io_tracker.h"
#include "engine/io/object_path.h"
#include "engine/io/reader.h"
#include "engine/io/storage_options.h"
#include "engine/io/writer.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// A parsed absolute URL: "scheme:[//authority]path".
struct Url {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string authority;  // user information, host and port
  std::string host;
  std::string path;  // as written, percent escapes kept

  // Parses an absolute URL; nullopt when `text` has no valid scheme.
  static std::optional<Url> Parse(std::string_view text);
  std::string ToString() const;
};

// Turns a location text into a URL: a text that is no URL, or whose scheme has
// one character (a drive letter), is a local path and becomes the file URL of
// that directory (ending in "/").
Result<Url> UriToUrl(std::string_view location);
// The directory file URL of a local path: "~" expanded, made absolute against
// the working directory, "." and ".." resolved. Engine InvalidInput "Invalid
// table location: '{}'" when that is impossible.
Result<Url> LocalPathToFileUrl(std::string_view path);

// A caller's wrapper around every store the opening returns.
class StoreWrapper {
 public:
  virtual ~StoreWrapper() = default;
  virtual std::string DebugString() const = 0;
  virtual std::shared_ptr<ObjectClient> Wrap(const std::string& store_prefix,
                                             std::shared_ptr<ObjectClient> store) = 0;
};

// An opaque credential source for cloud stores; compared by identity.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
};

struct ObjectStoreParams {
  std::optional<uint64_t> block_size;
  // A store built by the caller with its URL; when set no provider builds one.
  std::optional<std::pair<std::shared_ptr<ObjectClient>, std::string>> object_store;
  std::chrono::nanoseconds s3_credentials_refresh_offset = std::chrono::seconds(60);
  std::shared_ptr<CredentialProvider> aws_credentials;
  std::shared_ptr<StoreWrapper> object_store_wrapper;
  std::shared_ptr<StorageOptionsAccessor> storage_options_accessor;
  bool use_constant_size_upload_parts = false;
  std::optional<bool> list_is_lexically_ordered;

  // The initial options of the accessor, or nullopt without any.
  std::optional<StorageOptionsMap> InitialStorageOptions() const;

  // Equality as the handle cache keys it: shared members by identity, the
  // accessor by its identity text.
  friend bool operator==(const ObjectStoreParams& a, const ObjectStoreParams& b);
  size_t Hash() const;
};

class ObjectStore {
 public:
  // Fields, set by the providers and by the opening.
  std::shared_ptr<ObjectClient> inner;
  std::string scheme;
  uint64_t block_size = 4096;
  uint64_t max_iop_size = 16 * 1024 * 1024;
  bool use_constant_size_upload_parts = false;
  bool list_is_lexically_ordered = false;
  uint64_t io_parallelism_default = 8;
  uint64_t download_retry_count = 3;
  std::shared_ptr<IOTracker> io_tracker;
  std::string store_prefix;

  // A handle over a ready client store: block size from the scheme ("file"
  // 4,096, else 65,536) unless given, prefix from the default registry, the
  // caller's wrapper, then the counting wrapper.
  static Result<std::shared_ptr<ObjectStore>> New(
      std::shared_ptr<ObjectClient> store, const Url& url, std::optional<uint64_t> block_size,
      std::shared_ptr<StoreWrapper> wrapper, bool use_constant_size_upload_parts,
      bool list_is_lexically_ordered, uint64_t io_parallelism, uint64_t download_retry_count,
      const std::optional<StorageOptionsMap>& storage_options);
  // The local file system and a fresh in-memory store, neither traced nor cached.
  static std::shared_ptr<ObjectStore> Local();
  static std::shared_ptr<ObjectStore> Memory();

  // The parallelism to use: QUARN_IO_THREADS when set (read on every call),
  // else this store's own. An invalid or zero value is refused.
  Result<uint64_t> io_parallelism() const;

  // A reader of the object: the local file reader for "file" stores, a
  // ranged client reader otherwise.
  Result<std::unique_ptr<Reader>> open(const ObjectPath& path) const;
  // As `open` for a known size; objects not larger than one block are read
  // whole once.
  Result<std::unique_ptr<Reader>> open_with_size(const ObjectPath& path, uint64_t size) const;
  Result<ByteBuffer> read_all(const ObjectPath& path) const;
  Result<WriteResult> put(const ObjectPath& path, std::string_view content) const;
  // A writer with the process-wide upload settings.
  Result<std::unique_ptr<ObjectWriter>> create(const ObjectPath& path) const;
  Result<uint64_t> size(const ObjectPath& path) const;
  // False for a missing object; IO for every other failure.
  Result<bool> exists(const ObjectPath& path) const;
  Status delete_object(const ObjectPath& path) const;
  Status copy(const ObjectPath& from, const ObjectPath& to) const;
  // The names directly under `dir`: sub-directories first, then objects.
  Result<std::vector<std::string>> read_dir(std::string_view dir) const;
  // Removes `dir` and everything below it; the store's root is refused.
  Status remove_dir_all(std::string_view dir) const;
  // Every object under `prefix`; transient listing failures are retried (at
  // most 5 times per stream), resuming after the last object yielded.
  std::unique_ptr<Stream<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) const;
  // Deletes the given paths through the client's bulk delete.
  std::unique_ptr<Stream<ObjectPath>> remove_stream(
      std::unique_ptr<Stream<ObjectPath>> paths) const;

  std::string DebugString() const;
};

// Builds handles for the locations of one or more schemes.
class StoreProvider {
 public:
  virtual ~StoreProvider() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::shared_ptr<ObjectStore>> NewStore(const Url& url,
                                                        const ObjectStoreParams& params) = 0;
  // Default: the URL's path parsed as a store path.
  virtual Result<ObjectPath> ExtractPath(const Url& url);
  // Default: scheme and authority joined by "$".
  virtual Result<std::string> CalculateObjectStorePrefix(
      const Url& url, const std::optional<StorageOptionsMap>& storage_options);
};

class ObjectStoreRegistry {
 public:
  // The built-in providers: memory, file, file-object-store; the cloud schemes
  // (s3, s3+ddb, az, gs, oss, hf) are known and refused as not supported.
  static std::shared_ptr<ObjectStoreRegistry> Default();
  // The process-wide default registry.
  static ObjectStoreRegistry& Global();
  // A registry without providers.
  ObjectStoreRegistry() = default;

  void Register(std::string scheme, std::shared_ptr<StoreProvider> provider);
  std::shared_ptr<StoreProvider> GetProvider(std::string_view scheme) const;
  Status UnknownSchemeError(std::string_view scheme,
                            SourceLocation location = SourceLocation::Current()) const;
  Result<std::string> CalculateObjectStorePrefix(
      std::string_view uri, const std::optional<StorageOptionsMap>& storage_options) const;

  uint64_t cache_hits() const { return cache_hits_.load(std::memory_order_relaxed); }
  uint64_t cache_misses() const { return cache_misses_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> ObjectStoreFromUriAndParams(
      const std::shared_ptr<ObjectStoreRegistry>& registry, std::string_view uri,
      const ObjectStoreParams& params);

  struct CacheKey {
    std::string prefix;
    ObjectStoreParams params;
    friend bool operator==(const CacheKey& a, const CacheKey& b) {
      return a.prefix == b.prefix && a.params == b.params;
    }
  };
  struct CacheKeyHash {
    size_t operator()(const CacheKey& key) const;
  };

  mutable std::shared_mutex providers_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<StoreProvider>>> providers_;
  std::shared_mutex cache_mu_;
  std::unordered_map<CacheKey, std::weak_ptr<ObjectStore>, CacheKeyHash> cache_;
  std::atomic<uint64_t> cache_hits_{0};
  std::atomic<uint64_t> cache_misses_{0};
};

// The handle and store path of a location (a URI or a local path). Equal
// openings share one handle while anyone holds it.
Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> ObjectStoreFromUriAndParams(
    const std::shared_ptr<ObjectStoreRegistry>& registry, std::string_view uri,
    const ObjectStoreParams& params);
// The store path a URI denotes.
Result<ObjectPath> ExtractPathFromUri(const ObjectStoreRegistry& registry, std::string_view uri);

}  // namespace vantri::quarn
