#include "engine/io/cloud/credentials.h"

#include <ctime>
#include <mutex>

#include "engine/core/error.h"
#include "engine/io/client.h"
#include "engine/io/cloud/http_client.h"
#include "engine/io/cloud/s3_xml.h"
#include "engine/io/cloud/sigv4.h"
#include "lib/base/env.h"
#include "lib/base/file_util.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn {

namespace credentials_detail {

constexpr std::string_view kRedacted = "** redacted **";
constexpr std::string_view kFallbackRegion = "us-west-2";
constexpr std::string_view kDefaultImdsEndpoint = "http://169.254.169.254";
constexpr std::string_view kContainerHost = "http://169.254.170.2";
constexpr std::chrono::milliseconds kMetadataTimeout{1000};

std::optional<std::string> Env(const AwsChainSettings& settings, std::string_view name) {
  std::optional<std::string> value = settings.env(name);
  if (value.has_value() && value->empty()) return std::nullopt;
  return value;
}

std::string HomeDir(const AwsChainSettings& settings) { return Env(settings, "HOME").value_or(""); }

// One section of an INI-style profile file: key -> value.
using Section = std::map<std::string, std::string>;

std::map<std::string, Section> ParseProfileFile(std::string_view text, bool config_file) {
  std::map<std::string, Section> out;
  Section* current = nullptr;
  for (std::string_view raw : StrSplit(text, '\n')) {
    std::string_view line = StripAsciiWhitespace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = StripAsciiWhitespace(line.substr(1, line.size() - 2));
      // The config file names profiles "[profile name]", but for "[default]".
      if (config_file && name.substr(0, 8) == "profile ") {
        name = StripAsciiWhitespace(name.substr(8));
      }
      current = &out[std::string(name)];
      continue;
    }
    size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    (*current)[AsciiToLower(StripAsciiWhitespace(line.substr(0, eq)))] =
        std::string(StripAsciiWhitespace(line.substr(eq + 1)));
  }
  return out;
}

struct Profile {
  Section credentials;
  Section config;
};

Profile LoadProfile(const AwsChainSettings& settings) {
  std::string home = HomeDir(settings);
  std::string name = Env(settings, "AWS_PROFILE").value_or("default");
  std::string credentials_file = Env(settings, "AWS_SHARED_CREDENTIALS_FILE")
                                     .value_or(home.empty() ? "" : home + "/.aws/credentials");
  std::string config_file =
      Env(settings, "AWS_CONFIG_FILE").value_or(home.empty() ? "" : home + "/.aws/config");
  Profile out;
  if (!credentials_file.empty()) {
    if (Result<std::string> text = ReadFile(credentials_file); text.ok()) {
      out.credentials = ParseProfileFile(*text, false)[name];
    }
  }
  if (!config_file.empty()) {
    if (Result<std::string> text = ReadFile(config_file); text.ok()) {
      out.config = ParseProfileFile(*text, true)[name];
    }
  }
  return out;
}

