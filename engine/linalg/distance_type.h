// The distance measure of a vector column or vector index.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/debug_format.h"
#include "lib/base/status.h"

namespace vantri::quarn::linalg {

// The order gives the one-byte code kept in storages and calculators.
enum class DistanceType : uint8_t {
  kL2 = 0,       // squared Euclidean distance, no square root
  kCosine = 1,   // 1 - cosine of the angle
  kDot = 2,      // 1 - dot product
  kHamming = 3,  // differing bits of byte vectors
};

// The display text, written wherever a distance type is stored as text:
// "l2", "cosine", "dot", "hamming".
std::string_view DistanceTypeText(DistanceType type);
// The debug text: "L2", "Cosine", "Dot", "Hamming".
std::string_view DistanceTypeName(DistanceType type);

// Parses a text after lower-casing it: "l2" and "euclidean" give L2, then
// "cosine", "dot", "hamming". Anything else is the columnar layer's invalid
// error "Metric type '{}' is not supported" holding the text as passed in.
Result<DistanceType> ParseDistanceType(std::string_view text);

Status FormatDebug(DebugFormatter& f, DistanceType type);

}  // namespace vantri::quarn::linalg
