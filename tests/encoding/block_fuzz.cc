// Blocks assembled from arbitrary bytes, as decoders assemble them from pages:
// conversion to arrays with validation, byte-packed reading and dictionary
// materialisation must refuse bad bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/encoding/bytepack.h"
#include "engine/encoding/data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;  // NOLINT
  namespace arrow = vantri::arrow;
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const size_t split = 1 + (data[1] % (size - 1));
  const std::string_view head(reinterpret_cast<const char*>(data) + 2, split > 2 ? split - 2 : 0);
  const std::string_view tail(reinterpret_cast<const char*>(data) + split, size - split);

  // Offsets from the head, values from the tail.
  const uint64_t width = (selector & 1) ? 8 : 4;
  const uint64_t offsets = head.size() / width;
  if (offsets >= 1) {
    DataBlock block = VariableWidthBlock{
        QuarnBuffer::CopyOf(tail), QuarnBuffer::CopyOf(head.substr(0, offsets * width)),
        static_cast<uint8_t>(width * 8), offsets - 1, BlockInfo::New()};
    (void)std::move(block).IntoArrow(width == 8 ? arrow::LargeUtf8() : arrow::Utf8(), true);
  }

  // Dictionary indices from the head over fixed-width values from the tail.
  const uint64_t index_bits = 8u << ((selector >> 1) & 3);
  const uint64_t values = tail.size() / 4;
  DictionaryDataBlock dict{
      FixedWidthDataBlock{
          QuarnBuffer::CopyOf(head.substr(0, head.size() / (index_bits / 8) * (index_bits / 8))),
          index_bits, head.size() / (index_bits / 8), BlockInfo::New()},
      std::make_unique<DataBlock>(FixedWidthDataBlock{
          QuarnBuffer::CopyOf(tail.substr(0, values * 4)), 32, values, BlockInfo::New()})};
  (void)std::move(dict).Materialize();

  const uint64_t pack_width = uint64_t{1} << ((selector >> 3) & 3);
  vantri::Result<BytePackedReader> reader = BytePackedReader::Make(
      QuarnBuffer::CopyOf(tail.substr(0, tail.size() / pack_width * pack_width)), pack_width);
  if (reader.ok()) {
    while (reader->Next()) {
    }
  }
  return 0;
}
