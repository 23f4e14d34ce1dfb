#include "engine/core/system_columns.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vantri::quarn {

bool IsSystemColumn(std::string_view name) {
  return name == kRowIdColumn || name == kRowAddrColumn || name == kRowOffsetColumn ||
         name == kRowCreatedAtVersionColumn || name == kRowLastUpdatedAtVersionColumn;
}

namespace system_columns_detail {

SimdLevel DetectSimdLevel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7, sub-leaf 0: EDX bit 23 is AVX-512 FP16.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1U << 23)) != 0) {
      return SimdLevel::kAvx512Fp16;
    }
    return SimdLevel::kAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
#endif
  return SimdLevel::kBaseline;
}

}  // namespace system_columns_detail

SimdLevel CurrentSimdLevel() {
  static const SimdLevel level = system_columns_detail::DetectSimdLevel();
  return level;
}

}  // namespace vantri::quarn
