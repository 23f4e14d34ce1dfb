#include "engine/io/object_store.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "engine/core/error.h"
#include "engine/io/cloud/aws_provider.h"
#include "engine/io/local_fs.h"
#include "engine/io/settings.h"
#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn {

namespace object_store_detail {

bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Escapes what a URL path may not hold as it is.
std::string PercentEncodePath(std::string_view text) {
  static constexpr std::string_view kEscaped = " \"#<>?`{}%";
  return PercentEncodeIf(text, [](unsigned char u) {
    return u < 0x21 || u >= 0x7f || kEscaped.find(static_cast<char>(u)) != std::string_view::npos;
  });
}

Status InvalidLocation(std::string_view text, SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage(StrFormat("Invalid table location: '{}'", text), location);
}

Status NotSupportedMessage(std::string message,
                           SourceLocation location = SourceLocation::Current()) {
  return Error::NotSupported(TextError::Box(std::move(message)), location);
}

// A provider that knows a cloud scheme but cannot build its stores yet.
class UnsupportedCloudProvider final : public StoreProvider {
 public:
  explicit UnsupportedCloudProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Result<std::shared_ptr<ObjectStore>> NewStore(const Url& url,
                                                const ObjectStoreParams& params) override {
    return NotSupportedMessage(
        StrFormat("Object stores of the scheme '{}' are not supported by this build", url.scheme));
  }

 private:
  std::string name_;
};

std::shared_ptr<ObjectStore> NewBareStore(std::shared_ptr<ObjectClient> inner, std::string scheme,
                                          std::string prefix, uint64_t block_size,
                                          uint64_t max_iop_size, bool lexical, uint64_t parallelism,
                                          uint64_t retries) {
  auto store = std::make_shared<ObjectStore>();
  store->inner = std::move(inner);
  store->scheme = std::move(scheme);
  store->store_prefix = std::move(prefix);
  store->block_size = block_size;
  store->max_iop_size = max_iop_size;
  store->use_constant_size_upload_parts = false;
  store->list_is_lexically_ordered = lexical;
  store->io_parallelism_default = parallelism;
  store->download_retry_count = retries;
  store->io_tracker = std::make_shared<IOTracker>();
  return store;
}

class FileStoreProvider final : public StoreProvider {
 public:
  std::string Name() const override { return "FileStoreProvider"; }
  Result<std::shared_ptr<ObjectStore>> NewStore(const Url& url,
                                                const ObjectStoreParams& params) override {
    ASSIGN_OR_RETURN(uint64_t max_iop, DefaultMaxIopSize());
    StorageOptions options(params.InitialStorageOptions().value_or(StorageOptionsMap()));
    return NewBareStore(MakeLocalFileSystemClient(), url.scheme, url.scheme,
                        params.block_size.value_or(4096), max_iop, false, 8,
                        options.download_retry_count());
  }
  Result<ObjectPath> ExtractPath(const Url& url) override {
    // The native route: a file URL without a foreign host, percent-decoded.
    bool local_host = url.host.empty() || url.host == "localhost";
    if (local_host && !url.path.empty() && url.path.front() == '/') {
      std::string native = PercentDecode(url.path);
      if (IsValidUtf8(native)) {
        Result<ObjectPath> parsed = ObjectPath::Parse(native);
        if (parsed.ok()) return parsed;
      }
    }
    Result<ObjectPath> plain = ObjectPath::Parse(url.path);
    if (plain.ok()) return plain;
    return Error::InvalidInputMessage(
        StrFormat("Failed to parse path '{}': {}", url.path, plain.status().ToString()));
  }
  Result<std::string> CalculateObjectStorePrefix(const Url& url,
                                                 const std::optional<StorageOptionsMap>&) override {
    return url.scheme;
  }
};

class MemoryStoreProvider final : public StoreProvider {
 public:
  std::string Name() const override { return "MemoryStoreProvider"; }
  Result<std::shared_ptr<ObjectStore>> NewStore(const Url& url,
                                                const ObjectStoreParams& params) override {
    ASSIGN_OR_RETURN(uint64_t max_iop, DefaultMaxIopSize());
    StorageOptions options(params.InitialStorageOptions().value_or(StorageOptionsMap()));
    return NewBareStore(MakeInMemoryClient(), "memory", "memory", params.block_size.value_or(4096),
                        max_iop, true, 64, options.download_retry_count());
  }
  Result<ObjectPath> ExtractPath(const Url& url) override {
    return ObjectPath::FromLoose(StrCat(url.host, url.path));
  }
  Result<std::string> CalculateObjectStorePrefix(const Url&,
                                                 const std::optional<StorageOptionsMap>&) override {
    return std::string("memory");
  }
};

// Retries transient listing failures, resuming after the last object yielded.
class RetryingListStream final : public Stream<ObjectMeta> {
 public:
  static constexpr int kMaxRetries = 5;
  RetryingListStream(std::shared_ptr<ObjectClient> client, std::optional<ObjectPath> prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)), inner_(client_->List(prefix_)) {}

