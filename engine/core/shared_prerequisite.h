// A piece of work that starts at once in the background and whose outcome
// several later steps need. Any number of threads may wait for it; all see
// the same outcome, and the value can be read again as often as asked.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "engine/core/error.h"
#include "lib/base/executor.h"
#include "lib/base/status.h"

namespace vantri::quarn {

template <typename T>
class SharedPrerequisite {
 public:
  // Runs a job in the background. The default runs it on the process's
  // background threads (not a pool thread, so the job may wait on any pool),
  // so the job runs to its end whatever happens to the prerequisite.
  using Spawner = std::function<void(std::function<void()>)>;

  // Starts `task` at once. Its error is kept as its display text only.
  static std::shared_ptr<SharedPrerequisite> Start(std::function<Result<T>()> task,
                                                   const Spawner& spawn = OnBackgroundThread) {
    auto self = std::make_shared<SharedPrerequisite>(Tag{});
    spawn([self, task = std::move(task)] {
      Result<T> outcome = task();
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        if (outcome.ok()) {
          self->state_.template emplace<1>(std::move(outcome).value());
        } else {
          self->state_.template emplace<2>(outcome.status().ToString());
        }
      }
      self->cv_.notify_all();
    });
    return self;
  }

  // Blocks until the outcome is known: OK for a value, PrerequisiteFailed
  // with the stored text for a failure. May be called any number of times.
  Status WaitReady(SourceLocation location = SourceLocation::Current()) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return state_.index() != 0; });
    if (state_.index() == 2) return Error::PrerequisiteFailed(std::get<2>(state_), location);
    return Status::OK();
  }

  // A copy of the value. REQUIRES: WaitReady() returned OK; a breach stops the
  // process rather than hand out a value that was never stored.
  T ReadyValue() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_.index() == 1) return std::get<1>(state_);
    std::string message = "SharedPrerequisite cached value accessed without call to wait_ready";
    if (state_.index() == 2) message += std::get<2>(state_);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }

  // Runs `job` on `BackgroundThreads()`; on the calling thread once those have
  // shut down (the process is ending), so that no waiter is left waiting.
  static void OnBackgroundThread(std::function<void()> job) {
    auto shared = std::make_shared<std::function<void()>>(std::move(job));
    Future<void> started = BackgroundThreads().Submit([shared] { (*shared)(); });
    if (started.IsReady() && !started.Get().ok() && *shared) (*shared)();
  }

 private:
  struct Tag {};

 public:
  explicit SharedPrerequisite(Tag) {}

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Pending, Ready(value), Failed(display text).
  std::variant<std::monostate, T, std::string> state_;
};

}  // namespace vantri::quarn
