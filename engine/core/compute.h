// The engine's compute pool: CPU-bound jobs run here, off the threads that
// wait on I/O. Its size is `NumComputeIntensiveCpus()`; its threads are named
// "quarn-cpu" and live for the whole process.
//
// Thread safety: any thread may submit jobs at any time.
#pragma once

#include <utility>

#include "engine/core/settings.h"
#include "lib/base/executor.h"

namespace vantri::quarn {

// The process-wide pool, started on first use; an error when the pool size
// settings are malformed.
Result<ThreadPool*> ComputePool();

// Submits `job` at once and returns its future. A job whose future is dropped
// still runs to its end. A job of the compute pool must not wait on another
// compute job (see executor.h).
template <typename F>
auto RunOnComputePool(F&& job)
    -> decltype(std::declval<ThreadPool&>().Submit(std::forward<F>(job))) {
  using FutureType = decltype(std::declval<ThreadPool&>().Submit(std::forward<F>(job)));
  Result<ThreadPool*> pool = ComputePool();
  if (!pool.ok()) return FutureType::Ready(pool.status());
  return (*pool)->Submit(std::forward<F>(job));
}

}  // namespace vantri::quarn
