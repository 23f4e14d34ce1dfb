#include "engine/io/cloud/cloud_options.h"

#include <mutex>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"

extern char** environ;

namespace vantri::quarn {

namespace cloud_options_detail {

struct KeyAliases {
  std::string_view canonical;
  std::vector<std::string_view> others;
};

const std::vector<KeyAliases>& S3Keys() {
  static const std::vector<KeyAliases> keys = {
      {"aws_access_key_id", {"access_key_id"}},
      {"aws_secret_access_key", {"secret_access_key"}},
      {"aws_region", {"region"}},
      {"aws_default_region", {"default_region"}},
      {"aws_bucket", {"bucket", "aws_bucket_name", "bucket_name"}},
      {"aws_endpoint", {"endpoint", "endpoint_url", "aws_endpoint_url"}},
      {"aws_session_token", {"session_token", "aws_token", "token"}},
      {"aws_imdsv1_fallback", {"imdsv1_fallback"}},
      {"aws_virtual_hosted_style_request", {"virtual_hosted_style_request"}},
      {"aws_unsigned_payload", {"unsigned_payload"}},
      {"aws_checksum_algorithm", {"checksum_algorithm"}},
      {"aws_metadata_endpoint", {"metadata_endpoint"}},
      {"aws_container_credentials_relative_uri", {}},
      {"aws_container_credentials_full_uri", {}},
      {"aws_container_authorization_token_file", {}},
      {"aws_web_identity_token_file", {"web_identity_token_file"}},
      {"aws_role_arn", {"role_arn"}},
      {"aws_role_session_name", {"role_session_name"}},
      {"aws_endpoint_url_sts", {"endpoint_url_sts"}},
      {"aws_copy_if_not_exists", {"copy_if_not_exists"}},
      {"aws_conditional_put", {"conditional_put"}},
      {"aws_skip_signature", {"skip_signature"}},
      {"aws_disable_tagging", {"disable_tagging"}},
      {"aws_s3_express", {"s3_express"}},
      {"aws_request_payer", {"request_payer"}},
      {"aws_server_side_encryption", {}},
      {"aws_sse_kms_key_id", {}},
      {"aws_sse_bucket_key_enabled", {}},
      {"aws_sse_customer_key_base64", {}},
  };
  return keys;
}

const std::vector<KeyAliases>& GcsKeys() {
  static const std::vector<KeyAliases> keys = {
      {"google_service_account",
       {"service_account", "google_service_account_path", "service_account_path"}},
      {"google_service_account_key", {"service_account_key"}},
      {"google_bucket", {"google_bucket_name", "bucket", "bucket_name"}},
      {"google_application_credentials", {"application_credentials"}},
      {"google_skip_signature", {"skip_signature"}},
  };
  return keys;
}

const std::vector<KeyAliases>& AzureKeys() {
  static const std::vector<KeyAliases> keys = {
      {"azure_storage_account_key",
       {"azure_storage_access_key", "azure_storage_master_key", "account_key", "access_key",
        "master_key"}},
      {"azure_storage_account_name", {"account_name"}},
      {"azure_storage_client_id", {"azure_client_id", "client_id"}},
      {"azure_storage_client_secret", {"azure_client_secret", "client_secret"}},
      {"azure_storage_tenant_id",
       {"azure_tenant_id", "tenant_id", "azure_storage_authority_id", "azure_authority_id",
        "authority_id"}},
      {"azure_storage_authority_host", {"azure_authority_host", "authority_host"}},
      {"azure_storage_sas_key", {"azure_storage_sas_token", "sas_key", "sas_token"}},
      {"azure_storage_token", {"bearer_token", "token"}},
      {"azure_storage_use_emulator", {"use_emulator"}},
      {"azure_storage_endpoint", {"azure_endpoint", "endpoint"}},
      {"azure_use_fabric_endpoint", {"use_fabric_endpoint"}},
      {"azure_msi_endpoint", {"azure_identity_endpoint", "identity_endpoint", "msi_endpoint"}},
      {"azure_object_id", {"object_id"}},
      {"azure_msi_resource_id", {"msi_resource_id"}},
      {"azure_federated_token_file", {"federated_token_file"}},
      {"azure_use_azure_cli", {"use_azure_cli"}},
      {"azure_skip_signature", {"skip_signature"}},
      {"azure_container_name", {"container_name"}},
      {"azure_disable_tagging", {"disable_tagging"}},
      {"azure_fabric_token_service_url", {"fabric_token_service_url"}},
      {"azure_fabric_workload_host", {"fabric_workload_host"}},
      {"azure_fabric_session_token", {"fabric_session_token"}},
      {"azure_fabric_cluster_identifier", {"fabric_cluster_identifier"}},
  };
  return keys;
}

std::optional<std::string> FindKey(const std::vector<KeyAliases>& keys, std::string_view name) {
  for (const KeyAliases& key : keys) {
    if (key.canonical == name) return std::string(key.canonical);
    for (std::string_view other : key.others) {
      if (other == name) return std::string(key.canonical);
    }
  }
  return std::nullopt;
}

// A client option under its own name or behind the back end's prefix.
std::optional<std::string> FindClientOption(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  for (std::string_view option : HttpClientOptionNames()) {
    if (option == name) return std::string(option);
  }
  return std::nullopt;
}

using Parser = std::optional<std::string> (*)(std::string_view);

void AddEnv(StorageOptionsMap& options, const EnvironmentView& env, Parser parse,
            bool google_token) {
  for (const auto& [name, value] : env) {
    if (!IsValidUtf8(name) || !IsValidUtf8(value)) continue;
    std::string lower = AsciiToLower(name);
    std::optional<std::string> key = parse(lower);
    if (!key.has_value()) {
      if (google_token && lower == "google_storage_token") key = lower;
      if (!key.has_value()) continue;
    }
    options.emplace(*key, value);
  }
}

CloudConfigMap ConfigOf(const StorageOptionsMap& options, Parser parse) {
  CloudConfigMap out;
  for (const auto& [name, value] : options) {
    std::optional<std::string> key = parse(AsciiToLower(name));
    if (key.has_value()) out[*key] = value;
  }
  return out;
}

}  // namespace cloud_options_detail

EnvironmentView ProcessEnvironment() {
  EnvironmentView out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

const std::vector<std::string_view>& HttpClientOptionNames() {
  static const std::vector<std::string_view> names = {
      "allow_http",
      "allow_invalid_certificates",
      "connect_timeout",
      "default_content_type",
      "http1_only",
      "http2_keep_alive_interval",
      "http2_keep_alive_timeout",
      "http2_keep_alive_while_idle",
      "http2_max_frame_size",
      "http2_only",
      "pool_idle_timeout",
      "pool_max_idle_per_host",
      "proxy_url",
      "proxy_ca_certificate",
      "proxy_excludes",
      "randomize_addresses",
      "timeout",
      "user_agent",
  };
  return names;
}

std::optional<std::string> ParseS3ConfigKey(std::string_view lower_name) {
  if (auto key = cloud_options_detail::FindKey(cloud_options_detail::S3Keys(), lower_name)) {
    return key;
  }
  return cloud_options_detail::FindClientOption(lower_name, "aws_");
}

std::optional<std::string> ParseGcsConfigKey(std::string_view lower_name) {
  if (auto key = cloud_options_detail::FindKey(cloud_options_detail::GcsKeys(), lower_name)) {
    return key;
  }
  return cloud_options_detail::FindClientOption(lower_name, "google_");
}

std::optional<std::string> ParseAzureConfigKey(std::string_view lower_name) {
  if (auto key = cloud_options_detail::FindKey(cloud_options_detail::AzureKeys(), lower_name)) {
    return key;
  }
  return cloud_options_detail::FindClientOption(lower_name, "azure_");
}

void AddS3Env(StorageOptionsMap& options, const EnvironmentView& env) {
  cloud_options_detail::AddEnv(options, env, &ParseS3ConfigKey, false);
}
void AddS3Env(StorageOptionsMap& options) { AddS3Env(options, ProcessEnvironment()); }

void AddGcsEnv(StorageOptionsMap& options, const EnvironmentView& env) {
  cloud_options_detail::AddEnv(options, env, &ParseGcsConfigKey, true);
}
void AddGcsEnv(StorageOptionsMap& options) { AddGcsEnv(options, ProcessEnvironment()); }

CloudConfigMap AzureEnvOptionsOf(const EnvironmentView& env) {
  CloudConfigMap out;
  for (const auto& [name, value] : env) {
    if (!IsValidUtf8(name) || !IsValidUtf8(value)) continue;
    std::optional<std::string> key = ParseAzureConfigKey(AsciiToLower(name));
    if (key.has_value()) out[*key] = value;
  }
  return out;
}

const CloudConfigMap& AzureEnvOptions() {
  static const CloudConfigMap options = AzureEnvOptionsOf(ProcessEnvironment());
  return options;
}

void AddAzureEnv(StorageOptionsMap& options) {
  for (const auto& [key, value] : AzureEnvOptions()) options.emplace(key, value);
}

CloudConfigMap S3Config(const StorageOptionsMap& options) {
  return cloud_options_detail::ConfigOf(options, &ParseS3ConfigKey);
}
CloudConfigMap GcsConfig(const StorageOptionsMap& options) {
  return cloud_options_detail::ConfigOf(options, &ParseGcsConfigKey);
}
CloudConfigMap AzureConfig(const StorageOptionsMap& options) {
  return cloud_options_detail::ConfigOf(options, &ParseAzureConfigKey);
}

std::optional<std::string> AzureAccountName(const std::map<std::string, std::string>& options) {
  if (auto it = options.find("azure_storage_account_name"); it != options.end()) {
    return it->second;
  }
  if (auto it = options.find("account_name"); it != options.end()) return it->second;
  return std::nullopt;
}

}  // namespace vantri::quarn
