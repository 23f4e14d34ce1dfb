// Storage options, their accessor, and the process settings read from the
// environment.

#include <cstdlib>

#include "engine/core/error.h"
#include "engine/io/settings.h"
#include "engine/io/storage_options.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace io_testing;  // NOLINT

EnvLookup Value(std::string text) {
  EnvLookup env;
  env.state = text.empty() ? EnvLookup::State::kEmpty : EnvLookup::State::kValue;
  env.value = std::move(text);
  return env;
}
EnvLookup Unset() { return EnvLookup(); }

TEST(StorageOptionsTest, TypedFallbackTable) {
  struct Case {
    std::string value;
    uint64_t expected;  // for client_max_retries, default 10
  };
  const std::vector<Case> cases = {
      {"4", 4},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"", 10},
      {"+", 10},
      {"-", 10},
      {"-1", 10},
      {" 5", 10},
      {"5 ", 10},
      {"1.5", 10},
      {"0x10", 10},
      {"18446744073709551616", 10},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) {
    StorageOptions options(StorageOptionsMap{{"Client_Max_Retries", c.value}});
    EXPECT_EQ(options.client_max_retries(), c.expected) << "value '" << c.value << "'";
    EXPECT_EQ(options.map().count("client_max_retries"), 0u);
  }
  StorageOptions empty;
  EXPECT_EQ(empty.client_max_retries(), 10u);
  EXPECT_EQ(empty.client_retry_timeout(), 180u);
  EXPECT_EQ(empty.download_retry_count(), 3u);
  EXPECT_EQ(StorageOptions(StorageOptionsMap{{"DOWNLOAD_RETRY_COUNT", "5"}}).download_retry_count(),
            5u);
}

TEST(StorageOptionsTest, EnvironmentOverrides) {
  ::setenv("AZURE_STORAGE_ALLOW_HTTP", "false", 1);
  ::setenv("AWS_ALLOW_HTTP", "true", 1);
  ::setenv("OBJECT_STORE_CLIENT_MAX_RETRIES", "abc", 1);
  StorageOptions options = StorageOptions::New(
      {{"allow_http", "maybe"}, {"ALLOW_HTTP", "caps"}, {"client_max_retries", "9"}});
  ::unsetenv("AZURE_STORAGE_ALLOW_HTTP");
  ::unsetenv("AWS_ALLOW_HTTP");
  ::unsetenv("OBJECT_STORE_CLIENT_MAX_RETRIES");
  EXPECT_EQ(options.map().at("allow_http"), "true");
  EXPECT_EQ(options.map().at("ALLOW_HTTP"), "caps");
  EXPECT_EQ(options.map().at("client_max_retries"), "abc");
  EXPECT_EQ(options.client_max_retries(), 10u);
}

// A provider that hands out the options it is given, counting its calls.
class FakeProvider final : public StorageOptionsProvider {
 public:
  std::string DebugString() const override { return "FakeProvider"; }
  Result<std::optional<StorageOptionsMap>> FetchStorageOptions() override {
    ++calls;
    if (!fail.ok()) return fail;
    return next;
  }
  std::string ProviderId() const override { return "fake-provider"; }

  int calls = 0;
  Status fail;
  std::optional<StorageOptionsMap> next;
};

uint64_t g_now_ms = 1'000'000;
uint64_t FakeNow() { return g_now_ms; }

