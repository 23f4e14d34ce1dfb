// How the encoding layer stops on a broken contract between two of its own
// components (a block kind a codec does not take, a length that is not a
// multiple of a value width). These are programming errors, never reactions to
// stored bytes: every check on data read from a file returns an error instead.
#pragma once

#include <string_view>

namespace vantri::quarn {

// Writes "quarn_encoding: <message>" to standard error and aborts the process.
[[noreturn]] void EncodingContractViolation(std::string_view message);

// Stops with `message` unless `condition` holds.
inline void EncodingExpect(bool condition, std::string_view message) {
  if (!condition) EncodingContractViolation(message);
}

}  // namespace vantri::quarn
