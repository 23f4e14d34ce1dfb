// Test-only crash points: a named place between two writes where a test may
// end the process as a kill would, to check what the next process finds.
//
// In builds with NDEBUG (the release preset) `CrashPoint` compiles to nothing.
// Otherwise the process exits at once, with status `kCrashPointExitStatus` and
// without running destructors or flushing buffers, when the environment
// variable VANTRI_CRASH_AT names the point.
#pragma once

#include <string_view>

namespace vantri {

inline constexpr int kCrashPointExitStatus = 86;

#ifdef NDEBUG
inline void CrashPoint(std::string_view /*name*/) {}
#else
void CrashPoint(std::string_view name);
#endif

}  // namespace vantri
