// How long a retrying operation waits before its next attempt. Neither type
// sleeps; each computes the next wait, which the caller sleeps on.
//
// Thread safety: a back-off belongs to one retry loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vantri::quarn {

// Waits are whole milliseconds, unsigned: slot waits may exceed 2^63 ms.
using BackoffMillis = std::chrono::duration<uint64_t, std::milli>;

// Exponential back-off with jitter and bounds: wait = clamp(base^attempt ×
// unit ± jitter, min, max) milliseconds, saturating at 2^32 - 1.
class Backoff {
 public:
  // A source of uniform 64-bit values; defaults to the calling thread's
  // generator. Tests pass their own to make draws deterministic.
  using RandomSource = std::function<uint64_t()>;

  Backoff() = default;
  // REQUIRES: jitter >= 0, min <= max.
  Backoff(uint32_t base, uint32_t unit, int32_t jitter, uint32_t min, uint32_t max)
      : base_(base), unit_(unit), jitter_(jitter), min_(min), max_(max) {}

  void set_random_source(RandomSource source) { random_ = std::move(source); }
  BackoffMillis NextBackoff();
  uint32_t attempt_count() const { return attempt_; }

 private:
  uint32_t base_ = 2;
  uint32_t unit_ = 50;
  int32_t jitter_ = 50;
  uint32_t min_ = 0;
  uint32_t max_ = 5000;
  uint32_t attempt_ = 0;
  RandomSource random_;
};

// xoshiro256++: the slot back-off's own generator.
class Xoshiro256PlusPlus {
 public:
  // An all-zero seed is replaced by a fixed non-zero state.
  explicit Xoshiro256PlusPlus(const std::array<uint64_t, 4>& seed);
  uint64_t NextU64();
  uint32_t NextU32() { return static_cast<uint32_t>(NextU64() >> 32); }
  // Uniform in [0, bound). REQUIRES: bound > 0.
  uint32_t Uniform(uint32_t bound);

 private:
  std::array<uint64_t, 4> s_;
};

// Random whole number of equal slots: slots = base^(start_exponent + attempt)
// (saturating at 2^32 - 1); wait = uniform slot in [0, slots) × unit ms.
class SlotBackoff {
 public:
  // Seeded from the operating system's random source.
  SlotBackoff();
  explicit SlotBackoff(const std::array<uint64_t, 4>& seed) : rng_(seed) {}

  void set_unit(uint32_t unit_ms) { unit_ = unit_ms; }
  BackoffMillis NextBackoff();
  uint32_t attempt_count() const { return attempt_; }

 private:
  Xoshiro256PlusPlus rng_;
  uint32_t base_ = 2;
  uint32_t unit_ = 50;
  uint32_t start_exponent_ = 2;
  uint32_t attempt_ = 0;
};

}  // namespace vantri::quarn
