// The local file system as an object store rooted at "/".

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "engine/io/client.h"
#include "engine/io/local_fs.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace local_client_detail {

constexpr std::string_view kStoreName = "LocalFileSystem";

// A client error for a failed system call on `path`.
Status ErrnoStoreError(std::string_view what, const std::string& path, int errnum) {
  if (errnum == ENOENT || errnum == ENOTDIR) {
    return StoreError(StoreErrorCode::kNotFound, StrFormat("Object at location {} not found: {}",
                                                           path, std::strerror(errnum)));
  }
  if (errnum == EEXIST) {
    return StoreError(StoreErrorCode::kAlreadyExists,
                      StrFormat("Object at location {} already exists", path));
  }
  return GenericStoreError(kStoreName, ErrnoError(StrCat(what, " ", path), errnum));
}

// A unique name beside `target` for staging a write.
std::string StagingName(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return StrFormat("{}#{}.{}.tmp", target, rng(), counter.fetch_add(1));
}

Status MakeParents(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return Status::OK();
  Status made = CreateDirAll(file.substr(0, slash));
  if (!made.ok()) return GenericStoreError(kStoreName, std::move(made));
  return Status::OK();
}

// Writes `parts` into a new staging file beside `target`; returns its name.
Result<std::string> WriteStaging(const std::string& target, const ByteBuffer* parts, size_t count) {
  TRY(MakeParents(target));
  std::string staging = StagingName(target);
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoStoreError("create", staging, errno);
  Status written;
  for (size_t i = 0; i < count && written.ok(); ++i) {
    written = WriteAllFd(fd, parts[i].data(), parts[i].size());
  }
  if (written.ok() && ::fsync(fd) != 0) written = ErrnoError(StrCat("fsync ", staging), errno);
  if (::close(fd) != 0 && written.ok()) written = ErrnoError(StrCat("close ", staging), errno);
  if (!written.ok()) {
    ::unlink(staging.c_str());
    return GenericStoreError(kStoreName, std::move(written));
  }
  return staging;
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

ObjectMeta MetaFromStat(ObjectPath location, const struct stat& st) {
  ObjectMeta meta;
  meta.location = std::move(location);
  meta.last_modified_ns = MtimeNs(st);
  meta.size = static_cast<uint64_t>(st.st_size);
  meta.e_tag = StrFormat("{}-{}-{}", st.st_ino, MtimeNs(st), st.st_size);
  return meta;
}

bool IsStagingName(std::string_view name) { return name.find('#') != std::string_view::npos; }

// Walks `dir` (a file-system path) and appends the objects under it.
void Walk(const std::string& dir, const ObjectPath& as, std::vector<Result<ObjectMeta>>* out) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) out->push_back(ErrnoStoreError("list", dir, errno));
    return;
  }
  while (struct dirent* entry = ::readdir(handle)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || IsStagingName(name)) continue;
    if (!ObjectPath::IsValidSegment(name)) continue;
    std::string full = dir == "/" ? StrCat("/", name) : StrCat(dir, "/", name);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;  // removed meanwhile
    if (S_ISDIR(st.st_mode)) {
      Walk(full, as.Child(name), out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(MetaFromStat(as.Child(name), st));
    }
  }
  ::closedir(handle);
}

// Parts go to staging files beside the target as they arrive, in any order;
// completion joins them into one more staging file and renames it into place,
// so nothing of the object is visible before then and no part waits in memory.
class LocalUpload final : public MultipartUpload {
 public:
  explicit LocalUpload(std::string target)
      : target_(std::move(target)), base_(StagingName(target_)) {}
  ~LocalUpload() override { Discard(); }
  std::string DebugString() const override { return StrCat("LocalUpload(", target_, ")"); }

  Status PutPart(size_t part_index, ByteBuffer data) override {
    TRY(MakeParents(target_));
    std::string part = PartName(part_index);
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoStoreError("create", part, errno);
    Status written = WriteAllFd(fd, data.data(), data.size());
    if (::close(fd) != 0 && written.ok()) written = ErrnoError(StrCat("close ", part), errno);
    {
      std::lock_guard<std::mutex> lock(mu_);
      parts_[part_index] = data.size();
    }
    if (!written.ok()) return GenericStoreError(kStoreName, std::move(written));
    return Status::OK();
  }

