#include "cli/embedding_client.h"

#include "cli/cli_error.h"
#include "cli/provider_config.h"
#include "tests/cli/cli_test_util.h"
#include "tests/cli/http_test_server.h"

namespace vantri::cli {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::Response;
using testing::TestHttpServer;

std::shared_ptr<const HttpClient> Client(int timeout_ms = 2000) {
  return HttpClient::Create(std::chrono::milliseconds(timeout_ms)).value();
}

HttpReply Ok(std::string body) { return HttpReply{Response(200, "OK", body)}; }

TEST(EmbeddingClientTest, SendsTheFixedRequestAndReturnsTheFirstVector) {
  TestHttpServer server([](const HttpRequest&) {
    return Ok(R"({"model":"m","data":[{"embedding":[1,-2,0.5e1]},{"embedding":[9]}],"x":{}})");
  });
  auto v = RequestEmbedding(*Client(), server.base() + "/api", "m", std::string("tok"),
                            "caf\xC3\xA9 \"q\"\n");
  ASSERT_OK(v);
  EXPECT_EQ(*v, (std::vector<float>{1.0f, -2.0f, 5.0f}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, "POST /api/embeddings HTTP/1.1");
  EXPECT_EQ(reqs[0].body, "{\"input\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"model\":\"m\"}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  ASSERT_OK(RequestEmbedding(*Client(), server.base(), "m", std::string(""), "x"));
  EXPECT_EQ(server.requests()[1].Header("Authorization"), "Bearer ");
  ASSERT_OK(RequestEmbedding(*Client(), server.base(), "m", std::nullopt, "x"));
  EXPECT_FALSE(server.requests()[2].Header("Authorization").has_value());
}

TEST(EmbeddingClientTest, FailureTextsOfStatusesAndBodies) {
  struct Case {
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {Response(404, "Not Found", "no such model\n"),
       "embedding request failed with status 404 Not Found: no such model"},
      {Response(503, "Unavailable", " \r\n "),
       "embedding request failed with status 503 Service Unavailable"},
      {Response(599, "Odd", ""), "embedding request failed with status 599 <unknown status code>"},
      {Response(200, "OK", "<html></html>"), "error decoding response body"},
      {Response(200, "OK", R"({"data":[{"embedding":["1"]}]})"), "error decoding response body"},
      {Response(200, "OK", R"({"data":[{"embedding":[1]}],"data":[]})"),
       "error decoding response body"},
      {Response(200, "OK", R"({"model":1,"data":[]})"), "error decoding response body"},
      {Response(200, "OK", R"({"data":[]})"), "embedding response did not include any vectors"},
      {Response(200, "OK", R"({"data":[{"embedding":[]},{"embedding":[1]}]})"),
       "embedding response contained an empty vector"},
      {Response(200, "OK", R"({"model":"M","data":[{"embedding":[1]}]})"),
       "embedding response model `M` did not match configured model `m`"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const HttpRequest&) { return HttpReply{c.reply}; });
    auto v = RequestEmbedding(*Client(), server.base(), "m", std::nullopt, "x");
    ASSERT_FALSE(v.ok()) << c.want;
    EXPECT_EQ(v.status().message(), c.want);
  }
  ASSERT_OK_AND_ASSIGN(auto ok, DecodeEmbeddingResponse(R"([null,[[[2]]]])", "m"));
  EXPECT_EQ(ok, std::vector<float>{2.0f});
  ASSERT_OK_AND_ASSIGN(auto big,
                       DecodeEmbeddingResponse(R"({"data":[{"embedding":[1e39]}]})", "m"));
  EXPECT_TRUE(std::isinf(big[0]));
}

TEST(EmbeddingClientTest, RefusesBadUrlsAndTokensBeforeSending) {
  auto client = Client();
  EXPECT_EQ(RequestEmbedding(*client, "", "m", std::nullopt, "x").status().message(),
            "builder error");
  EXPECT_EQ(
      RequestEmbedding(*client, "ftp://127.0.0.1:9", "m", std::nullopt, "x").status().message(),
      "builder error");
  EXPECT_EQ(RequestEmbedding(*client, "http://127.0.0.1:9", "m", std::string("a\nb"), "x")
                .status()
                .message(),
            "builder error");
}

TEST(EmbeddingClientTest, ConnectionFailuresAndTimeOuts) {
  int port;
  {
    TestHttpServer closed([](const HttpRequest&) { return HttpReply{}; });
    port = std::stoi(closed.base().substr(closed.base().rfind(':') + 1));
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto refused = RequestEmbedding(*Client(), base, "m", std::nullopt, "x");
  EXPECT_EQ(refused.status().message(), "error sending request for url (" + base + "/embeddings)");

  TestHttpServer slow_head([](const HttpRequest&) {
    return HttpReply{Response(200, "OK", R"({"data":[{"embedding":[1]}]})"), 600, 0};
  });
  auto late = RequestEmbedding(*Client(150), slow_head.base(), "m", std::nullopt, "x");
  EXPECT_EQ(late.status().message(),
            "error sending request for url (" + slow_head.base() + "/embeddings)");

  TestHttpServer slow_body([](const HttpRequest&) {
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\"", 0, 600};
  });
  auto partial = RequestEmbedding(*Client(150), slow_body.base(), "m", std::nullopt, "x");
  EXPECT_EQ(partial.status().message(), "error decoding response body");
}

TEST(EmbeddingClientTest, RedirectsKeepTheTokenOnTheirOrigin) {
  TestHttpServer other([](const HttpRequest&) { return Ok(R"({"data":[{"embedding":[3]}]})"); });
  std::string target = other.base() + "/v2/embeddings";
  TestHttpServer first([&](const HttpRequest& req) {
    if (req.request_line.find("/same") != std::string::npos) {
      return HttpReply{Response(307, "Temporary Redirect", "", "Location: /v1/embeddings\r\n")};
    }
    if (req.request_line.find("/v1/") != std::string::npos) {
      return HttpReply{Response(307, "Temporary Redirect", "", "Location: " + target + "\r\n")};
    }
    return HttpReply{Response(500, "Internal Server Error", "")};
  });
  auto v = RequestEmbedding(*Client(), first.base() + "/same", "m", std::string("secret"), "x");
  ASSERT_OK(v);
  EXPECT_EQ(*v, std::vector<float>{3.0f});
  auto first_reqs = first.requests();
  ASSERT_EQ(first_reqs.size(), 2u);
  EXPECT_EQ(first_reqs[1].Header("Authorization"), "Bearer secret");
  auto other_reqs = other.requests();
  ASSERT_EQ(other_reqs.size(), 1u);
  EXPECT_FALSE(other_reqs[0].Header("Authorization").has_value());

  std::string closed_base;
  {
    TestHttpServer closed([](const HttpRequest&) { return HttpReply{}; });
    closed_base = closed.base();
  }
  TestHttpServer dead_end([&](const HttpRequest&) {
    return HttpReply{
        Response(307, "Temporary Redirect", "", "Location: " + closed_base + "/embeddings\r\n")};
  });
  auto failed = RequestEmbedding(*Client(), dead_end.base(), "m", std::nullopt, "x");
  EXPECT_EQ(failed.status().message(),
            "error following redirect for url (" + dead_end.base() + "/embeddings)");

  TestHttpServer loop([](const HttpRequest&) {
    return HttpReply{Response(307, "Temporary Redirect", "", "Location: /embeddings\r\n")};
  });
  auto looping = RequestEmbedding(*Client(), loop.base(), "m", std::nullopt, "x");
  EXPECT_EQ(looping.status().message(),
            "error following redirect for url (" + loop.base() + "/embeddings)");
}

class ProviderRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VANTRI_CONFIG_HOME", dir_.path());
    env_.Set("VANTRI_TEST_TOKEN", "t0k");
  }
  vantri::testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(ProviderRuntimeTest, ResolveProbesOnceAndValidateReportsTheStore) {
  TestHttpServer server(
      [](const HttpRequest&) { return Ok(R"({"data":[{"embedding":[0.1,0.2,0.3]}]})"); });
  ProviderProfiles profiles;
  profiles["p"] = LocalProviderProfile{"m", server.base() + "/v1///", "VANTRI_TEST_TOKEN"};
  profiles["empty"] = LocalProviderProfile{"m", "", std::nullopt};
  ASSERT_OK(SaveProviderProfiles(dir_.Join("vantri/providers.toml"), profiles));
  ASSERT_OK_AND_ASSIGN(ProviderRuntime runtime, ResolveEmbeddingProvider("p"));
  EXPECT_EQ(runtime.dimensions, 3u);
  EXPECT_EQ(runtime.model, "m");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, "POST /v1/embeddings HTTP/1.1");
  EXPECT_EQ(reqs[0].body, R"({"input":"vantri provider validation probe","model":"m"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t0k");
  ASSERT_OK(runtime.embedder->Embed("again"));
  EXPECT_EQ(server.requests().size(), 2u);

  auto r = testing::RunVantri(
      {"--store", dir_.Join("no-store"), "providers", "validate", "--name", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1)),
            "providers validate: ok\nvalidated provider profile `p` with model=m dimensions=3 "
            "store_compatibility=store_not_initialized compatibility_detail=store has not been "
            "initialized yet");
  auto broken = ResolveEmbeddingProvider("empty");
  EXPECT_TRUE(broken.status().Is(CliErrorCode::kProviderRuntimeError));
  EXPECT_EQ(broken.status().message(),
            "provider `empty` validation or runtime setup failed: builder error");
}

}  // namespace
}  // namespace vantri::cli
