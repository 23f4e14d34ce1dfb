// Element-type arithmetic and scheduling shared by the k-means units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/index/vector/kmeans.h"
#include "lib/arrow/float16.h"
#include "lib/arrow/type.h"
#include "lib/base/parallel.h"

namespace vantri::quarn::kmeans_internal {

// Runs `fn(begin, end)` over [0, n) on the execution's pool with the caller
// taking part, or inline when there is no pool or one thread.
template <typename F>
void RunParallel(const KMeansExecution& execution, size_t n, size_t grain, F&& fn,
                 ChunkMode mode = ChunkMode::kAdaptive) {
  if (execution.pool == nullptr || execution.threads <= 1) {
    if (mode == ChunkMode::kOneJobPerChunk) {
      for (size_t b = 0; b < n; b += grain) fn(b, b + grain < n ? b + grain : n);
    } else if (n > 0) {
      fn(0, n);
    }
    return;
  }
  ParallelForRange(*execution.pool, n, grain, fn, mode, execution.threads - 1);
}

template <typename T>
struct ElementType;
template <>
struct ElementType<uint16_t> {
  static arrow::DataTypePtr Arrow() { return arrow::Float16(); }
};
template <>
struct ElementType<float> {
  static arrow::DataTypePtr Arrow() { return arrow::Float32(); }
};
template <>
struct ElementType<double> {
  static arrow::DataTypePtr Arrow() { return arrow::Float64(); }
};
template <>
struct ElementType<uint8_t> {
  static arrow::DataTypePtr Arrow() { return arrow::UInt8(); }
};

// slot += x, value by value, in the element's arithmetic (Float16: each sum
// formed in single precision and rounded back). Every value is its own sum,
// so the fixed groups of eight (which the compiler turns into vector adds)
// change no result.
template <typename T>
inline void AddValues(T* __restrict slot, const T* __restrict x, size_t n) {
  size_t d = 0;
  for (; d + 8 <= n; d += 8) {
    for (size_t l = 0; l < 8; ++l) slot[d + l] = slot[d + l] + x[d + l];
  }
  for (; d < n; ++d) slot[d] = slot[d] + x[d];
}
inline void AddInto(float* slot, const float* x, size_t n) { AddValues(slot, x, n); }
inline void AddInto(double* slot, const double* x, size_t n) { AddValues(slot, x, n); }
inline void AddInto(uint16_t* slot, const uint16_t* x, size_t n) {
  for (size_t d = 0; d < n; ++d) slot[d] = arrow::HalfAdd(slot[d], x[d]);
}

// 1 / count in the element type.
template <typename T>
T Reciprocal(uint64_t count);
template <>
inline float Reciprocal<float>(uint64_t count) {
  return 1.0f / static_cast<float>(count);
}
template <>
inline double Reciprocal<double>(uint64_t count) {
  return 1.0 / static_cast<double>(count);
}
template <>
inline uint16_t Reciprocal<uint16_t>(uint64_t count) {
  const uint16_t c = arrow::FloatToHalf(static_cast<float>(count));
  return arrow::FloatToHalf(1.0f / arrow::HalfToFloat(c));
}

// slot *= r, value by value.
inline void ScaleBy(float* slot, size_t n, float r) {
  for (size_t d = 0; d < n; ++d) slot[d] = slot[d] * r;
}
inline void ScaleBy(double* slot, size_t n, double r) {
  for (size_t d = 0; d < n; ++d) slot[d] = slot[d] * r;
}
inline void ScaleBy(uint16_t* slot, size_t n, uint16_t r) {
  for (size_t d = 0; d < n; ++d) slot[d] = arrow::HalfMul(slot[d], r);
}

// The empty-cluster split factors 1 + 1/1024 and 1 - 1/1024.
template <typename T>
T SplitFactor(bool up);
template <>
inline float SplitFactor<float>(bool up) {
  return up ? 1.0009765625f : 0.9990234375f;
}
template <>
inline double SplitFactor<double>(bool up) {
  return up ? 1.0009765625 : 0.9990234375;
}
template <>
inline uint16_t SplitFactor<uint16_t>(bool up) {
  return arrow::FloatToHalf(up ? 1.0009765625f : 0.9990234375f);
}
inline float Multiply(float a, float b) { return a * b; }
inline double Multiply(double a, double b) { return a * b; }
inline uint16_t Multiply(uint16_t a, uint16_t b) { return arrow::HalfMul(a, b); }

// A seed from the operating system (or the test seam).
uint64_t NextSeed();

}  // namespace vantri::quarn::kmeans_internal
