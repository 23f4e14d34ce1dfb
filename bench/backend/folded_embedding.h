// A deterministic text embedding for the store benchmarks: every
// blank-separated word adds +1 or -1 (the top bit of its hash) at the position
// its hash picks (hash mod the dimension), and the sum is scaled to unit
// length, so texts sharing words point the same way. The hash is 64-bit
// FNV-1a over the word's bytes. A text without words gives the zero vector.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantri::backend {

inline std::vector<float> FoldedEmbedding(std::string_view text, uint32_t dimensions) {
  constexpr uint64_t kOffsetBasis = 14695981039346656037ULL;
  constexpr uint64_t kPrime = 1099511628211ULL;
  std::vector<float> vector(dimensions, 0.0F);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      uint64_t hash = kOffsetBasis;
      for (size_t i = start; i < end; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= kPrime;
      }
      vector[hash % dimensions] += (hash >> 63) != 0 ? -1.0F : 1.0F;
    }
    start = end + 1;
  }
  double norm = 0;
  for (float v : vector) norm += static_cast<double>(v) * v;
  if (norm > 0) {
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& v : vector) v *= scale;
  }
  return vector;
}

}  // namespace vantri::backend
