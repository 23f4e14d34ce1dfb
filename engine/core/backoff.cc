#include "engine/core/backoff.h"

#include <algorithm>
#include <random>

#include "lib/base/random.h"

namespace vantri::quarn {

namespace backoff_detail {

constexpr uint64_t kU32Max = 0xFFFFFFFFULL;

// base^exponent, saturating at 2^32 - 1.
uint64_t SaturatingPow(uint32_t base, uint64_t exponent) {
  uint64_t result = 1;
  for (uint64_t i = 0; i < exponent; ++i) {
    result *= base;
    if (result >= kU32Max) return kU32Max;
    if (result == 0) return 0;
  }
  return result;
}

uint64_t ThreadRandom() {
  thread_local FastRandom rng = FastRandom::FromOs();
  return rng.Next();
}

uint64_t SplitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace backoff_detail

BackoffMillis Backoff::NextBackoff() {
  using backoff_detail::kU32Max;
  const uint64_t growth = backoff_detail::SaturatingPow(base_, attempt_);
  const uint64_t wait = std::min(growth * unit_, kU32Max);
  // Uniform in [-jitter, +jitter]: 2 × jitter + 1 values.
  const uint64_t span = 2 * static_cast<uint64_t>(std::max(jitter_, 0)) + 1;
  auto next = [this] { return random_ ? random_() : backoff_detail::ThreadRandom(); };
  // Lemire's multiply-and-reject: every value of the span equally likely.
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * span;
  if (static_cast<uint64_t>(m) < span) {
    const uint64_t threshold = (0 - span) % span;
    while (static_cast<uint64_t>(m) < threshold) {
      m = static_cast<unsigned __int128>(next()) * span;
    }
  }
  const auto draw = static_cast<uint64_t>(m >> 64);
  const int64_t j = static_cast<int64_t>(draw) - std::max(jitter_, 0);
  int64_t jittered = static_cast<int64_t>(wait) + j;
  jittered = std::clamp<int64_t>(jittered, 0, static_cast<int64_t>(kU32Max));
  const uint64_t bounded = std::clamp<uint64_t>(static_cast<uint64_t>(jittered), min_, max_);
  ++attempt_;
  return BackoffMillis(bounded);
}

Xoshiro256PlusPlus::Xoshiro256PlusPlus(const std::array<uint64_t, 4>& seed) : s_(seed) {
  if (s_[0] == 0 && s_[1] == 0 && s_[2] == 0 && s_[3] == 0) {
    uint64_t state = 0;
    for (uint64_t& w : s_) w = backoff_detail::SplitMix64(&state);
  }
}

uint64_t Xoshiro256PlusPlus::NextU64() {
  const auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint32_t Xoshiro256PlusPlus::Uniform(uint32_t bound) {
  // Lemire's multiply-and-reject: every value of [0, bound) equally likely.
  uint64_t m = uint64_t{NextU32()} * bound;
  auto low = static_cast<uint32_t>(m);
  if (low < bound) {
    const uint32_t threshold = static_cast<uint32_t>(-bound) % bound;
    while (low < threshold) {
      m = uint64_t{NextU32()} * bound;
      low = static_cast<uint32_t>(m);
    }
  }
  return static_cast<uint32_t>(m >> 32);
}

namespace backoff_detail {
std::array<uint64_t, 4> OsSeed() {
  std::array<uint64_t, 4> seed{};
  // A failing source leaves the zero seed, which the generator replaces.
  OsRandomBytes(seed.data(), sizeof(seed)).IgnoreError();
  return seed;
}
}  // namespace backoff_detail

SlotBackoff::SlotBackoff() : rng_(backoff_detail::OsSeed()) {}

BackoffMillis SlotBackoff::NextBackoff() {
  const uint64_t slots = backoff_detail::SaturatingPow(base_, uint64_t{start_exponent_} + attempt_);
  // REQUIRES (documented): slots > 0, i.e. no base of 0 with a positive exponent.
  const uint32_t slot = slots == 0 ? 0 : rng_.Uniform(static_cast<uint32_t>(slots));
  ++attempt_;
  return BackoffMillis(uint64_t{slot} * unit_);
}

}  // namespace vantri::quarn
