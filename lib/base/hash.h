// Checksums and hashes over bytes.
//
// - CRC-32C (Castagnoli): checksums of stored and transmitted bytes. Uses the
//   SSE4.2 instruction when the processor has it (chosen at run time), else a
//   table-driven software path; both give the same values.
// - SipHash-1-3: a keyed hash for hash tables fed with outside input, so that
//   an attacker who does not know the key cannot force collisions.
// - XXH64 / XXH3: fast non-cryptographic hashes (wrappers over libxxhash).
//
// Thread safety: all functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantri {

// CRC-32C of `bytes`.
uint32_t Crc32c(std::string_view bytes) noexcept;
// Continues a CRC: Crc32cExtend(Crc32c(a), b) == Crc32c(a + b). Crc32c of
// nothing is 0, so Crc32cExtend(0, x) == Crc32c(x).
uint32_t Crc32cExtend(uint32_t crc, std::string_view bytes) noexcept;

// SipHash-1-3 with the 128-bit key (key0, key1), where key0 holds key bytes
// 0..7 and key1 bytes 8..15, each little-endian.
uint64_t SipHash13(uint64_t key0, uint64_t key1, std::string_view bytes) noexcept;

struct Hash128 {
  uint64_t low;
  uint64_t high;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

uint64_t Xxh64(std::string_view bytes, uint64_t seed = 0) noexcept;
uint64_t Xxh3_64(std::string_view bytes, uint64_t seed = 0) noexcept;
Hash128 Xxh3_128(std::string_view bytes, uint64_t seed = 0) noexcept;

namespace hash_internal {
// The two CRC-32C paths, exposed so tests can hold them to the same values.
// Both take and return the raw (not inverted) register.
uint32_t Crc32cSoftware(uint32_t crc, const void* data, size_t size) noexcept;
// REQUIRES: Crc32cHardwareAvailable().
uint32_t Crc32cHardware(uint32_t crc, const void* data, size_t size) noexcept;
bool Crc32cHardwareAvailable() noexcept;
// SipHash with any round counts; SipHash13 is <1, 3>.
template <int kCompressionRounds, int kFinalRounds>
uint64_t SipHash(uint64_t key0, uint64_t key1, std::string_view bytes) noexcept;
}  // namespace hash_internal

}  // namespace vantri
