// Opens hostile bytes as a token map and walks it: lookups and ordered
// iteration must answer or refuse, never read out of range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/index/inverted/token_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vantri::quarn::TokenMap;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  vantri::Result<TokenMap> map = TokenMap::Open(bytes);
  if (!map.ok()) {
    // Give damaged nodes behind a stale checksum a chance too.
    if (bytes.size() < 36) return 0;
    const std::string body = bytes.substr(0, bytes.size() - 4);
    const uint32_t sum = vantri::quarn::token_map_internal::MaskedCrc32c(body);
    for (int i = 0; i < 4; ++i) bytes[body.size() + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    map = TokenMap::Open(bytes);
    if (!map.ok()) return 0;
  }
  constexpr int kMaxSteps = 10000;
  std::string last;
  TokenMap::Iterator it = map->Range();
  for (int i = 0; i < kMaxSteps; ++i) {
    auto entry = it.Next();
    if (!entry.ok() || !*entry) break;
    (void)map->Get((*entry)->key);
    last = (*entry)->key;
  }
  (void)map->Get("");
  (void)map->Get("the");
  TokenMap::Iterator prefix = map->Prefix(last.substr(0, 1));
  for (int i = 0; i < kMaxSteps; ++i) {
    auto entry = prefix.Next();
    if (!entry.ok() || !*entry) break;
  }
  return 0;
}
