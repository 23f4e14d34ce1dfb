// Feeds arbitrary bytes to both directions of the binary JSON form: as a
// stored document (never fails) and as JSON text (whatever parses reads back
// to text that is a fixed point: NaN and infinities read back as null).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/json_binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static_cast<void>(vantri::quarn::BinaryJsonToText(bytes));
  vantri::Result<std::string> encoded = vantri::quarn::EncodeJson(bytes);
  if (!encoded.ok()) return 0;
  const std::string text = vantri::quarn::BinaryJsonToText(*encoded);
  vantri::Result<std::string> again = vantri::quarn::EncodeJson(text);
  if (!again.ok() || vantri::quarn::BinaryJsonToText(*again) != text) std::abort();
  return 0;
}
