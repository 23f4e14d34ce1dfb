#include "engine/io/cloud/s3_client.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "engine/io/cloud/s3_xml.h"
#include "engine/io/cloud/sigv4.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace s3_detail {

constexpr std::string_view kStore = "S3";
constexpr size_t kDeleteBatch = 1000;

Status Generic(Status source) { return GenericStoreError(kStore, std::move(source)); }
Status Generic(std::string message) {
  return GenericStoreError(kStore, IoError(std::move(message)));
}

// An endpoint split into its scheme ("https") and authority ("host:port").
struct Endpoint {
  std::string scheme;
  std::string authority;
};

Result<Endpoint> SplitEndpoint(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return InvalidArgument(StrFormat("Invalid endpoint: {}", url));
  Endpoint out{AsciiToLower(url.substr(0, sep)), std::string(url.substr(sep + 3))};
  while (!out.authority.empty() && out.authority.back() == '/') out.authority.pop_back();
  if (out.authority.find('/') != std::string::npos) {
    return InvalidArgument(StrFormat("An endpoint with a path is not supported: {}", url));
  }
  if (out.authority.empty()) return InvalidArgument(StrFormat("Invalid endpoint: {}", url));
  return out;
}

// The availability-zone id of an S3 Express directory bucket
// ("name--usw2-az1--x-s3" -> "usw2-az1").
std::string ExpressZone(std::string_view bucket) {
  constexpr std::string_view kSuffix = "--x-s3";
  if (bucket.size() <= kSuffix.size()) return "";
  std::string_view rest = bucket.substr(0, bucket.size() - kSuffix.size());
  size_t sep = rest.rfind("--");
  return sep == std::string_view::npos ? "" : std::string(rest.substr(sep + 2));
}

bool IsThrottleCode(std::string_view code) {
  return code == "SlowDown" || code == "RequestTimeout" || code == "Throttling" ||
         code == "ThrottlingException" || code == "RequestThrottled" ||
         code == "TooManyRequestsException" || code == "ConditionalRequestConflict" ||
         code == "InternalError" || code == "ServiceUnavailable";
}

std::string ErrorText(const HttpResponse& response) {
  std::optional<S3ErrorInfo> info = ParseS3Error(response.body.view());
  if (info.has_value()) {
    return StrFormat("HTTP {}: {}: {}", response.status, info->code, info->message);
  }
  return StrFormat("HTTP {}", response.status);
}

struct S3Request {
  std::string method = "GET";
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  HttpHeaders headers;
  ByteBuffer body;
  // A GET whose body failures are the caller's to retry.
  bool body_failures_are_final = false;
};

struct Sent {
  HttpResponse response;
  // Requests sent beyond the first.
  uint64_t retries = 0;
};

class S3Client;

class S3Upload final : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<S3Client> client, ObjectPath path, std::string upload_id)
      : client_(std::move(client)), path_(std::move(path)), upload_id_(std::move(upload_id)) {}
  ~S3Upload() override;
  std::string DebugString() const override {
    return StrFormat("S3Upload {{ path: {}, upload_id: {} }}", QuoteString(path_.str()),
                     QuoteString(upload_id_));
  }
  Status PutPart(size_t part_index, ByteBuffer data) override;
  Result<PutResult> Complete() override;
  Status Abort() override;

 private:
  std::shared_ptr<S3Client> client_;
  ObjectPath path_;
  std::string upload_id_;
  std::mutex mu_;
  std::map<size_t, std::string> e_tags_;
  bool finished_ = false;
};

class S3Client final : public ObjectClient, public std::enable_shared_from_this<S3Client> {
 public:
  S3Client(S3ClientConfig config, Endpoint endpoint)
      : config_(std::move(config)), endpoint_(std::move(endpoint)), http_(config_.http) {}

  std::string DisplayName() const override {
    return StrFormat("AmazonS3 {{ bucket: {} }}", config_.bucket);
  }

  // --- requests ---------------------------------------------------------------

  std::string ObjectUrlPath(std::string_view key) const {
    std::string path;
    if (!config_.virtual_hosted_style) StrAppend(&path, "/", UriEncode(config_.bucket, false));
    path.push_back('/');
    path.append(UriEncode(key, true));
    return path;
  }

  std::string Host() const {
    if (config_.virtual_hosted_style) return StrCat(config_.bucket, ".", endpoint_.authority);
    return endpoint_.authority;
  }

  // Credentials to sign with and the signing service; S3 Express signs with a
  // session of its own.
  struct Signer {
    std::shared_ptr<const AwsCredential> credential;
    std::string service = "s3";
    std::optional<std::string> session_token;
  };

  Result<Signer> SignerFor(bool create_session) {
    Signer signer;
    if (config_.skip_signature) return signer;
    if (config_.credentials == nullptr) return Generic("no credential provider");
    ASSIGN_OR_RETURN(signer.credential, config_.credentials->GetCredential());
    if (!config_.s3_express) return signer;
    signer.service = "s3express";
    if (create_session) return signer;
    ASSIGN_OR_RETURN(std::shared_ptr<const AwsCredential> session, ExpressSession());
    signer.credential = session;
    signer.service = "s3express";
    signer.session_token = session->token;
    return signer;
  }

