// The embedding endpoint client: one blocking HTTP POST per text to
// "<base>/embeddings", and the provider runtime built from a profile.
//
// Failures of a request are plain texts (returned as the error's message) that
// the caller shows inside `provider_runtime_error`. The bearer token is never
// part of any message, and it is never sent to another origin on a redirect.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/store_backend.h"
#include "lib/base/status.h"

namespace vantri::cli {

// Settings shared by every request of one provider runtime. Thread-safe: holds
// no mutable state; each request uses its own connection handle.
class HttpClient {
 public:
  // Fails only when the HTTP library cannot be initialised.
  static Result<std::shared_ptr<const HttpClient>> Create(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Only `Create` can make the key, so clients are built through it.
  class Key {
    friend class HttpClient;
    Key() = default;
  };
  HttpClient(Key, std::chrono::milliseconds timeout) : timeout_(timeout) {}

 private:
  std::chrono::milliseconds timeout_;
};

// Sends one embedding request for `input` and returns the first vector of the
// response, or the failure text as the error's message.
Result<std::vector<float>> RequestEmbedding(const HttpClient& client, std::string_view base_url,
                                            std::string_view model,
                                            const std::optional<std::string>& token,
                                            std::string_view input);

// Decodes a success body (exposed for tests and fuzzing); the error message is
// the program's failure text.
Result<std::vector<float>> DecodeEmbeddingResponse(std::string_view body,
                                                   std::string_view configured_model);

// The value of the environment variable `variable`, or `provider_secret_missing`
// when it is unset or not valid UTF-8. An empty value is returned as is.
Result<std::string> ReadProviderSecret(std::string_view profile, std::string_view variable);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view ReasonPhrase(long status);

// The embedder that a resolved profile gives a store.
class HttpEmbeddingProvider : public EmbeddingProvider {
 public:
  HttpEmbeddingProvider(std::string model, std::string base_url, std::optional<std::string> secret,
                        std::shared_ptr<const HttpClient> client, uint32_t dimensions);
  const std::string& model() const override { return model_; }
  uint32_t dimensions() const override { return dimensions_; }
  Result<std::vector<float>> Embed(std::string_view text) const override;

 private:
  std::string model_;
  std::string base_url_;
  std::optional<std::string> secret_;
  std::shared_ptr<const HttpClient> client_;
  uint32_t dimensions_;
};

struct ProviderRuntime {
  std::string model;
  uint32_t dimensions = 0;
  std::shared_ptr<const EmbeddingProvider> embedder;
};

// Loads the profile `name`, reads its secret, and probes its endpoint once with
// "vantri provider validation probe". `timeout` bounds each wait of a request.
Result<ProviderRuntime> ResolveEmbeddingProvider(
    std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vantri::cli
