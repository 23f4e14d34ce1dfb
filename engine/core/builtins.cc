#include "engine/core/builtins.h"

namespace vantri::quarn {

namespace {

// A function-local static, so that a setter running in another translation
// unit's static initialisation finds it constructed.
EngineBuiltins& Slot() {
  static EngineBuiltins slot;
  return slot;
}

}  // namespace

const EngineBuiltins& GetEngineBuiltins() { return Slot(); }

bool SetEngineBuiltins(const EngineBuiltins& builtins) {
  Slot() = builtins;
  return true;
}

}  // namespace vantri::quarn