  Result<PutResult> Complete() override {
    std::map<size_t, uint64_t> parts;
    {
      std::lock_guard<std::mutex> lock(mu_);
      parts = parts_;
    }
    size_t expected = 0;
    for (const auto& entry : parts) {
      if (entry.first != expected++) {
        return StoreError(
            StoreErrorCode::kGeneric,
            StrFormat("Multipart upload of {} is missing part {}", target_, expected - 1));
      }
    }
    std::string joined = StrCat(base_, ".joined");
    int out = ::open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return ErrnoStoreError("create", joined, errno);
    Status result;
    for (const auto& entry : parts) {
      result = AppendFile(PartName(entry.first), out);
      if (!result.ok()) break;
    }
    if (result.ok() && ::fsync(out) != 0) result = ErrnoError(StrCat("fsync ", joined), errno);
    if (::close(out) != 0 && result.ok()) result = ErrnoError(StrCat("close ", joined), errno);
    if (result.ok() && ::rename(joined.c_str(), target_.c_str()) != 0) {
      result = ErrnoError(StrCat("rename ", target_), errno);
    }
    if (!result.ok()) {
      ::unlink(joined.c_str());
      return GenericStoreError(kStoreName, std::move(result));
    }
    Discard();
    return PutResult{};
  }

  Status Abort() override {
    Discard();
    return Status::OK();
  }

 private:
  std::string PartName(size_t index) const { return StrFormat("{}.part{}", base_, index); }

  static Status AppendFile(const std::string& from, int out) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ErrnoError(StrCat("open ", from), errno);
    std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(1 << 20);
    Status result;
    while (true) {
      ssize_t n = ::read(in, chunk.get(), 1 << 20);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = ErrnoError(StrCat("read ", from), errno);
        break;
      }
      if (n == 0) break;
      result = WriteAllFd(out, chunk.get(), static_cast<size_t>(n));
      if (!result.ok()) break;
    }
    ::close(in);
    return result;
  }

  void Discard() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& entry : parts_) ::unlink(PartName(entry.first).c_str());
    parts_.clear();
  }

  std::string target_;
  std::string base_;
  std::mutex mu_;
  std::map<size_t, uint64_t> parts_;
};

class LocalFileSystemClient final : public ObjectClient {
 public:
  std::string DisplayName() const override { return "LocalFileSystem(file:///)"; }

