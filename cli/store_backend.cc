#include "cli/store_backend.h"

namespace vantri::cli {

StoreBackend& DefaultStoreBackend() { return backend::NotImplementedStoreBackend(); }

}  // namespace vantri::cli
