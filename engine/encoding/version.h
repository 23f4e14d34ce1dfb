// Data file format versions: their texts, stored numbers and order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/base/status.h"

namespace vantri::quarn {

// Declaration order is the comparison order; `kStable` and `kNext` are aliases
// that resolve to a concrete version when a file is written.
enum class QuarnFileVersion : uint8_t { kLegacy, kV2_0, kStable, kV2_1, kNext, kV2_2 };

// The version used when none is given.
inline constexpr QuarnFileVersion kDefaultFileVersion = QuarnFileVersion::kV2_0;
inline QuarnFileVersion FileVersionOrDefault(std::optional<QuarnFileVersion> v) {
  return v.value_or(kDefaultFileVersion);
}

// "0.1", "2.0", "stable", "2.1", "next", "2.2".
std::string_view FileVersionText(QuarnFileVersion version);
// The text of the concrete version an alias stands for.
std::string_view FileVersionResolvedText(QuarnFileVersion version);
// The concrete version: Stable as V2_0, Next as V2_1.
QuarnFileVersion ResolveFileVersion(QuarnFileVersion version);
// Case-insensitive; InvalidInput "Unknown Quarn storage version: {text}".
Result<QuarnFileVersion> FileVersionFromStr(std::string_view text,
                                            SourceLocation location = SourceLocation::Current());
// (major, minor) written for the version.
std::pair<uint32_t, uint32_t> FileVersionResolveNumbers(QuarnFileVersion version);
// The version of stored (major, minor); InvalidInput for unknown pairs.
Result<QuarnFileVersion> FileVersionTryFromMajorMinor(
    uint32_t major, uint32_t minor, SourceLocation location = SourceLocation::Current());
// Next and 2.2 are formats still in development.
inline bool IsUnstableFileVersion(QuarnFileVersion v) {
  return v == QuarnFileVersion::kNext || v == QuarnFileVersion::kV2_2;
}

}  // namespace vantri::quarn
