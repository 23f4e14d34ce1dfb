#include "cli/store_backend.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {

const char* StoreCodeName(int code) {
  switch (code) {
    case 0:
      return "invalid_store_path";
    case 1:
      return "not_implemented";
    default:
      return "other";
  }
}

class NotImplementedBackend : public StoreBackend {
 public:
  Result<std::unique_ptr<Store>> OpenStore(std::string_view path, bool create,
                                           std::shared_ptr<const EmbeddingProvider>) override {
    if (!create) {
      struct stat st;
      std::string p(path);
      if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
          return InvalidStorePath(path, "store path does not exist");
        }
        return Status::Make(StoreErrorCode::kOther, std::strerror(errno));
      }
      if (!S_ISDIR(st.st_mode)) return InvalidStorePath(path, "store path is not a directory");
    }
    return NotImplemented("the storage backend");
  }
};

}  // namespace

Timestamp Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

const ErrorDomain& ErrorDomainOf(StoreErrorCode) {
  static const ErrorDomain domain{"backend", &StoreCodeName};
  return domain;
}

Status InvalidStorePath(std::string_view path, std::string_view reason, SourceLocation location) {
  return Status::Make(StoreErrorCode::kInvalidStorePath,
                      StrFormat("invalid store path `{}`: {}", LossyUtf8(path), reason), location);
}

Status NotImplemented(std::string_view feature, SourceLocation location) {
  return Status::Make(StoreErrorCode::kNotImplemented,
                      StrFormat("{} is not implemented yet", feature), location);
}

StoreBackend& DefaultStoreBackend() {
  static NotImplementedBackend backend;
  return backend;
}

}  // namespace vantri::cli
