// Feeds an arbitrary page description and file bytes to the 2.0 page
// scheduler construction, a read of the page and the conversion of what it
// decodes. Any outcome but an error or a result is a fault.
//
// Input: type tag (1 byte), rows to read (1 byte), page buffer count k
// (1 byte, at most 8), k little-endian (u32 position, u32 size) pairs, the
// encoding message length (u16 LE), the message, then the file bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/encoding/v2_decode.h"
#include "lib/arrow/type.h"

namespace {

vantri::arrow::DataTypePtr TypeOf(uint8_t tag) {
  namespace a = vantri::arrow;
  switch (tag % 8) {
    case 0:
      return a::Int32();
    case 1:
      return a::UInt64();
    case 2:
      return a::Boolean();
    case 3:
      return a::Utf8();
    case 4:
      return a::LargeBinary();
    case 5:
      return a::FixedSizeList(a::Float32(), 2);
    case 6:
      return a::Int8();
    default:
      return a::Dictionary(a::Int8(), a::Utf8());
  }
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace q = vantri::quarn;
  if (size < 3) return 0;
  const vantri::arrow::DataTypePtr type = TypeOf(data[0]);
  const uint64_t rows = data[1];
  const size_t k = data[2] % 9;
  size_t pos = 3;
  if (size < pos + k * 8 + 2) return 0;
  q::PageBuffers buffers;
  for (size_t i = 0; i < k; ++i, pos += 8) {
    buffers.page_buffers.push_back({ReadU32(data + pos), ReadU32(data + pos + 4)});
  }
  const size_t len = static_cast<size_t>(data[pos]) | static_cast<size_t>(data[pos + 1]) << 8;
  pos += 2;
  if (size < pos + len) return 0;
  const std::string_view message(reinterpret_cast<const char*>(data + pos), len);
  pos += len;
  vantri::Result<q::encodings::ArrayEncoding> encoding = q::encodings::DecodeArrayEncoding(message);
  if (!encoding.ok()) return 0;
  vantri::Result<std::unique_ptr<q::PageScheduler>> scheduler =
      q::DecoderFromArrayEncoding(*encoding, buffers, type);
  if (!scheduler.ok()) return 0;
  (void)(*scheduler)->DebugString();
  q::InMemoryEncodingsIo io(q::QuarnBuffer::CopyOf(
      std::string_view(reinterpret_cast<const char*>(data + pos), size - pos)));
  std::vector<q::RowRange> ranges{{0, rows / 2 + 1}, {rows / 2 + 2, rows + 3}};
  vantri::Result<std::shared_ptr<const q::PageDecoder>> decoder =
      (*scheduler)->ScheduleRanges(ranges, io, 0);
  if (!decoder.ok()) return 0;
  const uint64_t loaded = ranges[0].size() + ranges[1].size();
  for (auto [skip, take] : {std::pair<uint64_t, uint64_t>{0, loaded}, {1, loaded - 2}}) {
    vantri::Result<q::DataBlock> block = (*decoder)->Decode(skip, take);
    if (!block.ok()) continue;
    vantri::Result<vantri::arrow::ArrayPtr> array = std::move(*block).IntoArrow(type, true);
    (void)array.ok();
  }
  return 0;
}