  Result<std::shared_ptr<const AwsCredential>> ExpressSession() {
    {
      std::lock_guard<std::mutex> lock(session_mu_);
      if (session_ != nullptr && session_->expiry.has_value() &&
          *session_->expiry - std::chrono::seconds(60) > std::chrono::system_clock::now()) {
        return session_;
      }
    }
    S3Request request;
    request.key = "";
    request.query = {{"session", ""}};
    request.headers.emplace_back("x-amz-create-session-mode", "ReadWrite");
    ASSIGN_OR_RETURN(Sent sent, Execute(request, /*create_session=*/true));
    if (sent.response.status != 200) return Generic(ErrorText(sent.response));
    Result<AwsCredential> session = ParseXmlCredentials(sent.response.body.view());
    if (!session.ok()) return Generic(session.status());
    auto shared = std::make_shared<const AwsCredential>(std::move(session).value());
    std::lock_guard<std::mutex> lock(session_mu_);
    session_ = shared;
    return shared;
  }

  // Sends `request` with the retry policy, signing each attempt anew.
  Result<Sent> Execute(const S3Request& request, bool create_session = false) {
    Sent out;
    auto started = std::chrono::steady_clock::now();
    std::string payload_hash =
        config_.unsigned_payload ? std::string(kUnsignedPayload) : Sha256Hex(request.body.view());
    std::string path = request.key.empty() && !config_.virtual_hosted_style
                           ? StrCat("/", UriEncode(config_.bucket, false))
                           : ObjectUrlPath(request.key);
    std::string query = CanonicalQueryString(request.query);
    // S3 wants sub-resources without "=" ("?uploads", "?delete", "?session").
    std::string sent_query;
    {
      std::vector<std::pair<std::string, std::string>> sorted;
      for (const auto& [k, v] : request.query) {
        sorted.emplace_back(UriEncode(k, false), UriEncode(v, false));
      }
      std::sort(sorted.begin(), sorted.end());
      for (const auto& [k, v] : sorted) {
        if (!sent_query.empty()) sent_query.push_back('&');
        sent_query.append(k);
        if (!v.empty()) StrAppend(&sent_query, "=", v);
      }
    }
    std::string url = StrCat(endpoint_.scheme, "://", Host(), path);
    if (!sent_query.empty()) StrAppend(&url, "?", sent_query);
    while (true) {
      ASSIGN_OR_RETURN(Signer signer, SignerFor(create_session));
      HttpRequest http;
      http.method = request.method;
      http.url = url;
      http.body = request.body;
      http.headers = request.headers;
      http.headers.emplace_back("host", Host());
      http.headers.emplace_back("x-amz-date", AmzDate(::time(nullptr)));
      http.headers.emplace_back("x-amz-content-sha256", payload_hash);
      if (signer.session_token.has_value()) {
        http.headers.emplace_back("x-amz-s3session-token", *signer.session_token);
      } else if (signer.credential != nullptr && signer.credential->token.has_value()) {
        http.headers.emplace_back("x-amz-security-token", *signer.credential->token);
      }
      if (signer.credential != nullptr) {
        SigV4Request to_sign;
        to_sign.method = request.method;
        to_sign.canonical_uri = path;
        to_sign.query = request.query;
        to_sign.headers = http.headers;
        to_sign.payload_hash = payload_hash;
        SigV4Signature signature = SignV4(
            to_sign, {signer.credential->key_id, signer.credential->secret_key},
            FindHeader(http.headers, "x-amz-date").value_or(""), config_.region, signer.service);
        http.headers.emplace_back("Authorization", signature.authorization);
      }
      Result<HttpResponse> response = http_.Send(http);
      bool retry = false;
      Status failure;
      if (!response.ok()) {
        if (response.status().Is(BaseCode::kInvalidArgument)) return Generic(response.status());
        retry = true;
        failure = response.status();
      } else if (!response->body_error.ok() && !request.body_failures_are_final) {
        retry = true;
        failure = response->body_error;
      } else if (response->status >= 500 || response->status == 429) {
        retry = true;
        failure = IoError(ErrorText(*response));
      } else if (response->status >= 400) {
        std::optional<S3ErrorInfo> info = ParseS3Error(response->body.view());
        if (info.has_value() && IsThrottleCode(info->code)) {
          retry = true;
          failure = IoError(ErrorText(*response));
        }
      }
      if (!retry) {
        out.response = std::move(response).value();
        return out;
      }
      auto elapsed = std::chrono::steady_clock::now() - started;
      if (out.retries >= config_.retry.max_retries || elapsed >= config_.retry.retry_timeout) {
        return Generic(IoError(StrFormat("{} {} failed after {} retries: {}", request.method,
                                         request.key, out.retries, failure.message())));
      }
      std::this_thread::sleep_for(Backoff(out.retries));
      ++out.retries;
    }
  }

  std::chrono::milliseconds Backoff(uint64_t attempt) const {
    double ms = static_cast<double>(config_.retry.init_backoff.count());
    for (uint64_t i = 0; i < attempt && ms < config_.retry.max_backoff.count(); ++i) {
      ms *= config_.retry.base;
    }
    ms = std::min(ms, static_cast<double>(config_.retry.max_backoff.count()));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return std::chrono::milliseconds(static_cast<int64_t>(ms * jitter(rng)));
  }