  std::optional<Result<ObjectMeta>> Next() override {
    while (true) {
      std::optional<Result<ObjectMeta>> item = inner_->Next();
      if (!item.has_value()) return item;
      if (item->ok()) {
        last_ = (*item)->location;
        return item;
      }
      const Status& error = item->status();
      bool permanent =
          error.Is(StoreErrorCode::kNotFound) || error.Is(StoreErrorCode::kInvalidPath) ||
          error.Is(StoreErrorCode::kNotSupported) || error.Is(StoreErrorCode::kNotImplemented);
      if (permanent || retries_ >= kMaxRetries) return Result<ObjectMeta>(Error::IO(error));
      ++retries_;
      inner_ =
          last_.has_value() ? client_->ListWithOffset(prefix_, *last_) : client_->List(prefix_);
    }
  }

 private:
  std::shared_ptr<ObjectClient> client_;
  std::optional<ObjectPath> prefix_;
  std::unique_ptr<Stream<ObjectMeta>> inner_;
  std::optional<ObjectPath> last_;
  int retries_ = 0;
};

class EngineToClientErrors final : public Stream<ObjectPath> {
 public:
  explicit EngineToClientErrors(std::unique_ptr<Stream<ObjectPath>> inner)
      : inner_(std::move(inner)) {}
  std::optional<Result<ObjectPath>> Next() override {
    std::optional<Result<ObjectPath>> item = inner_->Next();
    if (item.has_value() && !item->ok()) {
      return Result<ObjectPath>(GenericStoreError("N/A", item->status()));
    }
    return item;
  }

 private:
  std::unique_ptr<Stream<ObjectPath>> inner_;
};

class ClientToEngineErrors final : public Stream<ObjectPath> {
 public:
  explicit ClientToEngineErrors(std::unique_ptr<Stream<ObjectPath>> inner)
      : inner_(std::move(inner)) {}
  std::optional<Result<ObjectPath>> Next() override {
    std::optional<Result<ObjectPath>> item = inner_->Next();
    if (item.has_value() && !item->ok()) return Result<ObjectPath>(Error::IO(item->status()));
    return item;
  }

 private:
  std::unique_ptr<Stream<ObjectPath>> inner_;
};

class MetaToPath final : public Stream<ObjectPath> {
 public:
  explicit MetaToPath(std::unique_ptr<Stream<ObjectMeta>> inner) : inner_(std::move(inner)) {}
  std::optional<Result<ObjectPath>> Next() override {
    std::optional<Result<ObjectMeta>> item = inner_->Next();
    if (!item.has_value()) return std::nullopt;
    if (!item->ok()) return Result<ObjectPath>(item->status());
    return Result<ObjectPath>((*item)->location);
  }

 private:
  std::unique_ptr<Stream<ObjectMeta>> inner_;
};

size_t HashCombine(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace object_store_detail

using object_store_detail::InvalidLocation;

std::optional<Url> Url::Parse(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!object_store_detail::IsSchemeStart(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    if (!object_store_detail::IsSchemeChar(text[i])) return std::nullopt;
  }
  Url url;
  url.scheme = AsciiToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    url.has_authority = true;
    url.authority = std::string(rest.substr(0, end));
    std::string_view host = url.authority;
    size_t at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
    size_t port = host.rfind(':');
    if (port != std::string_view::npos && host.find(']') == std::string_view::npos) {
      host = host.substr(0, port);
    }
    url.host = AsciiToLower(host);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t query = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, query));
  if (url.has_authority && url.path.empty()) url.path = "/";
  return url;
}

