// Storage options from the environment, the S3 provider's choices, the
// credential choice and cache, and credentials from refreshed options.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "engine/core/error.h"
#include "engine/io/cloud/aws_provider.h"
#include "engine/io/cloud/cloud_options.h"
#include "engine/io/cloud/credentials.h"
#include "engine/io/cloud/s3_client.h"
#include "lib/base/strings.h"
#include "tests/cloud/cloud_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using cloud_testing::ChainOf;

TEST(CloudEnvOptionsTest, S3AndGcsMerges) {
  struct Case {
    const char* name;
    StorageOptionsMap given;
    EnvironmentView env;
    StorageOptionsMap expected;
  };
  const std::vector<Case> cases = {
      {"caller wins",
       {{"aws_region", "eu-west-1"}},
       {{"AWS_REGION", "us-east-2"}},
       {{"aws_region", "eu-west-1"}}},
      {"unprefixed name", {}, {{"REGION", "ap-south-1"}}, {{"aws_region", "ap-south-1"}}},
      {"first listed wins", {}, {{"AWS_REGION", "a"}, {"REGION", "b"}}, {{"aws_region", "a"}}},
      {"client option with prefix", {}, {{"AWS_ALLOW_HTTP", "true"}}, {{"allow_http", "true"}}},
      {"endpoint alias", {}, {{"AWS_ENDPOINT_URL", "http://x"}}, {{"aws_endpoint", "http://x"}}},
      {"another name does not block",
       {{"region", "r1"}},
       {{"AWS_REGION", "r2"}},
       {{"region", "r1"}, {"aws_region", "r2"}}},
      {"invalid UTF-8 ignored", {}, {{"AWS_REGION", "\xff\xfe"}}, {}},
      {"unknown names ignored", {}, {{"PATH", "/bin"}, {"AWS_NOPE", "x"}}, {}},
  };
  for (const Case& c : cases) {
    StorageOptionsMap options = c.given;
    AddS3Env(options, c.env);
    EXPECT_EQ(options, c.expected) << c.name;
  }
  StorageOptionsMap gcs;
  AddGcsEnv(gcs, {{"GOOGLE_STORAGE_TOKEN", "tok"}, {"GOOGLE_BUCKET", "b"}, {"AWS_REGION", "x"}});
  EXPECT_EQ(gcs, (StorageOptionsMap{{"google_storage_token", "tok"}, {"google_bucket", "b"}}));
}

TEST(CloudEnvOptionsTest, AzureMapAndAccountName) {
  // The later of two variables naming one setting wins.
  CloudConfigMap azure = AzureEnvOptionsOf(
      {{"AZURE_STORAGE_ACCOUNT_NAME", "first"}, {"ACCOUNT_NAME", "second"}, {"HOME", "/"}});
  EXPECT_EQ(azure, (CloudConfigMap{{"azure_storage_account_name", "second"}}));

  // The process map is read once: later changes of the environment are unseen.
  ASSERT_EQ(::setenv("AZURE_STORAGE_ACCOUNT_KEY", "before", 1), 0);
  const CloudConfigMap first = AzureEnvOptions();
  ASSERT_EQ(::setenv("AZURE_STORAGE_ACCOUNT_KEY", "after", 1), 0);
  StorageOptionsMap options;
  AddAzureEnv(options);
  EXPECT_EQ(AzureEnvOptions(), first);
  if (first.count("azure_storage_account_key") != 0) {
    EXPECT_EQ(options["azure_storage_account_key"], first.at("azure_storage_account_key"));
    EXPECT_NE(options["azure_storage_account_key"], "after");
  }
  ::unsetenv("AZURE_STORAGE_ACCOUNT_KEY");

  EXPECT_EQ(AzureAccountName({{"azure_storage_account_name", "a"}, {"account_name", "b"}}), "a");
  EXPECT_EQ(AzureAccountName({{"account_name", "b"}}), "b");
  EXPECT_EQ(AzureAccountName({{"AZURE_STORAGE_ACCOUNT_NAME", "a"}}), std::nullopt);
}