  void AddEncryptionHeaders(HttpHeaders& headers, bool write) const {
    if (config_.sse_customer_key_base64.has_value()) {
      headers.emplace_back("x-amz-server-side-encryption-customer-algorithm", "AES256");
      headers.emplace_back("x-amz-server-side-encryption-customer-key",
                           *config_.sse_customer_key_base64);
      Result<std::string> raw = Base64Decode(*config_.sse_customer_key_base64);
      headers.emplace_back("x-amz-server-side-encryption-customer-key-MD5",
                           Base64Encode(Md5(raw.ok() ? *raw : std::string())));
    }
    if (!write) return;
    if (config_.server_side_encryption.has_value() && *config_.server_side_encryption != "sse-c") {
      headers.emplace_back("x-amz-server-side-encryption", *config_.server_side_encryption);
    }
    if (config_.sse_kms_key_id.has_value()) {
      headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", *config_.sse_kms_key_id);
    }
    if (config_.sse_bucket_key_enabled.has_value()) {
      headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled",
                           *config_.sse_bucket_key_enabled ? "true" : "false");
    }
  }

  void AddCommonHeaders(HttpHeaders& headers) const {
    if (config_.request_payer) headers.emplace_back("x-amz-request-payer", "requester");
  }

  static Status StatusError(const HttpResponse& response, const ObjectPath& path) {
    if (response.status == 404) {
      return StoreError(StoreErrorCode::kNotFound, StrFormat("Object at location {} not found: {}",
                                                             path.str(), ErrorText(response)));
    }
    if (response.status == 412) {
      return StoreError(StoreErrorCode::kPrecondition, StrFormat("Precondition failed at {}: {}",
                                                                 path.str(), ErrorText(response)));
    }
    return Generic(StrFormat("request for {} failed: {}", path.str(), ErrorText(response)));
  }

  static ObjectMeta MetaFromHeaders(const ObjectPath& path, const HttpResponse& response,
                                    uint64_t size) {
    ObjectMeta meta;
    meta.location = path;
    meta.size = size;
    meta.e_tag = response.Header("etag");
    meta.version = response.Header("x-amz-version-id");
    if (auto modified = response.Header("last-modified")) {
      meta.last_modified_ns = ParseHttpDate(*modified).value_or(0);
    }
    return meta;
  }

  // --- puts -------------------------------------------------------------------

  Result<PutResult> PutOpts(const ObjectPath& location, ByteBuffer payload,
                            const PutOptions& options) override {
    if (options.mode != PutMode::kOverwrite && !config_.conditional_put) {
      return StoreError(StoreErrorCode::kNotImplemented,
                        "conditional puts are disabled for this store (aws_conditional_put)");
    }
    S3Request request;
    request.method = "PUT";
    request.key = location.str();
    request.body = payload;
    AddCommonHeaders(request.headers);
    AddEncryptionHeaders(request.headers, true);
    if (config_.http.default_content_type.has_value()) {
      request.headers.emplace_back("Content-Type", *config_.http.default_content_type);
    }
    if (config_.checksum_algorithm == "sha256") {
      request.headers.emplace_back("x-amz-checksum-sha256", Base64Encode(Sha256(payload.view())));
    }
    if (options.mode == PutMode::kCreate) request.headers.emplace_back("If-None-Match", "*");
    if (options.mode == PutMode::kUpdate) {
      if (!options.e_tag.has_value()) {
        return StoreError(StoreErrorCode::kGeneric, "an update put needs an entity tag");
      }
      request.headers.emplace_back("If-Match", *options.e_tag);
    }
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    const HttpResponse& response = sent.response;
    if (response.status >= 200 && response.status < 300) {
      return PutResult{response.Header("etag"), response.Header("x-amz-version-id")};
    }
    if (options.mode == PutMode::kCreate && (response.status == 412 || response.status == 409)) {
      // A create sent again after a lost answer finds its own object: that
      // is our success, not a conflict (else a commit would be applied twice).
      if (sent.retries > 0) {
        Result<std::optional<std::string>> ours = IsOurObject(location, payload);
        if (!ours.ok()) return ours.status();
        if (ours->has_value()) return PutResult{**ours, std::nullopt};
      }
      return StoreError(StoreErrorCode::kAlreadyExists,
                        StrFormat("Object at location {} already exists", location.str()));
    }
    if (options.mode == PutMode::kUpdate && response.status == 412) {
      return StoreError(StoreErrorCode::kPrecondition,
                        StrFormat("Object at location {} does not have the entity tag {}",
                                  location.str(), *options.e_tag));
    }
    return StatusError(response, location);
  }

  // The ETag of the object at `location` when it holds exactly `payload`.
  Result<std::optional<std::string>> IsOurObject(const ObjectPath& location,
                                                 const ByteBuffer& payload) {
    Result<GetResult> got = GetRetryingBodies(location, GetOptions{});
    if (!got.ok()) return got.status();
    if (!got->body_error.ok()) return Generic(got->body_error);
    if (got->bytes.view() != payload.view()) return std::optional<std::string>();
    return std::optional<std::string>(got->meta.e_tag.value_or(""));
  }

  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& location) override {
    S3Request request;
    request.method = "POST";
    request.key = location.str();
    request.query = {{"uploads", ""}};
    AddCommonHeaders(request.headers);
    AddEncryptionHeaders(request.headers, true);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    if (sent.response.status != 200) return StatusError(sent.response, location);
    Result<std::string> id = ParseInitiateMultipartUpload(sent.response.body.view());
    if (!id.ok()) return Generic(id.status());
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<S3Upload>(shared_from_this(), location, std::move(id).value()));
  }

  Result<std::string> UploadPart(const ObjectPath& location, const std::string& upload_id,
                                 size_t part_index, ByteBuffer data) {
    S3Request request;
    request.method = "PUT";
    request.key = location.str();
    request.query = {{"partNumber", std::to_string(part_index + 1)}, {"uploadId", upload_id}};
    request.body = std::move(data);
    AddCommonHeaders(request.headers);
    AddEncryptionHeaders(request.headers, false);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    if (sent.response.status != 200) return StatusError(sent.response, location);
    std::optional<std::string> e_tag = sent.response.Header("etag");
    if (!e_tag.has_value()) return Generic("an uploaded part without an ETag");
    return *e_tag;
  }

  Result<PutResult> CompleteUpload(const ObjectPath& location, const std::string& upload_id,
                                   const std::map<size_t, std::string>& e_tags, bool create_only) {
    std::string body = "<CompleteMultipartUpload>";
    for (const auto& [index, e_tag] : e_tags) {
      StrAppend(&body, "<Part><PartNumber>", index + 1, "</PartNumber><ETag>", XmlEscape(e_tag),
                "</ETag></Part>");
    }
    body.append("</CompleteMultipartUpload>");
    S3Request request;
    request.method = "POST";
    request.key = location.str();
    request.query = {{"uploadId", upload_id}};
    request.body = ByteBuffer::FromString(std::move(body));
    request.headers.emplace_back("Content-Type", "application/xml");
    if (create_only) request.headers.emplace_back("If-None-Match", "*");
    AddCommonHeaders(request.headers);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    const HttpResponse& response = sent.response;
    if (create_only && response.status == 412) {
      return StoreError(StoreErrorCode::kAlreadyExists,
                        StrFormat("Object at location {} already exists", location.str()));
    }
    if (response.status != 200) return StatusError(response, location);
    // A 200 answer can still carry an error document.
    if (std::optional<S3ErrorInfo> info = ParseS3Error(response.body.view())) {
      return Generic(
          StrFormat("completing {} failed: {}: {}", location.str(), info->code, info->message));
    }
    std::optional<std::string> e_tag;
    if (size_t at = response.body.view().find("<ETag>"); at != std::string_view::npos) {
      size_t end = response.body.view().find("</ETag>", at);
      if (end != std::string_view::npos) {
        e_tag = std::string(response.body.view().substr(at + 6, end - at - 6));
      }
    }
    return PutResult{e_tag, response.Header("x-amz-version-id")};
  }

  Status AbortUpload(const ObjectPath& location, const std::string& upload_id) {
    S3Request request;
    request.method = "DELETE";
    request.key = location.str();
    request.query = {{"uploadId", upload_id}};
    AddCommonHeaders(request.headers);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    if (sent.response.status >= 300 && sent.response.status != 404) {
      return StatusError(sent.response, location);
    }
    return Status::OK();
  }

  // --- gets -------------------------------------------------------------------

  Result<GetResult> GetOpts(const ObjectPath& location, const GetOptions& options) override {
    S3Request request;
    request.key = location.str();
    request.body_failures_are_final = true;
    AddCommonHeaders(request.headers);
    AddEncryptionHeaders(request.headers, false);
    if (options.range.has_value()) {
      const auto [start, end] = *options.range;
      if (end <= start) {
        GetResult empty;
        empty.meta.location = location;
        empty.range_start = empty.range_end = start;
        return empty;
      }
      request.headers.emplace_back("Range", StrFormat("bytes={}-{}", start, end - 1));
    }
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    HttpResponse& response = sent.response;
    if (response.status == 416) {
      return Generic(StrFormat("range {}..{} of {} is not satisfiable", options.range->first,
                               options.range->second, location.str()));
    }
    if (response.status != 200 && response.status != 206) return StatusError(response, location);
    GetResult out;
    out.body_error = response.body_error;
    uint64_t total = response.body.size();
    if (auto content_range = response.Header("content-range")) {
      size_t slash = content_range->rfind('/');
      if (slash != std::string::npos) {
        total = std::strtoull(content_range->c_str() + slash + 1, nullptr, 10);
      }
    }
    out.meta = MetaFromHeaders(location, response, total);
    if (!out.body_error.ok()) return out;
    if (options.range.has_value()) {
      const auto [start, end] = *options.range;
      ByteBuffer bytes = std::move(response.body);
      // A server that ignores the range answers the whole object.
      if (response.status == 200 && bytes.size() >= end) bytes = bytes.Slice(start, end - start);
      out.range_start = start;
      out.range_end = start + bytes.size();
      if (bytes.size() != end - start) {
        out.body_error = Generic(IoError(
            StrFormat("error decoding response body: asked for {} bytes of {} ({}..{}), got {}",
                      end - start, location.str(), start, end, bytes.size())));
        return out;
      }
      out.bytes = std::move(bytes);
      return out;
    }
    out.range_start = 0;
    out.range_end = response.body.size();
    out.bytes = std::move(response.body);
    return out;
  }

  // A get whose failed body is downloaded again, within the retry limits:
  // callers of `Get` and `GetRange` have no download loop of their own.
  Result<GetResult> GetRetryingBodies(const ObjectPath& location, const GetOptions& options) {
    for (uint64_t attempt = 0;; ++attempt) {
      ASSIGN_OR_RETURN(GetResult got, GetOpts(location, options));
      if (got.body_error.ok() || attempt >= config_.retry.max_retries) return got;
      std::this_thread::sleep_for(Backoff(attempt));
    }
  }

  Result<GetResult> Get(const ObjectPath& location) override {
    ASSIGN_OR_RETURN(GetResult got, GetRetryingBodies(location, GetOptions{}));
    if (!got.body_error.ok()) return got.body_error;
    return got;
  }

  Result<ByteBuffer> GetRange(const ObjectPath& location, uint64_t start, uint64_t end) override {
    GetOptions options;
    options.range = std::make_pair(start, end);
    ASSIGN_OR_RETURN(GetResult got, GetRetryingBodies(location, options));
    return std::move(got).Body();
  }

  Result<ObjectMeta> Head(const ObjectPath& location) override {
    S3Request request;
    request.method = "HEAD";
    request.key = location.str();
    AddCommonHeaders(request.headers);
    AddEncryptionHeaders(request.headers, false);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    if (sent.response.status != 200) return StatusError(sent.response, location);
    uint64_t size = 0;
    if (auto length = sent.response.Header("content-length")) {
      size = std::strtoull(length->c_str(), nullptr, 10);
    }
    return MetaFromHeaders(location, sent.response, size);
  }

  // --- deletes ----------------------------------------------------------------

  Status Delete(const ObjectPath& location) override {
    S3Request request;
    request.method = "DELETE";
    request.key = location.str();
    AddCommonHeaders(request.headers);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    if (sent.response.status >= 300 && sent.response.status != 404) {
      return StatusError(sent.response, location);
    }
    return Status::OK();
  }

  // Deletes up to 1,000 keys in one request; one result per path.
  std::vector<Result<ObjectPath>> DeleteBatch(std::vector<ObjectPath> paths) {
    std::string body = "<Delete><Quiet>true</Quiet>";
    for (const ObjectPath& path : paths) {
      StrAppend(&body, "<Object><Key>", XmlEscape(path.str()), "</Key></Object>");
    }
    body.append("</Delete>");
    S3Request request;
    request.method = "POST";
    request.query = {{"delete", ""}};
    request.headers.emplace_back("Content-MD5", Base64Encode(Md5(body)));
    request.headers.emplace_back("Content-Type", "application/xml");
    AddCommonHeaders(request.headers);
    request.body = ByteBuffer::FromString(std::move(body));
    std::vector<Result<ObjectPath>> out;
    Result<Sent> sent = Execute(request);
    Status failed;
    if (!sent.ok()) {
      failed = sent.status();
    } else if (sent->response.status != 200) {
      failed = Generic(StrFormat("bulk delete failed: {}", ErrorText(sent->response)));
    }
    if (!failed.ok()) {
      for (size_t i = 0; i < paths.size(); ++i) out.emplace_back(failed);
      return out;
    }
    Result<std::vector<S3DeleteError>> errors = ParseDeleteResult(sent->response.body.view());
    if (!errors.ok()) {
      for (size_t i = 0; i < paths.size(); ++i) out.emplace_back(Generic(errors.status()));
      return out;
    }
    for (ObjectPath& path : paths) {
      auto error = std::find_if(errors->begin(), errors->end(),
                                [&](const S3DeleteError& e) { return e.key == path.str(); });
      if (error != errors->end() && error->code != "NoSuchKey") {
        out.emplace_back(Generic(
            StrFormat("deleting {} failed: {}: {}", path.str(), error->code, error->message)));
      } else {
        out.emplace_back(std::move(path));
      }
    }
    return out;
  }

  std::unique_ptr<Stream<ObjectPath>> DeleteStream(
      std::unique_ptr<Stream<ObjectPath>> locations) override;

  // --- listings ---------------------------------------------------------------

  struct ListQuery {
    std::optional<ObjectPath> prefix;
    bool delimiter = false;
    std::optional<std::string> start_after;
  };

  Result<S3ListPage> ListPage(const ListQuery& query, const std::optional<std::string>& token) {
    S3Request request;
    request.query = {{"list-type", "2"}};
    if (query.prefix.has_value() && !query.prefix->empty()) {
      request.query.emplace_back("prefix", StrCat(query.prefix->str(), "/"));
    }
    if (query.delimiter) request.query.emplace_back("delimiter", "/");
    if (token.has_value()) request.query.emplace_back("continuation-token", *token);
    if (query.start_after.has_value() && !token.has_value()) {
      request.query.emplace_back("start-after", *query.start_after);
    }
    AddCommonHeaders(request.headers);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    if (sent.response.status != 200) {
      return Generic(StrFormat("listing failed: {}", ErrorText(sent.response)));
    }
    Result<S3ListPage> page = ParseListObjectsV2(sent.response.body.view());
    if (!page.ok()) return Generic(page.status());
    return page;
  }

  std::unique_ptr<Stream<ObjectMeta>> ListQueryStream(ListQuery query);

  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& prefix) override {
    return ListQueryStream(ListQuery{prefix, false, std::nullopt});
  }

  std::unique_ptr<Stream<ObjectMeta>> ListWithOffset(const std::optional<ObjectPath>& prefix,
                                                     const ObjectPath& offset) override {
    return ListQueryStream(ListQuery{prefix, false, offset.str()});
  }

  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& prefix) override {
    ListResult out;
    ListQuery query{prefix, true, std::nullopt};
    std::optional<std::string> token;
    do {
      ASSIGN_OR_RETURN(S3ListPage page, ListPage(query, token));
      for (const std::string& dir : page.common_prefixes) {
        out.common_prefixes.push_back(ObjectPath::FromLoose(dir));
      }
      for (S3ListEntry& entry : page.objects) out.objects.push_back(MetaOf(std::move(entry)));
      token = page.truncated ? page.next_continuation_token : std::nullopt;
    } while (token.has_value());
    return out;
  }

  static ObjectMeta MetaOf(S3ListEntry entry) {
    ObjectMeta meta;
    meta.location = ObjectPath::FromLoose(entry.key);
    meta.size = entry.size;
    meta.e_tag = std::move(entry.e_tag);
    meta.last_modified_ns = entry.last_modified_ns;
    return meta;
  }

  // --- copies -----------------------------------------------------------------

  std::string CopySource(const ObjectPath& from) const {
    return StrCat("/", UriEncode(config_.bucket, false), "/", UriEncode(from.str(), true));
  }

  Status CopyWith(const ObjectPath& from, const ObjectPath& to, const HttpHeaders& extra,
                  bool create_only) {
    S3Request request;
    request.method = "PUT";
    request.key = to.str();
    request.headers = extra;
    request.headers.emplace_back("x-amz-copy-source", CopySource(from));
    AddCommonHeaders(request.headers);
    ASSIGN_OR_RETURN(Sent sent, Execute(request));
    const HttpResponse& response = sent.response;
    if (create_only && (response.status == 412 || response.status == 409)) {
      return StoreError(StoreErrorCode::kAlreadyExists,
                        StrFormat("Object at location {} already exists", to.str()));
    }
    if (response.status == 404) {
      return StoreError(StoreErrorCode::kNotFound,
                        StrFormat("Object at location {} not found", from.str()));
    }
    if (response.status != 200) return StatusError(response, to);
    if (std::optional<S3ErrorInfo> info = ParseS3Error(response.body.view())) {
      return Generic(StrFormat("copy to {} failed: {}: {}", to.str(), info->code, info->message));
    }
    return Status::OK();
  }

  Status Copy(const ObjectPath& from, const ObjectPath& to) override {
    return CopyWith(from, to, {}, false);
  }

  Status Rename(const ObjectPath& from, const ObjectPath& to) override {
    TRY(Copy(from, to));
    return Delete(from);
  }

  Status CopyIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    if (config_.copy_if_not_exists_header.has_value()) {
      return CopyWith(from, to, {*config_.copy_if_not_exists_header}, true);
    }
    if (config_.copy_if_not_exists_multipart) return MultipartCopyIfNotExists(from, to);
    return StoreError(StoreErrorCode::kNotSupported,
                      "copy-if-not-exists is not configured for this S3 store "
                      "(aws_copy_if_not_exists)");
  }

  Status RenameIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    TRY(CopyIfNotExists(from, to));
    return Delete(from);
  }

  Status MultipartCopyIfNotExists(const ObjectPath& from, const ObjectPath& to) {
    S3Request create;
    create.method = "POST";
    create.key = to.str();
    create.query = {{"uploads", ""}};
    AddCommonHeaders(create.headers);
    ASSIGN_OR_RETURN(Sent created, Execute(create));
    if (created.response.status != 200) return StatusError(created.response, to);
    Result<std::string> id = ParseInitiateMultipartUpload(created.response.body.view());
    if (!id.ok()) return Generic(id.status());
    S3Request part;
    part.method = "PUT";
    part.key = to.str();
    part.query = {{"partNumber", "1"}, {"uploadId", *id}};
    part.headers.emplace_back("x-amz-copy-source", CopySource(from));
    AddCommonHeaders(part.headers);
    Result<Sent> copied = Execute(part);
    Status outcome;
    if (!copied.ok()) {
      outcome = copied.status();
    } else if (copied->response.status == 404) {
      outcome = StoreError(StoreErrorCode::kNotFound,
                           StrFormat("Object at location {} not found", from.str()));
    } else if (copied->response.status != 200) {
      outcome = StatusError(copied->response, to);
    }
    if (outcome.ok()) {
      Result<std::string> e_tag = ParseCopyResultETag(copied->response.body.view());
      if (!e_tag.ok()) {
        outcome = Generic(e_tag.status());
      } else {
        outcome = CompleteUpload(to, *id, {{0, *e_tag}}, true).status();
      }
    }
    if (!outcome.ok()) AbortUpload(to, *id).IgnoreError();
    return outcome;
  }

  const S3ClientConfig& config() const { return config_; }

 private:
  friend class S3ListStream;
  S3ClientConfig config_;
  Endpoint endpoint_;
  HttpClient http_;
  std::mutex session_mu_;
  std::shared_ptr<const AwsCredential> session_;
};

