// Names of the columns the engine computes itself, and the instruction-set
// level the vector kernels consult.
#pragma once

#include <string_view>

namespace vantri::quarn {

inline constexpr std::string_view kRowIdColumn = "_rowid";
inline constexpr std::string_view kRowAddrColumn = "_rowaddr";
inline constexpr std::string_view kRowOffsetColumn = "_rowoffset";
inline constexpr std::string_view kRowCreatedAtVersionColumn = "_row_created_at_version";
inline constexpr std::string_view kRowLastUpdatedAtVersionColumn = "_row_last_updated_at_version";

// True exactly when `name` is, byte for byte, one of the five system columns.
bool IsSystemColumn(std::string_view name);

enum class SimdLevel { kBaseline, kAvx2, kAvx512, kAvx512Fp16 };
// The level of the running processor, detected once.
SimdLevel CurrentSimdLevel();

}  // namespace vantri::quarn
