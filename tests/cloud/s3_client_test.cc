// The S3 client against the fake server: conditional puts (also when an
// answer is lost), multipart uploads, listings and bulk deletes, retries,
// short bodies, and each credential source of the default chain.
#include "engine/io/cloud/s3_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/io/cloud/credentials.h"
#include "engine/io/object_store.h"
#include "engine/io/writer.h"
#include "lib/base/file_util.h"
#include "lib/base/strings.h"
#include "tests/cloud/cloud_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using cloud_testing::ChainOf;
using cloud_testing::kKeyId;
using cloud_testing::kSecret;
using ::vantri::testing::FakeS3Request;

ObjectPath P(std::string_view text) { return ObjectPath::FromLoose(text); }

class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_testing::AddTestKeys(server_);
    client_ = MakeClient();
  }
  std::shared_ptr<ObjectClient> MakeClient(uint64_t max_retries = 3) {
    S3ClientConfig config;
    config.bucket = "bucket";
    config.endpoint = server_.endpoint();
    config.http.allow_http = true;
    config.retry.max_retries = max_retries;
    config.retry.init_backoff = std::chrono::milliseconds(1);
    config.credentials =
        std::make_shared<StaticCredentialProvider>(AwsCredential{kKeyId, kSecret, {}, {}});
    return MakeS3Client(config).value();
  }
  PutOptions Create() {
    PutOptions options;
    options.mode = PutMode::kCreate;
    return options;
  }

  ::vantri::testing::FakeS3Server server_;
  std::shared_ptr<ObjectClient> client_;
};

TEST_F(S3ClientTest, RoundTripAndSignatures) {
  ASSERT_OK_AND_ASSIGN(PutResult put,
                       client_->Put(P("dir/a b+c.txt"), ByteBuffer::CopyOf("hello")));
  EXPECT_TRUE(put.e_tag.has_value());
  EXPECT_EQ(server_.Object("bucket", "dir/a b+c.txt"), "hello");
  ASSERT_OK_AND_ASSIGN(GetResult got, client_->Get(P("dir/a b+c.txt")));
  EXPECT_EQ(got.bytes.view(), "hello");
  EXPECT_EQ(got.meta.e_tag, put.e_tag);
  ASSERT_OK_AND_ASSIGN(ByteBuffer range, client_->GetRange(P("dir/a b+c.txt"), 1, 4));
  EXPECT_EQ(range.view(), "ell");
  ASSERT_OK_AND_ASSIGN(ObjectMeta meta, client_->Head(P("dir/a b+c.txt")));
  EXPECT_EQ(meta.size, 5u);
  EXPECT_TRUE(client_->Head(P("nope")).status().Is(StoreErrorCode::kNotFound));
  EXPECT_TRUE(client_->Get(P("nope")).status().Is(StoreErrorCode::kNotFound));
  ASSERT_OK(client_->Copy(P("dir/a b+c.txt"), P("copy")));
  EXPECT_EQ(server_.Object("bucket", "copy"), "hello");
  ASSERT_OK(client_->Delete(P("copy")));
  ASSERT_OK(client_->Delete(P("copy")));  // deleting a missing object succeeds
  EXPECT_EQ(server_.signature_failures(), 0u);

  // A wrong secret is refused by the server's signature check.
  S3ClientConfig config;
  config.bucket = "bucket";
  config.endpoint = server_.endpoint();
  config.http.allow_http = true;
  config.credentials =
      std::make_shared<StaticCredentialProvider>(AwsCredential{kKeyId, "wrong", {}, {}});
  std::shared_ptr<ObjectClient> wrong = MakeS3Client(config).value();
  EXPECT_FALSE(wrong->Head(P("dir/a b+c.txt")).ok());
  EXPECT_GT(server_.signature_failures(), 0u);
  // Plain http:// needs allow_http.
  config.http.allow_http = false;
  EXPECT_FALSE(MakeS3Client(config).ok());
}

TEST_F(S3ClientTest, CreateOnlyPutsHaveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> wins{0}, taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        Result<PutResult> put = client_->PutOpts(P(StrCat("race", round)),
                                                 ByteBuffer::CopyOf(StrCat("w", i)), Create());
        if (put.ok()) ++wins;
        if (put.status().Is(StoreErrorCode::kAlreadyExists)) ++taken;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(taken.load(), 3);
  }
}

