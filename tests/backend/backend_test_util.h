// Helpers shared by the backend tests.
#pragma once

#include <chrono>
#include <cstdint>

#include "backend/records.h"

namespace vantri::backend::testing {

inline Timestamp At(int64_t secs, int64_t nanos = 0) {
  return Timestamp(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

}  // namespace vantri::backend::testing