TEST(CloudEnvOptionsTest, TypedConfigsAndStaticCredentials) {
  CloudConfigMap s3 = S3Config({{"AWS_ACCESS_KEY_ID", "id"},
                                {"secret_access_key", "s"},
                                {"aws_allow_http", "true"},
                                {"not_a_setting", "x"}});
  EXPECT_EQ(s3, (CloudConfigMap{{"aws_access_key_id", "id"},
                                {"aws_secret_access_key", "s"},
                                {"allow_http", "true"}}));
  EXPECT_EQ(GcsConfig({{"bucket", "b"}, {"GOOGLE_TIMEOUT", "5s"}}),
            (CloudConfigMap{{"google_bucket", "b"}, {"timeout", "5s"}}));
  EXPECT_EQ(AzureConfig({{"account_key", "k"}, {"azure_proxy_url", "p"}}),
            (CloudConfigMap{{"azure_storage_account_key", "k"}, {"proxy_url", "p"}}));

  EXPECT_FALSE(StaticS3Credentials({{"aws_access_key_id", "id"}}).has_value());
  EXPECT_FALSE(StaticS3Credentials({{"aws_session_token", "t"}}).has_value());
  std::optional<AwsCredential> full = StaticS3Credentials(
      {{"aws_access_key_id", "id"}, {"aws_secret_access_key", "s"}, {"aws_session_token", "t"}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->key_id, "id");
  EXPECT_EQ(full->secret_key, "s");
  EXPECT_EQ(full->token, "t");
}

// --- The provider --------------------------------------------------------------

Url U(std::string_view text) { return Url::Parse(text).value(); }

ObjectStoreParams ParamsOf(StorageOptionsMap options) {
  ObjectStoreParams params;
  params.storage_options_accessor = StorageOptionsAccessor::WithInitialOptions(std::move(options));
  return params;
}

const StorageOptionsMap kOffline = {
    {"aws_region", "us-east-1"}, {"aws_access_key_id", "id"}, {"aws_secret_access_key", "s"}};

StorageOptionsMap With(StorageOptionsMap base, StorageOptionsMap more) {
  for (auto& [k, v] : more) base[k] = v;
  return base;
}

TEST(AwsStoreProviderTest, HandleFields) {
  struct Case {
    const char* url;
    StorageOptionsMap options;
    EnvironmentView env;
    const char* scheme;
    const char* prefix;
    bool lexical;
    bool constant_parts;
  };
  const std::vector<Case> cases = {
      {"s3://bucket/a/b", kOffline, {}, "s3", "s3$bucket", true, false},
      {"s3+ddb://bucket/a?x=1", kOffline, {}, "s3", "s3$bucket", true, false},
      {"s3+ddb://bucket/a",
       With(kOffline, {{"use_access_layer", "true"}}),
       {},
       "s3+ddb",
       "s3+ddb$bucket",
       true,
       false},
      {"s3://mybucket--usw2-az1--x-s3/t",
       With(kOffline, {{"s3_express", "false"}}),
       {},
       "s3",
       "s3$mybucket--usw2-az1--x-s3",
       false,
       false},
      {"s3://plain/t",
       With(kOffline, {{"s3_express", "true"}}),
       {},
       "s3",
       "s3$plain",
       false,
       false},
      {"s3://plain/t", kOffline, {{"AWS_S3_EXPRESS", "true"}}, "s3", "s3$plain", true, false},
      {"s3://b/t",
       With(kOffline, {{"aws_endpoint", "https://acct.r2.cloudflarestorage.com"}}),
       {},
       "s3",
       "s3$b",
       true,
       true},
      {"s3://b/t",
       With(kOffline, {{"endpoint", "https://acct.r2.cloudflarestorage.com"}}),
       {},
       "s3",
       "s3$b",
       true,
       false},
      {"s3://b/t",
       kOffline,
       {{"AWS_ENDPOINT", "https://acct.r2.cloudflarestorage.com"}},
       "s3",
       "s3$b",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<ObjectStore> store,
                         NewS3Store(U(c.url), ParamsOf(c.options), c.env, ChainOf({})));
    EXPECT_EQ(store->scheme, c.scheme);
    EXPECT_EQ(store->store_prefix, c.prefix);
    EXPECT_EQ(store->list_is_lexically_ordered, c.lexical);
    EXPECT_EQ(store->use_constant_size_upload_parts, c.constant_parts);
    EXPECT_EQ(store->block_size, 65536u);
    EXPECT_EQ(store->download_retry_count, 3u);
    EXPECT_EQ(store->io_parallelism_default, 64u);
  }
  ObjectStoreParams sized = ParamsOf(kOffline);
  sized.block_size = 4096;
  sized.storage_options_accessor =
      StorageOptionsAccessor::WithInitialOptions(With(kOffline, {{"download_retry_count", "7"}}));
  ASSERT_OK_AND_ASSIGN(auto store, NewS3Store(U("s3://b/t"), sized, {}, ChainOf({})));
  EXPECT_EQ(store->block_size, 4096u);
  EXPECT_EQ(store->download_retry_count, 7u);
}

TEST(AwsStoreProviderTest, AccessLayerConfiguration) {
  ASSERT_OK_AND_ASSIGN(auto deep, S3AccessLayerConfig(U("s3://bucket/a/b"), {{"bucket", "other"}}));
  EXPECT_EQ(deep, (std::map<std::string, std::string>{{"bucket", "bucket"}, {"root", "/"}}));
  for (const char* url : {"s3://bucket", "s3://bucket/"}) {
    ASSERT_OK_AND_ASSIGN(auto top, S3AccessLayerConfig(U(url), {}));
    EXPECT_EQ(top.count("root"), 0u) << url;
  }
  Status no_bucket = S3AccessLayerConfig(U("s3:///a"), {}).status();
  EXPECT_EQ(testing::ErrorText(no_bucket), "S3 URL must contain bucket name");

  // A setting under two names is refused, whether the second name came from
  // the caller or from the environment.
  struct Refused {
    StorageOptionsMap options;
    EnvironmentView env;
  };
  const StorageOptionsMap on = {{"use_access_layer", "true"}};
  const std::vector<Refused> refused = {
      {With(on, {{"region", "r"}}), {{"AWS_REGION", "r2"}}},
      {With(on, {{"aws_bucket", "b"}}), {}},
      {on, {{"AWS_BUCKET", "b"}}},
  };
  for (const Refused& r : refused) {
    Result<std::shared_ptr<ObjectStore>> store =
        NewS3Store(U("s3://bucket/t"), ParamsOf(r.options), r.env, ChainOf({}));
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(store.status().Is(ErrorKind::kInvalidInput));
    EXPECT_NE(store.status().ToString().find("Failed to create S3 operator: "), std::string::npos)
        << store.status().ToString();
  }
  // Only "true" turns the switch on: with "TRUE" or "1" the client route
  // reads `region` and AWS_REGION as one setting and succeeds.
  for (const char* value : {"TRUE", "1"}) {
    StorageOptionsMap options = With(kOffline, {{"use_access_layer", value}, {"region", "r"}});
    EXPECT_OK(NewS3Store(U("s3://bucket/t"), ParamsOf(options), {{"AWS_REGION", "r2"}}, ChainOf({}))
                  .status());
  }
}

TEST(AwsStoreProviderTest, RegionResolution) {
  // Neither region nor endpoint: the bucket comes from the URL's host.
  Result<std::shared_ptr<ObjectStore>> hostless =
      NewS3Store(U("s3:///path"), ParamsOf({}), {}, ChainOf({}));
  EXPECT_EQ(testing::ErrorText(hostless.status()), "Could not parse bucket from url: s3:///path");
  // With a region or an endpoint the step passes and the client judges the
  // URL (here: no bucket).
  for (StorageOptionsMap options : {StorageOptionsMap{{"region", "r"}},
                                    StorageOptionsMap{{"endpoint", "http://127.0.0.1:9"}}}) {
    Result<std::shared_ptr<ObjectStore>> store =
        NewS3Store(U("s3:///path"), ParamsOf(options), {}, ChainOf({}));
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(store.status().Is(ErrorKind::kIO)) << store.status().ToString();
  }

  ::vantri::testing::FakeS3Server server;
  server.set_region("eu-central-1");
  ASSERT_OK_AND_ASSIGN(
      std::string region,
      ResolveBucketRegion("bucket", HttpClientOptions{.allow_http = true}, server.endpoint()));
  EXPECT_EQ(region, "eu-central-1");
  // A given region or endpoint sends no lookup.
  ASSERT_OK_AND_ASSIGN(auto given, ResolveS3StoreRegion(U("s3://b/t"), {{"aws_region", "x"}}));
  EXPECT_EQ(given, "x");
  ASSERT_OK_AND_ASSIGN(auto none,
                       ResolveS3StoreRegion(U("s3://b/t"), {{"aws_endpoint", server.endpoint()}}));
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(server.request_count(), 1u);
}

// --- Credentials -------------------------------------------------------------------

class CountingSdkProvider final : public SdkCredentialsProvider {
 public:
  std::string DebugString() const override { return "CountingSdkProvider"; }
  Result<AwsCredential> ProvideCredentials() override {
    ++calls;
    if (fail) return IoError("no credentials today");
    return AwsCredential{StrCat("id", calls.load()), "secret", std::nullopt, expiry};
  }
  std::atomic<int> calls{0};
  bool fail = false;
  std::optional<std::chrono::system_clock::time_point> expiry;
};

TEST(AwsCredentialAdapterTest, RefreshesAtExpiryMinusOffset) {
  using namespace std::chrono;  // NOLINT
  auto inner = std::make_shared<CountingSdkProvider>();
  const system_clock::time_point noon = system_clock::time_point(seconds(1700000000));
  inner->expiry = noon;
  AwsCredentialAdapter adapter(inner, seconds(60));
  system_clock::time_point now = noon - seconds(61);
  adapter.set_clock_for_testing([&] { return now; });
  ASSERT_OK_AND_ASSIGN(auto first, adapter.GetCredential());
  EXPECT_EQ(first->key_id, "id1");
  now = noon - seconds(60);  // exactly E - offset: still good
  ASSERT_OK_AND_ASSIGN(auto same, adapter.GetCredential());
  EXPECT_EQ(same->key_id, "id1");
  EXPECT_EQ(inner->calls.load(), 1);
  now = noon - seconds(60) + milliseconds(1);
  ASSERT_OK_AND_ASSIGN(auto fresh, adapter.GetCredential());
  EXPECT_EQ(fresh->key_id, "id2");

  // A failed fetch keeps the (expired) entry and asks again next time.
  inner->fail = true;
  Result<std::shared_ptr<const AwsCredential>> failed = adapter.GetCredential();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().ToString().find("Generic N/A error: "), std::string::npos);
  EXPECT_NE(failed.status().ToString().find("Failed to get AWS credentials: "), std::string::npos);
  inner->fail = false;
  inner->expiry.reset();
  ASSERT_OK_AND_ASSIGN(auto recovered, adapter.GetCredential());
  EXPECT_EQ(recovered->key_id, "id4");
  // Without an expiry the credentials serve for the store's life.
  for (int i = 0; i < 5; ++i) ASSERT_OK(adapter.GetCredential().status());
  EXPECT_EQ(inner->calls.load(), 4);
}

