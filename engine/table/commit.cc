#include "engine/table/commit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "engine/core/error.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace commit_detail {

constexpr std::string_view kLogTarget = "quarn_table::io::commit";
constexpr size_t kOrderedCheckLimit = 999;

const char* CommitCodeName(int code) { return code == 0 ? "Conflict" : "Unknown"; }

Status ConflictError(const ObjectPath& path, SourceLocation location = SourceLocation::Current()) {
  return Status::Make(CommitErrorCode::kConflict,
                      StrFormat("a manifest already exists at {}", path.str()), location);
}

// Listing items that name manifests of attached versions, as locations.
class ManifestFileStream final : public Stream<ManifestLocation> {
 public:
  explicit ManifestFileStream(std::unique_ptr<Stream<ObjectMeta>> inner)
      : inner_(std::move(inner)) {}
  std::optional<Result<ManifestLocation>> Next() override {
    while (true) {
      std::optional<Result<ObjectMeta>> item = inner_->Next();
      if (!item) return std::nullopt;
      if (!item->ok()) return Result<ManifestLocation>(item->status());
      Result<ManifestLocation> location = ManifestLocationFromListing(std::move(*item).value());
      if (location.ok()) return location;
    }
  }

 private:
  std::unique_ptr<Stream<ObjectMeta>> inner_;
};

// Hands out `first` (already pulled) and then the rest of `inner`.
class PeekedStream final : public Stream<ManifestLocation> {
 public:
  PeekedStream(std::optional<Result<ManifestLocation>> first,
               std::unique_ptr<Stream<ManifestLocation>> inner)
      : first_(std::move(first)), inner_(std::move(inner)) {}
  std::optional<Result<ManifestLocation>> Next() override {
    if (first_) {
      std::optional<Result<ManifestLocation>> out = std::move(first_);
      first_.reset();
      return out;
    }
    if (ended_) return std::nullopt;
    std::optional<Result<ManifestLocation>> out = inner_->Next();
    if (!out) ended_ = true;
    return out;
  }

 private:
  std::optional<Result<ManifestLocation>> first_;
  std::unique_ptr<Stream<ManifestLocation>> inner_;
  bool ended_ = false;
};