TEST_F(S3ClientTest, LostAnswerOfACreateIsOurWrite) {
  // The put takes effect, its answer is lost, the retry finds the object:
  // 412, but the bytes are ours, so it is a success.
  server_.DropNextResponse("PUT");
  ASSERT_OK_AND_ASSIGN(PutResult put,
                       client_->PutOpts(P("manifest"), ByteBuffer::CopyOf("mine"), Create()));
  EXPECT_TRUE(put.e_tag.has_value());
  EXPECT_EQ(server_.CountRequests("PUT"), 2u);
  // Someone else's object after a lost answer stays a conflict.
  server_.PutObject("bucket", "theirs", "theirs");
  server_.DropNextResponse("PUT");
  server_.FailNext(0, 503);
  Result<PutResult> other = client_->PutOpts(P("theirs"), ByteBuffer::CopyOf("mine"), Create());
  EXPECT_TRUE(other.status().Is(StoreErrorCode::kAlreadyExists)) << other.status().ToString();
  EXPECT_EQ(server_.Object("bucket", "theirs"), "theirs");
}

TEST_F(S3ClientTest, UpdateIfETagAndDisabledConditionalPuts) {
  ASSERT_OK_AND_ASSIGN(PutResult v1, client_->Put(P("doc"), ByteBuffer::CopyOf("v1")));
  PutOptions update;
  update.mode = PutMode::kUpdate;
  update.e_tag = v1.e_tag;
  ASSERT_OK_AND_ASSIGN(PutResult v2, client_->PutOpts(P("doc"), ByteBuffer::CopyOf("v2"), update));
  Result<PutResult> stale = client_->PutOpts(P("doc"), ByteBuffer::CopyOf("v3"), update);
  EXPECT_TRUE(stale.status().Is(StoreErrorCode::kPrecondition)) << stale.status().ToString();
  EXPECT_EQ(server_.Object("bucket", "doc"), "v2");
  update.e_tag = v2.e_tag;
  ASSERT_OK(client_->PutOpts(P("doc"), ByteBuffer::CopyOf("v3"), update).status());
  EXPECT_EQ(server_.Object("bucket", "doc"), "v3");

  S3ClientConfig config =
      S3ClientConfig::FromConfig({{"aws_conditional_put", "disabled"}, {"allow_http", "true"}},
                                 "bucket")
          .value();
  config.endpoint = server_.endpoint();
  config.credentials =
      std::make_shared<StaticCredentialProvider>(AwsCredential{kKeyId, kSecret, {}, {}});
  std::shared_ptr<ObjectClient> disabled = MakeS3Client(config).value();
  EXPECT_TRUE(disabled->PutOpts(P("x"), ByteBuffer::CopyOf("x"), Create())
                  .status()
                  .Is(StoreErrorCode::kNotImplemented));
  EXPECT_TRUE(client_->RenameIfNotExists(P("doc"), P("y")).Is(StoreErrorCode::kNotSupported));
}

TEST_F(S3ClientTest, CopyIfNotExistsModes) {
  server_.PutObject("bucket", "src", "source");
  server_.PutObject("bucket", "taken", "taken");
  for (const char* mode : {"multipart", "header:If-None-Match:*"}) {
    SCOPED_TRACE(mode);
    S3ClientConfig config =
        S3ClientConfig::FromConfig({{"aws_copy_if_not_exists", mode}, {"allow_http", "true"}},
                                   "bucket")
            .value();
    config.endpoint = server_.endpoint();
    config.credentials =
        std::make_shared<StaticCredentialProvider>(AwsCredential{kKeyId, kSecret, {}, {}});
    std::shared_ptr<ObjectClient> client = MakeS3Client(config).value();
    EXPECT_TRUE(client->CopyIfNotExists(P("src"), P("taken")).Is(StoreErrorCode::kAlreadyExists));
    EXPECT_EQ(server_.Object("bucket", "taken"), "taken");
    std::string target = StrCat("fresh-", mode[0]);
    ASSERT_OK(client->CopyIfNotExists(P("src"), P(target)));
    EXPECT_EQ(server_.Object("bucket", target), "source");
  }
  EXPECT_EQ(server_.open_uploads(), 0u);
}

TEST_F(S3ClientTest, MultipartUploadsOf100MB) {
  // Unsigned payloads: the parts are not hashed twice over (client and server).
  S3ClientConfig config;
  config.bucket = "bucket";
  config.endpoint = server_.endpoint();
  config.http.allow_http = true;
  config.unsigned_payload = true;
  config.credentials =
      std::make_shared<StaticCredentialProvider>(AwsCredential{kKeyId, kSecret, {}, {}});
  client_ = MakeS3Client(config).value();
  std::string data(100 << 20, '\0');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  for (bool constant : {true, false}) {
    ObjectWriterOptions options;
    options.initial_upload_size = 5 << 20;
    options.upload_concurrency = 8;
    options.use_constant_size_upload_parts = constant;
    std::string key = constant ? "big-constant" : "big-growing";
    ObjectWriter writer(client_, P(key), options);
    for (size_t at = 0; at < data.size(); at += 3 << 20) {
      ASSERT_OK(writer.Write(std::string_view(data).substr(at, 3 << 20)));
    }
    ASSERT_OK(writer.Shutdown().status());
    EXPECT_TRUE(server_.Object("bucket", key) == data) << key;
  }
  EXPECT_EQ(server_.open_uploads(), 0u);
  // An upload dropped before completion is aborted.
  {
    ASSERT_OK_AND_ASSIGN(auto upload, client_->PutMultipart(P("dropped")));
    ASSERT_OK(upload->PutPart(0, ByteBuffer::CopyOf("x")));
  }
  EXPECT_EQ(server_.open_uploads(), 0u);
  EXPECT_FALSE(server_.Object("bucket", "dropped").has_value());
}

