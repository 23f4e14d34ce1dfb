#include "engine/dataset/scan_defaults.h"

#include <optional>
#include <string>

#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace scan_defaults_detail {

// The parsed number, or the reason the text was rejected.
struct ParsedUnsigned {
  std::optional<uint64_t> value;
  std::string_view error;
};

ParsedUnsigned ParseBoundedUnsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {std::nullopt, "invalid digit found in string"};
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (overflow || value > (max - digit) / 10) {
      // Keep scanning: a later non-digit is reported as such, not as overflow.
      overflow = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) return {std::nullopt, "number too large to fit in target type"};
  return {value, {}};
}

}  // namespace scan_defaults_detail

std::optional<uint64_t> ReadUnsignedEnv(const char* name, uint64_t max,
                                        std::string_view default_text) {
  EnvLookup lookup = LookupEnv(name);
  if (lookup.state == EnvLookup::State::kUnset || lookup.state == EnvLookup::State::kInvalidUtf8) {
    return std::nullopt;
  }
  scan_defaults_detail::ParsedUnsigned parsed =
      scan_defaults_detail::ParseBoundedUnsigned(lookup.value, max);
  if (parsed.value.has_value()) return parsed.value;
  LOG_EVENT(LogLevel::kWarn, "quarn::dataset::scanner",
            StrFormat("Failed to parse the environment variable {}='{}': {}, the default value "
                      "is: {}.",
                      name, lookup.value, parsed.error, default_text));
  return std::nullopt;
}

uint64_t ReadUnsignedEnvOr(const char* name, uint64_t max, uint64_t fallback,
                           std::string_view default_text) {
  return ReadUnsignedEnv(name, max, default_text).value_or(fallback);
}

uint32_t XtrOverfetch() {
  static const uint32_t value =
      static_cast<uint32_t>(ReadUnsignedEnvOr("QUARN_XTR_OVERFETCH", UINT32_MAX, 10, "10"));
  return value;
}

uint64_t DefaultIoBufferSize() {
  static const uint64_t value = ReadUnsignedEnvOr("QUARN_DEFAULT_IO_BUFFER_SIZE", UINT64_MAX,
                                                  uint64_t{2} * 1024 * 1024 * 1024, "2147483648");
  return value;
}

}  // namespace vantri::quarn
