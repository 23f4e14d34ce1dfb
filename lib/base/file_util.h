// POSIX file helpers that report every failure as a `Status` (through
// `ErrnoError`, so ENOENT is NotFound and EEXIST AlreadyExists) and retry
// interrupted or short system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri {

// Owns a file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the error close(2) gives (which can be the first
  // sign of a failed write on some file systems).
  Status Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode = 0644);

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
// Returns the count read.
Result<size_t> ReadAt(int fd, uint64_t offset, void* buf, size_t size);
// Reads exactly `size` bytes at `offset`; reaching the end of the file first
// is an OutOfRange error.
Status ReadExactlyAt(int fd, uint64_t offset, void* buf, size_t size);

// Writes all of `bytes` at the file position / at `offset`.
Status WriteAll(int fd, std::string_view bytes);
Status WriteAllAt(int fd, uint64_t offset, std::string_view bytes);

// fsync(2) of a descriptor, and of a directory by path (making renames and
// creations inside it durable).
Status Fsync(int fd);
Status FsyncDir(const std::string& path);

// The whole content of a regular file.
Result<std::string> ReadFile(const std::string& path);

// Renames `from` to `to` unless `to` exists, atomically: of two racing callers
// for one `to`, exactly one succeeds and the other gets AlreadyExists. Uses
// renameat2(RENAME_NOREPLACE), or link + unlink where the file system lacks it.
Status RenameNoReplace(const std::string& from, const std::string& to);

// Creates `path` with `bytes` as its content only if it does not exist:
// written to a temporary file in the same directory, synced, and moved into
// place with `RenameNoReplace`, then the directory is synced. The file appears
// whole or not at all. AlreadyExists when `path` exists.
Status WriteFileIfAbsent(const std::string& path, std::string_view bytes);

// Creates the directory and its missing parents (mode 0755); existing ones are
// fine.
Status CreateDirs(const std::string& path);

// Removes `path` and, for a directory, everything in it. Symbolic links are
// removed, never followed, so nothing outside `path` is touched. A missing
// `path` is success.
Status RemoveRecursive(const std::string& path);

}  // namespace vantri
