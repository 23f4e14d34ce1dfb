// Storage options: the free-form text settings a store location is opened
// with, their typed retry settings, and the accessor that holds a store's
// options over its lifetime and refreshes them from a provider before they
// expire.
//
// Thread safety: `StorageOptions` is a plain value. `StorageOptionsAccessor`
// may be shared and used from many threads; at most one refresh runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::quarn {

using StorageOptionsMap = std::map<std::string, std::string>;

class StorageOptions {
 public:
  StorageOptions() = default;
  explicit StorageOptions(StorageOptionsMap options) : options_(std::move(options)) {}

  // The caller's options after the environment overrides: AZURE_STORAGE_ALLOW_HTTP,
  // AZURE_STORAGE_USE_HTTP and AWS_ALLOW_HTTP write `allow_http` (the last set
  // one wins); OBJECT_STORE_CLIENT_MAX_RETRIES and
  // OBJECT_STORE_CLIENT_RETRY_TIMEOUT write `client_max_retries` and
  // `client_retry_timeout`.
  static StorageOptions New(StorageOptionsMap options);

  const StorageOptionsMap& map() const noexcept { return options_; }
  StorageOptionsMap& map() noexcept { return options_; }

  // Typed settings; keys compare ignoring ASCII case; an unusable value gives
  // the default (10, 180 and 3).
  uint64_t client_max_retries() const;
  uint64_t client_retry_timeout() const;
  uint64_t download_retry_count() const;

 private:
  uint64_t TypedLookup(std::string_view key, uint64_t fallback) const;
  StorageOptionsMap options_;
};

// Supplies fresh options for an accessor. Implemented by callers.
class StorageOptionsProvider {
 public:
  virtual ~StorageOptionsProvider() = default;
  virtual std::string DebugString() const = 0;
  // New options, or nullopt when the provider has none.
  virtual Result<std::optional<StorageOptionsMap>> FetchStorageOptions() = 0;
  virtual std::string ProviderId() const = 0;
};

class StorageOptionsAccessor {
  struct Passkey {};

 public:
  // Use the factories below.
  StorageOptionsAccessor(Passkey, StorageOptionsMap options,
                         std::shared_ptr<StorageOptionsProvider> provider);
  static std::shared_ptr<StorageOptionsAccessor> WithInitialOptions(StorageOptionsMap options);
  static std::shared_ptr<StorageOptionsAccessor> WithInitialOptionsAndProvider(
      StorageOptionsMap options, std::shared_ptr<StorageOptionsProvider> provider);
  // The `refresh_offset_millis` option, else 60 seconds.
  static std::chrono::milliseconds RefreshOffsetFromOptions(const StorageOptionsMap& options);

  const StorageOptionsMap& initial_options() const noexcept { return initial_options_; }
  bool has_provider() const noexcept { return provider_ != nullptr; }
  const std::shared_ptr<StorageOptionsProvider>& provider() const noexcept { return provider_; }
  std::chrono::milliseconds refresh_offset() const noexcept { return refresh_offset_; }

  // The current options, refreshed from the provider once now is within the
  // refresh offset of their expiry. Without a provider, stale options give the
  // initial options.
  Result<StorageOptionsMap> GetStorageOptions();

  // Identity text: the provider's id, or "static_options_" and a SipHash-1-3
  // of the initial options in lower-case hex.
  std::string AccessorId() const;
  std::string DebugString() const;

  // The clock, in milliseconds since the Unix epoch; replaceable for tests.
  using Clock = uint64_t (*)();
  void set_clock_for_testing(Clock clock) { clock_ = clock; }

 private:
  struct Cached {
    StorageOptionsMap options;
    std::optional<uint64_t> expires_at_millis;
  };
  bool Usable(const Cached& cached) const;

  StorageOptionsMap initial_options_;
  std::shared_ptr<StorageOptionsProvider> provider_;
  std::shared_mutex mu_;
  Cached cache_;
  std::chrono::milliseconds refresh_offset_;
  Clock clock_;
};

}  // namespace vantri::quarn
