// Fuzzes the stored MemWAL details: decoding must return an error or a record
// that encodes and decodes back to itself, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/index/scalar/mem_wal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vantri::Result<MemWalIndexDetails> details = DecodeMemWalIndexDetails(bytes);
  if (!details.ok()) return 0;
  vantri::Result<MemWalIndexDetails> again =
      DecodeMemWalIndexDetails(EncodeMemWalIndexDetails(*details));
  if (!again.ok() || !(*again == *details)) std::abort();
  static_cast<void>(MemWalIndexStatistics(*details));
  return 0;
}
