#include "engine/io/cloud/aws_provider.h"

#include "engine/core/error.h"
#include "engine/io/cloud/s3_client.h"
#include "engine/io/settings.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace aws_provider_detail {

constexpr uint64_t kDefaultBlockSize = 64 * 1024;
constexpr uint64_t kCloudParallelism = 64;

Status OperatorError(std::string detail, SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage(StrFormat("Failed to create S3 operator: {}", detail),
                                    location);
}

// The access layer's settings: each row's names are interchangeable.
struct AccessKey {
  std::string_view first;
  std::vector<std::string_view> others;
};

const std::vector<AccessKey>& AccessLayerKeys() {
  static const std::vector<AccessKey> keys = {
      {"root", {}},
      {"bucket", {"aws_bucket", "bucket_name", "aws_bucket_name"}},
      {"enable_versioning", {}},
      {"endpoint", {"aws_endpoint", "endpoint_url", "aws_endpoint_url"}},
      {"region", {"aws_region"}},
      {"access_key_id", {"aws_access_key_id"}},
      {"secret_access_key", {"aws_secret_access_key"}},
      {"session_token", {"aws_session_token", "token", "aws_token"}},
      {"role_arn", {}},
      {"external_id", {}},
      {"role_session_name", {}},
      {"disable_config_load", {}},
      {"disable_ec2_metadata", {}},
      {"allow_anonymous", {}},
      {"server_side_encryption", {"aws_server_side_encryption"}},
      {"server_side_encryption_aws_kms_key_id", {"aws_sse_kms_key_id"}},
      {"server_side_encryption_customer_algorithm", {}},
      {"server_side_encryption_customer_key", {"aws_sse_customer_key_base64"}},
      {"server_side_encryption_customer_key_md5", {}},
      {"default_storage_class", {}},
      {"enable_virtual_host_style",
       {"virtual_hosted_style_request", "aws_virtual_hosted_style_request"}},
      {"batch_max_operations", {}},
      {"delete_max_size", {}},
      {"disable_stat_with_override", {}},
      {"checksum_algorithm", {"aws_checksum_algorithm"}},
      {"disable_write_with_if_match", {}},
      {"enable_write_with_append", {}},
      {"disable_list_objects_v2", {}},
      {"enable_request_payer", {"request_payer", "aws_request_payer"}},
  };
  return keys;
}

// The access layer's configuration: first name -> value. Refuses a setting
// given under two names.
Result<std::map<std::string, std::string>> ReadAccessLayerConfig(const StorageOptionsMap& options) {
  std::map<std::string, std::string> out;
  std::map<std::string, std::string> named_as;
  for (const auto& [key, value] : options) {
    for (const AccessKey& setting : AccessLayerKeys()) {
      bool matches = key == setting.first;
      for (std::string_view other : setting.others) matches = matches || key == other;
      if (!matches) continue;
      std::string first(setting.first);
      if (auto seen = named_as.find(first); seen != named_as.end()) {
        return OperatorError(StrFormat(
            "ConfigInvalid {{ message: \"duplicate field `{}`\", given as `{}` and `{}` }}", first,
            seen->second, key));
      }
      named_as[first] = key;
      out[first] = value;
    }
  }
  return out;
}

bool IsTrue(const std::map<std::string, std::string>& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && ParseClientBool(it->second).value_or(false);
}

std::optional<std::string> Value(const std::map<std::string, std::string>& config,
                                 const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

}  // namespace aws_provider_detail

Result<std::map<std::string, std::string>> S3AccessLayerConfig(const Url& url,
                                                               const StorageOptionsMap& options) {
  if (url.host.empty()) return Error::InvalidInputMessage("S3 URL must contain bucket name");
  StorageOptionsMap copy = options;
  copy["bucket"] = url.host;
  std::string_view rest = url.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty()) copy["root"] = "/";
  return aws_provider_detail::ReadAccessLayerConfig(copy);
}