  Result<PutResult> PutOpts(const ObjectPath& location, ByteBuffer payload,
                            const PutOptions& options) override {
    // A file system has no compare-and-swap of a file's contents: an update
    // that checked the tag and then renamed could lose a concurrent write.
    if (options.mode == PutMode::kUpdate) {
      return StoreError(StoreErrorCode::kNotImplemented,
                        "Updating an object of the local file system by its entity tag is not "
                        "implemented");
    }
    std::string target = LocalPathOf(location);
    ASSIGN_OR_RETURN(std::string staging, WriteStaging(target, &payload, 1));
    if (options.mode == PutMode::kCreate) {
      Status placed = RenameNoReplace(staging, target);
      if (!placed.ok()) {
        ::unlink(staging.c_str());
        return placed;
      }
    } else if (::rename(staging.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(staging.c_str());
      return ErrnoStoreError("rename", target, err);
    }
    PutResult out;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) out.e_tag = MetaFromStat(location, st).e_tag;
    return out;
  }

  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& location) override {
    return std::unique_ptr<MultipartUpload>(std::make_unique<LocalUpload>(LocalPathOf(location)));
  }

  Result<GetResult> Get(const ObjectPath& location) override {
    std::string file = LocalPathOf(location);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoStoreError("open", file, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = S_ISDIR(st.st_mode) ? ENOENT : errno;
      ::close(fd);
      return ErrnoStoreError("stat", file, err);
    }
    Result<ByteBuffer> bytes = ReadToEndFd(fd, static_cast<uint64_t>(st.st_size));
    ::close(fd);
    if (!bytes.ok()) return GenericStoreError(kStoreName, bytes.status());
    GetResult out;
    out.meta = MetaFromStat(location, st);
    out.range_start = 0;
    out.range_end = bytes->size();
    out.bytes = std::move(bytes).value();
    return out;
  }

  Result<ByteBuffer> GetRange(const ObjectPath& location, uint64_t start, uint64_t end) override {
    std::string file = LocalPathOf(location);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoStoreError("open", file, errno);
    Result<ByteBuffer> bytes = PreadExact(fd, start, end > start ? end - start : 0);
    ::close(fd);
    if (!bytes.ok()) return GenericStoreError(kStoreName, bytes.status());
    return bytes;
  }

  Result<ObjectMeta> Head(const ObjectPath& location) override {
    std::string file = LocalPathOf(location);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return ErrnoStoreError("stat", file, errno);
    if (!S_ISREG(st.st_mode)) return ErrnoStoreError("stat", file, ENOENT);
    return MetaFromStat(location, st);
  }

  Status Delete(const ObjectPath& location) override {
    std::string file = LocalPathOf(location);
    if (::unlink(file.c_str()) != 0) return ErrnoStoreError("delete", file, errno);
    return Status::OK();
  }

  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& prefix) override {
    std::vector<Result<ObjectMeta>> items;
    ObjectPath root = prefix.value_or(ObjectPath());
    Walk(LocalPathOf(root), root, &items);
    return std::make_unique<VectorStream<ObjectMeta>>(std::move(items));
  }

  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& prefix) override {
    ObjectPath root = prefix.value_or(ObjectPath());
    std::string dir = LocalPathOf(root);
    ListResult out;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return out;
      return ErrnoStoreError("list", dir, errno);
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* entry = ::readdir(handle)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == ".." || IsStagingName(name)) continue;
      if (!ObjectPath::IsValidSegment(name)) continue;
      entries.emplace_back(std::string(name), false);
    }
    ::closedir(handle);
    std::sort(entries.begin(), entries.end());
    for (auto& [name, unused] : entries) {
      std::string full = dir == "/" ? StrCat("/", name) : StrCat(dir, "/", name);
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out.common_prefixes.push_back(root.Child(name));
      } else if (S_ISREG(st.st_mode)) {
        out.objects.push_back(MetaFromStat(root.Child(name), st));
      }
    }
    return out;
  }

  Status Copy(const ObjectPath& from, const ObjectPath& to) override {
    ASSIGN_OR_RETURN(std::string staging, StageCopy(from, to));
    std::string target = LocalPathOf(to);
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(staging.c_str());
      return ErrnoStoreError("rename", target, err);
    }
    return Status::OK();
  }

  Status Rename(const ObjectPath& from, const ObjectPath& to) override {
    std::string source = LocalPathOf(from);
    std::string target = LocalPathOf(to);
    TRY(MakeParents(target));
    if (::rename(source.c_str(), target.c_str()) != 0) {
      return ErrnoStoreError("rename", source, errno);
    }
    return Status::OK();
  }

  Status CopyIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    ASSIGN_OR_RETURN(std::string staging, StageCopy(from, to));
    std::string target = LocalPathOf(to);
    Status placed = RenameNoReplace(staging, target);
    if (!placed.ok()) {
      ::unlink(staging.c_str());
      return placed;
    }
    return Status::OK();
  }

  Status RenameIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    std::string target = LocalPathOf(to);
    TRY(MakeParents(target));
    return RenameNoReplace(LocalPathOf(from), target);
  }

 private:
  // Copies `from` into a staging file beside `to`.
  Result<std::string> StageCopy(const ObjectPath& from, const ObjectPath& to) {
    ASSIGN_OR_RETURN(GetResult source, Get(from));
    return WriteStaging(LocalPathOf(to), &source.bytes, 1);
  }

  static Status RenameNoReplace(const std::string& from, const std::string& to) {
    Status renamed = RenameNoReplaceFs(from, to);
    if (renamed.ok()) return renamed;
    if (renamed.Is(BaseCode::kAlreadyExists)) {
      return StoreError(StoreErrorCode::kAlreadyExists,
                        StrFormat("Object at location {} already exists", to));
    }
    if (renamed.Is(BaseCode::kNotFound)) {
      return StoreError(StoreErrorCode::kNotFound,
                        StrFormat("Object at location {} not found", from));
    }
    return GenericStoreError(kStoreName, std::move(renamed));
  }
};

}  // namespace local_client_detail

std::shared_ptr<ObjectClient> MakeLocalFileSystemClient() {
  return std::make_shared<local_client_detail::LocalFileSystemClient>();
}

}  // namespace vantri::quarn
