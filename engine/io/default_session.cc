#include "engine/io/default_session.h"

namespace vantri::quarn {

std::shared_ptr<Session> DefaultSession() {
  return std::make_shared<Session>(Session::kDefaultIndexCacheSize,
                                   Session::kDefaultMetadataCacheSize,
                                   ObjectStoreRegistry::Default());
}

}  // namespace vantri::quarn
