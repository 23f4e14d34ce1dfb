#include "engine/index/inverted/fts_settings.h"

#include <limits>
#include <string>

#include "engine/core/error.h"
#include "engine/core/settings.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace fts_settings_detail {

constexpr uint64_t kMibShift = 20;

// Why `text` is not an unsigned decimal, in the usual integer-parser wording.
std::string_view ParseFailure(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  return "number too large to fit in target type";
}

Result<uint64_t> Establish(const char* name, std::string_view default_text, bool nonzero) {
  return ParseFtsSetting(name, LookupEnv(name), default_text, nonzero);
}

}  // namespace fts_settings_detail

Result<uint64_t> ParseFtsSetting(std::string_view name, const EnvLookup& value,
                                 std::string_view default_text, bool nonzero) {
  std::string_view text = default_text;
  if (value.state == EnvLookup::State::kEmpty) text = std::string_view();
  if (value.state == EnvLookup::State::kValue) text = value.value;
  std::optional<uint64_t> parsed = ParseUnsignedSetting(text);
  if (!parsed) {
    return Error::InvalidInputMessage(
        StrFormat("failed to parse {}: {}", name, fts_settings_detail::ParseFailure(text)));
  }
  if (nonzero && *parsed == 0) {
    return Error::InvalidInputMessage(
        StrFormat("failed to parse {}: number would be zero for non-zero type", name));
  }
  return *parsed;
}

uint64_t MibToBytes(uint64_t mib) {
  if (mib > (std::numeric_limits<uint64_t>::max() >> fts_settings_detail::kMibShift)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return mib << fts_settings_detail::kMibShift;
}

Result<uint64_t> FtsNumShards() {
  static const Result<uint64_t> value = []() -> Result<uint64_t> {
    ASSIGN_OR_RETURN(uint64_t cpus, NumComputeIntensiveCpus());
    return fts_settings_detail::Establish("QUARN_FTS_NUM_SHARDS", std::to_string(cpus), true);
  }();
  return value;
}

Result<uint64_t> FtsPartitionSizeMib() {
  static const Result<uint64_t> value =
      fts_settings_detail::Establish("QUARN_FTS_PARTITION_SIZE", "256", false);
  return value;
}

Result<uint64_t> FtsFlushSizeMib() {
  static const Result<uint64_t> value =
      fts_settings_detail::Establish("QUARN_FTS_FLUSH_SIZE", "16", false);
  return value;
}

Result<uint64_t> FtsTargetSizeMib() {
  static const Result<uint64_t> value =
      fts_settings_detail::Establish("QUARN_FTS_TARGET_SIZE", "4096", false);
  return value;
}

}  // namespace vantri::quarn