std::string Url::ToString() const {
  if (!has_authority) return StrCat(scheme, ":", path);
  return StrCat(scheme, "://", authority, path);
}

Result<Url> LocalPathToFileUrl(std::string_view text) {
  std::string path(text);
  if (path == "~" || path.rfind("~/", 0) == 0 || path.rfind("~\\", 0) == 0) {
    EnvLookup home = LookupEnv("HOME");
    if (home.has_value()) path = StrCat(home.value, path.substr(1));
  }
  if (!IsValidUtf8(path)) return InvalidLocation(text);
  std::vector<std::string> parts;
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
      return Error::IO(ErrnoError("reading the current directory", errno));
    }
    for (std::string_view part : StrSplit(cwd, '/')) {
      if (!part.empty()) parts.emplace_back(part);
    }
  }
  for (std::string_view part : StrSplit(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Climbing above the root names no directory.
      if (parts.empty()) return InvalidLocation(text);
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  std::string url_path = "/";
  for (const std::string& part : parts) {
    url_path.append(object_store_detail::PercentEncodePath(part));
    url_path.push_back('/');
  }
  Url url;
  url.scheme = "file";
  url.has_authority = true;
  url.path = std::move(url_path);
  return url;
}

Result<Url> UriToUrl(std::string_view location) {
  std::optional<Url> parsed = Url::Parse(location);
  if (!parsed.has_value() || parsed->scheme.size() == 1) return LocalPathToFileUrl(location);
  return *parsed;
}

std::optional<StorageOptionsMap> ObjectStoreParams::InitialStorageOptions() const {
  if (storage_options_accessor == nullptr) return std::nullopt;
  if (storage_options_accessor->initial_options().empty()) return std::nullopt;
  return storage_options_accessor->initial_options();
}

bool operator==(const ObjectStoreParams& a, const ObjectStoreParams& b) {
  auto same_store = [](const auto& x, const auto& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x.has_value() || (x->first == y->first && x->second == y->second);
  };
  auto same_accessor = [](const std::shared_ptr<StorageOptionsAccessor>& x,
                          const std::shared_ptr<StorageOptionsAccessor>& y) {
    if ((x == nullptr) != (y == nullptr)) return false;
    return x == nullptr || x->AccessorId() == y->AccessorId();
  };
  // Credential providers compare by identity, as the hash takes them.
  return a.block_size == b.block_size && same_store(a.object_store, b.object_store) &&
         a.s3_credentials_refresh_offset == b.s3_credentials_refresh_offset &&
         a.aws_credentials == b.aws_credentials &&
         a.object_store_wrapper == b.object_store_wrapper &&
         same_accessor(a.storage_options_accessor, b.storage_options_accessor) &&
         a.use_constant_size_upload_parts == b.use_constant_size_upload_parts &&
         a.list_is_lexically_ordered == b.list_is_lexically_ordered;
}

size_t ObjectStoreParams::Hash() const {
  using object_store_detail::HashCombine;
  size_t h = 0;
  h = HashCombine(h, block_size.has_value() ? std::hash<uint64_t>()(*block_size) + 1 : 0);
  if (object_store.has_value()) {
    h = HashCombine(h, std::hash<const void*>()(object_store->first.get()));
    h = HashCombine(h, std::hash<std::string>()(object_store->second));
  }
  h = HashCombine(h, std::hash<int64_t>()(s3_credentials_refresh_offset.count()));
  h = HashCombine(h, std::hash<const void*>()(aws_credentials.get()));
  h = HashCombine(h, std::hash<const void*>()(object_store_wrapper.get()));
  if (storage_options_accessor != nullptr) {
    h = HashCombine(h, std::hash<std::string>()(storage_options_accessor->AccessorId()));
  }
  h = HashCombine(h, use_constant_size_upload_parts ? 1 : 2);
  h = HashCombine(h,
                  list_is_lexically_ordered.has_value() ? (*list_is_lexically_ordered ? 3 : 4) : 5);
  return h;
}

Result<std::shared_ptr<ObjectStore>> ObjectStore::New(
    std::shared_ptr<ObjectClient> store, const Url& url, std::optional<uint64_t> block_size,
    std::shared_ptr<StoreWrapper> wrapper, bool use_constant_size_upload_parts,
    bool list_is_lexically_ordered, uint64_t io_parallelism, uint64_t download_retry_count,
    const std::optional<StorageOptionsMap>& storage_options) {
  ASSIGN_OR_RETURN(uint64_t max_iop, DefaultMaxIopSize());
  std::string prefix;
  std::shared_ptr<StoreProvider> provider = ObjectStoreRegistry::Global().GetProvider(url.scheme);
  if (provider != nullptr) {
    ASSIGN_OR_RETURN(prefix, provider->CalculateObjectStorePrefix(url, storage_options));
  } else {
    prefix = StrCat(url.scheme, "$", url.authority);
    Log(LogLevel::kWarn, "quarn_io::object_store",
        StrFormat("Guessing that object store prefix is {}, since object store scheme is not "
                  "found in registry.",
                  prefix));
  }
  if (wrapper != nullptr) store = wrapper->Wrap(prefix, std::move(store));
  auto handle = std::make_shared<ObjectStore>();
  handle->io_tracker = std::make_shared<IOTracker>();
  handle->inner = MakeIoTrackingStore(std::move(store), handle->io_tracker);
  handle->scheme = url.scheme;
  handle->block_size = block_size.value_or(url.scheme == "file" ? 4096 : 65536);
  handle->max_iop_size = max_iop;
  handle->use_constant_size_upload_parts = use_constant_size_upload_parts;
  handle->list_is_lexically_ordered = list_is_lexically_ordered;
  handle->io_parallelism_default = io_parallelism;
  handle->download_retry_count = download_retry_count;
  handle->store_prefix = std::move(prefix);
  return handle;
}

std::shared_ptr<ObjectStore> ObjectStore::Local() {
  return object_store_detail::NewBareStore(MakeLocalFileSystemClient(), "file", "file", 4096,
                                           DefaultMaxIopSize().ValueOr(kDefaultMaxIopSize), false,
                                           8, 3);
}

std::shared_ptr<ObjectStore> ObjectStore::Memory() {
  return object_store_detail::NewBareStore(MakeInMemoryClient(), "memory", "memory", 4096,
                                           DefaultMaxIopSize().ValueOr(kDefaultMaxIopSize), true,
                                           64, 3);
}

Result<uint64_t> ObjectStore::io_parallelism() const {
  ASSIGN_OR_RETURN(std::optional<uint64_t> from_env,
                   ComputeIoThreads(LookupEnv("QUARN_IO_THREADS")));
  if (from_env.has_value()) return *from_env;
  if (io_parallelism_default == 0) {
    return Error::InvalidInputMessage("the I/O parallelism of an object store must be at least 1");
  }
  return io_parallelism_default;
}

Result<std::unique_ptr<Reader>> ObjectStore::open(const ObjectPath& path) const {
  if (scheme == "file") return OpenLocalObjectReader(path, block_size, std::nullopt, io_tracker);
  return MakeCloudObjectReader(inner, path, block_size, download_retry_count, std::nullopt);
}

Result<std::unique_ptr<Reader>> ObjectStore::open_with_size(const ObjectPath& path,
                                                            uint64_t size) const {
  if (size <= block_size) return MakeSmallReader(inner, path, download_retry_count, size);
  if (scheme == "file") return OpenLocalObjectReader(path, block_size, size, io_tracker);
  return MakeCloudObjectReader(inner, path, block_size, download_retry_count, size);
}

Result<ByteBuffer> ObjectStore::read_all(const ObjectPath& path) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader, open(path));
  Result<ByteBuffer> bytes = reader->GetAll();
  if (!bytes.ok()) return Error::IO(bytes.status());
  return bytes;
}

