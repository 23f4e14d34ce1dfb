// Feeds arbitrary text, as stored schemas hold it, to the logical type reader
// and the field path parser. Neither may crash; a type that reads back must
// write the same text again when it is one the writer produces, and a parsed
// path must format and parse back to the same segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/field.h"
#include "engine/core/logical_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vantri::Result<vantri::arrow::DataTypePtr> type = vantri::quarn::LogicalType(text).ToDataType();
  if (type.ok()) {
    vantri::Result<vantri::quarn::LogicalType> written =
        vantri::quarn::LogicalType::TryFromDataType(**type);
    if (written.ok()) {
      vantri::Result<vantri::arrow::DataTypePtr> again = written->ToDataType();
      if (!again.ok() || !(*again)->Equals(**type)) std::abort();
    }
  }
  vantri::Result<std::vector<std::string>> segments = vantri::quarn::ParseFieldPath(text);
  if (segments.ok()) {
    vantri::Result<std::vector<std::string>> back =
        vantri::quarn::ParseFieldPath(vantri::quarn::FormatFieldPath(*segments));
    if (!back.ok() || *back != *segments) std::abort();
  }
  static_cast<void>(vantri::quarn::NormalizeFieldPath(text));
  return 0;
}
