// `HttpClient`: blocking HTTP/1.1 and HTTP/2 requests over libcurl for the
// cloud stores and the credential sources. One client per store handle: it
// keeps a pool of easy handles (kept-alive connections) and one share handle
// for DNS answers, connections and TLS sessions.
//
// A request fails (an error result) when no response arrived: the connection
// could not be made, was refused, or broke before the status line and headers
// were read. A response whose body then failed to arrive keeps the failure in
// `HttpResponse::body_error`, so callers can tell the two apart.
//
// Thread safety: `Send` may be called from many threads at once; each call
// blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/cloud/cloud_options.h"
#include "lib/base/status.h"

namespace vantri::quarn {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of header `name` (ASCII case ignored), or nullopt.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

// The HTTP settings of a store, from its client option keys.
struct HttpClientOptions {
  // Plain http:// URLs are refused unless set.
  bool allow_http = false;
  bool allow_invalid_certificates = false;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{30000};
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_ca_certificate;
  std::optional<std::string> proxy_excludes;
  std::optional<std::string> user_agent;
  std::optional<std::string> default_content_type;
  std::chrono::seconds pool_idle_timeout{90};
  // Idle easy handles kept for reuse.
  size_t pool_max_idle_per_host = 64;
  bool http1_only = false;
  bool http2_only = false;

  // Reads the options under their canonical names (other keys are ignored).
  // Booleans are "true"/"false" in any case, or "1"/"0"; durations a number
  // with an optional unit ("ms", "s", "m", "h"; seconds by default). The
  // options without a meaning here (HTTP/2 keep-alive and frame size,
  // address randomisation) are accepted and ignored. InvalidArgument on a
  // value that does not parse.
  static Result<HttpClientOptions> FromConfig(const CloudConfigMap& config);
};

// "true"/"false" (ASCII case ignored), "1"/"0"; nullopt otherwise.
std::optional<bool> ParseClientBool(std::string_view text);
// A duration as `HttpClientOptions::FromConfig` reads it.
std::optional<std::chrono::milliseconds> ParseClientDuration(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  ByteBuffer body;
  // Per-request overrides of the client's time-outs.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  ByteBuffer body;
  // Set when the status and headers arrived but the body did not (whole).
  Status body_error;

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends one request (no retries). Errors are base IO errors; a URL whose
  // scheme is not allowed is InvalidArgument.
  Result<HttpResponse> Send(const HttpRequest& request);

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::quarn