Result<std::unique_ptr<ObjectWriter>> ObjectStore::create(const ObjectPath& path) const {
  ObjectWriterOptions options;
  ASSIGN_OR_RETURN(options.initial_upload_size, InitialUploadSize());
  ASSIGN_OR_RETURN(options.upload_concurrency, UploadConcurrency());
  options.max_conn_reset_retries = MaxConnResetRetries();
  options.use_constant_size_upload_parts = use_constant_size_upload_parts;
  return std::make_unique<ObjectWriter>(inner, path, options);
}

Result<WriteResult> ObjectStore::put(const ObjectPath& path, std::string_view content) const {
  ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> writer, create(path));
  TRY_WITH(writer->Write(content), [](Status s) { return Error::IO(s); });
  return writer->Shutdown();
}

Result<uint64_t> ObjectStore::size(const ObjectPath& path) const {
  Result<ObjectMeta> meta = inner->Head(path);
  if (!meta.ok()) return Error::IO(meta.status());
  return meta->size;
}

Result<bool> ObjectStore::exists(const ObjectPath& path) const {
  Result<ObjectMeta> meta = inner->Head(path);
  if (meta.ok()) return true;
  if (meta.status().Is(StoreErrorCode::kNotFound)) return false;
  return Error::IO(meta.status());
}

