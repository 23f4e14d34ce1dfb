// Decodes hostile posting and position cells: every decode must answer or
// refuse, never read past a cell.
//
// Input: byte 0 picks the decoder (even: posting blocks, odd: positions),
// bytes 1-4 the posting count (little-endian), then cells, each a 2-byte
// little-endian length followed by its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/inverted/posting_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool positions = (data[0] & 1) != 0;
  const uint32_t length = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8) |
                          (static_cast<uint32_t>(data[3]) << 16) |
                          (static_cast<uint32_t>(data[4]) << 24);
  std::vector<std::string> cells;
  size_t pos = 5;
  while (pos + 2 <= size) {
    const size_t n = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
    pos += 2;
    const size_t take = n < size - pos ? n : size - pos;
    cells.emplace_back(reinterpret_cast<const char*>(data + pos), take);
    pos += take;
  }
  std::vector<std::string_view> views(cells.begin(), cells.end());
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  if (positions) {
    (void)vantri::quarn::DecodePositions(views, &a);
  } else {
    (void)vantri::quarn::DecodePostingBlocks(views, length, &a, &b);
  }
  return 0;
}
