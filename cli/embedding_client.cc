#include "cli/embedding_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "cli/cli_error.h"
#include "cli/provider_config.h"
#include "cli/unicode_text.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::cli {

namespace {

constexpr std::string_view kProbeText = "vantri provider validation probe";

Status Failure(std::string text) { return Status::Make(BaseCode::kIo, std::move(text)); }

bool InitCurl() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct Exchange {
  std::string body;
  bool headers_done = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  // The blank line ends a header block; a redirect starts a new block.
  if (line == "\r\n" || line == "\n") static_cast<Exchange*>(user)->headers_done = true;
  if (line.substr(0, 5) == "HTTP/") static_cast<Exchange*>(user)->headers_done = false;
  return size * count;
}

Status DecodeFailure() { return Failure("error decoding response body"); }

// One element of `data`: an object with `embedding`, or an array of its value.
Result<const json::Value*> EmbeddingOf(const json::Value& element) {
  const json::Value* embedding = nullptr;
  if (element.type() == json::Type::kObject) {
    for (const auto& m : element.members()) {
      if (m.key != "embedding") continue;
      if (embedding != nullptr) return DecodeFailure();
      embedding = &m.value;
    }
  } else if (element.type() == json::Type::kArray) {
    if (element.array().size() != 1) return DecodeFailure();
    embedding = &element.array()[0];
  } else {
    return DecodeFailure();
  }
  if (embedding == nullptr || embedding->type() != json::Type::kArray) return DecodeFailure();
  for (const auto& v : embedding->array()) {
    if (v.type() != json::Type::kNumber) return DecodeFailure();
  }
  return embedding;
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> HttpClient::Create(std::chrono::milliseconds timeout) {
  if (!InitCurl()) return Failure("builder error");
  return std::shared_ptr<const HttpClient>(std::make_shared<HttpClient>(Key(), timeout));
}

std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

Result<std::vector<float>> DecodeEmbeddingResponse(std::string_view body,
                                                   std::string_view configured_model) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return DecodeFailure();
  const json::Value& root = *parsed;
  const json::Value* model = nullptr;
  const json::Value* data = nullptr;
  if (root.type() == json::Type::kObject) {
    for (const auto& m : root.members()) {
      const json::Value** slot = m.key == "model" ? &model : m.key == "data" ? &data : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return DecodeFailure();
      *slot = &m.value;
    }
  } else if (root.type() == json::Type::kArray) {
    if (root.array().size() != 2) return DecodeFailure();
    model = &root.array()[0];
    data = &root.array()[1];
  } else {
    return DecodeFailure();
  }
  if (data == nullptr || data->type() != json::Type::kArray) return DecodeFailure();
  if (model != nullptr && model->type() != json::Type::kString && !model->is_null()) {
    return DecodeFailure();
  }
  std::vector<const json::Value*> embeddings;
  for (const auto& element : data->array()) {
    ASSIGN_OR_RETURN(const json::Value* e, EmbeddingOf(element));
    embeddings.push_back(e);
  }
  if (embeddings.empty()) return Failure("embedding response did not include any vectors");
  const json::Value& first = *embeddings.front();
  if (first.array().empty()) return Failure("embedding response contained an empty vector");
  std::string reported = (model != nullptr && !model->is_null()) ? model->string_value()
                                                                 : std::string(configured_model);
  if (reported != configured_model) {
    return Failure(StrFormat("embedding response model `{}` did not match configured model `{}`",
                             reported, configured_model));
  }
  std::vector<float> out;
  out.reserve(first.array().size());
  for (const auto& v : first.array()) {
    // strtof rounds to nearest and gives an infinity beyond the float range.
    out.push_back(std::strtof(v.number_text().c_str(), nullptr));
  }
  return out;
}

Result<std::vector<float>> RequestEmbedding(const HttpClient& client, std::string_view base_url,
                                            std::string_view model,
                                            const std::optional<std::string>& token,
                                            std::string_view input) {
  if (!InitCurl()) return Failure("builder error");
  std::string url = StrCat(base_url, "/embeddings");
  CURLU* parsed_url = curl_url();
  if (parsed_url == nullptr) return Failure("builder error");
  CURLUcode uc = curl_url_set(parsed_url, CURLUPART_URL, url.c_str(), 0);
  std::string normalized = url;
  if (uc == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed_url, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      normalized = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(parsed_url);
  const std::string suffix = StrCat(" for url (", normalized, ")");
  if (uc == CURLUE_NO_HOST) return Failure(StrCat("builder error", suffix));
  if (uc != CURLUE_OK) return Failure("builder error");
  std::string scheme = AsciiToLower(normalized.substr(0, normalized.find(':')));
  if (scheme != "http" && scheme != "https") return Failure("builder error");

  std::string auth;
  if (token) {
    for (char ch : *token) {
      unsigned char c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) return Failure("builder error");
    }
    auth = StrCat("Authorization: Bearer ", *token);
  }

  json::Value body = json::Value::Object();
  body.Add("input", json::Value::String(std::string(input)));
  body.Add("model", json::Value::String(std::string(model)));
  std::string body_text = json::WriteCompact(body);

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Failure("builder error");
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (token) headers = curl_slist_append(headers, auth.c_str());
  Exchange exchange;
  curl_easy_setopt(curl, CURLOPT_URL, normalized.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The token header must never reach another origin: libcurl drops custom
  // Authorization headers when a redirect changes host, port or scheme, unless
  // unrestricted auth is switched on, which it is not.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout().count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  // A failure after a redirect status means the follow-up request failed.
  bool following = rc != CURLE_OK && status >= 300 && status <= 399;
  if (rc == CURLE_TOO_MANY_REDIRECTS || following) {
    return Failure(StrCat("error following redirect", suffix));
  }
  if (rc != CURLE_OK && !exchange.headers_done) {
    return Failure(StrCat("error sending request", suffix));
  }
  if (status < 200 || status > 299) {
    // A body that could not be read whole counts as empty.
    std::string text = rc == CURLE_OK ? LossyUtf8(exchange.body) : std::string();
    std::string_view trimmed = TrimUnicode(text);
    std::string detail = trimmed.empty() ? std::string() : StrCat(": ", trimmed);
    return Failure(StrFormat("embedding request failed with status {} {}{}", status,
                             ReasonPhrase(status), detail));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return DecodeFailure();
  if (rc != CURLE_OK) return Failure(curl_easy_strerror(rc));
  return DecodeEmbeddingResponse(exchange.body, model);
}

Result<std::string> ReadProviderSecret(std::string_view profile, std::string_view variable) {
  std::string name(variable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !IsValidUtf8(value)) return ProviderSecretMissing(profile, variable);
  return std::string(value);
}

HttpEmbeddingProvider::HttpEmbeddingProvider(std::string model, std::string base_url,
                                             std::optional<std::string> secret,
                                             std::shared_ptr<const HttpClient> client,
                                             uint32_t dimensions)
    : model_(std::move(model)),
      base_url_(std::move(base_url)),
      secret_(std::move(secret)),
      client_(std::move(client)),
      dimensions_(dimensions) {}

Result<std::vector<float>> HttpEmbeddingProvider::Embed(std::string_view text) const {
  return RequestEmbedding(*client_, base_url_, model_, secret_, text);
}

Result<ProviderRuntime> ResolveEmbeddingProvider(std::string_view name,
                                                 std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(LoadedProviderProfiles loaded, LoadProviderProfiles());
  auto it = loaded.profiles.find(std::string(name));
  if (it == loaded.profiles.end()) return ProviderProfileNotFound(name);
  auto client = HttpClient::Create(timeout);
  if (!client.ok()) return ProviderRuntimeError(name, client.status().message());
  std::string model;
  std::string url;
  std::optional<std::string> secret;
  if (const auto* cloud = std::get_if<CloudProviderProfile>(&it->second)) {
    model = cloud->model;
    url = cloud->base_url;
    ASSIGN_OR_RETURN(secret, ReadProviderSecret(name, cloud->api_key_env));
  } else {
    const auto& local = std::get<LocalProviderProfile>(it->second);
    model = local.model;
    url = local.endpoint;
    if (local.auth_token_env) {
      ASSIGN_OR_RETURN(secret, ReadProviderSecret(name, *local.auth_token_env));
    }
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto probe = RequestEmbedding(**client, url, model, secret, kProbeText);
  if (!probe.ok()) return ProviderRuntimeError(name, probe.status().message());
  size_t n = probe->size();
  if (n > UINT32_MAX)
    return ProviderRuntimeError(name, "embedding dimensions exceed supported range");
  if (n == 0) return ProviderRuntimeError(name, "provider returned an empty embedding");
  ProviderRuntime runtime;
  runtime.model = model;
  runtime.dimensions = static_cast<uint32_t>(n);
  runtime.embedder = std::make_shared<HttpEmbeddingProvider>(
      model, url, std::move(secret), std::move(client).value(), runtime.dimensions);
  return runtime;
}

}  // namespace vantri::cli