S3Upload::~S3Upload() {
  bool finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished = finished_;
  }
  // An upload dropped unfinished is aborted, so no parts are left billed.
  if (!finished) client_->AbortUpload(path_, upload_id_).IgnoreError();
}

Status S3Upload::PutPart(size_t part_index, ByteBuffer data) {
  ASSIGN_OR_RETURN(std::string e_tag,
                   client_->UploadPart(path_, upload_id_, part_index, std::move(data)));
  std::lock_guard<std::mutex> lock(mu_);
  e_tags_[part_index] = std::move(e_tag);
  return Status::OK();
}

Result<PutResult> S3Upload::Complete() {
  std::map<size_t, std::string> e_tags;
  {
    std::lock_guard<std::mutex> lock(mu_);
    e_tags = e_tags_;
  }
  size_t expected = 0;
  for (const auto& entry : e_tags) {
    if (entry.first != expected++) {
      return StoreError(
          StoreErrorCode::kGeneric,
          StrFormat("Multipart upload of {} is missing part {}", path_.str(), expected - 1));
    }
  }
  Result<PutResult> done = client_->CompleteUpload(path_, upload_id_, e_tags, false);
  if (done.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  return done;
}

Status S3Upload::Abort() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return Status::OK();
    finished_ = true;
  }
  return client_->AbortUpload(path_, upload_id_);
}

