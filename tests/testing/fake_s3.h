// An in-memory S3 server on 127.0.0.1 for tests: many connections at once,
// kept alive, each served by its own thread (joined when the server stops).
// It verifies signature version 4 against the test's keys, honours
// If-None-Match and If-Match, and answers object GET (ranged) / HEAD / PUT /
// DELETE, copies, ListObjectsV2, bulk delete, multipart uploads, the bucket
// region lookup and S3 Express CreateSession; besides S3 it plays the token
// service (AssumeRoleWithWebIdentity), a container credentials endpoint and
// the instance metadata service (IMDSv2).
//
// Faults on demand: the next N requests fail with a status; a response body
// cut after k bytes (the connection closes); a body shorter than asked but
// correctly framed; the response of the next matching request dropped after
// the request took effect; a delay; random 503s and cut bodies at given rates.
//
// Bounded: it only listens on loopback and stops when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantri::testing {

struct FakeS3Request {
  std::string method;
  std::string raw_path;  // as sent, percent-encoded
  std::string raw_query;
  std::string path;                                        // decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
  std::optional<std::string> Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const { return Query(name).has_value(); }
};

struct FakeCredentials {
  std::string key_id;
  std::string secret;
  std::optional<std::string> token;
};

class FakeS3Server {
 public:
  FakeS3Server();
  ~FakeS3Server();
  FakeS3Server(const FakeS3Server&) = delete;
  FakeS3Server& operator=(const FakeS3Server&) = delete;

  // "http://127.0.0.1:PORT".
  std::string endpoint() const;
  int port() const { return port_; }

  // Keys the server accepts; a request signed with another key, a wrong
  // signature or a missing session token is refused with 403.
  void AddCredentials(FakeCredentials credentials);
  // Requests without a signature are served too.
  void set_allow_anonymous(bool allow) { allow_anonymous_ = allow; }
  void set_region(std::string region);

  // What the credential endpoints hand out (expiry as ISO 8601 text).
  void SetIssuedCredentials(FakeCredentials credentials, std::string expiration);
  // The container endpoint's path and the authorization it requires.
  void SetContainerAuth(std::string path, std::optional<std::string> authorization);

  // Fault injection.
  void FailNext(int count, int status);
  // The next GET of an object announces its full length but sends `bytes`.
  void CutNextBodies(int count, size_t bytes);
  // The next GET of an object answers `bytes` fewer bytes than asked, with a
  // matching Content-Length.
  void ShortNextBodies(int count, size_t missing);
  // The next request whose method is `method` takes effect, then the
  // connection closes without an answer.
  void DropNextResponse(std::string method);
  void set_delay(std::chrono::milliseconds delay);
  // Random faults: each request fails with 503 at `fail_rate`, each object
  // GET body is cut at `cut_rate`.
  void SetRandomFaults(double fail_rate, double cut_rate, uint64_t seed);

  // Counters and the request log.
  uint64_t request_count() const;
  uint64_t CountRequests(std::string_view method) const;
  std::vector<FakeS3Request> requests() const;
  // Empties the log and zeroes the request count.
  void ClearRequests();
  uint64_t signature_failures() const { return signature_failures_.load(); }

  // Objects, as stored: "bucket/key".
  std::optional<std::string> Object(const std::string& bucket, const std::string& key) const;
  void PutObject(const std::string& bucket, const std::string& key, std::string bytes);
  std::vector<std::string> Keys(const std::string& bucket) const;
  size_t open_uploads() const;

 private:
  struct StoredObject {
    std::string bytes;
    std::string e_tag;
    int64_t modified = 0;
  };
  struct Upload {
    std::string bucket;
    std::string key;
    std::map<int, std::string> parts;
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Fault effects.
    std::optional<size_t> cut_after;
    bool drop = false;
  };

  void AcceptLoop();
  void Serve(int fd);
  Reply Handle(const FakeS3Request& request);
  std::optional<Reply> CheckSignature(const FakeS3Request& request);
  Reply HandleS3(const FakeS3Request& request);
  Reply HandleObject(const FakeS3Request& request, const std::string& bucket,
                     const std::string& key);
  Reply List(const FakeS3Request& request, const std::string& bucket);
  Reply BulkDelete(const FakeS3Request& request, const std::string& bucket);
  static Reply Error(int status, std::string code, std::string message);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;

  mutable std::mutex mu_;
  std::map<std::string, FakeCredentials> credentials_;
  bool allow_anonymous_ = false;
  std::string region_ = "us-east-1";
  std::map<std::string, StoredObject> objects_;  // "bucket/key"
  std::map<std::string, Upload> uploads_;
  uint64_t next_upload_ = 1;
  FakeCredentials issued_;
  std::string issued_expiration_;
  std::string container_path_ = "/container-credentials";
  std::optional<std::string> container_auth_;
  std::set<std::string> imds_tokens_;
  int fail_next_ = 0;
  int fail_status_ = 503;
  int cut_next_ = 0;
  size_t cut_bytes_ = 0;
  int short_next_ = 0;
  size_t short_missing_ = 0;
  std::vector<std::string> drop_next_;
  std::chrono::milliseconds delay_{0};
  double fail_rate_ = 0;
  double cut_rate_ = 0;
  std::mt19937_64 rng_;
  std::vector<FakeS3Request> log_;
  uint64_t request_count_ = 0;
  std::atomic<uint64_t> signature_failures_{0};
};

}  // namespace vantri::testing
