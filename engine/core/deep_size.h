// Deep-size measurement of cached values: the bytes a value owns beyond its
// own record. Shared sub-objects reached twice within one measurement count
// once; each measurement starts with a fresh context.
//
// Thread safety: a context belongs to one measurement on one thread.
#pragma once

#include <cstdint>
#include <unordered_set>

namespace vantri::quarn {

class DeepSizeContext {
 public:
  // True the first time `object` is seen in this measurement.
  bool FirstVisit(const void* object) { return visited_.insert(object).second; }

 private:
  std::unordered_set<const void*> visited_;
};

}  // namespace vantri::quarn
