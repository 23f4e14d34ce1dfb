#include "engine/encoding/version.h"

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

std::string_view FileVersionText(QuarnFileVersion version) {
  switch (version) {
    case QuarnFileVersion::kLegacy:
      return "0.1";
    case QuarnFileVersion::kV2_0:
      return "2.0";
    case QuarnFileVersion::kStable:
      return "stable";
    case QuarnFileVersion::kV2_1:
      return "2.1";
    case QuarnFileVersion::kNext:
      return "next";
    case QuarnFileVersion::kV2_2:
      return "2.2";
  }
  return "";
}

QuarnFileVersion ResolveFileVersion(QuarnFileVersion version) {
  if (version == QuarnFileVersion::kStable) return QuarnFileVersion::kV2_0;
  if (version == QuarnFileVersion::kNext) return QuarnFileVersion::kV2_1;
  return version;
}

std::string_view FileVersionResolvedText(QuarnFileVersion version) {
  return FileVersionText(ResolveFileVersion(version));
}

Result<QuarnFileVersion> FileVersionFromStr(std::string_view text, SourceLocation location) {
  const std::string lower = AsciiToLower(text);
  if (lower == "0.1" || lower == "legacy") return QuarnFileVersion::kLegacy;
  if (lower == "0.3" || lower == "2.0") return QuarnFileVersion::kV2_0;
  if (lower == "stable") return QuarnFileVersion::kStable;
  if (lower == "2.1") return QuarnFileVersion::kV2_1;
  if (lower == "next") return QuarnFileVersion::kNext;
  if (lower == "2.2") return QuarnFileVersion::kV2_2;
  return Error::InvalidInputMessage(StrCat("Unknown Quarn storage version: ", text), location);
}

std::pair<uint32_t, uint32_t> FileVersionResolveNumbers(QuarnFileVersion version) {
  switch (ResolveFileVersion(version)) {
    case QuarnFileVersion::kLegacy:
      return {0, 2};
    case QuarnFileVersion::kV2_1:
      return {2, 1};
    case QuarnFileVersion::kV2_2:
      return {2, 2};
    default:
      return {2, 0};
  }
}

Result<QuarnFileVersion> FileVersionTryFromMajorMinor(uint32_t major, uint32_t minor,
                                                      SourceLocation location) {
  if (major == 0 && minor <= 2) return QuarnFileVersion::kLegacy;
  if (major == 0 && minor == 3) return QuarnFileVersion::kV2_0;
  if (major == 2 && minor == 0) return QuarnFileVersion::kV2_0;
  if (major == 2 && minor == 1) return QuarnFileVersion::kV2_1;
  if (major == 2 && minor == 2) return QuarnFileVersion::kV2_2;
  return Error::InvalidInputMessage(StrFormat("Unknown Quarn storage version: {}.{}", major, minor),
                                    location);
}

}  // namespace vantri::quarn
