#include "lib/base/crash_point.h"

#ifndef NDEBUG

#include <unistd.h>

#include <string>

#include "lib/base/env.h"

namespace vantri {

void CrashPoint(std::string_view name) {
  static const std::string armed = LookupEnv("VANTRI_CRASH_AT").value;
  if (!armed.empty() && armed == name) ::_exit(kCrashPointExitStatus);
}

}  // namespace vantri

#endif