// Pulls listing pages one at a time.
class S3ListStream final : public Stream<ObjectMeta> {
 public:
  S3ListStream(std::shared_ptr<S3Client> client, S3Client::ListQuery query)
      : client_(std::move(client)), query_(std::move(query)) {}
  std::optional<Result<ObjectMeta>> Next() override {
    while (next_ >= page_.size()) {
      if (done_) return std::nullopt;
      Result<S3ListPage> page = client_->ListPage(query_, token_);
      if (!page.ok()) {
        done_ = true;
        return Result<ObjectMeta>(page.status());
      }
      page_.clear();
      next_ = 0;
      for (S3ListEntry& entry : page->objects) page_.push_back(S3Client::MetaOf(std::move(entry)));
      token_ = page->truncated ? page->next_continuation_token : std::nullopt;
      done_ = !token_.has_value();
    }
    return Result<ObjectMeta>(std::move(page_[next_++]));
  }

 private:
  std::shared_ptr<S3Client> client_;
  S3Client::ListQuery query_;
  std::optional<std::string> token_;
  std::vector<ObjectMeta> page_;
  size_t next_ = 0;
  bool done_ = false;
};

std::unique_ptr<Stream<ObjectMeta>> S3Client::ListQueryStream(ListQuery query) {
  return std::make_unique<S3ListStream>(shared_from_this(), std::move(query));
}

