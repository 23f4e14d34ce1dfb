// Manifest file names: the two naming schemes of attached versions and the
// form of detached ones, the building of a version's manifest path, and the
// reading of versions and schemes back out of file names.
//
//   V1        "7.manifest"                       decimal version
//   V2        "18446744073709551608.manifest"    complement, 20 digits (newest sorts first)
//   detached  "d9223372036854775813.manifest"    any version with bit 63 set
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/io/client.h"
#include "engine/io/object_path.h"
#include "lib/base/status.h"

namespace vantri::quarn {

enum class ManifestNamingScheme { kV1, kV2 };

inline constexpr std::string_view kVersionsDir = "_versions";
inline constexpr std::string_view kManifestExtension = "manifest";
inline constexpr uint64_t kDetachedVersionMask = uint64_t{1} << 63;

// "V1" or "V2".
std::string_view NamingSchemeName(ManifestNamingScheme scheme);

inline bool IsDetachedVersion(uint64_t version) { return (version & kDetachedVersionMask) != 0; }

// The file name of `version` under `scheme` (the detached form for a
// detached version, whatever the scheme).
std::string ManifestFileName(ManifestNamingScheme scheme, uint64_t version);
// `base`/_versions/<file name>.
ObjectPath ManifestPath(ManifestNamingScheme scheme, const ObjectPath& base, uint64_t version);
// `base`/_versions.
ObjectPath VersionsDir(const ObjectPath& base);

// The version named by the text before the first "." of `file_name`, read as
// an unsigned decimal (one leading "+" allowed; at most 2^64 - 1); under V2 the
// complement of that number. Absent when there is no such number.
std::optional<uint64_t> ParseManifestVersion(ManifestNamingScheme scheme,
                                             std::string_view file_name);
// The scheme a file name implies: "d..." is V2; a name ending in "manifest" is
// V2 at 29 bytes and V1 otherwise; anything else is no manifest name.
std::optional<ManifestNamingScheme> DetectNamingScheme(std::string_view file_name);

// Where one manifest lies.
struct ManifestLocation {
  uint64_t version = 0;
  ObjectPath path;
  std::optional<uint64_t> size;
  ManifestNamingScheme naming_scheme = ManifestNamingScheme::kV2;
  std::optional<std::string> e_tag;
  bool operator==(const ManifestLocation&) const = default;

  // ManifestLocation { version: 1, path: "...", size: Some(3), naming_scheme: V2, e_tag: None }
  std::string DebugString() const;
};

// The location of a listed object: Internal "ObjectMeta location does not have
// a filename" or "Invalid manifest filename: '{}'" when it is no manifest of
// an attached version.
Result<ManifestLocation> ManifestLocationFromListing(ObjectMeta meta);

}  // namespace vantri::quarn
