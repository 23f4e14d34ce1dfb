#include "engine/io/settings.h"

#include <charconv>

#include "engine/core/error.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

std::optional<uint64_t> ParseUnsignedSetting(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

Result<uint64_t> ComputeMaxIopSize(const EnvLookup& env) {
  if (env.state == EnvLookup::State::kUnset || env.state == EnvLookup::State::kInvalidUtf8) {
    return kDefaultMaxIopSize;
  }
  std::optional<uint64_t> value = ParseUnsignedSetting(env.value);
  if (!value.has_value() || *value == 0) {
    return Error::InvalidInputMessage(
        StrFormat("QUARN_MAX_IOP_SIZE must be a positive whole number of bytes, got {}",
                  QuoteString(env.value)));
  }
  return *value;
}

Result<uint64_t> ComputeInitialUploadSize(const EnvLookup& env) {
  if (env.state != EnvLookup::State::kValue) return kMinUploadSize;
  std::optional<uint64_t> value = ParseUnsignedSetting(env.value);
  if (!value.has_value()) return kMinUploadSize;
  if (*value < kMinUploadSize) {
    return Error::InvalidInputMessage("QUARN_INITIAL_UPLOAD_SIZE must be at least 5MB");
  }
  if (*value > kMaxUploadSize) {
    return Error::InvalidInputMessage("QUARN_INITIAL_UPLOAD_SIZE must be at most 5GB");
  }
  return *value;
}

Result<uint64_t> ComputeUploadConcurrency(const EnvLookup& env) {
  if (env.state != EnvLookup::State::kValue) return kDefaultUploadConcurrency;
  std::optional<uint64_t> value = ParseUnsignedSetting(env.value);
  if (!value.has_value()) return kDefaultUploadConcurrency;
  if (*value == 0) {
    return Error::InvalidInputMessage("QUARN_UPLOAD_CONCURRENCY must be at least 1");
  }
  return *value;
}

uint16_t ComputeConnResetRetries(const EnvLookup& env) {
  if (env.state != EnvLookup::State::kValue) return kDefaultConnResetRetries;
  std::optional<uint64_t> value = ParseUnsignedSetting(env.value, UINT16_MAX);
  return value.has_value() ? static_cast<uint16_t>(*value) : kDefaultConnResetRetries;
}

std::optional<uint64_t> ComputeProcessIoThreadsLimit(const EnvLookup& env) {
  if (env.state == EnvLookup::State::kUnset || env.state == EnvLookup::State::kInvalidUtf8) {
    return kDefaultProcessIoThreadsLimit;
  }
  std::string_view text = env.value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude =
      ParseUnsignedSetting(text, negative ? 2147483648ull : 2147483647ull);
  if (text.empty() || text.front() == '+' || !magnitude.has_value()) {
    Log(LogLevel::kWarn, "quarn_io::scheduler",
        StrFormat("Ignoring invalid QUARN_PROCESS_IO_THREADS_LIMIT: {}", env.value));
    return kDefaultProcessIoThreadsLimit;
  }
  if (negative || *magnitude == 0) return std::nullopt;
  return *magnitude;
}

Result<std::optional<uint64_t>> ComputeIoThreads(const EnvLookup& env) {
  if (env.state == EnvLookup::State::kUnset || env.state == EnvLookup::State::kInvalidUtf8) {
    return std::optional<uint64_t>();
  }
  std::optional<uint64_t> value = ParseUnsignedSetting(env.value);
  if (!value.has_value() || *value == 0) {
    return Error::InvalidInputMessage(StrFormat(
        "QUARN_IO_THREADS must be a positive whole number, got {}", QuoteString(env.value)));
  }
  return value;
}

Result<uint64_t> DefaultMaxIopSize() {
  static const Result<uint64_t> value = ComputeMaxIopSize(LookupEnv("QUARN_MAX_IOP_SIZE"));
  return value;
}

Result<uint64_t> InitialUploadSize() {
  static const Result<uint64_t> value =
      ComputeInitialUploadSize(LookupEnv("QUARN_INITIAL_UPLOAD_SIZE"));
  return value;
}

Result<uint64_t> UploadConcurrency() {
  static const Result<uint64_t> value =
      ComputeUploadConcurrency(LookupEnv("QUARN_UPLOAD_CONCURRENCY"));
  return value;
}

uint16_t MaxConnResetRetries() {
  static const uint16_t value = ComputeConnResetRetries(LookupEnv("QUARN_CONN_RESET_RETRIES"));
  return value;
}

void ReadPermits::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return available_ > 0; });
  --available_;
}

void ReadPermits::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++available_;
  }
  cv_.notify_one();
}

ReadPermits* ProcessReadPermits() {
  static ReadPermits* const permits = []() -> ReadPermits* {
    std::optional<uint64_t> limit =
        ComputeProcessIoThreadsLimit(LookupEnv("QUARN_PROCESS_IO_THREADS_LIMIT"));
    if (!limit.has_value()) return nullptr;
    // Never destroyed: I/O threads may still release permits while the
    // process exits.
    return std::make_unique<ReadPermits>(*limit).release();
  }();
  return permits;
}

}  // namespace vantri::quarn
