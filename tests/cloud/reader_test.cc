// The cloud object reader's loops: one remembered HEAD, immediate request
// retries, download retries with their log records, and short bodies.
#include "engine/io/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/io/cloud/s3_client.h"
#include "lib/base/log.h"
#include "tests/cloud/cloud_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// A client whose answers follow a script: each get answers the next outcome
// ("request" fails the request, "body" fails the body, "short" answers one
// byte less, "ok" the bytes); heads fail `head_failures` times first.
class ScriptedClient final : public ObjectClient {
 public:
  explicit ScriptedClient(std::string content) : content_(std::move(content)) {}
  std::string DisplayName() const override { return "Scripted"; }
  void Script(std::deque<std::string> outcomes) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_ = std::move(outcomes);
  }
  Result<GetResult> GetOpts(const ObjectPath& location, const GetOptions& options) override {
    ++gets;
    std::string outcome = "ok";
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!outcomes_.empty()) {
        outcome = outcomes_.front();
        outcomes_.pop_front();
      }
    }
    if (outcome == "request") return IoError("connection refused");
    GetResult out;
    uint64_t start = options.range ? options.range->first : 0;
    uint64_t end = options.range ? options.range->second : content_.size();
    if (outcome == "short") --end;
    if (outcome == "body") {
      out.body_error = IoError("connection reset while reading the body");
      return out;
    }
    out.bytes = ByteBuffer::CopyOf(std::string_view(content_).substr(start, end - start));
    return out;
  }
  Result<ObjectMeta> Head(const ObjectPath& location) override {
    ++heads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (head_failures.fetch_sub(1) > 0) return IoError("head failed");
    ObjectMeta meta;
    meta.size = content_.size();
    return meta;
  }
  Result<PutResult> PutOpts(const ObjectPath&, ByteBuffer, const PutOptions&) override {
    return IoError("unused");
  }
  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath&) override {
    return IoError("unused");
  }
  Result<GetResult> Get(const ObjectPath& l) override { return GetOpts(l, {}); }
  Result<ByteBuffer> GetRange(const ObjectPath& l, uint64_t s, uint64_t e) override {
    GetOptions o;
    o.range = std::make_pair(s, e);
    ASSIGN_OR_RETURN(GetResult got, GetOpts(l, o));
    return std::move(got).Body();
  }
  Status Delete(const ObjectPath&) override { return IoError("unused"); }
  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>&) override {
    return std::make_unique<VectorStream<ObjectMeta>>(std::vector<Result<ObjectMeta>>{});
  }
  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>&) override {
    return ListResult{};
  }
  Status Copy(const ObjectPath&, const ObjectPath&) override { return IoError("unused"); }
  Status Rename(const ObjectPath&, const ObjectPath&) override { return IoError("unused"); }
  Status CopyIfNotExists(const ObjectPath&, const ObjectPath&) override {
    return IoError("unused");
  }
  Status RenameIfNotExists(const ObjectPath&, const ObjectPath&) override {
    return IoError("unused");
  }

  std::atomic<int> gets{0};
  std::atomic<int> heads{0};
  std::atomic<int> head_failures{0};

 private:
  std::string content_;
  std::mutex mu_;
  std::deque<std::string> outcomes_;
};

// Captures the reader's log records.
class RecordCapture {
 public:
  RecordCapture() {
    SetLogLevel(LogLevel::kDebug);
    previous_ = SetLogSink([this](const LogRecord& r) {
      if (r.target != "quarn_io::object_reader" || r.level < LogLevel::kDebug) return;
      if (r.message == "get_range" || r.message == "get_all") return;
      std::lock_guard<std::mutex> lock(mu_);
      records_.emplace_back(r.level, std::string(r.message));
    });
  }
  ~RecordCapture() {
    SetLogSink(previous_);
    SetLogLevel(LogLevel::kOff);
  }
  std::vector<std::pair<LogLevel, std::string>> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  LogSink previous_;
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> records_;
};

const ObjectPath kPath = ObjectPath::FromLoose("data/file.bin");

TEST(CloudReaderTest, SizeIsAskedOnceAndRemembered) {
  auto client = std::make_shared<ScriptedClient>(std::string(100, 'x'));
  std::unique_ptr<Reader> known = MakeCloudObjectReader(client, kPath, 4096, 3, 7);
  EXPECT_EQ(known->Size().value(), 7u);  // taken as given, no request
  EXPECT_EQ(client->heads.load(), 0);

  std::unique_ptr<Reader> reader = MakeCloudObjectReader(client, kPath, 4096, 3, std::nullopt);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (reader->Size().ValueOr(0) == 100u) ++right;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(client->heads.load(), 1);

  // Three failures then success: four HEADs. Four failures: the error, and
  // the next call asks again.
  client->heads = 0;
  client->head_failures = 3;
  std::unique_ptr<Reader> flaky = MakeCloudObjectReader(client, kPath, 4096, 3, std::nullopt);
  EXPECT_EQ(flaky->Size().value(), 100u);
  EXPECT_EQ(client->heads.load(), 4);
  client->heads = 0;
  client->head_failures = 4;
  std::unique_ptr<Reader> failing = MakeCloudObjectReader(client, kPath, 4096, 3, std::nullopt);
  EXPECT_FALSE(failing->Size().ok());
  EXPECT_EQ(client->heads.load(), 4);
  EXPECT_EQ(failing->Size().value(), 100u);
  EXPECT_EQ(client->heads.load(), 5);
  EXPECT_EQ(reader->io_parallelism(), 64u);
  EXPECT_EQ(reader->block_size(), 4096u);
}

