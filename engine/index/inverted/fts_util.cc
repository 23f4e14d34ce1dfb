#include "engine/index/inverted/fts_util.h"

#include <cstdio>

namespace vantri::quarn {

std::string FormatElapsed(std::chrono::nanoseconds elapsed) {
  const double ns = static_cast<double>(elapsed.count());
  const char* unit = "ns";
  double value = ns;
  if (ns >= 1e9) {
    value = ns / 1e9;
    unit = "s";
  } else if (ns >= 1e6) {
    value = ns / 1e6;
    unit = "ms";
  } else if (ns >= 1e3) {
    value = ns / 1e3;
    unit = "µs";
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6g%s", value, unit);
  return buf;
}

}  // namespace vantri::quarn
