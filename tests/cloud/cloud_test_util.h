// Helpers of the cloud tests: an injected environment, and store options
// that point the S3 client at the fake server with the test's keys.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "engine/io/cloud/cloud_options.h"
#include "engine/io/cloud/credentials.h"
#include "engine/io/storage_options.h"
#include "tests/testing/fake_s3.h"

namespace vantri::quarn::cloud_testing {

inline constexpr const char* kKeyId = "AKIDTESTKEY";
inline constexpr const char* kSecret = "test/secret+key";

// Default chains that see only `vars` (no files, no metadata service unless
// the variables point there).
inline AwsChainSettings ChainOf(std::map<std::string, std::string> vars) {
  AwsChainSettings settings;
  if (vars.count("AWS_EC2_METADATA_DISABLED") == 0 &&
      vars.count("AWS_EC2_METADATA_SERVICE_ENDPOINT") == 0) {
    vars["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  if (vars.count("HOME") == 0) vars["HOME"] = "/nonexistent-home";
  settings.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return settings;
}

// Options for a store on `server`: its endpoint, plain HTTP, the test's keys,
// a region, and quick retries.
inline StorageOptionsMap FakeOptions(const ::vantri::testing::FakeS3Server& server) {
  return StorageOptionsMap{{"aws_endpoint", server.endpoint()},
                           {"allow_http", "true"},
                           {"aws_access_key_id", kKeyId},
                           {"aws_secret_access_key", kSecret},
                           {"aws_region", "us-east-1"}};
}

inline void AddTestKeys(::vantri::testing::FakeS3Server& server) {
  server.AddCredentials({kKeyId, kSecret, std::nullopt});
}

}  // namespace vantri::quarn::cloud_testing
