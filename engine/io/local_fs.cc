#include "engine/io/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/base/file_util.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace local_fs_detail {

Status FsError(std::string_view what, const std::string& path, int errnum,
               SourceLocation location = SourceLocation::Current()) {
  std::string message = StrFormat("{} {}: {}", what, path, std::strerror(errnum));
  if (errnum == ENOENT) return Status::Make(BaseCode::kNotFound, std::move(message), location);
  if (errnum == EEXIST) return Status::Make(BaseCode::kAlreadyExists, std::move(message), location);
  return Status::Make(BaseCode::kIo, std::move(message), location);
}

}  // namespace local_fs_detail

std::string LocalPathOf(const ObjectPath& path) { return StrCat("/", path.str()); }

Status WriteAllFd(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    if (n == 0) return Status::Make(BaseCode::kIo, "failed to write whole buffer");
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Status::OK();
}

Result<ByteBuffer> PreadExact(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return ByteBuffer();
  MutableBytes data = MutableBytes::Allocate(length);
  uint64_t filled = 0;
  while (filled < length) {
    ssize_t n =
        ::pread(fd, data.data() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("pread", errno);
    }
    if (n == 0) {
      return Status::Make(BaseCode::kIo, StrFormat("failed to fill whole buffer. Expected {} "
                                                   "bytes, got {}",
                                                   length, filled));
    }
    filled += static_cast<uint64_t>(n);
  }
  return std::move(data).Freeze();
}

Result<ByteBuffer> ReadToEndFd(int fd, uint64_t size_hint) {
  std::string data;
  data.resize(size_hint + 1);
  size_t filled = 0;
  while (true) {
    if (filled == data.size()) data.resize(data.size() * 2 + 4096);
    ssize_t n = ::pread(fd, data.data() + filled, data.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("pread", errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  data.resize(filled);
  return ByteBuffer::FromString(std::move(data));
}

Status CreateDirAll(const std::string& dir) { return CreateDirs(dir); }

Status RenameNoReplaceFs(const std::string& from, const std::string& to) {
  return RenameNoReplace(from, to);
}

Status RemoveTree(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return local_fs_detail::FsError("remove", dir, errno);
  return RemoveRecursive(dir);
}

Status CopyFileContents(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return local_fs_detail::FsError("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return local_fs_detail::FsError("create", to, err);
  }
  Status result;
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(1 << 20);
  while (result.ok()) {
    ssize_t n = ::read(in, chunk.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = local_fs_detail::FsError("read", from, errno);
      break;
    }
    if (n == 0) break;
    result = WriteAllFd(out, chunk.get(), static_cast<size_t>(n));
  }
  ::close(in);
  if (::close(out) != 0 && result.ok()) result = local_fs_detail::FsError("close", to, errno);
  return result;
}

}  // namespace vantri::quarn
