// The kernel members of each instruction-set level, filled by their own
// translation units.
#pragma once

#include "engine/linalg/kernels.h"

namespace vantri::quarn::linalg::kernels_internal {

// The portable members: plain C++ written literally to the lane layouts.
void FillPortable(KernelTable* table);
// The AVX2 + FMA + F16C members; false when this build has none.
bool FillAvx2(KernelTable* table);

}  // namespace vantri::quarn::linalg::kernels_internal
