#include "engine/io/cloud/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace http_detail {

void GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  static_cast<void>(ok);
}

// What one transfer collects.
struct Exchange {
  // A HEAD answer announces a length but carries no body.
  bool head = false;
  long status = 0;
  bool headers_done = false;
  HttpHeaders headers;
  // The body goes straight into one buffer when its length is announced.
  std::optional<MutableBytes> sized;
  size_t sized_filled = 0;
  bool overflow = false;
  std::string unsized;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 1xx answer) starts over.
    ex->headers.clear();
    ex->headers_done = false;
    ex->sized.reset();
    size_t sp = line.find(' ');
    ex->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1)).c_str());
    return n;
  }
  if (line.empty()) {
    if (ex->status >= 200) ex->headers_done = true;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string value(StripAsciiWhitespace(line.substr(colon + 1)));
  if (!ex->head && EqualsIgnoreAsciiCase(name, "content-length")) {
    char* end = nullptr;
    unsigned long long length = std::strtoull(value.c_str(), &end, 10);
    // Bodies beyond 1 GiB are not sized up front: the answer decides.
    if (end != value.c_str() && *end == '\0' && length > 0 && length <= (1ull << 30)) {
      ex->sized = MutableBytes::Allocate(static_cast<size_t>(length));
      ex->sized_filled = 0;
    }
  }
  ex->headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->sized.has_value()) {
    if (ex->sized_filled + n > ex->sized->size()) {
      ex->overflow = true;
      return 0;  // more than announced: abort the transfer
    }
    std::memcpy(ex->sized->data() + ex->sized_filled, data, n);
    ex->sized_filled += n;
    return n;
  }
  ex->unsized.append(data, n);
  return n;
}

}  // namespace http_detail

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<bool> ParseClientBool(std::string_view text) {
  if (EqualsIgnoreAsciiCase(text, "true") || text == "1") return true;
  if (EqualsIgnoreAsciiCase(text, "false") || text == "0") return false;
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> ParseClientDuration(std::string_view text) {
  text = StripAsciiWhitespace(text);
  size_t digits = 0;
  while (digits < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string number(text.substr(0, digits));
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || *end != '\0' || value < 0 || value > 1e9) return std::nullopt;
  std::string unit = AsciiToLower(StripAsciiWhitespace(text.substr(digits)));
  double ms_per_unit = 0;
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs" || unit == "second" ||
      unit == "seconds") {
    ms_per_unit = 1000;
  } else if (unit == "ms" || unit == "millis" || unit == "milliseconds") {
    ms_per_unit = 1;
  } else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" ||
             unit == "minutes") {
    ms_per_unit = 60000;
  } else if (unit == "h" || unit == "hour" || unit == "hours") {
    ms_per_unit = 3600000;
  } else {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(value * ms_per_unit));
}