Result<std::shared_ptr<ObjectClient>> BuildS3AccessLayerStore(const Url& url,
                                                              const StorageOptionsMap& options,
                                                              const AwsChainSettings& chain) {
  using aws_provider_detail::OperatorError;
  using aws_provider_detail::Value;
  ASSIGN_OR_RETURN(auto config, S3AccessLayerConfig(url, options));

  S3ClientConfig client;
  client.bucket = url.host;
  client.endpoint = Value(config, "endpoint");
  client.http.allow_http = client.endpoint.has_value() && client.endpoint->rfind("http://", 0) == 0;
  if (auto region = Value(config, "region")) {
    client.region = *region;
  } else {
    client.region = DefaultRegionChain(chain).value_or("us-east-1");
  }
  client.virtual_hosted_style = aws_provider_detail::IsTrue(config, "enable_virtual_host_style");
  client.request_payer = aws_provider_detail::IsTrue(config, "enable_request_payer");
  client.server_side_encryption = Value(config, "server_side_encryption");
  client.sse_kms_key_id = Value(config, "server_side_encryption_aws_kms_key_id");
  client.sse_customer_key_base64 = Value(config, "server_side_encryption_customer_key");
  client.conditional_put = !aws_provider_detail::IsTrue(config, "disable_write_with_if_match");
  if (auto algorithm = Value(config, "checksum_algorithm")) {
    if (AsciiToLower(*algorithm) != "sha256") {
      return OperatorError(StrFormat(
          "ConfigInvalid {{ message: \"checksum_algorithm is not supported: {}\" }}", *algorithm));
    }
    client.checksum_algorithm = "sha256";
  }
  std::optional<std::string> key_id = Value(config, "access_key_id");
  std::optional<std::string> secret = Value(config, "secret_access_key");
  if (key_id.has_value() && secret.has_value()) {
    client.credentials = std::make_shared<StaticCredentialProvider>(
        AwsCredential{*key_id, *secret, Value(config, "session_token"), std::nullopt});
  } else if (aws_provider_detail::IsTrue(config, "allow_anonymous")) {
    client.skip_signature = true;
  } else {
    client.credentials = std::make_shared<AwsCredentialAdapter>(DefaultCredentialChain(chain),
                                                                std::chrono::seconds(60));
  }
  Result<std::shared_ptr<ObjectClient>> built = MakeS3Client(std::move(client));
  if (!built.ok()) return OperatorError(built.status().error().Debug());
  return built;
}

Result<std::optional<std::string>> ResolveS3StoreRegion(const Url& url,
                                                        const CloudConfigMap& config) {
  if (auto region = config.find("aws_region"); region != config.end()) {
    return std::optional<std::string>(region->second);
  }
  if (config.count("aws_endpoint") != 0) return std::optional<std::string>();
  if (url.host.empty()) {
    return Error::InvalidInputMessage(
        StrFormat("Could not parse bucket from url: {}", url.ToString()));
  }
  CloudConfigMap http_only;
  for (std::string_view name : HttpClientOptionNames()) {
    if (auto it = config.find(std::string(name)); it != config.end()) {
      http_only.insert(*it);
    }
  }
  Result<HttpClientOptions> options = HttpClientOptions::FromConfig(http_only);
  if (!options.ok()) return Error::IO(options.status());
  Result<std::string> region = ResolveBucketRegion(url.host, *options);
  if (!region.ok()) return Error::IO(region.status());
  return std::optional<std::string>(std::move(region).value());
}