Status ObjectStore::delete_object(const ObjectPath& path) const {
  Status deleted = inner->Delete(path);
  if (!deleted.ok()) return Error::IO(deleted);
  return Status::OK();
}

Status ObjectStore::copy(const ObjectPath& from, const ObjectPath& to) const {
  if (scheme == "file") {
    std::string source = LocalPathOf(from);
    std::string target = LocalPathOf(to);
    size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      Status made = CreateDirAll(target.substr(0, slash));
      if (!made.ok()) return Error::IO(made);
    }
    Status copied = CopyFileContents(source, target);
    if (copied.Is(BaseCode::kNotFound)) return Error::NotFound(from.str());
    if (!copied.ok()) return Error::IO(copied);
    return Status::OK();
  }
  Status copied = inner->Copy(from, to);
  if (!copied.ok()) return Error::IO(copied);
  return Status::OK();
}

Result<std::vector<std::string>> ObjectStore::read_dir(std::string_view dir) const {
  Result<ObjectPath> path = ObjectPath::Parse(dir);
  if (!path.ok()) return Error::IO(path.status());
  Result<ListResult> listed = inner->ListWithDelimiter(*path);
  if (!listed.ok()) return Error::IO(listed.status());
  std::vector<std::string> names;
  names.reserve(listed->common_prefixes.size() + listed->objects.size());
  for (const ObjectPath& p : listed->common_prefixes) names.emplace_back(p.Filename());
  for (const ObjectMeta& m : listed->objects) names.emplace_back(m.location.Filename());
  return names;
}

Status ObjectStore::remove_dir_all(std::string_view dir) const {
  Result<ObjectPath> path = ObjectPath::Parse(dir);
  if (!path.ok()) return Error::IO(path.status());
  // The empty path is the whole store (for "file", the file-system root).
  if (path->empty()) {
    return Error::InvalidInputMessage("refusing to remove the root directory of an object store");
  }
  if (scheme == "file") {
    Status removed = RemoveTree(LocalPathOf(*path));
    if (removed.Is(BaseCode::kNotFound)) return Error::NotFound(path->str());
    if (!removed.ok()) return Error::IO(removed);
    return Status::OK();
  }
  std::unique_ptr<Stream<ObjectPath>> deleted =
      inner->DeleteStream(std::make_unique<object_store_detail::MetaToPath>(inner->List(*path)));
  while (std::optional<Result<ObjectPath>> item = deleted->Next()) {
    if (!item->ok()) return Error::IO(item->status());
  }
  return Status::OK();
}

std::unique_ptr<Stream<ObjectMeta>> ObjectStore::list(
    const std::optional<ObjectPath>& prefix) const {
  return std::make_unique<object_store_detail::RetryingListStream>(inner, prefix);
}

std::unique_ptr<Stream<ObjectPath>> ObjectStore::remove_stream(
    std::unique_ptr<Stream<ObjectPath>> paths) const {
  return std::make_unique<object_store_detail::ClientToEngineErrors>(inner->DeleteStream(
      std::make_unique<object_store_detail::EngineToClientErrors>(std::move(paths))));
}