TEST(CloudReaderTest, RequestAndDownloadLoops) {
  std::string content(100, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i);
  struct Case {
    const char* name;
    uint64_t download_retries;
    std::deque<std::string> script;
    bool ok;
    int gets;
    std::vector<std::string> debug_remaining;  // the "remaining retries" of each debug record
    int warnings;
  };
  const std::vector<Case> cases = {
      {"plain", 3, {}, true, 1, {}, 0},
      {"three request failures", 3, {"request", "request", "request"}, true, 4, {}, 0},
      {"four request failures end it, no outer retry",
       3,
       {"request", "request", "request", "request"},
       false,
       4,
       {},
       0},
      {"body failures every time",
       3,
       {"body", "body", "body", "body"},
       false,
       4,
       {"3", "2", "1"},
       1},
      {"body failure then success", 3, {"body", "request", "ok"}, true, 3, {"3"}, 0},
      {"no download retries", 0, {"body"}, false, 1, {}, 1},
      {"a short body is a body failure", 3, {"short", "ok"}, true, 2, {"3"}, 0},
      {"short bodies every time", 1, {"short", "short"}, false, 2, {"1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScriptedClient>(content);
    client->Script(c.script);
    std::unique_ptr<Reader> reader =
        MakeCloudObjectReader(client, kPath, 4096, c.download_retries, std::nullopt);
    RecordCapture capture;
    Result<ByteBuffer> bytes = reader->GetRange(10, 20);
    EXPECT_EQ(bytes.ok(), c.ok) << bytes.status().ToString();
    if (bytes.ok()) EXPECT_EQ(bytes->view(), content.substr(10, 10));
    EXPECT_EQ(client->gets.load(), c.gets);
    std::vector<std::string> remaining;
    int warnings = 0;
    for (const auto& [level, message] : capture.records()) {
      if (level == LogLevel::kDebug) {
        EXPECT_EQ(message.rfind("Retrying range 10..20 from data/file.bin (remaining retries: ", 0),
                  0u)
            << message;
        EXPECT_NE(message.find(").  Error details: "), std::string::npos) << message;
        size_t at = message.find("retries: ") + 9;
        remaining.push_back(message.substr(at, message.find(')', at) - at));
      } else if (level == LogLevel::kWarn) {
        ++warnings;
        EXPECT_EQ(message.rfind(StrCat("Failed to download range 10..20 from data/file.bin after ",
                                       c.download_retries,
                                       " attempts.  This may indicate that cloud storage is "
                                       "overloaded or your timeout settings are too "
                                       "restrictive.  Error details: "),
                                0),
                  0u)
            << message;
      }
    }
    EXPECT_EQ(remaining, c.debug_remaining);
    EXPECT_EQ(warnings, c.warnings);
  }
  // The whole object: "read_all".
  auto client = std::make_shared<ScriptedClient>(content);
  client->Script({"body"});
  RecordCapture capture;
  std::unique_ptr<Reader> reader = MakeCloudObjectReader(client, kPath, 0, 3, std::nullopt);
  ASSERT_OK_AND_ASSIGN(ByteBuffer all, reader->GetAll());
  EXPECT_EQ(all.view(), content);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].second.rfind("Retrying read_all from data/file.bin", 0), 0u);
}

// Over the S3 client: a body cut mid-stream, and a body shorter than asked,
// are retried by the download loop and never pass as data.
TEST(CloudReaderTest, CutAndShortBodiesOverS3) {
  ::vantri::testing::FakeS3Server server;
  cloud_testing::AddTestKeys(server);
  std::string content(5000, 'q');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  server.PutObject("bucket", "data/file.bin", content);
  S3ClientConfig config;
  config.bucket = "bucket";
  config.endpoint = server.endpoint();
  config.http.allow_http = true;
  config.credentials = std::make_shared<StaticCredentialProvider>(
      AwsCredential{cloud_testing::kKeyId, cloud_testing::kSecret, {}, {}});
  std::shared_ptr<ObjectClient> client = MakeS3Client(config).value();
  std::unique_ptr<Reader> reader = MakeCloudObjectReader(client, kPath, 4096, 3, std::nullopt);

  server.CutNextBodies(2, 100);
  server.ClearRequests();
  ASSERT_OK_AND_ASSIGN(ByteBuffer cut, reader->GetRange(1000, 3000));
  EXPECT_EQ(cut.view(), content.substr(1000, 2000));
  EXPECT_EQ(server.request_count(), 3u);

  server.ShortNextBodies(4, 1);
  Result<ByteBuffer> short_body = reader->GetRange(0, 4000);
  ASSERT_FALSE(short_body.ok());
  EXPECT_NE(short_body.status().ToString().find("asked for 4000 bytes"), std::string::npos)
      << short_body.status().ToString();
}

}  // namespace
}  // namespace vantri::quarn
