// Test helpers that read engine errors. Header-only: link the engine core.
#pragma once

#include <string>

#include "engine/core/error.h"
#include "lib/base/status.h"

namespace vantri::quarn::testing {

// The message of an engine error (its source's text, or its own text), or the
// display text of any other error.
inline std::string ErrorText(const Status& status) {
  const Error* e = AsQuarnError(status);
  if (e == nullptr) return status.ToString();
  return e->source().ok() ? e->text() : e->source().ToString();
}

inline ErrorKind KindOf(const Status& status) {
  const Error* e = AsQuarnError(status);
  return e == nullptr ? ErrorKind::kExternal : e->kind();
}

}  // namespace vantri::quarn::testing
