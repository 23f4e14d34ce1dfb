// `S3Client`: an `ObjectClient` over the S3 protocol (Amazon S3 and
// S3-compatible services), on `HttpClient`, signing every request with
// signature version 4.
//
// Requests that fail for a passing reason (no connection, 5xx, 429, S3's
// throttling and request time-out codes) are sent again with exponential
// back-off (100 ms doubling to 15 s, with jitter), at most `max_retries` times
// within `retry_timeout`. Any other 4xx answer is final. A ranged GET whose
// body holds another number of bytes than asked is a body-read failure.
// `GetOpts` reports a failed body in `GetResult::body_error` (the cloud
// reader repeats such downloads itself); `Get` and `GetRange` download again
// within the same retry limits.
//
// Thread safety: may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/io/client.h"
#include "engine/io/cloud/cloud_options.h"
#include "engine/io/cloud/credentials.h"
#include "engine/io/cloud/http_client.h"

namespace vantri::quarn {

struct RetryConfig {
  uint64_t max_retries = 10;
  std::chrono::milliseconds retry_timeout{180000};
  std::chrono::milliseconds init_backoff{100};
  std::chrono::milliseconds max_backoff{15000};
  double base = 2.0;
};

struct S3ClientConfig {
  std::string bucket;
  std::string region = "us-east-1";
  // Without one, the AWS endpoint of the region.
  std::optional<std::string> endpoint;
  bool virtual_hosted_style = false;
  bool unsigned_payload = false;
  bool skip_signature = false;
  // "sha256" adds the x-amz-checksum-sha256 of every put body.
  std::optional<std::string> checksum_algorithm;
  bool request_payer = false;
  std::optional<std::string> server_side_encryption;
  std::optional<std::string> sse_kms_key_id;
  std::optional<bool> sse_bucket_key_enabled;
  std::optional<std::string> sse_customer_key_base64;
  // Create-only and update puts need the "etag" mode (the default); with
  // "disabled" they are NotImplemented.
  bool conditional_put = true;
  // "header:NAME:VALUE": a copy that fails when the target exists, by that
  // header; "multipart": by a multipart copy completed with If-None-Match.
  std::optional<std::pair<std::string, std::string>> copy_if_not_exists_header;
  bool copy_if_not_exists_multipart = false;
  bool s3_express = false;
  RetryConfig retry;
  HttpClientOptions http;
  std::shared_ptr<AwsCredentialProvider> credentials;

  // Reads the settings of a typed S3 configuration (canonical names) onto
  // `bucket`; InvalidArgument on a value that does not parse.
  static Result<S3ClientConfig> FromConfig(const CloudConfigMap& config, std::string bucket);
  // Secrets redacted.
  std::string DebugString() const;
};

// A new S3 client. InvalidArgument when the endpoint is plain http:// and
// `allow_http` is not set, or when the configuration is unusable.
Result<std::shared_ptr<ObjectClient>> MakeS3Client(S3ClientConfig config);

// The bucket's region as S3 reports it (the x-amz-bucket-region header of a
// HEAD of the bucket, which also comes with 301 and 403 answers), asked at
// `endpoint` (the global AWS endpoint when none).
Result<std::string> ResolveBucketRegion(const std::string& bucket, const HttpClientOptions& options,
                                        const std::optional<std::string>& endpoint = std::nullopt);

}  // namespace vantri::quarn
