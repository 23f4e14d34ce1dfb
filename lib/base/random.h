// Randomness: bytes from the operating system (for identifiers and anything
// that must not be guessed) and a small seeded generator (for jitter, sampling
// and tests, never for secrets).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/status.h"

namespace vantri {

// Fills `buf` with `size` bytes from getrandom(2), blocking until the kernel's
// pool is initialised.
Status OsRandomBytes(void* buf, size_t size);
Result<uint64_t> OsRandomU64();

// A random (version 4) UUID as 36 lower-case characters,
// "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" with V one of 8, 9, a, b.
Result<std::string> UuidV4String();
// The text of the version 4 UUID made from 16 random bytes: the version and
// variant bits are overwritten, every other bit is kept.
std::string UuidV4FromBytes(const std::array<uint8_t, 16>& random);

// A fast, seeded, non-cryptographic generator (xoshiro256**, seeded through
// SplitMix64). The same seed gives the same sequence on every platform.
// Thread safety: none; use one per thread.
class FastRandom {
 public:
  explicit FastRandom(uint64_t seed);
  // Seeded from the operating system (a fixed seed if that fails).
  static FastRandom FromOs();

  uint64_t Next();
  // Uniform in [0, bound). REQUIRES: bound > 0.
  uint64_t Uniform(uint64_t bound);
  // Uniform in [0, 1).
  double UniformDouble();

 private:
  std::array<uint64_t, 4> s_;
};

}  // namespace vantri
