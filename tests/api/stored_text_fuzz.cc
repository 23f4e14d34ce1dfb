// Drives the decoders of text the table layer reads back from storage: the
// column definitions kept in a schema's metadata and index statistics. Each
// must fail cleanly, and definitions that decode must come back unchanged
// from their written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/api/column_definitions.h"
#include "engine/api/table_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn::api;  // NOLINT(google-build-using-namespace)
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vantri::Result<std::vector<ColumnDefinition>> defs = ColumnDefinitionsFromJson(text);
  if (defs.ok()) {
    auto again = ColumnDefinitionsFromJson(ColumnDefinitionsToJson(*defs));
    if (!again.ok() || *again != *defs) std::abort();
  }
  (void)ParseIndexStatistics(text);
  return 0;
}
