#include "lib/base/env.h"

#include <cstdlib>

#include "lib/base/utf8.h"

namespace vantri {

EnvLookup LookupEnv(const char* name) {
  EnvLookup out;
  const char* raw = std::getenv(name);
  if (raw == nullptr) return out;
  out.value = raw;
  if (out.value.empty()) {
    out.state = EnvLookup::State::kEmpty;
  } else if (!IsValidUtf8(out.value)) {
    out.state = EnvLookup::State::kInvalidUtf8;
  } else {
    out.state = EnvLookup::State::kValue;
  }
  return out;
}

}  // namespace vantri