TEST(CredentialTimesTest, ExpiryTexts) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    const char* text;
    std::optional<int64_t> unix_seconds;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", 1704164645},       {"2024-01-02T03:04:05.123Z", 1704164645},
      {"2024-01-02T04:04:05+01:00", 1704164645},  {"2024-01-02T03:04:05", 1704164645},
      {"4198-01-01T00:00:00Z", std::nullopt},  // past what the clock holds
      {"1969-12-31T23:59:59Z", std::nullopt},     {"2024-01-02 03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05+0100", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<system_clock::time_point> parsed = ParseIso8601(c.text);
    ASSERT_EQ(parsed.has_value(), c.unix_seconds.has_value()) << c.text;
    if (parsed.has_value()) {
      EXPECT_EQ(std::chrono::duration_cast<seconds>(parsed->time_since_epoch()).count(),
                *c.unix_seconds)
          << c.text;
    }
  }
}

class FixedOptionsProvider final : public StorageOptionsProvider {
 public:
  std::string DebugString() const override { return "FixedOptionsProvider"; }
  Result<std::optional<StorageOptionsMap>> FetchStorageOptions() override {
    ++calls;
    if (fail) return Error::IOMessage("provider down");
    return std::optional<StorageOptionsMap>(next);
  }
  std::string ProviderId() const override { return "fixed"; }
  std::atomic<int> calls{0};
  bool fail = false;
  StorageOptionsMap next;
};

