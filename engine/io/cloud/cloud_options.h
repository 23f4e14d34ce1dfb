// Cloud storage options from the environment: completing a store's options
// from the process environment, and turning them into the typed configuration
// of the S3, GCS and Azure clients (a map from each setting's canonical name
// to its text). Options the caller gave always win over the environment.
//
// Every helper reads names after lowering ASCII capitals and always writes the
// canonical name of a setting. None of them fails or sends a request.
//
// Thread safety: the functions are pure over their arguments, but for the
// process Azure map, which is built once (thread-safely) on first use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/io/storage_options.h"

namespace vantri::quarn {

// The process environment as (name, value) pairs in the order the operating
// system lists them. Tests pass their own view instead of changing the
// environment.
using EnvironmentView = std::vector<std::pair<std::string, std::string>>;
EnvironmentView ProcessEnvironment();

// A typed configuration: canonical setting name -> value.
using CloudConfigMap = std::map<std::string, std::string>;

// The names every back end accepts for the HTTP client's settings.
const std::vector<std::string_view>& HttpClientOptionNames();

// The canonical setting a lower-case name denotes, or nullopt when the back
// end's parser does not know it.
std::optional<std::string> ParseS3ConfigKey(std::string_view lower_name);
std::optional<std::string> ParseGcsConfigKey(std::string_view lower_name);
std::optional<std::string> ParseAzureConfigKey(std::string_view lower_name);

// Adds, for each variable whose lower-cased name the back end accepts, the
// value under the canonical name unless the options hold that exact key; the
// first variable listed wins. `add_gcs_env` also takes GOOGLE_STORAGE_TOKEN
// as "google_storage_token". Variables whose name or value is not valid
// UTF-8 are skipped.
void AddS3Env(StorageOptionsMap& options, const EnvironmentView& env);
void AddS3Env(StorageOptionsMap& options);
void AddGcsEnv(StorageOptionsMap& options, const EnvironmentView& env);
void AddGcsEnv(StorageOptionsMap& options);
// Adds every entry of the process Azure map that the options lack.
void AddAzureEnv(StorageOptionsMap& options);

// The Azure settings of `env` (the last variable naming a setting wins).
CloudConfigMap AzureEnvOptionsOf(const EnvironmentView& env);
// The process Azure map: `AzureEnvOptionsOf` of the environment at its first
// use, kept for the life of the process.
const CloudConfigMap& AzureEnvOptions();

// Each option whose lower-cased name the back end accepts, under its
// canonical name; other options are skipped.
CloudConfigMap S3Config(const StorageOptionsMap& options);
CloudConfigMap GcsConfig(const StorageOptionsMap& options);
CloudConfigMap AzureConfig(const StorageOptionsMap& options);

// "azure_storage_account_name", else "account_name" (exact keys), else none.
std::optional<std::string> AzureAccountName(const std::map<std::string, std::string>& options);

}  // namespace vantri::quarn