TEST_F(S3ClientTest, ListingsAndBulkDelete) {
  for (int i = 0; i < 1205; ++i) {
    std::string number = std::to_string(i);
    server_.PutObject("bucket", "many/" + std::string(5 - number.size(), '0') + number, "x");
  }
  for (const char* key : {"many/sub/a", "many/sub/b", "many/zz/c", "other/d"}) {
    server_.PutObject("bucket", key, "y");
  }
  std::vector<std::string> all;
  auto listed = client_->List(P("many"));
  while (auto item = listed->Next()) {
    ASSERT_OK(item->status());
    all.push_back((*item)->location.str());
  }
  EXPECT_EQ(all.size(), 1208u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  std::vector<std::string> after;
  auto offset = client_->ListWithOffset(P("many"), P("many/01199"));
  while (auto item = offset->Next()) after.push_back((*item)->location.str());
  EXPECT_EQ(after,
            (std::vector<std::string>{"many/01200", "many/01201", "many/01202", "many/01203",
                                      "many/01204", "many/sub/a", "many/sub/b", "many/zz/c"}));

  ASSERT_OK_AND_ASSIGN(ListResult level, client_->ListWithDelimiter(P("many")));
  EXPECT_EQ(level.objects.size(), 1205u);
  ASSERT_EQ(level.common_prefixes.size(), 2u);
  EXPECT_EQ(level.common_prefixes[0].str(), "many/sub");

  server_.ClearRequests();
  std::vector<Result<ObjectPath>> paths;
  for (const std::string& key : all) paths.emplace_back(P(key));
  auto deleted = client_->DeleteStream(std::make_unique<VectorStream<ObjectPath>>(paths));
  size_t count = 0;
  while (auto item = deleted->Next()) {
    ASSERT_OK(item->status());
    ++count;
  }
  EXPECT_EQ(count, 1208u);
  EXPECT_EQ(server_.CountRequests("POST"), 2u);  // 1,000 keys a request
  EXPECT_EQ(server_.Keys("bucket"), std::vector<std::string>{"other/d"});
}

TEST_F(S3ClientTest, RetriesAndBodies) {
  server_.PutObject("bucket", "obj", std::string(1000, 'a'));
  // Transient failures are retried; the answer comes through.
  server_.FailNext(2, 503);
  server_.ClearRequests();
  ASSERT_OK(client_->Head(P("obj")).status());
  EXPECT_EQ(server_.request_count(), 3u);
  // More failures than retries: the request fails.
  server_.FailNext(10, 500);
  EXPECT_FALSE(client_->Head(P("obj")).ok());
  server_.FailNext(0, 500);
  // A 4xx other than throttling is final.
  server_.ClearRequests();
  EXPECT_FALSE(client_->Get(P("missing")).ok());
  EXPECT_EQ(server_.requests().size(), 1u);

  // A body cut mid-stream and a body shorter than asked are body failures of
  // a request that succeeded; neither is retried by the client.
  server_.CutNextBodies(1, 10);
  GetOptions range;
  range.range = std::make_pair(uint64_t{0}, uint64_t{500});
  ASSERT_OK_AND_ASSIGN(GetResult cut, client_->GetOpts(P("obj"), range));
  EXPECT_FALSE(cut.body_error.ok());
  server_.ShortNextBodies(1, 7);
  ASSERT_OK_AND_ASSIGN(GetResult short_body, client_->GetOpts(P("obj"), range));
  EXPECT_FALSE(short_body.body_error.ok());
  EXPECT_NE(short_body.body_error.ToString().find("asked for 500 bytes"), std::string::npos)
      << short_body.body_error.ToString();
  ASSERT_OK_AND_ASSIGN(GetResult whole, client_->GetOpts(P("obj"), range));
  EXPECT_OK(whole.body_error);
  EXPECT_EQ(whole.bytes.size(), 500u);
}

// --- Credential sources against the fake endpoints ------------------------------

class CredentialChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetIssuedCredentials({"ISSUEDKEY", "issued-secret", "issued-token"},
                                 "2099-01-01T00:00:00Z");
  }
  Result<AwsCredential> Provide(std::map<std::string, std::string> vars) {
    AwsChainSettings settings = ChainOf(std::move(vars));
    return DefaultCredentialChain(settings)->ProvideCredentials();
  }
  ::vantri::testing::FakeS3Server server_;
  vantri::testing::TempDir dir_;
};