TEST(BuildS3CredentialsTest, ChoiceOfProvider) {
  const CloudConfigMap keys = {{"aws_access_key_id", "id"}, {"aws_secret_access_key", "s"}};
  auto caller = std::make_shared<StaticCredentialProvider>(AwsCredential{"caller", "c", {}, {}});
  auto options_provider = std::make_shared<FixedOptionsProvider>();
  auto with_provider = StorageOptionsAccessor::WithInitialOptionsAndProvider({}, options_provider);
  auto without_provider = StorageOptionsAccessor::WithInitialOptions({});
  auto kind = [](const std::shared_ptr<AwsCredentialProvider>& p) {
    std::string text = p->DebugString();
    return text.substr(0, text.find(' '));
  };
  struct Case {
    std::shared_ptr<CredentialProvider> given;
    std::shared_ptr<StorageOptionsAccessor> accessor;
    CloudConfigMap config;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {caller, with_provider, keys, "StaticCredentialProvider"},
      {nullptr, with_provider, keys, "DynamicStorageOptionsCredentialProvider"},
      {nullptr, without_provider, keys, "StaticCredentialProvider"},
      {nullptr, nullptr, {{"aws_access_key_id", "id"}}, "AwsCredentialAdapter"},
      {nullptr, nullptr, {{"aws_session_token", "t"}}, "AwsCredentialAdapter"},
  };
  for (const Case& c : cases) {
    auto [provider, region] = BuildS3Credentials(std::chrono::seconds(60), c.given, c.accessor,
                                                 c.config, std::nullopt, ChainOf({}));
    EXPECT_EQ(kind(provider), c.expected);
    EXPECT_EQ(region, "us-west-2");
  }
  auto [chosen, region] =
      BuildS3Credentials(std::chrono::seconds(60), caller, nullptr, keys, std::string("eu-north-1"),
                         ChainOf({{"AWS_REGION", "x"}}));
  EXPECT_EQ(chosen, caller);
  EXPECT_EQ(region, "eu-north-1");
  auto [unused, from_chain] =
      BuildS3Credentials(std::chrono::seconds(60), nullptr, nullptr, keys, std::nullopt,
                         ChainOf({{"AWS_DEFAULT_REGION", "ap-east-1"}}));
  EXPECT_EQ(from_chain, "ap-east-1");
}

