// A local embedding endpoint for tests and benchmarks: answers POST
// "<base>/embeddings" with a deterministic vector for the request's `input`,
// echoing its `model`, in the response form the embedding client reads.
//
// Every blank-separated word of the input adds +1 or -1 (the top bit of its
// hash) at the position its hash picks (hash mod the dimension), and the sum
// is scaled to unit length, so texts sharing words point the same way and
// unrelated texts are nearly orthogonal. The hash is 64-bit FNV-1a over the
// word's bytes. A text without words gives the zero vector.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "tests/cli/http_test_server.h"

namespace vantri::cli::testing {

inline constexpr size_t kFakeEmbeddingDimensions = 384;

inline std::vector<float> FakeEmbedding(std::string_view text,
                                        size_t dimensions = kFakeEmbeddingDimensions) {
  constexpr uint64_t kOffsetBasis = 14695981039346656037ULL;
  constexpr uint64_t kPrime = 1099511628211ULL;
  std::vector<float> v(dimensions, 0.0F);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      uint64_t h = kOffsetBasis;
      for (size_t i = start; i < end; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= kPrime;
      }
      v[h % dimensions] += (h >> 63) != 0 ? -1.0F : 1.0F;
    }
    start = end + 1;
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm > 0) {
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= scale;
  }
  return v;
}

// The reply to one request: 200 with the embedding, 404 for another path or
// method, 400 for a body without a string `input`.
inline HttpReply FakeEmbeddingReply(const HttpRequest& request, size_t dimensions) {
  const std::string_view line = request.request_line;
  const size_t path_end = line.rfind(' ');
  const bool is_post = line.rfind("POST ", 0) == 0;
  const std::string_view path =
      path_end == std::string_view::npos || path_end < 5 ? "" : line.substr(5, path_end - 5);
  constexpr std::string_view kSuffix = "/embeddings";
  if (!is_post || path.size() < kSuffix.size() ||
      path.substr(path.size() - kSuffix.size()) != kSuffix) {
    return {Response(404, "Not Found", "no such endpoint")};
  }
  auto body = json::Parse(request.body);
  const json::Value* input = nullptr;
  std::string model;
  if (body.ok() && body->type() == json::Type::kObject) {
    for (const auto& m : body->members()) {
      if (m.key == "input" && m.value.type() == json::Type::kString) input = &m.value;
      if (m.key == "model" && m.value.type() == json::Type::kString) {
        model = m.value.string_value();
      }
    }
  }
  if (input == nullptr) return {Response(400, "Bad Request", "input must be a string")};
  json::Value embedding = json::Value::Array();
  char number[32];
  for (float x : FakeEmbedding(input->string_value(), dimensions)) {
    std::snprintf(number, sizeof(number), "%.9g", static_cast<double>(x));
    embedding.Push(json::Value::NumberText(number));
  }
  json::Value item = json::Value::Object();
  item.Add("object", json::Value::String("embedding"));
  item.Add("index", json::Value::UInt(0));
  item.Add("embedding", std::move(embedding));
  json::Value data = json::Value::Array();
  data.Push(std::move(item));
  json::Value reply = json::Value::Object();
  reply.Add("object", json::Value::String("list"));
  reply.Add("model", json::Value::String(model));
  reply.Add("data", std::move(data));
  return {Response(200, "OK", json::WriteCompact(reply), "Content-Type: application/json\r\n")};
}

// The endpoint running on 127.0.0.1 until destroyed.
class FakeEmbeddingServer {
 public:
  explicit FakeEmbeddingServer(size_t dimensions = kFakeEmbeddingDimensions)
      : server_([dimensions](const HttpRequest& r) { return FakeEmbeddingReply(r, dimensions); }) {}
  // "http://127.0.0.1:<port>".
  std::string base() const { return server_.base(); }
  size_t requests() { return server_.requests().size(); }

 private:
  TestHttpServer server_;
};

}  // namespace vantri::cli::testing