Result<HttpClientOptions> HttpClientOptions::FromConfig(const CloudConfigMap& config) {
  HttpClientOptions out;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = config.find(std::string(key));
    if (it == config.end()) return std::nullopt;
    return it->second;
  };
  auto boolean = [&](std::string_view key, bool* target) -> Status {
    if (auto value = text(key)) {
      std::optional<bool> parsed = ParseClientBool(*value);
      if (!parsed) return InvalidArgument(StrFormat("Invalid value for {}: {}", key, *value));
      *target = *parsed;
    }
    return Status::OK();
  };
  auto duration = [&](std::string_view key, std::chrono::milliseconds* target) -> Status {
    if (auto value = text(key)) {
      std::optional<std::chrono::milliseconds> parsed = ParseClientDuration(*value);
      if (!parsed) return InvalidArgument(StrFormat("Invalid duration for {}: {}", key, *value));
      *target = *parsed;
    }
    return Status::OK();
  };
  TRY(boolean("allow_http", &out.allow_http));
  TRY(boolean("allow_invalid_certificates", &out.allow_invalid_certificates));
  TRY(boolean("http1_only", &out.http1_only));
  TRY(boolean("http2_only", &out.http2_only));
  TRY(duration("connect_timeout", &out.connect_timeout));
  TRY(duration("timeout", &out.timeout));
  std::chrono::milliseconds idle = out.pool_idle_timeout;
  TRY(duration("pool_idle_timeout", &idle));
  out.pool_idle_timeout = std::chrono::duration_cast<std::chrono::seconds>(idle);
  if (auto value = text("pool_max_idle_per_host")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(value->c_str(), &end, 10);
    if (end == value->c_str() || *end != '\0') {
      return InvalidArgument(StrFormat("Invalid value for pool_max_idle_per_host: {}", *value));
    }
    out.pool_max_idle_per_host = static_cast<size_t>(n);
  }
  out.proxy_url = text("proxy_url");
  out.proxy_ca_certificate = text("proxy_ca_certificate");
  out.proxy_excludes = text("proxy_excludes");
  out.user_agent = text("user_agent");
  out.default_content_type = text("default_content_type");
  return out;
}

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        curl_easy_reset(handle);
        return handle;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* handle, size_t max_idle) {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (idle.size() < max_idle) {
      idle.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  http_detail::GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
  for (CURL* handle : impl_->idle) curl_easy_cleanup(handle);
  curl_share_cleanup(impl_->share);
}

Result<HttpResponse> HttpClient::Send(const HttpRequest& request) {
  bool https = request.url.rfind("https://", 0) == 0;
  bool http = request.url.rfind("http://", 0) == 0;
  if (!https && !(http && options_.allow_http)) {
    return InvalidArgument(
        StrFormat("URL scheme is not allowed: {} (plain http:// needs the option allow_http)",
                  request.url.substr(0, request.url.find("://"))));
  }
  CURL* curl = impl_->Take();
  if (curl == nullptr) return IoError("could not create an HTTP handle");
  http_detail::Exchange ex;
  ex.head = request.method == "HEAD";
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, StrCat(name, ": ", value).c_str());
  }
  // No "Expect: 100-continue" round trip, and no content type but ours.
  headers = curl_slist_append(headers, "Expect:");
  if (!FindHeader(request.headers, "content-type").has_value()) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &http_detail::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &http_detail::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(
      curl, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(request.connect_timeout.value_or(options_.connect_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout.value_or(options_.timeout).count()));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(options_.pool_idle_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (options_.allow_invalid_certificates) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (options_.proxy_url) curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy_url->c_str());
  if (options_.proxy_ca_certificate) {
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, options_.proxy_ca_certificate->c_str());
  }
  if (options_.proxy_excludes) {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, options_.proxy_excludes->c_str());
  }
  if (options_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent->c_str());
  if (options_.http1_only) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (options_.http2_only) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
      // The body is sent from the caller's buffer, not copied.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(
          curl, CURLOPT_POSTFIELDS,
          request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    }
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  impl_->Give(curl, options_.pool_max_idle_per_host);

  if (rc != CURLE_OK && !ex.headers_done) {
    // The query is left out: it can carry a token (the web identity's).
    std::string_view shown = request.url;
    shown = shown.substr(0, shown.find('?'));
    return IoError(StrFormat("HTTP request to {} failed: {}", shown, curl_easy_strerror(rc)));
  }
  HttpResponse response;
  response.status = ex.status;
  response.headers = std::move(ex.headers);
  if (rc != CURLE_OK) {
    response.body_error =
        IoError(StrFormat("error decoding response body: {}",
                          ex.overflow ? "more bytes than announced" : curl_easy_strerror(rc)));
    return response;
  }
  if (ex.sized.has_value()) {
    if (ex.sized_filled != ex.sized->size()) {
      response.body_error =
          IoError(StrFormat("error decoding response body: expected {} bytes, got {}",
                            ex.sized->size(), ex.sized_filled));
      return response;
    }
    response.body = std::move(*ex.sized).Freeze();
  } else {
    response.body = ByteBuffer::FromString(std::move(ex.unsized));
  }
  return response;
}

}  // namespace vantri::quarn
