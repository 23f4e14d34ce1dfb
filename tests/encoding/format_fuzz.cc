// Feeds arbitrary bytes to every encoding-message decoder; re-encoding what
// decoded must decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/encoding/format.h"

namespace {

template <typename T, typename Decode>
void Check(std::string_view bytes, Decode decode) {
  vantri::Result<T> first = decode(bytes);
  if (!first.ok()) return;
  const std::string again = vantri::quarn::encodings::Encode(*first);
  vantri::Result<T> second = decode(again);
  if (!second.ok() || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace e20 = vantri::quarn::encodings;
  namespace e21 = vantri::quarn::encodings21;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check<e20::ArrayEncoding>(bytes, e20::DecodeArrayEncoding);
  Check<e20::ColumnEncoding>(bytes, e20::DecodeColumnEncoding);
  Check<e20::Encoding>(bytes, e20::DecodeEncoding);
  vantri::Result<e21::PageLayout> page = e21::DecodePageLayout(bytes);
  if (page.ok()) {
    vantri::Result<e21::PageLayout> again = e21::DecodePageLayout(e21::Encode(*page));
    if (!again.ok() || !(*again == *page)) std::abort();
  }
  (void)e21::DecodeCompressiveEncoding(bytes);
  (void)e20::UnpackArrayEncoding(bytes);
  (void)e20::UnpackPageLayout(bytes);
  return 0;
}
