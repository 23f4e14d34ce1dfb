// Small helpers shared by the full-text build steps.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "lib/base/future.h"

namespace vantri::quarn {

// An elapsed time as a decimal number with the largest fitting unit among
// s, ms, µs and ns ("1.5s", "250ms", "12.25µs", "80ns").
std::string FormatElapsed(std::chrono::nanoseconds elapsed);

// A job on a thread of its own, for work that waits on the process pools
// (reads through an index store) and so must not occupy one of their threads.
// The destructor joins the thread.
template <typename T>
class OwnThreadJob {
 public:
  // `fn` returns Result<T>.
  template <typename F>
  explicit OwnThreadJob(F&& fn) {
    Promise<T> promise;
    future_ = promise.GetFuture();
    thread_ = std::thread(
        [fn = std::forward<F>(fn), promise = std::move(promise)]() mutable { promise.Set(fn()); });
  }
  OwnThreadJob(OwnThreadJob&&) noexcept = default;
  OwnThreadJob& operator=(OwnThreadJob&&) = delete;
  OwnThreadJob(const OwnThreadJob&) = delete;
  OwnThreadJob& operator=(const OwnThreadJob&) = delete;
  ~OwnThreadJob() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the result. REQUIRES: called once.
  Result<T> Get() {
    Result<T> r = future_.Get();
    thread_.join();
    return r;
  }

 private:
  Future<T> future_;
  std::thread thread_;
};

}  // namespace vantri::quarn
