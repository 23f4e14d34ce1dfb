// Shared helpers of the vector benchmark programs: timing, data, and the
// FAISS set-up (single-threaded BLAS, which BLAS is loaded).
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/random.h"

namespace vantri::bench {

inline double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The best time of `repeats` runs of `fn`.
template <typename F>
double BestTime(int repeats, F&& fn) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    double start = Seconds();
    fn();
    double t = Seconds() - start;
    if (t < best) best = t;
  }
  return best;
}

// The best times of `ours` and `theirs` over `repeats` rounds, the two run in
// alternation so that load from elsewhere on the machine falls on both alike.
// Without `theirs` (FAISS absent), its time is 0.
template <typename A, typename B>
std::pair<double, double> BestTimes(int repeats, A&& ours, B* theirs) {
  double best_ours = 1e300, best_theirs = theirs != nullptr ? 1e300 : 0;
  for (int r = 0; r < repeats; ++r) {
    double start = Seconds();
    ours();
    best_ours = std::min(best_ours, Seconds() - start);
    if (theirs == nullptr) continue;
    start = Seconds();
    (*theirs)();
    best_theirs = std::min(best_theirs, Seconds() - start);
  }
  return {best_ours, best_theirs};
}

// Standard normal values (Box-Muller) from a seeded generator.
inline void FillNormal(FastRandom& rng, float* out, size_t n, float scale = 1.0f) {
  for (size_t i = 0; i < n; i += 2) {
    double u1 = (static_cast<double>(rng.Next() >> 11) + 1.0) * 0x1.0p-53;
    double u2 = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53;
    double r = std::sqrt(-2.0 * std::log(u1));
    out[i] = static_cast<float>(r * std::cos(2 * M_PI * u2)) * scale;
    if (i + 1 < n) out[i + 1] = static_cast<float>(r * std::sin(2 * M_PI * u2)) * scale;
  }
}

// Sets the BLAS library's own thread count when it has one (OpenBLAS).
inline void SetBlasThreads(int threads) {
  using SetThreads = void (*)(int);
  if (auto fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    fn(threads);
  }
}

// The file of the library that provides the BLAS matrix product, resolved.
inline std::string BlasLibrary() {
  void* sym = dlsym(RTLD_DEFAULT, "sgemm_");
  Dl_info info;
  if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) return "unknown";
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

inline void PrintRow(const char* name, double ours, double theirs, const char* unit) {
  if (theirs > 0) {
    std::printf("%-44s %14.1f %14.1f %7.2f  %s\n", name, ours, theirs, ours / theirs, unit);
  } else {
    std::printf("%-44s %14.1f %14s %7s  %s\n", name, ours, "-", "-", unit);
  }
}

}  // namespace vantri::bench
