// Hashes and encodings that request signing and the S3 protocol need
// (SHA-256, HMAC-SHA256, MD5, base64, hex, URI encoding), and the AWS
// signature version 4: the canonical request, the string to sign, the
// signing key and the Authorization header value.
//
// Thread safety: every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/status.h"

namespace vantri::quarn {

std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Md5(std::string_view data);
std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; InvalidArgument on anything else.
Result<std::string> Base64Decode(std::string_view text);

// RFC 3986 encoding: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper
// case); '/' is kept when `keep_slash`.
std::string UriEncode(std::string_view text, bool keep_slash);

// The SHA-256 placeholder for a payload that is not signed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Credentials {
  std::string key_id;
  std::string secret_key;
};

// One request as the signature sees it.
struct SigV4Request {
  std::string method;
  // The path as sent, already URI-encoded.
  std::string canonical_uri;
  // Query parameters, decoded; encoded and sorted by the signer.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign (names in any case; "host" must be among them).
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the body, or `kUnsignedPayload`.
  std::string payload_hash;
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  // The value of the Authorization header.
  std::string authorization;
};

// `amz_date` is the request time as "YYYYMMDDTHHMMSSZ".
SigV4Signature SignV4(const SigV4Request& request, const SigV4Credentials& credentials,
                      std::string_view amz_date, std::string_view region, std::string_view service);

// The query string as the canonical request orders and encodes it; also the
// form a request sends.
std::string CanonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query);

// "YYYYMMDDTHHMMSSZ" of a time in seconds since the Unix epoch.
std::string AmzDate(int64_t unix_seconds);

}  // namespace vantri::quarn
