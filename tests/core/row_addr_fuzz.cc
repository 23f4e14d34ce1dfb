// Feeds arbitrary bytes to the two readers of row-address maps (the map form
// and the treemap form); whatever one accepts must serialise and read back
// to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/row_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vantri::quarn::RowAddrTreeMap;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vantri::Result<RowAddrTreeMap> map = RowAddrTreeMap::Deserialize(bytes);
  // Near-full fragments serialise to hundreds of megabytes; keep runs fast.
  if (map.ok() && map->SerializedSize() <= (size_t{1} << 22)) {
    vantri::Result<RowAddrTreeMap> again = RowAddrTreeMap::Deserialize(map->Serialize());
    if (!again.ok() || !(*again == *map)) std::abort();
  }
  vantri::Result<RowAddrTreeMap> treemap = RowAddrTreeMap::DeserializeTreemap(bytes);
  if (treemap.ok()) {
    vantri::Result<std::string> written = treemap->SerializeTreemap();
    if (!written.ok()) std::abort();
    vantri::Result<RowAddrTreeMap> again = RowAddrTreeMap::DeserializeTreemap(*written);
    if (!again.ok() || !(*again == *treemap)) std::abort();
  }
  return 0;
}
