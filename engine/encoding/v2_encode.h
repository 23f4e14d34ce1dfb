// Page encoders of the 2.0 column layout: flat value pages (optionally block
// compressed), bitmap pages, the nullable wrapper, binary pages and list
// offsets pages.
//
// Every encoder appends the buffers it writes to the page's buffer list and
// names them in the returned description by their position in that list
// (buffer type Page): a buffer number is taken exactly when a buffer is
// appended, so numbers are dense and in writing order.
//
// Thread safety: the functions are pure; they share the input buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/core/field.h"
#include "engine/encoding/buffer.h"
#include "engine/encoding/compression.h"
#include "engine/encoding/data.h"
#include "engine/encoding/format.h"
#include "engine/encoding/version.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// One encoded page: its buffers and the description naming them.
struct EncodedPage {
  std::vector<QuarnBuffer> buffers;
  encodings::ArrayEncoding encoding;
  uint64_t num_rows = 0;
};

// A flat page of a fixed-width block: `bits_per_value` 1 (a bitmap, never
// compressed) or a multiple of 8, the values back to back in one buffer. With
// a scheme other than none the buffer is the whole byte run compressed as one
// block. InvalidInput for other widths, for fsst, or for a compressed bitmap.
Result<encodings::ArrayEncoding> EncodeFlatPage(
    const FixedWidthDataBlock& block, const CompressionConfig& compression,
    std::vector<QuarnBuffer>* buffers, SourceLocation location = SourceLocation::Current());

// Encodes the values of a block (never an all-null or nullable one).
using ValuesPageEncoder = std::function<Result<encodings::ArrayEncoding>(
    const DataBlock& values, std::vector<QuarnBuffer>* buffers)>;

// The nullable wrapper: an all-null block takes no buffer (AllNulls); a
// nullable block writes its validity bitmap first (SomeNulls, validity buffer
// numbered below the values'); any other block is NoNulls around its values.
Result<encodings::ArrayEncoding> EncodeNullablePage(const DataBlock& block,
                                                    const ValuesPageEncoder& values,
                                                    std::vector<QuarnBuffer>* buffers);

// The flat values encoder for fixed-width blocks (fixed-size lists of fixed
// width values are flattened); InvalidInput for other shapes.
ValuesPageEncoder FlatValuesEncoder(CompressionConfig compression);

// A binary page of a variable-width block, or a nullable or all-null block of
// one: stored end offsets (null rows carry + null_adjustment) as a flat page
// of 64-bit values wrapped NoNulls, then the value bytes as a flat 8-bit page
// (compressed when asked). `null_adjustment` = byte count + 1, or 0 for a page
// without rows. InvalidInput for other shapes or a byte count of 2^63 - 1 or more.
Result<encodings::ArrayEncoding> EncodeBinaryPage(
    const DataBlock& block, const CompressionConfig& bytes_compression,
    std::vector<QuarnBuffer>* buffers, SourceLocation location = SourceLocation::Current());

// The lists of one list array as the list column's offsets page receives
// them: its offsets (one more than lists; need not start at 0) and its
// validity (one bool per list; empty = no null list).
struct ListOffsetsChunk {
  std::vector<uint64_t> offsets;
  std::vector<bool> validity;
};

// The offsets page of a list column cut from `chunks` in order: one stored
// value per list, its end counted from the page's first item, plus
// `null_offset_adjustment` (items spanned + 1) for a null list.
// REQUIRES: every chunk has at least one offset, offsets never decrease, and
// a non-empty validity has one entry per list.
Result<EncodedPage> EncodeListOffsetsPage(std::span<const ListOffsetsChunk> chunks,
                                          SourceLocation location = SourceLocation::Current());

// The header column's one page of an unpacked struct: no buffers, the row
// count of the whole file, description SimpleStruct.
EncodedPage StructHeaderPage(uint64_t num_rows);

// Out-of-line buffers of one batch, as a blob column writes its values. Each
// pushed buffer lies at the current position; the position then moves on by
// the buffer's size rounded up to the alignment.
// Thread safety: one writer at a time.
class SideBufferSet {
 public:
  explicit SideBufferSet(uint64_t position, uint64_t alignment = 64)
      : position_(position), alignment_(alignment) {}
  // Returns where `bytes` will lie. REQUIRES: alignment > 0.
  uint64_t PushBuffer(QuarnBuffer bytes);
  uint64_t position() const { return position_; }
  const std::vector<std::pair<uint64_t, QuarnBuffer>>& buffers() const { return buffers_; }

 private:
  uint64_t position_;
  uint64_t alignment_;
  std::vector<std::pair<uint64_t, QuarnBuffer>> buffers_;
};

// Per-row descriptions of a blob column: (position, size) of the value's
// bytes; (0, 0) for an empty value and (1, 0) for a null one.
struct BlobDescriptions {
  std::vector<uint64_t> positions;
  std::vector<uint64_t> sizes;
};

// Pushes the bytes of every non-empty value of a LargeBinary array, in row
// order and without copying, and describes each row. InvalidInput "Expected
// large_binary and received {}" for any other type, before anything is pushed.
Result<BlobDescriptions> DescribeBlobs(const arrow::Array& array, SideBufferSet* side_buffers,
                                       SourceLocation location = SourceLocation::Current());

// ---- the 2.0 field strategy: which column encoder writes a field ----------

// The column numbering of one data file: indices handed out from 0, and the
// (field id, column index) pairs in the order handed out.
class ColumnCounter {
 public:
  uint32_t NextColumn(uint32_t field_id) {
    pairs_.emplace_back(field_id, next_);
    return next_++;
  }
  uint32_t next_column() const { return next_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& pairs() const { return pairs_; }

 private:
  uint32_t next_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pairs_;
};

enum class ColumnEncoderKind : uint8_t { kLeaf, kBlob, kList, kStruct };

// The column encoder chosen for a field and its nested encoders: a leaf,
// blob, packed struct, dictionary or fixed-size list owns one column; a list
// owns its offsets column before its items'; an unpacked struct owns its
// header column before its children's.
struct ColumnEncoderPlan {
  ColumnEncoderKind kind = ColumnEncoderKind::kLeaf;
  uint32_t column_index = 0;
  std::vector<ColumnEncoderPlan> children;
  // 1 for a leaf or blob; 1 + the nested encoders' counts otherwise.
  uint32_t column_count() const;
};

// Chooses the encoders of a top-level field for a 2.0 file, numbering its
// columns depth first in pre-order. NotSupported for the types no 2.0 column
// holds ("not yet implemented: Implement encoding for field {}") and for a
// dictionary of a non-leaf type. Errors of nested fields come back unchanged;
// the counter is not rolled back.
Result<ColumnEncoderPlan> PlanCoreFieldEncoder(const Field& field, ColumnCounter* counter,
                                               SourceLocation location = SourceLocation::Current());

// OK for the versions written with the 2.0 field strategy (V2_0, Stable);
// NotSupported naming the version for 2.1 and later, which take the
// structural route, and for Legacy, which has a writer of its own.
Status CheckCoreStrategyVersion(QuarnFileVersion version,
                                SourceLocation location = SourceLocation::Current());

}  // namespace vantri::quarn