TEST(StorageOptionsAccessorTest, RefreshesShortlyBeforeExpiry) {
  g_now_ms = 1'000'000;
  auto provider = std::make_shared<FakeProvider>();
  auto accessor = StorageOptionsAccessor::WithInitialOptionsAndProvider(
      {{"k", "initial"}, {"expires_at_millis", std::to_string(g_now_ms + 100'000)}}, provider);
  accessor->set_clock_for_testing(&FakeNow);

  ASSERT_OK_AND_ASSIGN(StorageOptionsMap first, accessor->GetStorageOptions());
  EXPECT_EQ(first.at("k"), "initial");
  EXPECT_EQ(provider->calls, 0);

  g_now_ms += 40'000;  // 60 s before expiry: within the default offset
  provider->next = StorageOptionsMap{{"k", "fresh"}, {"expires_at_millis", "99999999999"}};
  ASSERT_OK_AND_ASSIGN(StorageOptionsMap second, accessor->GetStorageOptions());
  EXPECT_EQ(second.at("k"), "fresh");
  ASSERT_OK_AND_ASSIGN(StorageOptionsMap third, accessor->GetStorageOptions());
  EXPECT_EQ(third.at("k"), "fresh");
  EXPECT_EQ(provider->calls, 1);
}

TEST(StorageOptionsAccessorTest, ProviderFailuresAndEmptyAnswers) {
  g_now_ms = 5'000'000;
  auto provider = std::make_shared<FakeProvider>();
  auto accessor = StorageOptionsAccessor::WithInitialOptionsAndProvider(
      {{"k", "stale"}, {"expires_at_millis", "10"}}, provider);
  accessor->set_clock_for_testing(&FakeNow);

  provider->fail = Error::IOMessage("boom");
  Result<StorageOptionsMap> failed = accessor->GetStorageOptions();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message().rfind("Failed to fetch storage options: ", 0), 0u)
      << failed.status().message();
  provider->fail = Status::OK();
  provider->next = std::nullopt;
  ASSERT_OK_AND_ASSIGN(StorageOptionsMap initial, accessor->GetStorageOptions());
  EXPECT_EQ(initial.at("k"), "stale");
  EXPECT_EQ(provider->calls, 2);  // nothing cached: each call asks again
}

TEST(StorageOptionsAccessorTest, NoExpiryNeverAsksAndStaleWithoutProviderGivesInitial) {
  auto provider = std::make_shared<FakeProvider>();
  auto never = StorageOptionsAccessor::WithInitialOptionsAndProvider({{"a", "1"}}, provider);
  ASSERT_OK(never->GetStorageOptions().status());
  EXPECT_EQ(provider->calls, 0);
  auto bad_expiry = StorageOptionsAccessor::WithInitialOptions({{"expires_at_millis", "12.5"}});
  ASSERT_OK(bad_expiry->GetStorageOptions().status());
  auto expired =
      StorageOptionsAccessor::WithInitialOptions({{"expires_at_millis", "1"}, {"a", "1"}});
  ASSERT_OK_AND_ASSIGN(StorageOptionsMap got, expired->GetStorageOptions());
  EXPECT_EQ(got.at("a"), "1");
}

TEST(StorageOptionsAccessorTest, IdentityText) {
  auto a = StorageOptionsAccessor::WithInitialOptions({{"x", "1"}, {"y", "2"}});
  StorageOptionsMap reordered;
  reordered.emplace("y", "2");
  reordered.emplace("x", "1");
  auto b = StorageOptionsAccessor::WithInitialOptions(reordered);
  auto c = StorageOptionsAccessor::WithInitialOptions({{"x", "1"}, {"y", "3"}});
  EXPECT_EQ(a->AccessorId(), b->AccessorId());
  EXPECT_NE(a->AccessorId(), c->AccessorId());
  EXPECT_EQ(a->AccessorId().rfind("static_options_", 0), 0u);
  std::string hex = a->AccessorId().substr(15);
  EXPECT_LE(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hex.front(), '0');
  EXPECT_EQ(StorageOptionsAccessor::WithInitialOptions({})->AccessorId(), "empty_accessor");
  auto with_provider = StorageOptionsAccessor::WithInitialOptionsAndProvider(
      {{"x", "1"}}, std::make_shared<FakeProvider>());
  EXPECT_EQ(with_provider->AccessorId(), "fake-provider");
}

TEST(SettingsTest, InitialUploadSize) {
  EXPECT_EQ(*ComputeInitialUploadSize(Value("5242880")), 5242880u);
  EXPECT_EQ(*ComputeInitialUploadSize(Value("5368709120")), 5368709120u);
  EXPECT_EQ(ComputeInitialUploadSize(Value("5242879"))
                    .status()
                    .ToString()
                    .find("QUARN_INITIAL_UPLOAD_SIZE must be at least 5MB") != std::string::npos,
            true);
  EXPECT_NE(ComputeInitialUploadSize(Value("5368709121"))
                .status()
                .ToString()
                .find("QUARN_INITIAL_UPLOAD_SIZE must be at most 5GB"),
            std::string::npos);
  EXPECT_EQ(*ComputeInitialUploadSize(Value("5MB")), 5242880u);
  EXPECT_EQ(*ComputeInitialUploadSize(Value("")), 5242880u);
  EXPECT_EQ(*ComputeInitialUploadSize(Unset()), 5242880u);
}

TEST(SettingsTest, RetriesConcurrencyAndLimits) {
  EXPECT_EQ(ComputeConnResetRetries(Value("70000")), 20);
  EXPECT_EQ(ComputeConnResetRetries(Value("+3")), 3);
  EXPECT_EQ(ComputeConnResetRetries(Value("-1")), 20);
  EXPECT_EQ(*ComputeUploadConcurrency(Value("lots")), 10u);
  EXPECT_FALSE(ComputeUploadConcurrency(Value("0")).ok());
  EXPECT_EQ(*ComputeMaxIopSize(Unset()), 16u * 1024 * 1024);
  EXPECT_FALSE(ComputeMaxIopSize(Value("0")).ok());
  EXPECT_FALSE(ComputeMaxIopSize(Value("big")).ok());
  EXPECT_FALSE(ComputeIoThreads(Value("0")).ok());
  EXPECT_FALSE(ComputeIoThreads(Value("x")).ok());
  EXPECT_EQ(**ComputeIoThreads(Value("12")), 12u);

  struct LimitCase {
    std::string text;
    std::optional<uint64_t> expected;
  };
  const std::vector<LimitCase> limits = {
      {"64", 64},
      {"+64", 64},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"", 128},
      {"+", 128},
      {"-", 128},
      {" 4", 128},
      {"4 ", 128},
      {"abc", 128},
      {"2147483648", 128},
      {"-2147483648", std::nullopt},
      {"2147483647", 2147483647},
  };
  for (const LimitCase& c : limits) {
    EXPECT_EQ(ComputeProcessIoThreadsLimit(Value(c.text)), c.expected) << "'" << c.text << "'";
  }
  EXPECT_EQ(ComputeProcessIoThreadsLimit(Unset()), 128u);
}

}  // namespace
}  // namespace vantri::quarn
