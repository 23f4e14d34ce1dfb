// Process-wide I/O settings read from the environment once, on first use:
// the largest single read, the writer's part sizes and concurrency, the
// connection-reset retries, and the process-wide cap on reads in progress.
// `QUARN_IO_THREADS` is read on every call of `ObjectStore::io_parallelism`.
//
// The `Compute*` functions are the pure parsing rules, for tests; the others
// compute once and return the same value (or refusal) for the process' life.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/base/env.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr uint64_t kDefaultMaxIopSize = 16 * 1024 * 1024;
inline constexpr uint64_t kMinUploadSize = 5 * 1024 * 1024;
inline constexpr uint64_t kMaxUploadSize = 5ull * 1024 * 1024 * 1024;
inline constexpr uint64_t kDefaultUploadConcurrency = 10;
inline constexpr uint16_t kDefaultConnResetRetries = 20;
inline constexpr uint64_t kDefaultProcessIoThreadsLimit = 128;

// An unsigned decimal number: an optional single "+", then digits only, not
// above `max`. Anything else is nullopt.
std::optional<uint64_t> ParseUnsignedSetting(std::string_view text, uint64_t max = UINT64_MAX);

// QUARN_MAX_IOP_SIZE: unset gives 16 MiB; an unparsable value or 0 is refused.
Result<uint64_t> ComputeMaxIopSize(const EnvLookup& env);
// QUARN_INITIAL_UPLOAD_SIZE: unparsable gives 5 MiB; out of [5 MiB, 5 GiB] is refused.
Result<uint64_t> ComputeInitialUploadSize(const EnvLookup& env);
// QUARN_UPLOAD_CONCURRENCY: unparsable gives 10; 0 is refused (no part could upload).
Result<uint64_t> ComputeUploadConcurrency(const EnvLookup& env);
// QUARN_CONN_RESET_RETRIES: unparsable or above 65,535 gives 20.
uint16_t ComputeConnResetRetries(const EnvLookup& env);
// QUARN_PROCESS_IO_THREADS_LIMIT: nullopt means no limit (a value of 0 or below).
std::optional<uint64_t> ComputeProcessIoThreadsLimit(const EnvLookup& env);
// QUARN_IO_THREADS: nullopt when unset; an unparsable value or 0 is refused.
Result<std::optional<uint64_t>> ComputeIoThreads(const EnvLookup& env);

Result<uint64_t> DefaultMaxIopSize();
Result<uint64_t> InitialUploadSize();
Result<uint64_t> UploadConcurrency();
uint16_t MaxConnResetRetries();

// The process-wide pool of read permits shared by every scan scheduler.
class ReadPermits {
 public:
  explicit ReadPermits(uint64_t permits) : available_(permits) {}
  void Acquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t available_;
};
// Null when the limit is off.
ReadPermits* ProcessReadPermits();

}  // namespace vantri::quarn
