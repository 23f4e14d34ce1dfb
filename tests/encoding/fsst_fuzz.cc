// Feeds hostile FSST symbol tables and encoded strings to the expander, with
// 32- and 64-bit offsets and output buffers of the sizes the page decoders
// give it. Any outcome but a result or an error is a fault; a success must
// produce offsets within the bytes it returns.
//
// Input: flags (bit 0: 64-bit offsets), table length (u16 LE, at most 4096),
// the table bytes, offset count k (u8), k offsets (u16 LE each), then the
// encoded bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/encoding/fsst.h"

namespace {

template <typename O>
void Expand(std::span<const uint8_t> table, const std::vector<uint16_t>& raw_offsets,
            std::span<const uint8_t> data, size_t factor) {
  std::vector<O> offsets(raw_offsets.begin(), raw_offsets.end());
  std::vector<uint8_t> out(factor * data.size());
  std::vector<O> out_offsets(offsets.size());
  vantri::Status st = vantri::quarn::FsstDecompress<O>(table, data, offsets, &out, &out_offsets);
  if (!st.ok()) return;
  if (out_offsets.size() != offsets.size()) std::abort();
  for (O o : out_offsets) {
    if (o < 0 || static_cast<size_t>(o) > out.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool wide = (data[0] & 1) != 0;
  size_t table_len = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  if (table_len > 4096) table_len = 4096;
  size_t pos = 3;
  if (size < pos + table_len + 1) return 0;
  const std::span<const uint8_t> table(data + pos, table_len);
  pos += table_len;
  const size_t k = data[pos++];
  if (size < pos + 2 * k) return 0;
  std::vector<uint16_t> offsets(k);
  for (size_t i = 0; i < k; ++i, pos += 2) std::memcpy(&offsets[i], data + pos, 2);
  const std::span<const uint8_t> encoded(data + pos, size - pos);
  for (size_t factor : {8, 3}) {
    if (wide) {
      Expand<int64_t>(table, offsets, encoded, factor);
    } else {
      Expand<int32_t>(table, offsets, encoded, factor);
    }
  }
  return 0;
}