// Reads the whole listing at the first pull and hands it out newest first; a
// listing error instead becomes the only item.
class SortedStream final : public Stream<ManifestLocation> {
 public:
  explicit SortedStream(std::unique_ptr<Stream<ManifestLocation>> inner)
      : inner_(std::move(inner)) {}
  std::optional<Result<ManifestLocation>> Next() override {
    if (inner_) Load();
    if (next_ >= items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }

 private:
  void Load() {
    std::vector<ManifestLocation> locations;
    while (std::optional<Result<ManifestLocation>> item = inner_->Next()) {
      if (!item->ok()) {
        items_.push_back(std::move(*item));
        inner_.reset();
        return;
      }
      locations.push_back(std::move(*item).value());
    }
    inner_.reset();
    std::stable_sort(
        locations.begin(), locations.end(),
        [](const ManifestLocation& a, const ManifestLocation& b) { return a.version > b.version; });
    for (ManifestLocation& l : locations) items_.emplace_back(std::move(l));
  }

  std::unique_ptr<Stream<ManifestLocation>> inner_;
  std::vector<Result<ManifestLocation>> items_;
  size_t next_ = 0;
};

// Same tag text as the local object store gives the file.
std::string LocalETag(const struct stat& st) {
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return StrFormat("{}-{}-{}", static_cast<uint64_t>(st.st_ino), mtime_ns,
                   static_cast<int64_t>(st.st_size));
}

// Reads a local versions directory; nullopt when it finds no manifest or
// anything goes wrong (the caller then lists the store instead).
std::optional<ManifestLocation> LatestManifestInLocalDir(const ObjectPath& base) {
  const ObjectPath dir = VersionsDir(base);
  const std::string local_dir = "/" + dir.str();
  DIR* handle = ::opendir(local_dir.c_str());
  if (handle == nullptr) return std::nullopt;
  std::optional<ManifestNamingScheme> dir_scheme;
  std::optional<uint64_t> best_version;
  std::string best_name;
  bool failed = false;
  while (struct dirent* entry = ::readdir(handle)) {
    std::string_view name(entry->d_name);
    std::optional<ManifestNamingScheme> scheme = DetectNamingScheme(name);
    if (!scheme) continue;
    if (!dir_scheme) dir_scheme = scheme;
    if (*dir_scheme != *scheme) {
      failed = true;
      break;
    }
    std::optional<uint64_t> version = ParseManifestVersion(*scheme, name);
    if (!version) continue;
    if (!best_version || *version > *best_version) {
      best_version = version;
      best_name = std::string(name);
    }
  }
  ::closedir(handle);
  if (failed || !best_version || !ObjectPath::IsValidSegment(best_name)) return std::nullopt;
  struct stat st;
  const std::string file = local_dir + "/" + best_name;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return ManifestLocation{*best_version, dir.Child(best_name), static_cast<uint64_t>(st.st_size),
                          *dir_scheme, LocalETag(st)};
}

struct Listed {
  ObjectMeta meta;
  ManifestNamingScheme scheme;
  uint64_t version;
};

// The next listed manifest of an attached version, an error, or nullopt at the end.
std::optional<Result<Listed>> NextListed(Stream<ObjectMeta>& listing) {
  while (true) {
    std::optional<Result<ObjectMeta>> item = listing.Next();
    if (!item) return std::nullopt;
    if (!item->ok()) return Result<Listed>(item->status());
    ObjectMeta meta = std::move(*item).value();
    const std::string name(meta.location.Filename());
    std::optional<ManifestNamingScheme> scheme = DetectNamingScheme(name);
    if (!scheme) continue;
    // Names that yield no version (detached manifests, strays) cannot be the
    // latest version and are passed over.
    std::optional<uint64_t> version = ParseManifestVersion(*scheme, name);
    if (!version) continue;
    return Result<Listed>(Listed{std::move(meta), *scheme, *version});
  }
}

ManifestLocation ToLocation(Listed listed) {
  return ManifestLocation{listed.version, std::move(listed.meta.location), listed.meta.size,
                          listed.scheme, std::move(listed.meta.e_tag)};
}

// `final` + "-" + a new random UUID: a name no concurrent writer shares.
Result<ObjectPath> StagingPath(const ObjectPath& final_path) {
  Result<std::string> uuid = UuidV4String();
  if (!uuid.ok()) return Error::IO(uuid.status());
  Result<ObjectPath> path = ObjectPath::Parse(StrCat(final_path.str(), "-", *uuid));
  if (!path.ok()) return Error::IO(path.status());
  return path;
}

std::atomic<bool> g_unsafe_warning_emitted{false};

}  // namespace commit_detail

const ErrorDomain& ErrorDomainOf(CommitErrorCode) {
  static const ErrorDomain kDomain{"commit", &commit_detail::CommitCodeName};
  return kDomain;
}

ManifestWriteFn DefaultManifestWriter() { return &WriteManifestObject; }

std::unique_ptr<Stream<ManifestLocation>> ListManifestFiles(const ObjectPath& base,
                                                            ObjectClient& client) {
  return std::make_unique<commit_detail::ManifestFileStream>(client.List(VersionsDir(base)));
}

std::unique_ptr<Stream<ManifestLocation>> CommitHandler::ManifestLocations(const ObjectPath& base,
                                                                           const ObjectStore& store,
                                                                           bool descending) const {
  std::unique_ptr<Stream<ManifestLocation>> listing = ListManifestFiles(base, *store.inner);
  if (!descending) return listing;
  if (store.list_is_lexically_ordered) {
    std::optional<Result<ManifestLocation>> first = listing->Next();
    const bool v1_first =
        first && first->ok() && (*first)->naming_scheme == ManifestNamingScheme::kV1;
    auto peeked =
        std::make_unique<commit_detail::PeekedStream>(std::move(first), std::move(listing));
    // V2 names list newest first already.
    if (!v1_first) return peeked;
    return std::make_unique<commit_detail::SortedStream>(std::move(peeked));
  }
  return std::make_unique<commit_detail::SortedStream>(std::move(listing));
}

