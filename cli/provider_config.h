// Named embedding-provider profiles kept in the per-user `providers.toml` of the
// configuration folder. A profile names the environment variable that holds its
// secret, never the secret itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "lib/base/status.h"

namespace vantri::cli {

struct CloudProviderProfile {
  std::string model;
  std::string base_url;
  std::string api_key_env;
};

struct LocalProviderProfile {
  std::string model;
  std::string endpoint;
  std::optional<std::string> auth_token_env;
};

using ProviderProfile = std::variant<CloudProviderProfile, LocalProviderProfile>;
// Ordered by the bytes of the names.
using ProviderProfiles = std::map<std::string, ProviderProfile>;

struct LoadedProviderProfiles {
  std::string path;
  ProviderProfiles profiles;
};

// The configuration folder from VANTRI_CONFIG_HOME, XDG_CONFIG_HOME, APPDATA
// (each joined with "vantri") or HOME (joined with ".config/vantri").
Result<std::string> ProviderConfigHome();

// Loads `providers.toml`; a missing file gives an empty map and creates nothing.
Result<LoadedProviderProfiles> LoadProviderProfiles();

// Parses the text of a `providers.toml` (exposed for tests and fuzzing).
Result<ProviderProfiles> ParseProviderProfiles(std::string_view text);

// The text written for `profiles`: version first, then one table per profile.
std::string RenderProviderProfiles(const ProviderProfiles& profiles);

// Writes the profiles as version 1, creating the folder when needed; the file
// is replaced atomically.
Status SaveProviderProfiles(const std::string& path, const ProviderProfiles& profiles);

}  // namespace vantri::cli
