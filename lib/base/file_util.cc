#include "lib/base/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri {

namespace file_util_detail {

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes what `name` names inside the directory `dir_fd`, recursing without
// ever following a symbolic link.
Status RemoveAt(int dir_fd, const std::string& name, const std::string& display) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return Status::OK();
  int err = errno;
  if (err == ENOENT) return Status::OK();
  if (err != EISDIR && err != EPERM) return ErrnoError(StrCat("remove ", display), err);
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Status::OK();
    return ErrnoError(StrCat("open directory ", display), errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return ErrnoError(StrCat("open directory ", display), e);
  }
  std::vector<std::string> children;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  int read_err = errno;
  Status status;
  if (read_err != 0) status = ErrnoError(StrCat("read directory ", display), read_err);
  for (const std::string& child : children) {
    if (!status.ok()) break;
    status = RemoveAt(::dirfd(dir), child, StrCat(display, "/", child));
  }
  ::closedir(dir);
  TRY(status);
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return ErrnoError(StrCat("remove directory ", display), errno);
  }
  return Status::OK();
}

}  // namespace file_util_detail

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::Close() {
  int fd = release();
  if (fd < 0) return Status::OK();
  // Linux releases the descriptor even when close fails; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", errno);
  return Status::OK();
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError(StrCat("open ", path), errno);
  return UniqueFd(fd);
}

Result<size_t> ReadAt(int fd, uint64_t offset, void* buf, size_t size) {
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("pread", errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status ReadExactlyAt(int fd, uint64_t offset, void* buf, size_t size) {
  ASSIGN_OR_RETURN(size_t got, ReadAt(fd, offset, buf, size));
  if (got != size) {
    return OutOfRange(
        StrFormat("read of {} bytes at offset {} found only {} before the end", size, offset, got));
  }
  return Status::OK();
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status WriteAllAt(int fd, uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("pwrite", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Status::OK();
}

Status Fsync(int fd) {
  // A failed fsync may have dropped dirty pages: report it, never retry it
  // into a false success (EINTR is the only retry).
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return ErrnoError("fsync", errno);
  }
  return Status::OK();
}

Status FsyncDir(const std::string& path) {
  ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY | O_DIRECTORY));
  TRY(Fsync(fd.get()));
  return fd.Close();
}

Result<std::string> ReadFile(const std::string& path) {
  ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(StrCat("read ", path), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::OK();
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return ErrnoError(StrCat("rename ", from, " to ", to), err);
  // The file system cannot rename without replacing: link(2) fails with EEXIST
  // when `to` exists, which gives the same single winner.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return ErrnoError(StrCat("link ", from, " to ", to), errno);
  }
  if (::unlink(from.c_str()) != 0) return ErrnoError(StrCat("unlink ", from), errno);
  return Status::OK();
}

Status WriteFileIfAbsent(const std::string& path, std::string_view bytes) {
  std::string dir = file_util_detail::DirName(path);
  ASSIGN_OR_RETURN(uint64_t nonce, OsRandomU64());
  std::string temp = StrFormat("{}.tmp-{}", path, nonce);
  {
    ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0644));
    Status written = WriteAll(fd.get(), bytes);
    if (written.ok()) written = Fsync(fd.get());
    if (written.ok()) written = fd.Close();
    if (!written.ok()) {
      static_cast<void>(::unlink(temp.c_str()));  // best effort; the write error matters
      return written;
    }
  }
  Status renamed = RenameNoReplace(temp, path);
  if (!renamed.ok()) {
    static_cast<void>(::unlink(temp.c_str()));  // best effort; the rename error matters
    return renamed;
  }
  return FsyncDir(dir);
}

Status CreateDirs(const std::string& path) {
  if (path.empty()) return InvalidArgument("empty directory path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return ErrnoError(StrCat("create directory ", prefix), err == EEXIST ? ENOTDIR : err);
  }
  return Status::OK();
}

Status RemoveRecursive(const std::string& path) {
  if (path.empty()) return InvalidArgument("empty path to remove");
  // A trailing slash would make the kernel resolve a final symbolic link.
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  return file_util_detail::RemoveAt(AT_FDCWD, target, target);
}

}  // namespace vantri
