// Retried execution of write jobs that change existing rows (delete, update,
// merge insert).
//
// Such a job works in two steps: it prepares its changes against one version
// of the table without committing them (writing new data or deletion files as
// it goes), then commits them as a transaction read at that version. When
// another writer committed a change first that preparing again can resolve,
// the commit fails with `RetryableCommitConflict`; the run then waits a
// randomised back-off, reloads the table at its latest version and runs both
// steps again, until a commit succeeds, another error occurs, the retries are
// used up or the time budget is spent. Files written by abandoned attempts
// stay unreferenced; nothing is undone.
//
// Time budget: the first attempt is never limited. Every later step (prepare,
// commit, back-off wait) must finish before `start + retry_timeout`. Steps are
// blocking calls that cannot be interrupted, so a step is checked against its
// deadline when it returns: a prepare that returns late is dropped with the
// timeout error; a commit that returns late with a success is kept (the
// version exists, reporting a failure would be false), one that returns late
// with an error becomes the timeout error; a back-off wait that would end past
// the deadline is not slept at all and ends the run with the timeout error.
//
// Thread safety: one run belongs to the calling thread. The given job is only
// copied; each attempt works on its own copy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/core/backoff.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The two limits of one run.
struct ConflictRetryConfig {
  // Retries after the first attempt: at most conflict_retries + 1 attempts.
  uint32_t conflict_retries = 10;
  // Budget of the whole run, counted from its start.
  std::chrono::nanoseconds retry_timeout = std::chrono::seconds(30);
};

// The limits delete and update run with.
inline constexpr uint32_t kDefaultConflictRetries = 10;
inline constexpr std::chrono::seconds kDefaultRetryTimeout{30};

// A write job the run can repeat. `Prepared` is what one attempt prepared,
// `Output` what a successful commit yields.
template <typename Prepared, typename Output>
class ConflictRetryJob {
 public:
  using PreparedType = Prepared;
  using OutputType = Output;

  virtual ~ConflictRetryJob() = default;
  // An independent copy: changing it leaves this job as it is.
  virtual std::unique_ptr<ConflictRetryJob> Copy() const = 0;
  // Binds the job to `dataset`; later steps work on that version.
  virtual void UseDataset(std::shared_ptr<const Dataset> dataset) = 0;
  // Does the job's work against its bound dataset without committing.
  virtual Result<Prepared> Prepare() = 0;
  // Commits `prepared` as a transaction read at `dataset`'s version (the
  // version the job was bound to).
  virtual Result<Output> Commit(std::shared_ptr<const Dataset> dataset, Prepared prepared) = 0;
};

// Clock and sleeper of a run; tests substitute their own.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
};
// The monotonic clock and a real sleep.
RetryClock& SystemRetryClock();

// Test seams of a run; the defaults are the real clock and an OS-seeded
// back-off.
struct ConflictRetryEnv {
  RetryClock* clock = nullptr;
  std::optional<std::array<uint64_t, 4>> backoff_seed;
};

// TooMuchWriteContention "Attempted {attempts} times, but failed on
// retry_timeout of {seconds:.3} seconds.", the seconds shown as a
// single-precision number with three decimals.
Status RetryTimeoutError(uint32_t attempts, std::chrono::nanoseconds retry_timeout,
                         SourceLocation location = SourceLocation::Current());
// TooMuchWriteContention "Attempted {conflict_retries} retries.".
Status RetryLimitError(uint32_t conflict_retries,
                       SourceLocation location = SourceLocation::Current());

namespace retry_internal {

// The state of one run other than the job: start time, current dataset and
// back-off. Non-template so the loop's rules live in one place.
class RunState {
 public:
  RunState(std::shared_ptr<const Dataset> dataset, const ConflictRetryConfig& config,
           const ConflictRetryEnv& env);

  const std::shared_ptr<const Dataset>& current() const { return current_; }

  // A step's bound, fixed when the step is set up: none on the first attempt.
  struct StepBound {
    uint32_t attempt = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  StepBound BeginStep();
  // True when the step set up with `bound` returned after its deadline.
  bool Expired(const StepBound& bound);
  Status TimeoutFor(const StepBound& bound) const;

  // After a retryable conflict: checks both limits, waits the back-off and
  // reloads the latest version. OK means: run the next attempt.
  Status RetryAfterConflict();

 private:
  ConflictRetryConfig config_;
  RetryClock* clock_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<const Dataset> current_;
  SlotBackoff backoff_;
};

}  // namespace retry_internal

// Runs `job` on `dataset` within `config`; yields the result of the first
// successful commit. Errors: the prepare step's error (never retried); a
// commit error other than RetryableCommitConflict, unchanged; the reload's
// error; RetryLimitError / RetryTimeoutError when a limit is reached.
template <typename Prepared, typename Output>
Result<Output> RunWithConflictRetries(const ConflictRetryJob<Prepared, Output>& job,
                                      std::shared_ptr<const Dataset> dataset,
                                      const ConflictRetryConfig& config,
                                      const ConflictRetryEnv& env = {}) {
  retry_internal::RunState run(std::move(dataset), config, env);
  while (true) {
    std::unique_ptr<ConflictRetryJob<Prepared, Output>> attempt = job.Copy();
    attempt->UseDataset(run.current());

    const retry_internal::RunState::StepBound prepare_bound = run.BeginStep();
    Result<Prepared> prepared = attempt->Prepare();
    if (run.Expired(prepare_bound)) return run.TimeoutFor(prepare_bound);
    if (!prepared.ok()) return std::move(prepared).status();

    const retry_internal::RunState::StepBound commit_bound = run.BeginStep();
    Result<Output> committed = attempt->Commit(run.current(), std::move(prepared).value());
    if (committed.ok()) return committed;
    if (run.Expired(commit_bound)) return run.TimeoutFor(commit_bound);
    if (!committed.status().Is(ErrorKind::kRetryableCommitConflict)) return committed;
    attempt.reset();
    TRY(run.RetryAfterConflict());
  }
}

}  // namespace vantri::quarn
