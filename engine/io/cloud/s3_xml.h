// The XML documents of the S3 protocol and the token service: listings,
// multipart uploads, bulk deletes, errors, and temporary credentials. Every
// parser takes bytes from the network and answers InvalidArgument on anything
// it cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/cloud/credentials.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct S3ErrorInfo {
  std::string code;
  std::string message;
};
// The <Error> document of a failed request, or nullopt when `xml` is none.
std::optional<S3ErrorInfo> ParseS3Error(std::string_view xml);

struct S3ListEntry {
  std::string key;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
  // Nanoseconds since the Unix epoch.
  int64_t last_modified_ns = 0;
};
struct S3ListPage {
  std::vector<S3ListEntry> objects;
  std::vector<std::string> common_prefixes;
  std::optional<std::string> next_continuation_token;
  bool truncated = false;
};
Result<S3ListPage> ParseListObjectsV2(std::string_view xml);

// The UploadId of an InitiateMultipartUploadResult.
Result<std::string> ParseInitiateMultipartUpload(std::string_view xml);

struct S3DeleteError {
  std::string key;
  std::string code;
  std::string message;
};
Result<std::vector<S3DeleteError>> ParseDeleteResult(std::string_view xml);

// The <Credentials> of an AssumeRoleWithWebIdentity or CreateSession answer.
Result<AwsCredential> ParseXmlCredentials(std::string_view xml);

// The ETag of a CopyObjectResult / CopyPartResult.
Result<std::string> ParseCopyResultETag(std::string_view xml);

std::string XmlEscape(std::string_view text);

// "Wed, 21 Oct 2015 07:28:00 GMT" as nanoseconds since the Unix epoch.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace vantri::quarn