namespace aws_provider_detail {

Result<std::shared_ptr<ObjectClient>> BuildS3ClientStore(Url& url, const ObjectStoreParams& params,
                                                         const StorageOptionsMap& options,
                                                         bool s3_express,
                                                         const AwsChainSettings& chain) {
  StorageOptions typed(options);
  RetryConfig retry;
  retry.max_retries = typed.client_max_retries();
  retry.retry_timeout = std::chrono::seconds(typed.client_retry_timeout());
  CloudConfigMap config = S3Config(options);
  ASSIGN_OR_RETURN(std::optional<std::string> region, ResolveS3StoreRegion(url, config));
  // The default chain takes its endpoints from the options when given.
  AwsChainSettings chain_settings = chain;
  if (auto it = config.find("aws_metadata_endpoint"); it != config.end()) {
    chain_settings.metadata_endpoint = it->second;
  }
  if (auto it = config.find("aws_endpoint_url_sts"); it != config.end()) {
    chain_settings.sts_endpoint = it->second;
  }
  auto [credentials, final_region] =
      BuildS3Credentials(params.s3_credentials_refresh_offset, params.aws_credentials,
                         params.storage_options_accessor, config, region, chain_settings);
  // The client serves "s3+ddb" locations as plain "s3" ones.
  url.scheme = "s3";
  if (s3_express) config["aws_s3_express"] = "true";
  Result<S3ClientConfig> client = S3ClientConfig::FromConfig(config, url.host);
  if (!client.ok()) return Error::IO(GenericStoreError("S3", client.status()));
  client->region = final_region;
  client->retry = retry;
  client->credentials = std::move(credentials);
  Result<std::shared_ptr<ObjectClient>> built = MakeS3Client(std::move(client).value());
  if (!built.ok()) return Error::IO(GenericStoreError("S3", built.status()));
  return built;
}

}  // namespace aws_provider_detail

Result<std::shared_ptr<ObjectStore>> NewS3Store(const Url& given_url,
                                                const ObjectStoreParams& params,
                                                const EnvironmentView& env,
                                                const AwsChainSettings& chain) {
  Url url = given_url;
  uint64_t block_size = params.block_size.value_or(aws_provider_detail::kDefaultBlockSize);
  StorageOptionsMap options = params.InitialStorageOptions().value_or(StorageOptionsMap());
  AddS3Env(options, env);
  uint64_t download_retry_count = StorageOptions(options).download_retry_count();
  auto switch_it = options.find(std::string(kAccessLayerSwitch));
  bool access_layer = switch_it != options.end() && switch_it->second == "true";
  auto express_it = options.find("s3_express");
  bool s3_express = (express_it != options.end() && express_it->second == "true") ||
                    (url.authority.size() >= 6 &&
                     url.authority.compare(url.authority.size() - 6, 6, "--x-s3") == 0);
  auto endpoint_it = options.find("aws_endpoint");
  bool constant_parts =
      endpoint_it != options.end() && endpoint_it->second.find(kR2HostSuffix) != std::string::npos;
  std::shared_ptr<ObjectClient> inner;
  if (access_layer) {
    ASSIGN_OR_RETURN(inner, BuildS3AccessLayerStore(url, options, chain));
  } else {
    ASSIGN_OR_RETURN(
        inner, aws_provider_detail::BuildS3ClientStore(url, params, options, s3_express, chain));
  }
  ASSIGN_OR_RETURN(uint64_t max_iop, DefaultMaxIopSize());
  auto store = std::make_shared<ObjectStore>();
  store->inner = std::move(inner);
  store->scheme = url.scheme;
  store->store_prefix = StrCat(url.scheme, "$", url.authority);
  store->block_size = block_size;
  store->max_iop_size = max_iop;
  store->use_constant_size_upload_parts = constant_parts;
  store->list_is_lexically_ordered = !s3_express;
  store->io_parallelism_default = aws_provider_detail::kCloudParallelism;
  store->download_retry_count = download_retry_count;
  store->io_tracker = std::make_shared<IOTracker>();
  return store;
}

Result<std::shared_ptr<ObjectStore>> AwsStoreProvider::NewStore(const Url& url,
                                                                const ObjectStoreParams& params) {
  return NewS3Store(url, params, ProcessEnvironment(), AwsChainSettings::FromProcess());
}

}  // namespace vantri::quarn
