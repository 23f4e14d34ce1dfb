#include "backend/records.h"

namespace vantri::backend {

Timestamp Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace vantri::backend
