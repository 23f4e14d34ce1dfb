#include "backend/store_api.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace vantri::backend {

namespace {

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
        return WrapIo(ErrnoError(p, errno));
      }
      if (!S_ISDIR(st.st_mode)) return InvalidStorePath(path, "store path is not a directory");
    }
    return NotImplemented("the storage backend");
  }
};

}  // namespace

StoreBackend& NotImplementedStoreBackend() {
  static NotImplementedBackend backend;
  return backend;
}

}  // namespace vantri::backend
