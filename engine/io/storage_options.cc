#include "engine/io/storage_options.h"

#include <cstring>
#include <thread>

#include "engine/core/error.h"
#include "engine/io/settings.h"
#include "lib/base/env.h"
#include "lib/base/hash.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace storage_options_detail {

constexpr std::string_view kLogTarget = "quarn_io::object_store::storage_options";

uint64_t SystemNowMillis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<uint64_t> ExactNumber(const StorageOptionsMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return ParseUnsignedSetting(it->second);
}

}  // namespace storage_options_detail

StorageOptions StorageOptions::New(StorageOptionsMap options) {
  static constexpr std::pair<const char*, const char*> kOverrides[] = {
      {"AZURE_STORAGE_ALLOW_HTTP", "allow_http"},
      {"AZURE_STORAGE_USE_HTTP", "allow_http"},
      {"AWS_ALLOW_HTTP", "allow_http"},
      {"OBJECT_STORE_CLIENT_MAX_RETRIES", "client_max_retries"},
      {"OBJECT_STORE_CLIENT_RETRY_TIMEOUT", "client_retry_timeout"},
  };
  for (const auto& [variable, key] : kOverrides) {
    EnvLookup env = LookupEnv(variable);
    if (env.state == EnvLookup::State::kValue || env.state == EnvLookup::State::kEmpty) {
      options[key] = env.value;
    }
  }
  return StorageOptions(std::move(options));
}

uint64_t StorageOptions::TypedLookup(std::string_view key, uint64_t fallback) const {
  for (const auto& [k, v] : options_) {
    if (k.size() == key.size() && EqualsIgnoreAsciiCase(k, key)) {
      return ParseUnsignedSetting(v).value_or(fallback);
    }
  }
  return fallback;
}

uint64_t StorageOptions::client_max_retries() const {
  return TypedLookup("client_max_retries", 10);
}
uint64_t StorageOptions::client_retry_timeout() const {
  return TypedLookup("client_retry_timeout", 180);
}
uint64_t StorageOptions::download_retry_count() const {
  return TypedLookup("download_retry_count", 3);
}

StorageOptionsAccessor::StorageOptionsAccessor(Passkey, StorageOptionsMap options,
                                               std::shared_ptr<StorageOptionsProvider> provider)
    : initial_options_(options),
      provider_(std::move(provider)),
      refresh_offset_(RefreshOffsetFromOptions(options)),
      clock_(&storage_options_detail::SystemNowMillis) {
  cache_.expires_at_millis = storage_options_detail::ExactNumber(options, "expires_at_millis");
  cache_.options = std::move(options);
}

std::shared_ptr<StorageOptionsAccessor> StorageOptionsAccessor::WithInitialOptions(
    StorageOptionsMap options) {
  return std::make_shared<StorageOptionsAccessor>(Passkey{}, std::move(options), nullptr);
}

std::shared_ptr<StorageOptionsAccessor> StorageOptionsAccessor::WithInitialOptionsAndProvider(
    StorageOptionsMap options, std::shared_ptr<StorageOptionsProvider> provider) {
  return std::make_shared<StorageOptionsAccessor>(Passkey{}, std::move(options),
                                                  std::move(provider));
}

std::chrono::milliseconds StorageOptionsAccessor::RefreshOffsetFromOptions(
    const StorageOptionsMap& options) {
  std::optional<uint64_t> ms =
      storage_options_detail::ExactNumber(options, "refresh_offset_millis");
  return std::chrono::milliseconds(ms.value_or(60000));
}

bool StorageOptionsAccessor::Usable(const Cached& cached) const {
  if (!cached.expires_at_millis.has_value()) return true;
  return clock_() + static_cast<uint64_t>(refresh_offset_.count()) < *cached.expires_at_millis;
}

Result<StorageOptionsMap> StorageOptionsAccessor::GetStorageOptions() {
  while (true) {
    {
      std::shared_lock<std::shared_mutex> read(mu_);
      if (Usable(cache_)) return cache_.options;
    }
    if (provider_ == nullptr) return initial_options_;
    std::unique_lock<std::shared_mutex> write(mu_, std::try_to_lock);
    if (!write.owns_lock()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (Usable(cache_)) return cache_.options;
    if (LogEnabled(LogLevel::kDebug)) {
      Log(LogLevel::kDebug, storage_options_detail::kLogTarget,
          StrFormat("Refreshing storage options from provider: {}", provider_->ProviderId()));
    }
    Result<std::optional<StorageOptionsMap>> fetched = provider_->FetchStorageOptions();
    if (!fetched.ok()) {
      return Error::IOMessage(
          StrFormat("Failed to fetch storage options: {}", fetched.status().error().Display()));
    }
    if (!fetched->has_value()) return initial_options_;
    StorageOptionsMap fresh = std::move(**fetched);
    std::optional<uint64_t> expiry =
        storage_options_detail::ExactNumber(fresh, "expires_at_millis");
    if (LogEnabled(LogLevel::kDebug)) {
      if (expiry.has_value()) {
        uint64_t now = clock_();
        uint64_t seconds = *expiry > now ? (*expiry - now) / 1000 : 0;
        Log(LogLevel::kDebug, storage_options_detail::kLogTarget,
            StrFormat("Successfully refreshed storage options from provider: {}, options expire in "
                      "{} seconds",
                      provider_->ProviderId(), seconds));
      } else {
        Log(LogLevel::kDebug, storage_options_detail::kLogTarget,
            StrFormat("Successfully refreshed storage options from provider: {} (no expiration)",
                      provider_->ProviderId()));
      }
    }
    cache_.options = fresh;
    cache_.expires_at_millis = expiry;
    return fresh;
  }
}

std::string StorageOptionsAccessor::AccessorId() const {
  if (provider_ != nullptr) return provider_->ProviderId();
  if (initial_options_.empty()) return "empty_accessor";
  // Ascending byte order of the keys; std::map of std::string sorts that way.
  std::string fed;
  for (const auto& [key, value] : initial_options_) {
    fed.append(key);
    fed.push_back('\xff');
    fed.append("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
    fed.append(value);
    fed.push_back('\xff');
  }
  uint64_t hash = SipHash13(0, 0, fed);
  char hex[17];
  int n = 0;
  const char* digits = "0123456789abcdef";
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    int d = static_cast<int>((hash >> shift) & 15);
    if (d != 0) started = true;
    if (started) hex[n++] = digits[d];
  }
  if (n == 0) hex[n++] = '0';
  return StrCat("static_options_", std::string_view(hex, static_cast<size_t>(n)));
}

std::string StorageOptionsAccessor::DebugString() const {
  return StrFormat(
      "StorageOptionsAccessor {{ has_initial_options: {}, has_provider: {}, refresh_offset: {}ms "
      "}}",
      !initial_options_.empty(), provider_ != nullptr, refresh_offset_.count());
}

}  // namespace vantri::quarn
