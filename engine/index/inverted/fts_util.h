// Small helpers shared by the full-text build steps.
#pragma once

#include <chrono>
#include <string>

namespace vantri::quarn {

// An elapsed time as a decimal number with the largest fitting unit among
// s, ms, µs and ns ("1.5s", "250ms", "12.25µs", "80ns").
std::string FormatElapsed(std::chrono::nanoseconds elapsed);

}  // namespace vantri::quarn