// Gathers up to 1,000 paths, deletes them in one request, yields the results.
class S3DeleteStream final : public Stream<ObjectPath> {
 public:
  S3DeleteStream(std::shared_ptr<S3Client> client, std::unique_ptr<Stream<ObjectPath>> inner)
      : client_(std::move(client)), inner_(std::move(inner)) {}
  std::optional<Result<ObjectPath>> Next() override {
    while (next_ >= results_.size()) {
      if (done_) return std::nullopt;
      std::vector<ObjectPath> batch;
      std::optional<Status> inner_error;
      while (batch.size() < kDeleteBatch) {
        std::optional<Result<ObjectPath>> item = inner_->Next();
        if (!item.has_value()) {
          done_ = true;
          break;
        }
        if (!item->ok()) {
          inner_error = item->status();
          break;
        }
        batch.push_back(std::move(*item).value());
      }
      results_.clear();
      next_ = 0;
      if (!batch.empty()) results_ = client_->DeleteBatch(std::move(batch));
      if (inner_error.has_value()) results_.emplace_back(*inner_error);
    }
    return std::move(results_[next_++]);
  }

 private:
  std::shared_ptr<S3Client> client_;
  std::unique_ptr<Stream<ObjectPath>> inner_;
  std::vector<Result<ObjectPath>> results_;
  size_t next_ = 0;
  bool done_ = false;
};

