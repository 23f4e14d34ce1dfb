// Human-readable durations for `policy cleanup --older-than`: reading "90m",
// "1h 30m", "1.5days", and writing a duration back as "1day 12h".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::cli {

struct HumanDuration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};

// Reads the sum of number-and-unit groups (or "0"). The error message is the
// reader's description ("expected number at 0", ...).
Result<HumanDuration> ParseHumanDuration(std::string_view text);

// "0s", or the non-zero components largest first: "2years 1month 3days 4h 5m
// 6s 7ms 8us 9ns".
std::string FormatHumanDuration(const HumanDuration& duration);

}  // namespace vantri::cli
