#include "engine/table/naming.h"

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace naming_detail {

constexpr size_t kV2NameLength = 29;
constexpr size_t kV2Digits = 20;

std::string ZeroPad(uint64_t value, size_t width) {
  std::string digits = StrCat(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace naming_detail

std::string_view NamingSchemeName(ManifestNamingScheme scheme) {
  return scheme == ManifestNamingScheme::kV1 ? "V1" : "V2";
}

std::string ManifestFileName(ManifestNamingScheme scheme, uint64_t version) {
  if (IsDetachedVersion(version)) return StrCat("d", version, ".", kManifestExtension);
  if (scheme == ManifestNamingScheme::kV1) return StrCat(version, ".", kManifestExtension);
  return StrCat(naming_detail::ZeroPad(~version, naming_detail::kV2Digits), ".",
                kManifestExtension);
}

ObjectPath VersionsDir(const ObjectPath& base) { return base.Child(kVersionsDir); }

ObjectPath ManifestPath(ManifestNamingScheme scheme, const ObjectPath& base, uint64_t version) {
  return VersionsDir(base).Child(ManifestFileName(scheme, version));
}

std::optional<uint64_t> ParseManifestVersion(ManifestNamingScheme scheme,
                                             std::string_view file_name) {
  const size_t dot = file_name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view number = file_name.substr(0, dot);
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return scheme == ManifestNamingScheme::kV1 ? value : ~value;
}

std::optional<ManifestNamingScheme> DetectNamingScheme(std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  if (file_name[0] == 'd') return ManifestNamingScheme::kV2;
  if (file_name.size() >= kManifestExtension.size() &&
      file_name.substr(file_name.size() - kManifestExtension.size()) == kManifestExtension) {
    return file_name.size() == naming_detail::kV2NameLength ? ManifestNamingScheme::kV2
                                                            : ManifestNamingScheme::kV1;
  }
  return std::nullopt;
}

std::string ManifestLocation::DebugString() const {
  return StrCat("ManifestLocation { version: ", version, ", path: ", QuoteString(path.str()),
                ", size: ", size ? StrCat("Some(", *size, ")") : std::string("None"),
                ", naming_scheme: ", NamingSchemeName(naming_scheme), ", e_tag: ",
                e_tag ? StrCat("Some(", QuoteString(*e_tag), ")") : std::string("None"), " }");
}

Result<ManifestLocation> ManifestLocationFromListing(ObjectMeta meta) {
  if (meta.location.empty()) {
    return Error::Internal("ObjectMeta location does not have a filename");
  }
  const std::string name(meta.location.Filename());
  auto invalid = [&] {
    return Error::Internal(StrFormat("Invalid manifest filename: '{}'", name));
  };
  std::optional<ManifestNamingScheme> scheme = DetectNamingScheme(name);
  if (!scheme) return invalid();
  std::optional<uint64_t> version = ParseManifestVersion(*scheme, name);
  if (!version) return invalid();
  return ManifestLocation{*version, std::move(meta.location), meta.size, *scheme,
                          std::move(meta.e_tag)};
}

}  // namespace vantri::quarn
