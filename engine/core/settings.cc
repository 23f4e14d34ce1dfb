#include "engine/core/settings.h"

#include <thread>

#include "engine/core/error.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

bool IsTruthySetting(std::string_view text) {
  switch (text.size()) {
    case 1:
      return text == "1" || EqualsIgnoreAsciiCase(text, "y");
    case 2:
      return EqualsIgnoreAsciiCase(text, "on");
    case 3:
      return EqualsIgnoreAsciiCase(text, "yes");
    case 4:
      return EqualsIgnoreAsciiCase(text, "true");
    default:
      return false;
  }
}

std::optional<uint64_t> ParseUnsignedSetting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace settings_detail {

constexpr std::string_view kReservationWarning =
    "Number of CPUs is less than or equal to the number of IO core reservations. This is not a "
    "supported configuration. using 1 CPU for compute intensive tasks.";

// Set variables that are not valid UTF-8 count as not set; the empty text is
// set (and unparsable).
bool IsSet(const EnvLookup& v) {
  return v.state == EnvLookup::State::kValue || v.state == EnvLookup::State::kEmpty;
}

}  // namespace settings_detail

Result<uint64_t> ComputeCpuCount(const EnvLookup& cpu_threads, const EnvLookup& io_reservation,
                                 uint64_t processors, bool* warn) {
  *warn = false;
  if (settings_detail::IsSet(cpu_threads)) {
    std::optional<uint64_t> n = ParseUnsignedSetting(cpu_threads.value);
    if (!n.has_value()) {
      return Error::InvalidInputMessage(StrFormat(
          "QUARN_CPU_THREADS must be an unsigned number, got {}", QuoteString(cpu_threads.value)));
    }
    if (*n == 0) {
      return Error::InvalidInputMessage("QUARN_CPU_THREADS must be at least 1");
    }
    return *n;
  }
  uint64_t reserved = 2;
  if (settings_detail::IsSet(io_reservation)) {
    std::optional<uint64_t> n = ParseUnsignedSetting(io_reservation.value);
    if (!n.has_value()) {
      return Error::InvalidInputMessage(
          StrFormat("QUARN_IO_CORE_RESERVATION must be an unsigned number, got {}",
                    QuoteString(io_reservation.value)));
    }
    reserved = *n;
  }
  if (processors > reserved) return processors - reserved;
  *warn = processors >= 3;
  return uint64_t{1};
}

Result<uint64_t> NumComputeIntensiveCpus() {
  static const Result<uint64_t> count = [] {
    const uint64_t processors = std::max(1U, std::thread::hardware_concurrency());
    bool warn = false;
    Result<uint64_t> n = ComputeCpuCount(LookupEnv("QUARN_CPU_THREADS"),
                                         LookupEnv("QUARN_IO_CORE_RESERVATION"), processors, &warn);
    if (warn) {
      LOG_EVENT(LogLevel::kWarn, "quarn_core::utils::cpu", settings_detail::kReservationWarning);
    }
    return n;
  }();
  return count;
}

uint64_t ParseSessionCacheSize(const EnvLookup& value) {
  if (value.state != EnvLookup::State::kValue) return 4;
  return ParseUnsignedSetting(value.value).value_or(4);
}

uint64_t SessionCacheSize() {
  static const uint64_t size = ParseSessionCacheSize(LookupEnv("QUARN_SESSION_CACHE_SIZE"));
  return size;
}

}  // namespace vantri::quarn
