// The stored form of row-id sequences: message `RowIdSequence` (field 1:
// repeated `U64Segment`), each segment a oneof of `Range`, `RangeWithHoles`,
// `RangeWithBitmap`, `sorted_array` and `unsorted_array`, and the
// `EncodedU64Array` oneof of 16-, 32- and 64-bit little-endian value lists.
// docs/row-id-sequences.md describes the bytes.
#pragma once

#include <string>
#include <string_view>

#include "engine/table/row_id_segment.h"
#include "lib/base/status.h"

namespace vantri::protobuf {
class WireReader;
class WireWriter;
}  // namespace vantri::protobuf

namespace vantri::quarn {

// The bytes of `sequence`; an empty sequence is zero bytes.
std::string WriteRowIdSequence(const RowIdSequence& sequence);

// Errors: IO (source: the protobuf decode error) for malformed bytes;
// InvalidInput "missing segment type", "missing hole", "missing array type",
// "Must have even number of bytes to store u16 array" (u32, u64 likewise).
Result<RowIdSequence> ReadRowIdSequence(std::string_view bytes);

namespace row_id_codec_internal {

// A decoded `U64Segment` message before conversion to the model.
struct SegmentMessage {
  struct ArrayMessage {
    int member = 0;  // 0 none, 1 u16, 2 u32, 3 u64
    uint64_t base = 0;
    std::string bytes;
  };
  int member = 0;  // 0 none, then the oneof's field numbers 1..5
  uint64_t start = 0;
  uint64_t end = 0;
  bool has_holes = false;
  ArrayMessage array;  // holes, sorted_array or unsorted_array
  std::string bitmap;
};

// Reads one length-delimited `U64Segment` message (merging into `out`).
Status ReadSegmentMessage(protobuf::WireReader& reader, int budget, SegmentMessage* out);
// The model of a decoded segment message (InvalidInput errors as above).
Result<U64Segment> SegmentFromMessage(SegmentMessage message);
// Writes `segment` as the message body (without key and length).
void WriteSegmentBody(protobuf::WireWriter& writer, const U64Segment& segment);

}  // namespace row_id_codec_internal
}  // namespace vantri::quarn
