// Environment variables, with the cases a caller must tell apart.
#pragma once

#include <string>

namespace vantri {

struct EnvLookup {
  enum class State {
    kUnset,        // not in the environment
    kEmpty,        // set to the empty text
    kInvalidUtf8,  // set, but not valid UTF-8; `value` holds the raw bytes
    kValue,        // set to valid, non-empty UTF-8 text in `value`
  };
  State state = State::kUnset;
  std::string value;

  bool has_value() const noexcept { return state == State::kValue; }
};

// Reads `name` from the environment.
// Thread safety: safe against concurrent readers; not against a concurrent
// `setenv`/`unsetenv` in the same process (a libc limit), which our code only
// does in tests before threads start.
EnvLookup LookupEnv(const char* name);

}  // namespace vantri
