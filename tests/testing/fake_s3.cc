#include "tests/testing/fake_s3.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>

#include "engine/io/cloud/sigv4.h"
#include "lib/base/strings.h"

namespace vantri::testing {

namespace fake_s3_detail {

using quarn::Base64Encode;
using quarn::HexEncode;
using quarn::Md5;
using quarn::Sha256Hex;

std::string Decode(std::string_view text) { return PercentDecode(text); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view part : StrSplit(raw, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(Decode(part), "");
    } else {
      out.emplace_back(Decode(part.substr(0, eq)), Decode(part.substr(eq + 1)));
    }
  }
  return out;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string HttpDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[64];
  strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

std::string IsoDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[64];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return text;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace fake_s3_detail

using fake_s3_detail::XmlEscape;
using quarn::Base64Encode;
using quarn::HexEncode;
using quarn::Md5;
using quarn::Sha256Hex;

std::optional<std::string> FakeS3Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreAsciiCase(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> FakeS3Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

FakeS3Server::FakeS3Server() : rng_(42) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 256);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeS3Server::~FakeS3Server() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  ::close(listen_fd_);
}

std::string FakeS3Server::endpoint() const { return StrCat("http://127.0.0.1:", port_); }

void FakeS3Server::AddCredentials(FakeCredentials credentials) {
  std::lock_guard<std::mutex> lock(mu_);
  credentials_[credentials.key_id] = std::move(credentials);
}
void FakeS3Server::set_region(std::string region) {
  std::lock_guard<std::mutex> lock(mu_);
  region_ = std::move(region);
}
void FakeS3Server::SetIssuedCredentials(FakeCredentials credentials, std::string expiration) {
  std::lock_guard<std::mutex> lock(mu_);
  issued_ = std::move(credentials);
  issued_expiration_ = std::move(expiration);
}
void FakeS3Server::SetContainerAuth(std::string path, std::optional<std::string> authorization) {
  std::lock_guard<std::mutex> lock(mu_);
  container_path_ = std::move(path);
  container_auth_ = std::move(authorization);
}
void FakeS3Server::FailNext(int count, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_next_ = count;
  fail_status_ = status;
}
void FakeS3Server::CutNextBodies(int count, size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_next_ = count;
  cut_bytes_ = bytes;
}
void FakeS3Server::ShortNextBodies(int count, size_t missing) {
  std::lock_guard<std::mutex> lock(mu_);
  short_next_ = count;
  short_missing_ = missing;
}
void FakeS3Server::DropNextResponse(std::string method) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_next_.push_back(std::move(method));
}
void FakeS3Server::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}
void FakeS3Server::SetRandomFaults(double fail_rate, double cut_rate, uint64_t seed) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_rate_ = fail_rate;
  cut_rate_ = cut_rate;
  rng_.seed(seed);
}
uint64_t FakeS3Server::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return request_count_;
}
uint64_t FakeS3Server::CountRequests(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint64_t>(std::count_if(
      log_.begin(), log_.end(), [&](const FakeS3Request& r) { return r.method == method; }));
}
std::vector<FakeS3Request> FakeS3Server::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}
void FakeS3Server::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
  request_count_ = 0;
}
std::optional<std::string> FakeS3Server::Object(const std::string& bucket,
                                                const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(bucket + "/" + key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.bytes;
}
void FakeS3Server::PutObject(const std::string& bucket, const std::string& key, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string e_tag = StrCat("\"", HexEncode(Md5(bytes)), "\"");
  objects_[bucket + "/" + key] = StoredObject{std::move(bytes), e_tag, ::time(nullptr)};
}
std::vector<std::string> FakeS3Server::Keys(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  std::string prefix = bucket + "/";
  for (const auto& [k, v] : objects_) {
    if (k.rfind(prefix, 0) == 0) out.push_back(k.substr(prefix.size()));
  }
  return out;
}
size_t FakeS3Server::open_uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uploads_.size();
}

