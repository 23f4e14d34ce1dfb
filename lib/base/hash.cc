#include "lib/base/hash.h"

#include <xxhash.h>

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vantri {

namespace hash_detail {

// The reflected CRC-32C polynomial.
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Tables for slicing-by-8: table[k][b] is the CRC of byte b followed by k zeros.
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1u) ? kCrc32cPoly : 0u);
    t[0][b] = crc;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}
constexpr CrcTables kCrcTables = MakeCrcTables();

uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;  // little-endian host (x86-64, aarch64)
}

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

using CrcFn = uint32_t (*)(uint32_t, const void*, size_t) noexcept;

CrcFn ChooseCrc() {
  return hash_internal::Crc32cHardwareAvailable() ? &hash_internal::Crc32cHardware
                                                  : &hash_internal::Crc32cSoftware;
}

}  // namespace hash_detail

namespace hash_internal {

uint32_t Crc32cSoftware(uint32_t crc, const void* data, size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = hash_detail::kCrcTables;
  while (size >= 8) {
    uint64_t word = hash_detail::Load64(p) ^ crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^
          t[4][(word >> 24) & 0xFF] ^ t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^
          t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const void* data,
                                                          size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t c = crc;
  while (size >= 8) {
    c = _mm_crc32_u64(c, hash_detail::Load64(p));
    p += 8;
    size -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (size-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool Crc32cHardwareAvailable() noexcept { return __builtin_cpu_supports("sse4.2"); }
#else
uint32_t Crc32cHardware(uint32_t crc, const void* data, size_t size) noexcept {
  return Crc32cSoftware(crc, data, size);
}
bool Crc32cHardwareAvailable() noexcept { return false; }
#endif

template <int kCompressionRounds, int kFinalRounds>
uint64_t SipHash(uint64_t key0, uint64_t key1, std::string_view bytes) noexcept {
  using hash_detail::Rotl;
  uint64_t v0 = 0x736f6d6570736575ULL ^ key0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key0;
  uint64_t v3 = 0x7465646279746573ULL ^ key1;
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = hash_detail::Load64(p + i);
    v3 ^= m;
    for (int r = 0; r < kCompressionRounds; ++r) round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t i = whole; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  v3 ^= last;
  for (int r = 0; r < kCompressionRounds; ++r) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < kFinalRounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

template uint64_t SipHash<1, 3>(uint64_t, uint64_t, std::string_view) noexcept;
template uint64_t SipHash<2, 4>(uint64_t, uint64_t, std::string_view) noexcept;

}  // namespace hash_internal

uint32_t Crc32cExtend(uint32_t crc, std::string_view bytes) noexcept {
  static const hash_detail::CrcFn fn = hash_detail::ChooseCrc();
  return ~fn(~crc, bytes.data(), bytes.size());
}

uint32_t Crc32c(std::string_view bytes) noexcept { return Crc32cExtend(0, bytes); }

uint64_t SipHash13(uint64_t key0, uint64_t key1, std::string_view bytes) noexcept {
  return hash_internal::SipHash<1, 3>(key0, key1, bytes);
}

uint64_t Xxh64(std::string_view bytes, uint64_t seed) noexcept {
  return XXH64(bytes.data(), bytes.size(), seed);
}

uint64_t Xxh3_64(std::string_view bytes, uint64_t seed) noexcept {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

Hash128 Xxh3_128(std::string_view bytes, uint64_t seed) noexcept {
  XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return Hash128{h.low64, h.high64};
}

}  // namespace vantri