TEST(DynamicCredentialsTest, FollowsTheAccessor) {
  auto provider = std::make_shared<FixedOptionsProvider>();
  for (StorageOptionsMap initial :
       {StorageOptionsMap{{"aws_access_key_id", "a"}, {"aws_secret_access_key", "b"}},
        StorageOptionsMap{{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "b"}}}) {
    DynamicStorageOptionsCredentialProvider dynamic(
        StorageOptionsAccessor::WithInitialOptionsAndProvider(initial, provider));
    ASSERT_OK_AND_ASSIGN(auto credential, dynamic.GetCredential());
    EXPECT_EQ(credential->key_id, "a");
    EXPECT_EQ(credential->secret_key, "b");
    EXPECT_FALSE(credential->token.has_value());
  }
  EXPECT_EQ(provider->calls.load(), 0);

  // Expired options are refreshed, and the new keys used.
  provider->next = {
      {"aws_access_key_id", "new"}, {"aws_secret_access_key", "s2"}, {"aws_session_token", "t2"}};
  auto accessor = StorageOptionsAccessor::WithInitialOptionsAndProvider(
      {{"aws_access_key_id", "old"}, {"aws_secret_access_key", "s"}, {"expires_at_millis", "1"}},
      provider);
  DynamicStorageOptionsCredentialProvider dynamic(accessor);
  ASSERT_OK_AND_ASSIGN(auto refreshed, dynamic.GetCredential());
  EXPECT_EQ(refreshed->key_id, "new");
  EXPECT_EQ(refreshed->token, "t2");

  auto failing = std::make_shared<FixedOptionsProvider>();
  failing->fail = true;
  DynamicStorageOptionsCredentialProvider broken(
      StorageOptionsAccessor::WithInitialOptionsAndProvider({{"expires_at_millis", "1"}}, failing));
  Status failed = broken.GetCredential().status();
  EXPECT_NE(failed.ToString().find("Generic DynamicStorageOptionsCredentialProvider error: "),
            std::string::npos)
      << failed.ToString();
  ASSERT_NE(failed.error().Cause(), nullptr);
  const std::string source = testing::ErrorText(Status(failed.error().Cause()));
  EXPECT_EQ(source.rfind("Failed to fetch storage options: ", 0), 0u) << source;

  DynamicStorageOptionsCredentialProvider half(
      StorageOptionsAccessor::WithInitialOptionsAndProvider({{"aws_access_key_id", "a"}},
                                                            provider));
  EXPECT_NE(half.GetCredential().status().ToString().find(
                "Missing required credentials in storage options"),
            std::string::npos);
}

TEST(CredentialRedactionTest, SecretsNeverPrinted) {
  AwsCredential credential{"AKIDVISIBLE", "supersecretvalue", "sessiontokenvalue", std::nullopt};
  StaticCredentialProvider provider(credential);
  AwsCredentialAdapter adapter(std::make_shared<CountingSdkProvider>(), std::chrono::seconds(60));
  ASSERT_OK(adapter.GetCredential().status());
  S3ClientConfig config;
  config.bucket = "b";
  config.sse_customer_key_base64 = "c3NlY3VzdG9tZXJrZXlzc2VjdXN0b21lcmtleTEyMzQ=";
  config.credentials = std::make_shared<StaticCredentialProvider>(credential);
  for (const std::string& text : {credential.DebugString(), provider.DebugString(),
                                  adapter.DebugString(), config.DebugString()}) {
    EXPECT_EQ(text.find("supersecretvalue"), std::string::npos) << text;
    EXPECT_EQ(text.find("sessiontokenvalue"), std::string::npos) << text;
    EXPECT_EQ(text.find("c3NlY3VzdG9tZXJrZXlz"), std::string::npos) << text;
  }
  EXPECT_NE(provider.DebugString().find("AKIDVISIBLE"), std::string::npos);
  EXPECT_NE(config.DebugString().find("redacted"), std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn
