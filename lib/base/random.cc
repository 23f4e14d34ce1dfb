#include "lib/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "lib/base/strings.h"

namespace vantri {

namespace random_detail {

uint64_t SplitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace random_detail

Status OsRandomBytes(void* buf, size_t size) {
  auto* out = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return Status::OK();
}

Result<uint64_t> OsRandomU64() {
  uint64_t v = 0;
  TRY(OsRandomBytes(&v, sizeof(v)));
  return v;
}

std::string UuidV4FromBytes(const std::array<uint8_t, 16>& random) {
  std::array<uint8_t, 16> b = random;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(random_detail::kHexDigits[b[i] >> 4]);
    out.push_back(random_detail::kHexDigits[b[i] & 0x0F]);
  }
  return out;
}

Result<std::string> UuidV4String() {
  std::array<uint8_t, 16> bytes;
  TRY(OsRandomBytes(bytes.data(), bytes.size()));
  return UuidV4FromBytes(bytes);
}

FastRandom::FastRandom(uint64_t seed) {
  for (uint64_t& word : s_) word = random_detail::SplitMix64(&seed);
}

FastRandom FastRandom::FromOs() {
  constexpr uint64_t kFallbackSeed = 0x5EEDF00DULL;
  return FastRandom(OsRandomU64().ValueOr(kFallbackSeed));
}

uint64_t FastRandom::Next() {
  const uint64_t result = random_detail::Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = random_detail::Rotl(s_[3], 45);
  return result;
}

uint64_t FastRandom::Uniform(uint64_t bound) {
  // Lemire's multiply-and-reject: unbiased without a division in the common case.
  unsigned __int128 m = static_cast<unsigned __int128>(Next()) * bound;
  auto low = static_cast<uint64_t>(m);
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Next()) * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

double FastRandom::UniformDouble() {
  constexpr double kScale = 1.0 / static_cast<double>(1ULL << 53);
  return static_cast<double>(Next() >> 11) * kScale;
}

}  // namespace vantri