std::string ObjectStore::DebugString() const {
  return StrFormat(
      "ObjectStore {{ inner: {}, scheme: {}, block_size: {}, max_iop_size: {}, "
      "use_constant_size_upload_parts: {}, list_is_lexically_ordered: {}, io_parallelism: {}, "
      "download_retry_count: {}, io_tracker: {}, store_prefix: {} }}",
      inner->DisplayName(), QuoteString(scheme), block_size, max_iop_size,
      use_constant_size_upload_parts, list_is_lexically_ordered, io_parallelism_default,
      download_retry_count, io_tracker->ToString(), QuoteString(store_prefix));
}

Result<ObjectPath> StoreProvider::ExtractPath(const Url& url) {
  Result<ObjectPath> path = ObjectPath::Parse(url.path);
  if (!path.ok()) return Error::InvalidInputMessage(StrFormat("Invalid path in URL: {}", url.path));
  return path;
}

Result<std::string> StoreProvider::CalculateObjectStorePrefix(
    const Url& url, const std::optional<StorageOptionsMap>&) {
  return StrCat(url.scheme, "$", url.authority);
}

std::shared_ptr<ObjectStoreRegistry> ObjectStoreRegistry::Default() {
  auto registry = std::make_shared<ObjectStoreRegistry>();
  registry->Register("memory", std::make_shared<object_store_detail::MemoryStoreProvider>());
  registry->Register("file", std::make_shared<object_store_detail::FileStoreProvider>());
  registry->Register("file-object-store",
                     std::make_shared<object_store_detail::FileStoreProvider>());
  auto aws = std::make_shared<AwsStoreProvider>();
  registry->Register("s3", aws);
  registry->Register("s3+ddb", aws);
  registry->Register("az", std::make_shared<object_store_detail::UnsupportedCloudProvider>(
                               "AzureBlobStoreProvider"));
  registry->Register(
      "gs", std::make_shared<object_store_detail::UnsupportedCloudProvider>("GcsStoreProvider"));
  registry->Register(
      "oss", std::make_shared<object_store_detail::UnsupportedCloudProvider>("OssStoreProvider"));
  registry->Register("hf", std::make_shared<object_store_detail::UnsupportedCloudProvider>(
                               "HuggingfaceStoreProvider"));
  return registry;
}

ObjectStoreRegistry& ObjectStoreRegistry::Global() {
  static const std::shared_ptr<ObjectStoreRegistry> registry = Default();
  return *registry;
}

void ObjectStoreRegistry::Register(std::string scheme, std::shared_ptr<StoreProvider> provider) {
  std::unique_lock<std::shared_mutex> lock(providers_mu_);
  for (auto& [name, existing] : providers_) {
    if (name == scheme) {
      existing = std::move(provider);
      return;
    }
  }
  providers_.emplace_back(std::move(scheme), std::move(provider));
}

std::shared_ptr<StoreProvider> ObjectStoreRegistry::GetProvider(std::string_view scheme) const {
  std::shared_lock<std::shared_mutex> lock(providers_mu_);
  for (const auto& [name, provider] : providers_) {
    if (name == scheme) return provider;
  }
  return nullptr;
}

Status ObjectStoreRegistry::UnknownSchemeError(std::string_view scheme,
                                               SourceLocation location) const {
  std::vector<std::string> schemes;
  {
    std::shared_lock<std::shared_mutex> lock(providers_mu_);
    for (const auto& entry : providers_) schemes.push_back(entry.first);
  }
  return Error::InvalidInputMessage(
      StrFormat("No object store provider found for scheme: '{}'\nValid schemes: {}", scheme,
                StrJoin(schemes, ", ")),
      location);
}

Result<std::string> ObjectStoreRegistry::CalculateObjectStorePrefix(
    std::string_view uri, const std::optional<StorageOptionsMap>& storage_options) const {
  ASSIGN_OR_RETURN(Url url, UriToUrl(uri));
  if (std::shared_ptr<StoreProvider> provider = GetProvider(url.scheme)) {
    return provider->CalculateObjectStorePrefix(url, storage_options);
  }
  if (url.scheme == "file" || url.scheme.size() == 1) return std::string("file");
  return UnknownSchemeError(url.scheme);
}

