// S3 credentials: the credential a request is signed with, the providers that
// give it (fixed keys, refreshed storage options, the default chain behind a
// cache), the default credential and region chains, and the choice among them
// for a new store (`BuildS3Credentials`).
//
// Secrets never appear in debug texts, errors or log records: debug forms
// print them redacted.
//
// Thread safety: every provider may be used from many threads at once. Locks
// are held only around cache lookups and stores, never across a request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engine/io/cloud/cloud_options.h"
#include "engine/io/object_store.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct AwsCredential {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> token;
  // When the source says the credential stops working.
  std::optional<std::chrono::system_clock::time_point> expiry;

  // The key id in full; the secret and the token as "** redacted **".
  std::string DebugString() const;
};

// What an S3 client asks before it signs a request. Passed in by callers as
// `ObjectStoreParams::aws_credentials`.
class AwsCredentialProvider : public CredentialProvider {
 public:
  virtual std::string DebugString() const = 0;
  virtual Result<std::shared_ptr<const AwsCredential>> GetCredential() = 0;
};

class StaticCredentialProvider final : public AwsCredentialProvider {
 public:
  explicit StaticCredentialProvider(AwsCredential credential)
      : credential_(std::make_shared<const AwsCredential>(std::move(credential))) {}
  std::string DebugString() const override;
  Result<std::shared_ptr<const AwsCredential>> GetCredential() override { return credential_; }

 private:
  std::shared_ptr<const AwsCredential> credential_;
};

// A source of the default chain: gives credentials with their expiry.
class SdkCredentialsProvider {
 public:
  virtual ~SdkCredentialsProvider() = default;
  virtual std::string DebugString() const = 0;
  virtual Result<AwsCredential> ProvideCredentials() = 0;
};

// Keeps the last credentials of `inner` and asks it again once they are
// within the refresh offset of their expiry: at expiry E they serve until
// E - offset inclusive. A failed fetch leaves the cache as it was.
class AwsCredentialAdapter final : public AwsCredentialProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  AwsCredentialAdapter(std::shared_ptr<SdkCredentialsProvider> inner,
                       std::chrono::nanoseconds refresh_offset);
  std::string DebugString() const override;
  // On failure: generic store error "N/A" whose source is the engine Internal
  // error "Failed to get AWS credentials: {}".
  Result<std::shared_ptr<const AwsCredential>> GetCredential() override;
  void set_clock_for_testing(Clock clock) { clock_ = std::move(clock); }

 private:
  std::shared_ptr<SdkCredentialsProvider> inner_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const AwsCredential> cached_;
  std::chrono::nanoseconds refresh_offset_;
  Clock clock_;
};

// Credentials drawn from the accessor's current (refreshed) options on every
// call; keeps none of its own.
class DynamicStorageOptionsCredentialProvider final : public AwsCredentialProvider {
 public:
  explicit DynamicStorageOptionsCredentialProvider(std::shared_ptr<StorageOptionsAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  std::string DebugString() const override;
  Result<std::shared_ptr<const AwsCredential>> GetCredential() override;

 private:
  std::shared_ptr<StorageOptionsAccessor> accessor_;
};

// The fixed credential of an S3 configuration: both "aws_access_key_id" and
// "aws_secret_access_key", with "aws_session_token" when present.
std::optional<AwsCredential> StaticS3Credentials(const CloudConfigMap& config);

// Where the default chains look: the environment (injectable for tests) and
// the endpoints of the metadata and token services.
struct AwsChainSettings {
  std::function<std::optional<std::string>(std::string_view)> env;
  // Overrides of AWS_EC2_METADATA_SERVICE_ENDPOINT and AWS_ENDPOINT_URL_STS.
  std::optional<std::string> metadata_endpoint;
  std::optional<std::string> sts_endpoint;
  // The process environment.
  static AwsChainSettings FromProcess();
};

// The default credential chain: environment keys, the shared credentials and
// config files, web identity through the token service, container
// credentials, then instance metadata (IMDSv2). The first source that gives
// credentials wins; each call walks the chain again.
std::shared_ptr<SdkCredentialsProvider> DefaultCredentialChain(AwsChainSettings settings);

// AWS_REGION, AWS_DEFAULT_REGION, the profile's region, the instance
// metadata's region; nullopt when none gives one.
std::optional<std::string> DefaultRegionChain(const AwsChainSettings& settings);

// Chooses a store's credential provider and final region: the caller's
// provider; else refreshed storage options when the accessor has an options
// provider; else fixed keys of `config`; else the default chain behind an
// `AwsCredentialAdapter`. The region is `region` when given, else the region
// chain's, else "us-west-2". Never fails.
std::pair<std::shared_ptr<AwsCredentialProvider>, std::string> BuildS3Credentials(
    std::chrono::nanoseconds refresh_offset,
    const std::shared_ptr<CredentialProvider>& aws_credentials,
    const std::shared_ptr<StorageOptionsAccessor>& accessor, const CloudConfigMap& config,
    std::optional<std::string> region, const AwsChainSettings& settings);

// Parses "2024-01-02T03:04:05Z" (fractional seconds and a numeric offset
// allowed).
std::optional<std::chrono::system_clock::time_point> ParseIso8601(std::string_view text);

}  // namespace vantri::quarn
