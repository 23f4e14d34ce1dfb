#include "engine/encoding/column_info.h"

#include "engine/core/error.h"

namespace vantri::quarn {

Result<const encodings::ArrayEncoding*> PageDescription::legacy_encoding() const {
  if (const auto* legacy = std::get_if<encodings::ArrayEncoding>(&value_)) return legacy;
  return Error::Internal("Expected a legacy encoding");
}

Result<const encodings21::PageLayout*> PageDescription::structural_layout() const {
  if (const auto* layout = std::get_if<encodings21::PageLayout>(&value_)) return layout;
  return Error::Internal("Expected a structural encoding");
}

}  // namespace vantri::quarn
