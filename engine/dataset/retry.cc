#include "engine/dataset/retry.h"

#include <cstdio>
#include <limits>
#include <thread>

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace retry_detail {

class SteadyRetryClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

// Far enough ahead never to fire: thirty 365-day years.
constexpr std::chrono::seconds kNeverSeconds{946080000};

}  // namespace retry_detail

RetryClock& SystemRetryClock() {
  static retry_detail::SteadyRetryClock clock;
  return clock;
}

Status RetryTimeoutError(uint32_t attempts, std::chrono::nanoseconds retry_timeout,
                         SourceLocation location) {
  const int64_t nanos = retry_timeout.count();
  const float seconds =
      static_cast<float>(nanos / 1000000000) + static_cast<float>(nanos % 1000000000) / 1e9f;
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(seconds));
  return Error::TooMuchWriteContention(
      StrFormat("Attempted {} times, but failed on retry_timeout of {} seconds.", attempts, text),
      location);
}

Status RetryLimitError(uint32_t conflict_retries, SourceLocation location) {
  return Error::TooMuchWriteContention(StrFormat("Attempted {} retries.", conflict_retries),
                                       location);
}

namespace retry_internal {

RunState::RunState(std::shared_ptr<const Dataset> dataset, const ConflictRetryConfig& config,
                   const ConflictRetryEnv& env)
    : config_(config),
      clock_(env.clock != nullptr ? env.clock : &SystemRetryClock()),
      start_(clock_->Now()),
      current_(std::move(dataset)),
      backoff_(env.backoff_seed.has_value() ? SlotBackoff(*env.backoff_seed) : SlotBackoff()) {
  // A negative budget is no budget at all.
  if (config_.retry_timeout.count() < 0) config_.retry_timeout = std::chrono::nanoseconds(0);
}

RunState::StepBound RunState::BeginStep() {
  StepBound bound;
  bound.attempt = backoff_.attempt_count();
  if (bound.attempt == 0) return bound;
  const auto now = clock_->Now();
  const auto elapsed = now - start_;
  const std::chrono::nanoseconds remaining =
      elapsed > config_.retry_timeout
          ? std::chrono::nanoseconds(0)
          : std::chrono::duration_cast<std::chrono::nanoseconds>(config_.retry_timeout - elapsed);
  const auto headroom = std::chrono::steady_clock::time_point::max() - now;
  bound.deadline = remaining < headroom ? now + remaining : now + retry_detail::kNeverSeconds;
  return bound;
}

bool RunState::Expired(const StepBound& bound) {
  return bound.deadline.has_value() && clock_->Now() > *bound.deadline;
}

Status RunState::TimeoutFor(const StepBound& bound) const {
  return RetryTimeoutError(bound.attempt + 1, config_.retry_timeout);
}

Status RunState::RetryAfterConflict() {
  const uint32_t attempt = backoff_.attempt_count();
  if (attempt >= config_.conflict_retries) return RetryLimitError(config_.conflict_retries);
  const auto elapsed = clock_->Now() - start_;
  if (elapsed > config_.retry_timeout) {
    return RetryTimeoutError(attempt + 1, config_.retry_timeout);
  }
  if (attempt == 0) {
    // The slot is 110 % of the first attempt's duration.
    const uint64_t millis = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const unsigned __int128 slot = static_cast<unsigned __int128>(millis) * 11 / 10;
    backoff_.set_unit(static_cast<uint32_t>(slot));
  }
  const BackoffMillis wait = backoff_.NextBackoff();
  // The wait is bounded like every step after the first attempt.
  const StepBound bound = BeginStep();
  const auto wait_ns =
      wait.count() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000)
          ? std::chrono::nanoseconds::max()
          : std::chrono::nanoseconds(static_cast<int64_t>(wait.count()) * 1000000);
  if (bound.deadline.has_value() && wait_ns > *bound.deadline - clock_->Now()) {
    return TimeoutFor(bound);
  }
  clock_->SleepFor(wait_ns);

  Dataset reloaded = *current_;
  TRY(reloaded.CheckoutLatest());
  current_ = std::make_shared<const Dataset>(std::move(reloaded));
  return Status::OK();
}

}  // namespace retry_internal

}  // namespace vantri::quarn