void FakeS3Server::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(threads_mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeS3Server::Serve(int fd) {
  std::string data;
  char buf[65536];
  bool alive = true;
  while (alive && !stop_) {
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (stop_) {
        alive = false;
        break;
      }
      if (ready <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        alive = false;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    if (!alive) break;
    FakeS3Request request;
    std::string_view head(data.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    request.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    request.raw_path = std::string(target.substr(0, q));
    request.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    request.path = fake_s3_detail::Decode(request.raw_path);
    request.query = fake_s3_detail::ParseQuery(request.raw_query);
    if (line_end != std::string_view::npos) {
      for (std::string_view h : StrSplit(head.substr(line_end + 2), '\n')) {
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(h.substr(0, colon)),
                                     std::string(StripAsciiWhitespace(h.substr(colon + 1))));
      }
    }
    size_t length = 0;
    if (auto cl = request.Header("content-length")) length = std::stoul(*cl);
    while (data.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        alive = false;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    if (!alive) break;
    request.body = data.substr(head_end + 4, length);
    data.erase(0, head_end + 4 + length);

    Reply reply = Handle(request);
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu_);
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (reply.drop) break;
    bool head_only = request.method == "HEAD";
    std::string out =
        StrCat("HTTP/1.1 ", reply.status, " ", fake_s3_detail::ReasonOf(reply.status), "\r\n");
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      StrAppend(&out, k, ": ", v, "\r\n");
      if (EqualsIgnoreAsciiCase(k, "content-length")) has_length = true;
    }
    if (!has_length) StrAppend(&out, "Content-Length: ", reply.body.size(), "\r\n");
    out.append("\r\n");
    if (!head_only) {
      if (reply.cut_after.has_value()) {
        out.append(reply.body.substr(0, *reply.cut_after));
        fake_s3_detail::SendAll(fd, out);
        break;
      }
      out.append(reply.body);
    }
    if (!fake_s3_detail::SendAll(fd, out)) break;
    if (auto connection = request.Header("connection");
        connection && EqualsIgnoreAsciiCase(*connection, "close")) {
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::lock_guard<std::mutex> lock(threads_mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

FakeS3Server::Reply FakeS3Server::Error(int status, std::string code, std::string message) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/xml");
  reply.body = StrCat("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>", code,
                      "</Code><Message>", XmlEscape(message), "</Message></Error>");
  return reply;
}

std::optional<FakeS3Server::Reply> FakeS3Server::CheckSignature(const FakeS3Request& request) {
  std::optional<std::string> auth = request.Header("authorization");
  if (!auth.has_value()) {
    if (allow_anonymous_) return std::nullopt;
    return Error(403, "AccessDenied", "Anonymous requests are not allowed");
  }
  // AWS4-HMAC-SHA256 Credential=ID/DATE/REGION/SERVICE/aws4_request, SignedHeaders=a;b, Signature=x
  std::string_view text = *auth;
  auto field = [&](std::string_view name) -> std::string {
    size_t at = text.find(name);
    if (at == std::string_view::npos) return "";
    size_t start = at + name.size();
    size_t end = text.find(',', start);
    return std::string(StripAsciiWhitespace(text.substr(start, end - start)));
  };
  std::string credential = field("Credential=");
  std::string signed_headers = field("SignedHeaders=");
  std::string signature = field("Signature=");
  std::vector<std::string_view> scope = StrSplit(credential, '/');
  if (scope.size() != 5) return Error(403, "AccessDenied", "Malformed credential scope");
  auto key = credentials_.find(std::string(scope[0]));
  std::string secret;
  if (key != credentials_.end()) {
    secret = key->second.secret;
    if (key->second.token.has_value() &&
        request.Header("x-amz-security-token") != key->second.token &&
        request.Header("x-amz-s3session-token") != key->second.token) {
      signature_failures_++;
      return Error(403, "InvalidToken", "The provided token is missing or wrong");
    }
  } else if (issued_.key_id == scope[0]) {
    secret = issued_.secret;
  } else {
    signature_failures_++;
    return Error(403, "InvalidAccessKeyId", "The access key id does not exist");
  }
  quarn::SigV4Request to_sign;
  to_sign.method = request.method;
  to_sign.canonical_uri = request.raw_path;
  to_sign.query = request.query;
  for (std::string_view name : StrSplit(signed_headers, ';')) {
    std::optional<std::string> value = request.Header(name);
    to_sign.headers.emplace_back(std::string(name), value.value_or(""));
  }
  std::optional<std::string> payload = request.Header("x-amz-content-sha256");
  if (!payload.has_value()) return Error(400, "InvalidRequest", "Missing x-amz-content-sha256");
  if (*payload != quarn::kUnsignedPayload && *payload != Sha256Hex(request.body)) {
    signature_failures_++;
    return Error(400, "XAmzContentSHA256Mismatch", "The payload hash does not match");
  }
  to_sign.payload_hash = *payload;
  quarn::SigV4Signature expected =
      quarn::SignV4(to_sign, {std::string(scope[0]), secret},
                    request.Header("x-amz-date").value_or(""), scope[2], scope[3]);
  if (expected.signature != signature) {
    signature_failures_++;
    return Error(403, "SignatureDoesNotMatch", "The request signature does not match");
  }
  return std::nullopt;
}

FakeS3Server::Reply FakeS3Server::Handle(const FakeS3Request& request) {
  std::unique_lock<std::mutex> lock(mu_);
  ++request_count_;
  log_.push_back(request);
  if (fail_next_ > 0) {
    --fail_next_;
    return Error(fail_status_, fail_status_ == 503 ? "SlowDown" : "InternalError",
                 "injected failure");
  }
  if (fail_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < fail_rate_) {
    return Error(503, "SlowDown", "injected random failure");
  }
  // Instance metadata.
  if (request.path == "/latest/api/token" && request.method == "PUT") {
    std::string token = StrCat("imds-token-", imds_tokens_.size());
    imds_tokens_.insert(token);
    Reply reply;
    reply.body = token;
    return reply;
  }
  if (request.path.rfind("/latest/meta-data/", 0) == 0) {
    std::optional<std::string> token = request.Header("x-aws-ec2-metadata-token");
    if (!token || imds_tokens_.count(*token) == 0) return Error(401, "Unauthorized", "no token");
    Reply reply;
    if (request.path == "/latest/meta-data/iam/security-credentials/") {
      reply.body = "fake-role\n";
    } else if (request.path == "/latest/meta-data/iam/security-credentials/fake-role") {
      reply.body = StrFormat(
          "{{\"Code\":\"Success\",\"AccessKeyId\":\"{}\",\"SecretAccessKey\":\"{}\","
          "\"Token\":\"{}\",\"Expiration\":\"{}\"}}",
          issued_.key_id, issued_.secret, issued_.token.value_or(""), issued_expiration_);
    } else if (request.path == "/latest/meta-data/placement/region") {
      reply.body = region_;
    } else {
      return Error(404, "NotFound", "no such metadata");
    }
    return reply;
  }
  if (request.path == container_path_) {
    if (container_auth_.has_value() && request.Header("authorization") != container_auth_) {
      return Error(403, "AccessDenied", "wrong container authorization");
    }
    Reply reply;
    reply.body = StrFormat(
        "{{\"AccessKeyId\":\"{}\",\"SecretAccessKey\":\"{}\",\"Token\":\"{}\","
        "\"Expiration\":\"{}\"}}",
        issued_.key_id, issued_.secret, issued_.token.value_or(""), issued_expiration_);
    return reply;
  }
  if (request.path == "/" && request.method == "POST" &&
      request.body.find("Action=AssumeRoleWithWebIdentity") != std::string::npos) {
    FakeS3Request form = request;
    form.query = fake_s3_detail::ParseQuery(request.body);
    if (!form.Query("WebIdentityToken").has_value() || !form.Query("RoleArn")) {
      return Error(400, "InvalidParameter", "missing parameters");
    }
    Reply reply;
    reply.body = StrFormat(
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<AccessKeyId>{}</AccessKeyId><SecretAccessKey>{}</SecretAccessKey>"
        "<SessionToken>{}</SessionToken><Expiration>{}</Expiration></Credentials>"
        "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
        issued_.key_id, issued_.secret, issued_.token.value_or(""), issued_expiration_);
    return reply;
  }
  if (std::optional<Reply> refused = CheckSignature(request)) {
    // S3 names a bucket's region even to requests it refuses.
    if (request.method == "HEAD" && request.path.find('/', 1) == std::string::npos) {
      refused->headers.emplace_back("x-amz-bucket-region", region_);
    }
    return *refused;
  }
  Reply reply = HandleS3(request);
  auto drop = std::find(drop_next_.begin(), drop_next_.end(), request.method);
  if (drop != drop_next_.end()) {
    drop_next_.erase(drop);
    reply.drop = true;
  }
  return reply;
}

FakeS3Server::Reply FakeS3Server::HandleS3(const FakeS3Request& request) {
  std::string_view path = request.path;
  if (path.empty() || path.front() != '/') return Error(400, "InvalidURI", "bad path");
  path.remove_prefix(1);
  size_t slash = path.find('/');
  std::string bucket(path.substr(0, slash));
  std::string key = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
  if (bucket.empty()) return Error(400, "InvalidBucketName", "no bucket");
  if (key.empty()) {
    if (request.method == "HEAD") {
      Reply reply;
      reply.headers.emplace_back("x-amz-bucket-region", region_);
      return reply;
    }
    if (request.method == "GET" && request.HasQuery("session")) {
      Reply reply;
      reply.body = StrFormat(
          "<CreateSessionResult><Credentials><SessionToken>{}</SessionToken>"
          "<SecretAccessKey>{}</SecretAccessKey><AccessKeyId>{}</AccessKeyId>"
          "<Expiration>{}</Expiration></Credentials></CreateSessionResult>",
          issued_.token.value_or(""), issued_.secret, issued_.key_id, issued_expiration_);
      return reply;
    }
    if (request.method == "GET" && request.Query("list-type") == "2") return List(request, bucket);
    if (request.method == "POST" && request.HasQuery("delete")) return BulkDelete(request, bucket);
    return Error(400, "NotImplemented", "bucket operation not supported");
  }
  return HandleObject(request, bucket, key);
}

FakeS3Server::Reply FakeS3Server::HandleObject(const FakeS3Request& request,
                                               const std::string& bucket, const std::string& key) {
  const std::string id = bucket + "/" + key;
  auto existing = objects_.find(id);
  auto check_conditions = [&]() -> std::optional<Reply> {
    if (auto none = request.Header("if-none-match"); none == "*" && existing != objects_.end()) {
      return Error(412, "PreconditionFailed", "At least one of the preconditions failed");
    }
    if (auto match = request.Header("if-match")) {
      if (existing == objects_.end()) return Error(404, "NoSuchKey", "The key does not exist");
      if (*match != existing->second.e_tag) {
        return Error(412, "PreconditionFailed", "At least one of the preconditions failed");
      }
    }
    return std::nullopt;
  };
  auto store = [&](std::string bytes) {
    std::string e_tag = StrCat("\"", HexEncode(Md5(bytes)), "\"");
    objects_[id] = StoredObject{std::move(bytes), e_tag, ::time(nullptr)};
    return e_tag;
  };
  if (request.method == "PUT" && request.HasQuery("uploadId")) {
    auto upload = uploads_.find(*request.Query("uploadId"));
    if (upload == uploads_.end()) return Error(404, "NoSuchUpload", "no such upload");
    int number = std::stoi(request.Query("partNumber").value_or("0"));
    std::string bytes = request.body;
    Reply reply;
    if (auto source = request.Header("x-amz-copy-source")) {
      auto from = objects_.find(fake_s3_detail::Decode(source->substr(1)));
      if (from == objects_.end()) return Error(404, "NoSuchKey", "no copy source");
      bytes = from->second.bytes;
      reply.body =
          StrFormat("<CopyPartResult><ETag>\"{}\"</ETag></CopyPartResult>", HexEncode(Md5(bytes)));
    }
    reply.headers.emplace_back("ETag", StrCat("\"", HexEncode(Md5(bytes)), "\""));
    upload->second.parts[number] = std::move(bytes);
    return reply;
  }
  if (request.method == "PUT") {
    if (auto refused = check_conditions()) return *refused;
    Reply reply;
    if (auto source = request.Header("x-amz-copy-source")) {
      auto from = objects_.find(fake_s3_detail::Decode(source->substr(1)));
      if (from == objects_.end()) return Error(404, "NoSuchKey", "no copy source");
      std::string e_tag = store(from->second.bytes);
      reply.body = StrFormat("<CopyObjectResult><ETag>{}</ETag></CopyObjectResult>", e_tag);
      return reply;
    }
    if (auto checksum = request.Header("x-amz-checksum-sha256")) {
      if (*checksum != Base64Encode(quarn::Sha256(request.body))) {
        return Error(400, "BadDigest", "checksum mismatch");
      }
    }
    reply.headers.emplace_back("ETag", store(request.body));
    return reply;
  }
  if (request.method == "POST" && request.HasQuery("uploads")) {
    std::string upload_id = StrCat("upload-", next_upload_++);
    uploads_[upload_id] = Upload{bucket, key, {}};
    Reply reply;
    reply.body = StrFormat(
        "<InitiateMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId>"
        "</InitiateMultipartUploadResult>",
        bucket, XmlEscape(key), upload_id);
    return reply;
  }
  if (request.method == "POST" && request.HasQuery("uploadId")) {
    auto upload = uploads_.find(*request.Query("uploadId"));
    if (upload == uploads_.end()) return Error(404, "NoSuchUpload", "no such upload");
    if (auto refused = check_conditions()) return *refused;
    pugi::xml_document doc;
    if (!doc.load_buffer(request.body.data(), request.body.size())) {
      return Error(400, "MalformedXML", "bad body");
    }
    std::string joined;
    int expected = 1;
    for (pugi::xml_node part : doc.child("CompleteMultipartUpload").children("Part")) {
      int number = part.child("PartNumber").text().as_int();
      auto it = upload->second.parts.find(number);
      if (number != expected++ || it == upload->second.parts.end()) {
        return Error(400, "InvalidPart", "missing part");
      }
      std::string tag = part.child("ETag").text().as_string();
      if (tag != StrCat("\"", HexEncode(Md5(it->second)), "\"")) {
        return Error(400, "InvalidPart", "part ETag mismatch");
      }
      joined += it->second;
    }
    std::string e_tag = store(std::move(joined));
    uploads_.erase(upload);
    Reply reply;
    reply.body = StrFormat(
        "<CompleteMultipartUploadResult><Key>{}</Key><ETag>{}</ETag>"
        "</CompleteMultipartUploadResult>",
        XmlEscape(key), XmlEscape(e_tag));
    return reply;
  }
  if (request.method == "DELETE" && request.HasQuery("uploadId")) {
    uploads_.erase(*request.Query("uploadId"));
    Reply reply;
    reply.status = 204;
    return reply;
  }
  if (request.method == "DELETE") {
    objects_.erase(id);
    Reply reply;
    reply.status = 204;
    return reply;
  }
  if (request.method == "GET" || request.method == "HEAD") {
    if (existing == objects_.end()) return Error(404, "NoSuchKey", "The key does not exist");
    const StoredObject& object = existing->second;
    Reply reply;
    reply.headers.emplace_back("ETag", object.e_tag);
    reply.headers.emplace_back("Last-Modified", fake_s3_detail::HttpDate(object.modified));
    size_t start = 0;
    size_t end = object.bytes.size();
    if (auto range = request.Header("range")) {
      // bytes=a-b
      std::string_view spec = *range;
      spec.remove_prefix(6);
      size_t dash = spec.find('-');
      start = std::stoull(std::string(spec.substr(0, dash)));
      end = std::min<size_t>(std::stoull(std::string(spec.substr(dash + 1))) + 1,
                             object.bytes.size());
      if (start >= object.bytes.size()) return Error(416, "InvalidRange", "bad range");
      reply.status = 206;
      reply.headers.emplace_back("Content-Range",
                                 StrFormat("bytes {}-{}/{}", start, end - 1, object.bytes.size()));
    }
    if (request.method == "HEAD") {
      reply.headers.emplace_back("Content-Length", std::to_string(object.bytes.size()));
      return reply;
    }
    reply.body = object.bytes.substr(start, end - start);
    if (short_next_ > 0 && reply.body.size() > short_missing_) {
      --short_next_;
      reply.body.resize(reply.body.size() - short_missing_);
    } else if (cut_next_ > 0) {
      --cut_next_;
      reply.cut_after = std::min(cut_bytes_, reply.body.size() > 0 ? reply.body.size() - 1 : 0);
    } else if (cut_rate_ > 0 && reply.body.size() > 1 &&
               std::uniform_real_distribution<double>(0, 1)(rng_) < cut_rate_) {
      reply.cut_after = reply.body.size() / 2;
    }
    return reply;
  }
  return Error(400, "NotImplemented", "object operation not supported");
}

FakeS3Server::Reply FakeS3Server::List(const FakeS3Request& request, const std::string& bucket) {
  std::string prefix = request.Query("prefix").value_or("");
  std::string delimiter = request.Query("delimiter").value_or("");
  std::optional<std::string> token = request.Query("continuation-token");
  std::optional<std::string> start_after = request.Query("start-after");
  size_t max_keys = 1000;
  std::string body = "<ListBucketResult>";
  std::string full_prefix = bucket + "/" + prefix;
  std::string after = token.value_or(start_after.value_or(""));
  size_t count = 0;
  std::string last;
  bool truncated = false;
  std::set<std::string> dirs;
  for (auto it = objects_.lower_bound(full_prefix); it != objects_.end(); ++it) {
    if (it->first.rfind(full_prefix, 0) != 0) break;
    std::string key = it->first.substr(bucket.size() + 1);
    if (!after.empty() && key <= after) continue;
    std::string entry;
    if (!delimiter.empty()) {
      size_t d = key.find(delimiter, prefix.size());
      if (d != std::string::npos) {
        std::string dir = key.substr(0, d + delimiter.size());
        if (dirs.count(dir) != 0) continue;
        if (count == max_keys) {
          truncated = true;
          break;
        }
        dirs.insert(dir);
        StrAppend(&body, "<CommonPrefixes><Prefix>", XmlEscape(dir), "</Prefix></CommonPrefixes>");
        ++count;
        // Continue after every key under this prefix.
        last = dir + "\xff";
        continue;
      }
    }
    if (count == max_keys) {
      truncated = true;
      break;
    }
    StrAppend(&body, "<Contents><Key>", XmlEscape(key), "</Key><LastModified>",
              fake_s3_detail::IsoDate(it->second.modified), "</LastModified><ETag>",
              XmlEscape(it->second.e_tag), "</ETag><Size>", it->second.bytes.size(),
              "</Size></Contents>");
    ++count;
    last = key;
  }
  StrAppend(&body, "<KeyCount>", count, "</KeyCount><IsTruncated>", truncated ? "true" : "false",
            "</IsTruncated>");
  if (truncated) {
    StrAppend(&body, "<NextContinuationToken>", XmlEscape(last), "</NextContinuationToken>");
  }
  body.append("</ListBucketResult>");
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

FakeS3Server::Reply FakeS3Server::BulkDelete(const FakeS3Request& request,
                                             const std::string& bucket) {
  if (request.Header("content-md5") != Base64Encode(Md5(request.body))) {
    return Error(400, "InvalidDigest", "Content-MD5 does not match");
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(request.body.data(), request.body.size())) {
    return Error(400, "MalformedXML", "bad body");
  }
  size_t n = 0;
  for (pugi::xml_node object : doc.child("Delete").children("Object")) {
    objects_.erase(bucket + "/" + object.child("Key").text().as_string());
    ++n;
  }
  if (n > 1000) return Error(400, "MalformedXML", "more than 1000 keys");
  Reply reply;
  reply.body = "<DeleteResult></DeleteResult>";
  return reply;
}

}  // namespace vantri::testing