std::unique_ptr<Stream<ObjectPath>> S3Client::DeleteStream(
    std::unique_ptr<Stream<ObjectPath>> locations) {
  return std::make_unique<S3DeleteStream>(shared_from_this(), std::move(locations));
}

std::string Redacted(const std::optional<std::string>& secret) {
  return secret.has_value() ? "Some(** redacted **)" : "None";
}

}  // namespace s3_detail

Result<S3ClientConfig> S3ClientConfig::FromConfig(const CloudConfigMap& config,
                                                  std::string bucket) {
  S3ClientConfig out;
  out.bucket = std::move(bucket);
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
  if (auto region = text("aws_region")) out.region = *region;
  out.endpoint = text("aws_endpoint");
  TRY(boolean("aws_virtual_hosted_style_request", &out.virtual_hosted_style));
  TRY(boolean("aws_unsigned_payload", &out.unsigned_payload));
  TRY(boolean("aws_skip_signature", &out.skip_signature));
  TRY(boolean("aws_s3_express", &out.s3_express));
  if (auto algorithm = text("aws_checksum_algorithm")) {
    std::string lower = AsciiToLower(*algorithm);
    if (lower != "sha256") {
      return InvalidArgument(StrFormat("Unsupported checksum algorithm: {}", *algorithm));
    }
    out.checksum_algorithm = lower;
  }
  TRY(boolean("aws_request_payer", &out.request_payer));
  out.server_side_encryption = text("aws_server_side_encryption");
  out.sse_kms_key_id = text("aws_sse_kms_key_id");
  if (auto enabled = text("aws_sse_bucket_key_enabled")) {
    std::optional<bool> parsed = ParseClientBool(*enabled);
    if (!parsed) return InvalidArgument("Invalid value for aws_sse_bucket_key_enabled");
    out.sse_bucket_key_enabled = parsed;
  }
  out.sse_customer_key_base64 = text("aws_sse_customer_key_base64");
  if (out.sse_customer_key_base64.has_value()) {
    Result<std::string> key = Base64Decode(*out.sse_customer_key_base64);
    if (!key.ok() || key->size() != 32) {
      return InvalidArgument("aws_sse_customer_key_base64 must be a base64 256-bit key");
    }
  }
  if (auto mode = text("aws_conditional_put")) {
    std::string lower = AsciiToLower(*mode);
    if (lower == "disabled") {
      out.conditional_put = false;
    } else if (lower != "etag") {
      return InvalidArgument(StrFormat("Unsupported conditional put mode: {}", *mode));
    }
  }
  if (auto copy = text("aws_copy_if_not_exists")) {
    if (*copy == "multipart") {
      out.copy_if_not_exists_multipart = true;
    } else if (copy->rfind("header:", 0) == 0) {
      std::string_view rest = std::string_view(*copy).substr(7);
      size_t colon = rest.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return InvalidArgument(StrFormat("Invalid aws_copy_if_not_exists: {}", *copy));
      }
      out.copy_if_not_exists_header =
          std::make_pair(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)));
    } else {
      return InvalidArgument(StrFormat("Invalid aws_copy_if_not_exists: {}", *copy));
    }
  }
  ASSIGN_OR_RETURN(out.http, HttpClientOptions::FromConfig(config));
  return out;
}