Result<ManifestLocation> LatestManifestLocation(const ObjectPath& base, const ObjectStore& store) {
  using namespace commit_detail;
  if (store.scheme == "file") {
    if (std::optional<ManifestLocation> local = LatestManifestInLocalDir(base)) return *local;
  }
  const ObjectPath dir = VersionsDir(base);
  std::unique_ptr<Stream<ObjectMeta>> listing = store.list(dir);
  std::optional<Result<Listed>> first = NextListed(*listing);
  if (!first) return Error::NotFound(dir.str());
  if (!first->ok()) return first->status();
  Listed best = std::move(*first).value();

  if (best.scheme == ManifestNamingScheme::kV2 && store.list_is_lexically_ordered) {
    std::vector<Listed> rest;
    for (size_t i = 0; i < kOrderedCheckLimit; ++i) {
      std::optional<Result<Listed>> item = NextListed(*listing);
      if (!item) break;
      if (!item->ok()) return item->status();
      rest.push_back(std::move(*item).value());
    }
    for (const Listed& item : rest) {
      if (item.scheme == ManifestNamingScheme::kV1) {
        LOG_EVENT(LogLevel::kWarn, kLogTarget,
                  "Found V1 Manifest in a V2 directory. Use `migrate_manifest_paths_v2` to "
                  "migrate the directory.");
        break;
      }
      if (item.version >= best.version) {
        LOG_EVENT(LogLevel::kWarn, kLogTarget,
                  "List operation was expected to be lexically ordered, but was not. This could "
                  "mean a corrupt read.");
        break;
      }
    }
    return ToLocation(std::move(best));
  }

  const ManifestNamingScheme dir_scheme = best.scheme;
  while (std::optional<Result<Listed>> item = NextListed(*listing)) {
    if (!item->ok()) return item->status();
    Listed listed = std::move(*item).value();
    if (listed.scheme != dir_scheme) {
      return Error::Internal(
          StrFormat("Found multiple manifest naming schemes in the same directory: {} and {}. Use "
                    "`migrate_manifest_paths_v2` to migrate the directory.",
                    NamingSchemeName(dir_scheme), NamingSchemeName(listed.scheme)));
    }
    if (listed.version > best.version) best = std::move(listed);
  }
  return ToLocation(std::move(best));
}

Result<ManifestLocation> VersionManifestLocation(const ObjectPath& base, uint64_t version,
                                                 ObjectClient& client) {
  if (IsDetachedVersion(version)) {
    return ManifestLocation{version, ManifestPath(ManifestNamingScheme::kV2, base, version),
                            std::nullopt, ManifestNamingScheme::kV2, std::nullopt};
  }
  const ObjectPath v2 = ManifestPath(ManifestNamingScheme::kV2, base, version);
  Result<ObjectMeta> meta = client.Head(v2);
  if (meta.ok()) {
    return ManifestLocation{version, v2, meta->size, ManifestNamingScheme::kV2,
                            std::move(meta->e_tag)};
  }
  if (meta.status().Is(StoreErrorCode::kNotFound)) {
    return ManifestLocation{version, ManifestPath(ManifestNamingScheme::kV1, base, version),
                            std::nullopt, ManifestNamingScheme::kV1, std::nullopt};
  }
  return Error::IO(meta.status());
}

