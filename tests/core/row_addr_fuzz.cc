// Feeds arbitrary bytes to the row-address map reader; whatever it accepts
// must serialise and read back to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/row_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vantri::quarn::RowAddrTreeMap;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vantri::Result<RowAddrTreeMap> map = RowAddrTreeMap::Deserialize(bytes);
  if (!map.ok()) return 0;
  // Near-full fragments serialise to hundreds of megabytes; keep runs fast.
  if (map->SerializedSize() > (size_t{1} << 22)) return 0;
  vantri::Result<RowAddrTreeMap> again = RowAddrTreeMap::Deserialize(map->Serialize());
  if (!again.ok() || !(*again == *map)) std::abort();
  return 0;
}
