#include "engine/linalg/kernels.h"

#include <cmath>

#include "engine/linalg/kernels_internal.h"

namespace vantri::quarn::linalg {

namespace {

struct Tables {
  KernelTable portable;
  KernelTable avx2;
  bool have_avx2 = false;
};

const Tables& AllTables() {
  static const Tables tables = [] {
    Tables t;
    kernels_internal::FillPortable(&t.portable);
    kernels_internal::FillPortable(&t.avx2);
    t.have_avx2 = CurrentSimdLevel() != SimdLevel::kBaseline && kernels_internal::FillAvx2(&t.avx2);
    return t;
  }();
  return tables;
}

}  // namespace

const KernelTable& ActiveKernels() {
  static const KernelTable* active = [] {
    const Tables& t = AllTables();
    return t.have_avx2 ? &t.avx2 : &t.portable;
  }();
  return *active;
}

const KernelTable* KernelsForLevel(SimdLevel level) {
  const Tables& t = AllTables();
  switch (level) {
    case SimdLevel::kBaseline:
      return &t.portable;
    case SimdLevel::kAvx2:
      return t.have_avx2 ? &t.avx2 : nullptr;
    case SimdLevel::kAvx512:
    case SimdLevel::kAvx512Fp16:
      return nullptr;
  }
  return nullptr;
}

const char* SimdLevelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::kBaseline:
      return "baseline";
    case SimdLevel::kAvx2:
      return "avx2";
    case SimdLevel::kAvx512:
      return "avx512";
    case SimdLevel::kAvx512Fp16:
      return "avx512-fp16";
  }
  return "baseline";
}

float cosine_with_norm_f16(const uint16_t* x, float x_norm, const uint16_t* y, size_t n) {
  const float xy = dot_f16(x, y, n);
  const float denominator = x_norm * std::sqrt(dot_f16(y, y, n));
  return 1.0f - xy / denominator;
}

float cosine_with_norm_f64(const double* x, float x_norm, const double* y, size_t n) {
  const KernelTable& k = ActiveKernels();
  const float y_norm = std::sqrt(static_cast<float>(k.dot_f64_sum(y, y, n)));
  const float d = static_cast<float>(k.dot_f64_sum(x, y, n));
  return 1.0f - d / (x_norm * y_norm);
}

}  // namespace vantri::quarn::linalg