std::string S3ClientConfig::DebugString() const {
  return StrFormat(
      "S3ClientConfig {{ bucket: {}, region: {}, endpoint: {}, virtual_hosted_style: {}, "
      "unsigned_payload: {}, skip_signature: {}, s3_express: {}, sse_customer_key_base64: {}, "
      "credentials: {} }}",
      QuoteString(bucket), QuoteString(region), endpoint.value_or("None"), virtual_hosted_style,
      unsigned_payload, skip_signature, s3_express, s3_detail::Redacted(sse_customer_key_base64),
      credentials == nullptr ? std::string("None") : credentials->DebugString());
}

Result<std::shared_ptr<ObjectClient>> MakeS3Client(S3ClientConfig config) {
  if (config.bucket.empty()) return InvalidArgument("an S3 store needs a bucket");
  std::string endpoint_text;
  if (config.endpoint.has_value()) {
    endpoint_text = *config.endpoint;
  } else if (config.s3_express) {
    endpoint_text = StrFormat("https://s3express-{}.{}.amazonaws.com",
                              s3_detail::ExpressZone(config.bucket), config.region);
    config.virtual_hosted_style = true;
  } else {
    endpoint_text = StrFormat("https://s3.{}.amazonaws.com", config.region);
  }
  ASSIGN_OR_RETURN(s3_detail::Endpoint endpoint, s3_detail::SplitEndpoint(endpoint_text));
  if (endpoint.scheme == "http" && !config.http.allow_http) {
    return InvalidArgument(StrFormat(
        "the endpoint {} is plain http://, which needs the option allow_http", endpoint_text));
  }
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    return InvalidArgument(StrFormat("Unsupported endpoint scheme: {}", endpoint.scheme));
  }
  return std::shared_ptr<ObjectClient>(
      std::make_shared<s3_detail::S3Client>(std::move(config), std::move(endpoint)));
}

Result<std::string> ResolveBucketRegion(const std::string& bucket, const HttpClientOptions& options,
                                        const std::optional<std::string>& endpoint) {
  HttpClient client(options);
  HttpRequest request;
  request.method = "HEAD";
  request.url =
      StrCat(endpoint.value_or("https://s3.amazonaws.com"), "/", UriEncode(bucket, false));
  Result<HttpResponse> response = client.Send(request);
  if (!response.ok()) return s3_detail::Generic(response.status());
  if (auto region = response->Header("x-amz-bucket-region")) return *region;
  if (response->status == 404) {
    return StoreError(StoreErrorCode::kNotFound, StrFormat("Bucket '{}' not found", bucket));
  }
  return s3_detail::Generic(
      StrFormat("the bucket region of '{}' was not reported (HTTP {})", bucket, response->status));
}

}  // namespace vantri::quarn