TEST_F(CredentialChainTest, EachSource) {
  ASSERT_OK_AND_ASSIGN(AwsCredential env, Provide({{"AWS_ACCESS_KEY_ID", "E"},
                                                   {"AWS_SECRET_ACCESS_KEY", "S"},
                                                   {"AWS_SESSION_TOKEN", "T"}}));
  EXPECT_EQ(env.key_id, "E");
  EXPECT_EQ(env.token, "T");

  std::string credentials = dir_.Join("credentials");
  std::string config = dir_.Join("config");
  ASSERT_OK(WriteFileIfAbsent(credentials,
                              "[default]\naws_access_key_id = D\naws_secret_access_key = DS\n"
                              "[work]\naws_access_key_id = W\naws_secret_access_key = WS\n"));
  ASSERT_OK(WriteFileIfAbsent(config, "[profile work]\nregion = eu-west-3\n"));
  ASSERT_OK_AND_ASSIGN(AwsCredential profile, Provide({{"AWS_SHARED_CREDENTIALS_FILE", credentials},
                                                       {"AWS_CONFIG_FILE", config},
                                                       {"AWS_PROFILE", "work"}}));
  EXPECT_EQ(profile.key_id, "W");
  EXPECT_EQ(DefaultRegionChain(ChainOf({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "work"}})),
            "eu-west-3");
  EXPECT_EQ(DefaultRegionChain(ChainOf({{"AWS_REGION", "r1"}, {"AWS_DEFAULT_REGION", "r2"}})),
            "r1");

  std::string token_file = dir_.Join("token");
  ASSERT_OK(WriteFileIfAbsent(token_file, "web-token\n"));
  ASSERT_OK_AND_ASSIGN(AwsCredential web, Provide({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                                                   {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                                                   {"AWS_ENDPOINT_URL_STS", server_.endpoint()}}));
  EXPECT_EQ(web.key_id, "ISSUEDKEY");
  EXPECT_EQ(web.token, "issued-token");
  ASSERT_TRUE(web.expiry.has_value());
  const FakeS3Request sts = server_.requests().back();
  EXPECT_EQ(sts.method, "POST");
  EXPECT_NE(sts.body.find("WebIdentityToken=web-token"), std::string::npos);
  EXPECT_EQ(sts.raw_query, "");

  server_.SetContainerAuth("/creds/task", "Bearer abc");
  ASSERT_OK_AND_ASSIGN(
      AwsCredential container,
      Provide({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.endpoint() + "/creds/task"},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc"}}));
  EXPECT_EQ(container.secret_key, "issued-secret");
  EXPECT_FALSE(Provide({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.endpoint() + "/creds/task"},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong"}})
                   .ok());

  server_.set_region("sa-east-1");
  ASSERT_OK_AND_ASSIGN(AwsCredential imds,
                       Provide({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.endpoint()}}));
  EXPECT_EQ(imds.key_id, "ISSUEDKEY");
  EXPECT_EQ(
      DefaultRegionChain(ChainOf({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.endpoint()}})),
      "sa-east-1");
  server_.ClearRequests();
  Result<AwsCredential> disabled =
      Provide({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.endpoint()},
               {"AWS_EC2_METADATA_DISABLED", "true"}});
  EXPECT_FALSE(disabled.ok());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CredentialChainTest, SessionTokensAndExpress) {
  // Temporary credentials sign with their session token; S3 Express signs
  // with a session of its own, asked once.
  server_.AddCredentials({"TEMPKEY", "temp-secret", "temp-token"});
  server_.SetIssuedCredentials({"SESSIONKEY", "session-secret", "session-token"},
                               "2099-01-01T00:00:00Z");
  for (bool express : {false, true}) {
    S3ClientConfig config;
    config.bucket = "bucket";
    config.endpoint = server_.endpoint();
    config.http.allow_http = true;
    config.s3_express = express;
    config.credentials = std::make_shared<StaticCredentialProvider>(
        AwsCredential{"TEMPKEY", "temp-secret", "temp-token", {}});
    std::shared_ptr<ObjectClient> client = MakeS3Client(config).value();
    server_.ClearRequests();
    ASSERT_OK(client->Put(P("e"), ByteBuffer::CopyOf("x")).status());
    ASSERT_OK(client->Head(P("e")).status());
    EXPECT_EQ(server_.request_count(), express ? 3u : 2u);
    EXPECT_EQ(server_.signature_failures(), 0u);
  }
}

}  // namespace
}  // namespace vantri::quarn
