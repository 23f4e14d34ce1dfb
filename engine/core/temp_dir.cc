#include "engine/core/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/core/error.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace temp_dir_detail {

constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxAttempts = 65536;
constexpr int kReseedAttempt = 3;

}  // namespace temp_dir_detail

Result<std::shared_ptr<const TemporaryDirectory>> TemporaryDirectory::Create() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error::IOMessage(StrCat("no temporary directory: ", ec.message()));
  return CreateIn(base.string());
}

Result<std::shared_ptr<const TemporaryDirectory>> TemporaryDirectory::CreateIn(
    const std::string& parent) {
  using temp_dir_detail::kNameChars;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(parent, ec);
  if (ec) return Error::IOMessage(StrCat("cannot resolve ", parent, ": ", ec.message()));
  thread_local FastRandom thread_rng = FastRandom::FromOs();
  FastRandom rng(thread_rng.Next());
  for (int attempt = 0; attempt < temp_dir_detail::kMaxAttempts; ++attempt) {
    if (attempt == temp_dir_detail::kReseedAttempt) {
      // Callers that share a starting state must not keep colliding.
      Result<uint64_t> seed = OsRandomU64();
      if (seed.ok()) rng = FastRandom(*seed);
    }
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kNameChars[rng.Uniform(kNameChars.size())]);
    const std::string path = (base / name).string();
    if (::mkdir(path.c_str(), 0700) == 0) {
      return std::make_shared<const TemporaryDirectory>(Tag{}, path);
    }
    const int err = errno;
    if (err == EEXIST || err == EADDRINUSE) continue;
    return Error::IO(ErrnoError(StrCat("cannot create directory ", path), err));
  }
  return Error::IO(AlreadyExists(StrCat("too many temporary files exist in ", base.string())));
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vantri::quarn