size_t ObjectStoreRegistry::CacheKeyHash::operator()(const CacheKey& key) const {
  return object_store_detail::HashCombine(std::hash<std::string>()(key.prefix), key.params.Hash());
}

Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> ObjectStoreFromUriAndParams(
    const std::shared_ptr<ObjectStoreRegistry>& registry, std::string_view uri,
    const ObjectStoreParams& params) {
  std::optional<StorageOptionsMap> options = params.InitialStorageOptions();
  if (params.object_store.has_value()) {
    ASSIGN_OR_RETURN(std::string prefix, registry->CalculateObjectStorePrefix(uri, options));
    std::optional<Url> url = Url::Parse(params.object_store->second);
    if (!url.has_value()) {
      return Error::InvalidInputMessage(
          StrFormat("Invalid URL of a supplied object store: {}", params.object_store->second));
    }
    std::shared_ptr<ObjectClient> store = params.object_store->first;
    if (params.object_store_wrapper != nullptr) {
      store = params.object_store_wrapper->Wrap(prefix, std::move(store));
    }
    ASSIGN_OR_RETURN(uint64_t max_iop, DefaultMaxIopSize());
    auto handle = std::make_shared<ObjectStore>();
    handle->io_tracker = std::make_shared<IOTracker>();
    handle->inner = MakeIoTrackingStore(std::move(store), handle->io_tracker);
    handle->scheme = url->scheme;
    handle->store_prefix = std::move(prefix);
    handle->block_size = params.block_size.value_or(65536);
    handle->max_iop_size = max_iop;
    handle->io_parallelism_default = 64;
    handle->download_retry_count = 3;
    handle->use_constant_size_upload_parts = params.use_constant_size_upload_parts;
    handle->list_is_lexically_ordered = params.list_is_lexically_ordered.value_or(false);
    Result<ObjectPath> path = ObjectPath::Parse(url->path);
    if (!path.ok()) return Error::IO(path.status());
    return std::make_pair(std::move(handle), std::move(path).value());
  }

  ASSIGN_OR_RETURN(Url url, UriToUrl(uri));
  std::shared_ptr<StoreProvider> provider = registry->GetProvider(url.scheme);
  if (provider == nullptr) return registry->UnknownSchemeError(url.scheme);
  ASSIGN_OR_RETURN(std::string prefix, provider->CalculateObjectStorePrefix(url, options));
  ObjectStoreRegistry::CacheKey key{prefix, params};

  std::shared_ptr<ObjectStore> store;
  bool found_dead = false;
  {
    std::shared_lock<std::shared_mutex> lock(registry->cache_mu_);
    auto it = registry->cache_.find(key);
    if (it != registry->cache_.end()) {
      store = it->second.lock();
      found_dead = store == nullptr;
    }
  }
  if (store != nullptr) {
    registry->cache_hits_.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (found_dead) {
      std::unique_lock<std::shared_mutex> lock(registry->cache_mu_);
      auto it = registry->cache_.find(key);
      if (it != registry->cache_.end() && it->second.expired()) registry->cache_.erase(it);
    }
    registry->cache_misses_.fetch_add(1, std::memory_order_relaxed);
    ASSIGN_OR_RETURN(store, provider->NewStore(url, params));
    std::shared_ptr<ObjectClient> chain = MakeTracedObjectStore(std::move(store->inner));
    if (params.object_store_wrapper != nullptr) {
      chain = params.object_store_wrapper->Wrap(prefix, std::move(chain));
    }
    store->inner = MakeIoTrackingStore(std::move(chain), store->io_tracker);
    std::unique_lock<std::shared_mutex> lock(registry->cache_mu_);
    registry->cache_[key] = store;
  }
  provider = registry->GetProvider(url.scheme);
  if (provider == nullptr) return Error::Internal("Expected option to have value");
  ASSIGN_OR_RETURN(ObjectPath path, provider->ExtractPath(url));
  return std::make_pair(std::move(store), std::move(path));
}

Result<ObjectPath> ExtractPathFromUri(const ObjectStoreRegistry& registry, std::string_view uri) {
  ASSIGN_OR_RETURN(Url url, UriToUrl(uri));
  std::shared_ptr<StoreProvider> provider = registry.GetProvider(url.scheme);
  if (provider == nullptr) {
    return Error::InvalidInputMessage(StrFormat("Unknown scheme: {}", url.scheme));
  }
  return provider->ExtractPath(url);
}

}  // namespace vantri::quarn