std::optional<std::string> Lookup(const Section& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Status NoCredentials(std::string_view source) {
  return NotFound(StrFormat("no credentials from {}", source));
}

// A source of the default chain.
using Source = std::function<Result<AwsCredential>(const AwsChainSettings&)>;

Result<AwsCredential> FromEnvironment(const AwsChainSettings& settings) {
  std::optional<std::string> id = Env(settings, "AWS_ACCESS_KEY_ID");
  std::optional<std::string> secret = Env(settings, "AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return NoCredentials("the environment");
  return AwsCredential{*id, *secret, Env(settings, "AWS_SESSION_TOKEN"), std::nullopt};
}

Result<AwsCredential> FromProfile(const AwsChainSettings& settings) {
  Profile profile = LoadProfile(settings);
  for (const Section* section : {&profile.credentials, &profile.config}) {
    std::optional<std::string> id = Lookup(*section, "aws_access_key_id");
    std::optional<std::string> secret = Lookup(*section, "aws_secret_access_key");
    if (id && secret) {
      return AwsCredential{*id, *secret, Lookup(*section, "aws_session_token"), std::nullopt};
    }
  }
  return NoCredentials("the shared credentials and config files");
}

std::unique_ptr<HttpClient> MetadataClient(std::chrono::milliseconds timeout) {
  HttpClientOptions options;
  options.allow_http = true;
  options.connect_timeout = timeout;
  options.timeout = timeout;
  options.pool_max_idle_per_host = 0;
  return std::make_unique<HttpClient>(options);
}

Result<HttpResponse> Fetch(HttpClient& client, HttpRequest request, std::string_view what) {
  ASSIGN_OR_RETURN(HttpResponse response, client.Send(request));
  if (!response.body_error.ok()) return response.body_error;
  if (response.status < 200 || response.status >= 300) {
    return IoError(StrFormat("{} answered HTTP {}", what, response.status));
  }
  return response;
}

Result<AwsCredential> FromWebIdentity(const AwsChainSettings& settings) {
  std::optional<std::string> token_file = Env(settings, "AWS_WEB_IDENTITY_TOKEN_FILE");
  std::optional<std::string> role = Env(settings, "AWS_ROLE_ARN");
  if (!token_file || !role) return NoCredentials("web identity");
  ASSIGN_OR_RETURN(std::string token, ReadFile(*token_file));
  token = std::string(StripAsciiWhitespace(token));
  std::string session =
      Env(settings, "AWS_ROLE_SESSION_NAME").value_or(StrCat("quarn-", ::time(nullptr)));
  std::string endpoint;
  if (settings.sts_endpoint.has_value()) {
    endpoint = *settings.sts_endpoint;
  } else if (auto from_env = Env(settings, "AWS_ENDPOINT_URL_STS")) {
    endpoint = *from_env;
  } else {
    std::string region =
        Env(settings, "AWS_REGION").value_or(Env(settings, "AWS_DEFAULT_REGION").value_or(""));
    endpoint = region.empty() ? std::string("https://sts.amazonaws.com")
                              : StrCat("https://sts.", region, ".amazonaws.com");
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The token travels in a form body, never in a URL that proxies may log.
  HttpRequest request;
  request.method = "POST";
  request.url = StrCat(endpoint, "/");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body =
      ByteBuffer::FromString(CanonicalQueryString({{"Action", "AssumeRoleWithWebIdentity"},
                                                   {"Version", "2011-06-15"},
                                                   {"RoleArn", *role},
                                                   {"RoleSessionName", session},
                                                   {"WebIdentityToken", token}}));
  HttpClientOptions options;
  options.allow_http = endpoint.rfind("http://", 0) == 0;
  HttpClient client(options);
  ASSIGN_OR_RETURN(HttpResponse response, Fetch(client, request, "the token service"));
  return ParseXmlCredentials(response.body.view());
}

Result<AwsCredential> CredentialsFromJson(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  if (doc.type() != json::Type::kObject) return InvalidArgument("credentials are no JSON object");
  AwsCredential out;
  std::optional<std::string> expiration;
  for (const json::Member& member : doc.members()) {
    if (member.value.type() != json::Type::kString) continue;
    const std::string& value = member.value.string_value();
    if (member.key == "AccessKeyId") out.key_id = value;
    if (member.key == "SecretAccessKey") out.secret_key = value;
    if (member.key == "Token" && !value.empty()) out.token = value;
    if (member.key == "Expiration") expiration = value;
  }
  if (out.key_id.empty() || out.secret_key.empty()) {
    return InvalidArgument("credentials without an access key id or a secret key");
  }
  if (expiration.has_value()) {
    out.expiry = ParseIso8601(*expiration);
    if (!out.expiry.has_value()) return InvalidArgument("credentials with an invalid Expiration");
  }
  return out;
}

Result<AwsCredential> FromContainer(const AwsChainSettings& settings) {
  std::string url;
  if (auto relative = Env(settings, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = StrCat(kContainerHost, *relative);
  } else if (auto full = Env(settings, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = *full;
  } else {
    return NoCredentials("the container");
  }
  HttpRequest request;
  request.url = url;
  std::optional<std::string> token = Env(settings, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  if (auto token_file = Env(settings, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    ASSIGN_OR_RETURN(std::string text, ReadFile(*token_file));
    token = std::string(StripAsciiWhitespace(text));
  }
  if (token.has_value()) request.headers.emplace_back("Authorization", *token);
  std::unique_ptr<HttpClient> client = MetadataClient(std::chrono::seconds(2));
  ASSIGN_OR_RETURN(HttpResponse response, Fetch(*client, request, "the container endpoint"));
  return CredentialsFromJson(response.body.view());
}

std::string ImdsEndpoint(const AwsChainSettings& settings) {
  std::string endpoint =
      settings.metadata_endpoint.value_or(Env(settings, "AWS_EC2_METADATA_SERVICE_ENDPOINT")
                                              .value_or(std::string(kDefaultImdsEndpoint)));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

bool ImdsDisabled(const AwsChainSettings& settings) {
  std::optional<std::string> disabled = Env(settings, "AWS_EC2_METADATA_DISABLED");
  return disabled.has_value() && EqualsIgnoreAsciiCase(*disabled, "true");
}

// GET of a metadata path with a fresh IMDSv2 session token.
Result<std::string> ImdsGet(const AwsChainSettings& settings, std::string_view path) {
  std::string endpoint = ImdsEndpoint(settings);
  std::unique_ptr<HttpClient> client = MetadataClient(kMetadataTimeout);
  HttpRequest token_request;
  token_request.method = "PUT";
  token_request.url = StrCat(endpoint, "/latest/api/token");
  token_request.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  ASSIGN_OR_RETURN(HttpResponse token, Fetch(*client, token_request, "the instance metadata"));
  HttpRequest request;
  request.url = StrCat(endpoint, path);
  request.headers.emplace_back("X-aws-ec2-metadata-token", token.body.ToString());
  ASSIGN_OR_RETURN(HttpResponse response, Fetch(*client, request, "the instance metadata"));
  return response.body.ToString();
}

Result<AwsCredential> FromInstanceMetadata(const AwsChainSettings& settings) {
  if (ImdsDisabled(settings)) return NoCredentials("the instance metadata (disabled)");
  constexpr std::string_view kRoles = "/latest/meta-data/iam/security-credentials/";
  ASSIGN_OR_RETURN(std::string roles, ImdsGet(settings, kRoles));
  std::string role(StripAsciiWhitespace(StrSplit(roles, '\n').front()));
  if (role.empty()) return NoCredentials("the instance metadata (no role)");
  ASSIGN_OR_RETURN(std::string doc, ImdsGet(settings, StrCat(kRoles, role)));
  return CredentialsFromJson(doc);
}

class DefaultChain final : public SdkCredentialsProvider {
 public:
  explicit DefaultChain(AwsChainSettings settings) : settings_(std::move(settings)) {}
  std::string DebugString() const override { return "DefaultCredentialsChain"; }
  Result<AwsCredential> ProvideCredentials() override {
    static const std::pair<const char*, Result<AwsCredential> (*)(const AwsChainSettings&)>
        kSources[] = {{"Environment", &FromEnvironment},
                      {"Profile", &FromProfile},
                      {"WebIdentityToken", &FromWebIdentity},
                      {"EcsContainer", &FromContainer},
                      {"Ec2InstanceMetadata", &FromInstanceMetadata}};
    std::vector<std::string> failures;
    for (const auto& [name, source] : kSources) {
      Result<AwsCredential> got = source(settings_);
      if (got.ok()) return got;
      failures.push_back(StrCat(name, ": ", got.status().message()));
    }
    return NotFound(StrCat("no credentials in the default chain (", StrJoin(failures, "; "), ")"));
  }

 private:
  AwsChainSettings settings_;
};

}  // namespace credentials_detail

std::string AwsCredential::DebugString() const {
  return StrFormat("AwsCredential {{ key_id: {}, secret_key: {}, token: {} }}", QuoteString(key_id),
                   credentials_detail::kRedacted,
                   token.has_value() ? StrCat("Some(", credentials_detail::kRedacted, ")")
                                     : std::string("None"));
}

std::string StaticCredentialProvider::DebugString() const {
  return StrCat("StaticCredentialProvider { credential: ", credential_->DebugString(), " }");
}

AwsCredentialAdapter::AwsCredentialAdapter(std::shared_ptr<SdkCredentialsProvider> inner,
                                           std::chrono::nanoseconds refresh_offset)
    : inner_(std::move(inner)),
      refresh_offset_(refresh_offset),
      clock_([] { return std::chrono::system_clock::now(); }) {}

std::string AwsCredentialAdapter::DebugString() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return StrFormat(
      "AwsCredentialAdapter {{ inner: {}, cache: {}, credentials_refresh_offset: {}s }}",
      inner_->DebugString(),
      cached_ == nullptr ? std::string("{}")
                         : StrCat("{\"aws_credentials\": ", cached_->DebugString(), "}"),
      std::chrono::duration<double>(refresh_offset_).count());
}

Result<std::shared_ptr<const AwsCredential>> AwsCredentialAdapter::GetCredential() {
  std::shared_ptr<const AwsCredential> cached;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    cached = cached_;
  }
  bool expired = cached == nullptr;
  if (!expired && cached->expiry.has_value()) {
    expired = *cached->expiry - refresh_offset_ < clock_();
  }
  if (!expired) return cached;
  Result<AwsCredential> fresh = inner_->ProvideCredentials();
  if (!fresh.ok()) {
    return GenericStoreError("N/A", Error::Internal(StrFormat("Failed to get AWS credentials: {}",
                                                              fresh.status().error().Debug())));
  }
  auto shared = std::make_shared<const AwsCredential>(std::move(fresh).value());
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    cached_ = shared;
  }
  return shared;
}

std::string DynamicStorageOptionsCredentialProvider::DebugString() const {
  return StrCat("DynamicStorageOptionsCredentialProvider { accessor: ", accessor_->DebugString(),
                " }");
}

Result<std::shared_ptr<const AwsCredential>>
DynamicStorageOptionsCredentialProvider::GetCredential() {
  constexpr std::string_view kStore = "DynamicStorageOptionsCredentialProvider";
  Result<StorageOptionsMap> options = accessor_->GetStorageOptions();
  if (!options.ok()) return GenericStoreError(kStore, options.status());
  std::optional<AwsCredential> credential = StaticS3Credentials(S3Config(*options));
  if (!credential.has_value()) {
    return GenericStoreError(kStore,
                             TextError::Box("Missing required credentials in storage options"));
  }
  return std::make_shared<const AwsCredential>(std::move(*credential));
}

std::optional<AwsCredential> StaticS3Credentials(const CloudConfigMap& config) {
  auto id = config.find("aws_access_key_id");
  auto secret = config.find("aws_secret_access_key");
  if (id == config.end() || secret == config.end()) return std::nullopt;
  AwsCredential out{id->second, secret->second, std::nullopt, std::nullopt};
  if (auto token = config.find("aws_session_token"); token != config.end()) {
    out.token = token->second;
  }
  return out;
}

AwsChainSettings AwsChainSettings::FromProcess() {
  AwsChainSettings out;
  out.env = [](std::string_view name) -> std::optional<std::string> {
    EnvLookup found = LookupEnv(std::string(name).c_str());
    if (found.state != EnvLookup::State::kValue) return std::nullopt;
    return found.value;
  };
  return out;
}

std::shared_ptr<SdkCredentialsProvider> DefaultCredentialChain(AwsChainSettings settings) {
  return std::make_shared<credentials_detail::DefaultChain>(std::move(settings));
}

std::optional<std::string> DefaultRegionChain(const AwsChainSettings& settings) {
  if (auto region = credentials_detail::Env(settings, "AWS_REGION")) return region;
  if (auto region = credentials_detail::Env(settings, "AWS_DEFAULT_REGION")) return region;
  credentials_detail::Profile profile = credentials_detail::LoadProfile(settings);
  if (auto region = credentials_detail::Lookup(profile.config, "region")) return region;
  if (auto region = credentials_detail::Lookup(profile.credentials, "region")) return region;
  if (!credentials_detail::ImdsDisabled(settings)) {
    Result<std::string> region =
        credentials_detail::ImdsGet(settings, "/latest/meta-data/placement/region");
    if (region.ok() && !region->empty()) return std::string(StripAsciiWhitespace(*region));
  }
  return std::nullopt;
}

std::pair<std::shared_ptr<AwsCredentialProvider>, std::string> BuildS3Credentials(
    std::chrono::nanoseconds refresh_offset,
    const std::shared_ptr<CredentialProvider>& aws_credentials,
    const std::shared_ptr<StorageOptionsAccessor>& accessor, const CloudConfigMap& config,
    std::optional<std::string> region, const AwsChainSettings& settings) {
  std::string final_region;
  if (region.has_value()) {
    final_region = std::move(*region);
  } else {
    final_region =
        DefaultRegionChain(settings).value_or(std::string(credentials_detail::kFallbackRegion));
  }
  std::optional<AwsCredential> fixed = StaticS3Credentials(config);
  if (auto given = std::dynamic_pointer_cast<AwsCredentialProvider>(aws_credentials)) {
    return {given, final_region};
  }
  if (accessor != nullptr && accessor->has_provider()) {
    return {std::make_shared<DynamicStorageOptionsCredentialProvider>(accessor), final_region};
  }
  if (fixed.has_value()) {
    return {std::make_shared<StaticCredentialProvider>(std::move(*fixed)), final_region};
  }
  return {std::make_shared<AwsCredentialAdapter>(DefaultCredentialChain(settings), refresh_offset),
          final_region};
}

std::optional<std::chrono::system_clock::time_point> ParseIso8601(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM|-HH:MM]
  if (text.size() < 19) return std::nullopt;
  struct tm parts {};
  std::string copy(text);
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (end == nullptr) return std::nullopt;
  std::string_view rest(end);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest.empty()) {
    offset = 0;
  } else if ((rest.front() == '+' || rest.front() == '-') && rest.size() == 6 && rest[3] == ':') {
    int hours = (rest[1] - '0') * 10 + (rest[2] - '0');
    int minutes = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = (hours * 3600 + minutes * 60) * (rest.front() == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  int64_t seconds = static_cast<int64_t>(timegm(&parts)) - offset;
  // The clock counts nanoseconds in 64 bits: times before 1970 or after the
  // year 2250 are refused rather than overflowed.
  constexpr int64_t kLatest = 8835955200;  // 2250-01-01
  if (seconds < 0 || seconds > kLatest) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace vantri::quarn
