#include "engine/linalg/distance_type.h"

#include <string>

#include "lib/arrow/status.h"
#include "lib/base/strings.h"

namespace vantri::quarn::linalg {

std::string_view DistanceTypeText(DistanceType type) {
  switch (type) {
    case DistanceType::kL2:
      return "l2";
    case DistanceType::kCosine:
      return "cosine";
    case DistanceType::kDot:
      return "dot";
    case DistanceType::kHamming:
      return "hamming";
  }
  return "l2";
}

std::string_view DistanceTypeName(DistanceType type) {
  switch (type) {
    case DistanceType::kL2:
      return "L2";
    case DistanceType::kCosine:
      return "Cosine";
    case DistanceType::kDot:
      return "Dot";
    case DistanceType::kHamming:
      return "Hamming";
  }
  return "L2";
}

Result<DistanceType> ParseDistanceType(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return DistanceType::kL2;
  if (lower == "cosine") return DistanceType::kCosine;
  if (lower == "dot") return DistanceType::kDot;
  if (lower == "hamming") return DistanceType::kHamming;
  return arrow::Invalid(StrCat("Metric type '", text, "' is not supported"));
}

Status FormatDebug(DebugFormatter& f, DistanceType type) {
  return f.WriteText(DistanceTypeName(type));
}

}  // namespace vantri::quarn::linalg
