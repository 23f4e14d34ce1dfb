// Blocks assembled from arbitrary bytes, as decoders assemble them from pages:
// conversion to arrays with validation, byte-packed reading and dictionary
// materialisation must refuse bad bytes without crashing. Buffers are taken
// whole and value counts come from the input, so lengths that do not match
// their widths or counts reach the code under test.
//
// Input: selector (1 byte: offset width, index width, byte-packed width,
// dictionary kind), value count of the variable-width block (1 byte), index
// count (1 byte), split point (1 byte); the bytes before the split are the
// head (offsets, dictionary indices), the rest the tail (values).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/encoding/bytepack.h"
#include "engine/encoding/data.h"

namespace {

namespace q = vantri::quarn;

q::DataBlock Strings(std::string_view offsets, std::string_view bytes, uint64_t width,
                     uint64_t count) {
  return q::VariableWidthBlock{q::QuarnBuffer::CopyOf(bytes), q::QuarnBuffer::CopyOf(offsets),
                               static_cast<uint8_t>(width * 8), count, q::BlockInfo::New()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace arrow = vantri::arrow;
  if (size < 4) return 0;
  const uint8_t selector = data[0];
  const uint64_t strings = data[1];
  const uint64_t indices = data[2];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t split = rest.empty() ? 0 : data[3] % (rest.size() + 1);
  const std::string_view head = rest.substr(0, split);
  const std::string_view tail = rest.substr(split);

  // Offsets from the head, values from the tail.
  const uint64_t width = (selector & 1) ? 8 : 4;
  (void)Strings(head, tail, width, strings)
      .IntoArrow(width == 8 ? arrow::LargeUtf8() : arrow::Utf8(), true);

  // Dictionary indices from the head over values from the tail: fixed-width
  // values, strings with offsets from the tail's start, or a nested dictionary.
  const uint64_t index_bits = 8u << ((selector >> 1) & 3);
  std::unique_ptr<q::DataBlock> values;
  switch ((selector >> 5) & 3) {
    case 0:
      values = std::make_unique<q::DataBlock>(q::FixedWidthDataBlock{
          q::QuarnBuffer::CopyOf(tail), 32, tail.size() / 4, q::BlockInfo::New()});
      break;
    case 1:
      values = std::make_unique<q::DataBlock>(Strings(tail, tail, width, strings));
      break;
    case 2:
      values = std::make_unique<q::DataBlock>(q::DictionaryDataBlock{
          q::FixedWidthDataBlock{q::QuarnBuffer::CopyOf(tail), 8, tail.size(), q::BlockInfo::New()},
          std::make_unique<q::DataBlock>(q::AllNullDataBlock{strings})});
      break;
    default: {
      q::StructDataBlock fields;
      fields.children.push_back(Strings(tail, tail, width, strings));
      fields.children.push_back(q::FixedWidthDataBlock{q::QuarnBuffer::CopyOf(tail), 1,
                                                       tail.size() * 8, q::BlockInfo::New()});
      values = std::make_unique<q::DataBlock>(std::move(fields));
      break;
    }
  }
  q::DictionaryDataBlock dict{q::FixedWidthDataBlock{q::QuarnBuffer::CopyOf(head), index_bits,
                                                     indices, q::BlockInfo::New()},
                              std::move(values)};
  (void)std::move(dict).Materialize();

  const uint64_t pack_width = uint64_t{1} << ((selector >> 3) & 3);
  vantri::Result<q::BytePackedReader> reader =
      q::BytePackedReader::Make(q::QuarnBuffer::CopyOf(tail), pack_width);
  if (reader.ok()) {
    while (reader->Next()) {
    }
  }
  (void)q::BytePackedRanges(q::QuarnBuffer::CopyOf(tail), pack_width, 0);
  return 0;
}
