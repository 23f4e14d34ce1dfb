#include "cli/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "cli/cli_error.h"
#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return StrCat(dir, name);
  return StrCat(dir, "/", name);
}

Status CreateDirectories(std::string_view dir) {
  std::string path(dir);
  if (path.empty()) return Status::OK();
  // Create each prefix in turn; EEXIST on a directory is fine.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return IoErrorFromErrno(errno);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return IoErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return IoErrorFromErrno(EEXIST);
  return Status::OK();
}

Result<std::optional<std::string>> ReadTextFileIfPresent(std::string_view path_view) {
  std::string path(path_view);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoErrorFromErrno(errno);
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return IoErrorFromErrno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!IsValidUtf8(text)) {
    return WrapIo(IoError("stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

Status WriteFileAtomically(std::string_view path_view, std::string_view bytes) {
  std::string path(path_view);
  std::random_device rd;
  std::string tmp = StrFormat("{}.tmp-{}-{}", path, static_cast<int64_t>(::getpid()), rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return IoErrorFromErrno(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return IoErrorFromErrno(err);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return IoErrorFromErrno(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return IoErrorFromErrno(err);
  }
  return Status::OK();
}

}  // namespace vantri::cli