Result<ManifestLocation> RenameCommitHandler::Commit(
    Manifest& manifest, const std::optional<std::vector<IndexMetadata>>& indices,
    const ObjectPath& base_path, const ObjectStore& store, const ManifestWriteFn& manifest_writer,
    ManifestNamingScheme naming_scheme, const std::optional<pb::Transaction>& transaction) const {
  const ObjectPath final_path = ManifestPath(naming_scheme, base_path, manifest.version);
  ASSIGN_OR_RETURN(ObjectPath temp, commit_detail::StagingPath(final_path));
  ASSIGN_OR_RETURN(WrittenObject written,
                   manifest_writer(store, manifest, indices, temp, transaction));
  Status renamed = store.inner->RenameIfNotExists(temp, final_path);
  if (renamed.ok()) {
    return ManifestLocation{manifest.version, final_path, written.size, naming_scheme,
                            std::nullopt};
  }
  if (renamed.Is(StoreErrorCode::kAlreadyExists)) {
    store.delete_object(temp).IgnoreError();
    return commit_detail::ConflictError(final_path);
  }
  return Error::IO(renamed);
}

Result<ManifestLocation> ConditionalPutCommitHandler::Commit(
    Manifest& manifest, const std::optional<std::vector<IndexMetadata>>& indices,
    const ObjectPath& base_path, const ObjectStore& store, const ManifestWriteFn& manifest_writer,
    ManifestNamingScheme naming_scheme, const std::optional<pb::Transaction>& transaction) const {
  const ObjectPath final_path = ManifestPath(naming_scheme, base_path, manifest.version);
  std::shared_ptr<ObjectStore> scratch = ObjectStore::Memory();
  const ObjectPath dummy = ObjectPath::FromLoose("dummy");
  ASSIGN_OR_RETURN(WrittenObject written,
                   manifest_writer(*scratch, manifest, indices, dummy, transaction));
  static_cast<void>(written);
  ASSIGN_OR_RETURN(ByteBuffer bytes, scratch->read_all(dummy));
  const uint64_t size = bytes.size();
  PutOptions create_only;
  create_only.mode = PutMode::kCreate;
  Result<PutResult> put = store.inner->PutOpts(final_path, std::move(bytes), create_only);
  if (!put.ok()) {
    if (put.status().Is(StoreErrorCode::kAlreadyExists) ||
        put.status().Is(StoreErrorCode::kPrecondition)) {
      return commit_detail::ConflictError(final_path);
    }
    return Error::IO(put.status());
  }
  return ManifestLocation{manifest.version, final_path, size, naming_scheme, std::move(put->e_tag)};
}

Result<ManifestLocation> UnsafeCommitHandler::Commit(
    Manifest& manifest, const std::optional<std::vector<IndexMetadata>>& indices,
    const ObjectPath& base_path, const ObjectStore& store, const ManifestWriteFn& manifest_writer,
    ManifestNamingScheme naming_scheme, const std::optional<pb::Transaction>& transaction) const {
  if (!commit_detail::g_unsafe_warning_emitted.exchange(true, std::memory_order_relaxed)) {
    LOG_EVENT(LogLevel::kWarn, commit_detail::kLogTarget,
              "Using unsafe commit handler. Concurrent writes may result in data loss. Consider "
              "providing a commit handler that prevents conflicting writes.");
  }
  const ObjectPath final_path = ManifestPath(naming_scheme, base_path, manifest.version);
  ASSIGN_OR_RETURN(WrittenObject written,
                   manifest_writer(store, manifest, indices, final_path, transaction));
  return ManifestLocation{manifest.version, final_path, written.size, naming_scheme,
                          std::move(written.e_tag)};
}

Result<std::shared_ptr<CommitHandler>> CommitHandlerForUri(std::string_view uri) {
  std::optional<Url> url = Url::Parse(uri);
  if (!url || url->scheme.size() == 1) return std::make_shared<RenameCommitHandler>();
  const std::string& scheme = url->scheme;
  if (scheme == "file" || scheme == "file-object-store") {
    return std::make_shared<RenameCommitHandler>();
  }
  if (scheme == "s3" || scheme == "gs" || scheme == "az" || scheme == "oss" || scheme == "memory") {
    return std::make_shared<ConditionalPutCommitHandler>();
  }
  if (scheme == "s3+ddb") {
    return Error::InvalidInputMessage(
        "`s3+ddb://` scheme requires `dynamodb` feature to be enabled");
  }
  return std::make_shared<UnsafeCommitHandler>();
}

}  // namespace vantri::quarn
