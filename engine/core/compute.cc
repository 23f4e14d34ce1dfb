#include "engine/core/compute.h"

#include <memory>

namespace vantri::quarn {

Result<ThreadPool*> ComputePool() {
  static const Result<ThreadPool*> pool = []() -> Result<ThreadPool*> {
    ASSIGN_OR_RETURN(uint64_t threads, NumComputeIntensiveCpus());
    // Never destroyed: jobs may still run while the process exits.
    return std::make_unique<ThreadPool>("quarn-cpu", static_cast<size_t>(threads)).release();
  }();
  return pool;
}

}  // namespace vantri::quarn
