// Helpers shared by the I/O layer's tests.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "engine/io/object_path.h"
#include "lib/base/strings.h"

namespace vantri::quarn::io_testing {

inline bool IsKind(const Status& s, ErrorKind kind) {
  const Error* e = AsQuarnError(s);
  return e != nullptr && e->kind() == kind;
}

inline ObjectPath P(std::string_view text) { return ObjectPath::Parse(text).value(); }

// Bytes that differ from their neighbours, so misplaced slices show.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

}  // namespace vantri::quarn::io_testing
