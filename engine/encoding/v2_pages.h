// Further page kinds of the 2.0 column layout, both directions: FSST string
// pages, packed struct pages and bit-packed pages of non-negative integers;
// plus two small block producers of the 2.1 page layouts (the constant
// decompressor and the all-null page decode) and the conversion of a list of
// bytes back into a binary column.
//
// Encoders follow the conventions of v2_encode.h: they append the buffers
// they write to the page's buffer list and name them by their position in it
// (buffer type Page). They are the building blocks the array-encoding strategy
// calls; none of them decides by itself when its page kind is worth using.
//
// The scheduler constructors are called by `DecoderFromArrayEncoding`
// (v2_decode.h), which hands them a builder for nested descriptions. Messages
// and page bytes are hostile: every mismatch is an engine error.
//
// Thread safety: encoders are pure functions; schedulers and page decoders are
// immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/encoding/buffer.h"
#include "engine/encoding/data.h"
#include "engine/encoding/format.h"
#include "engine/encoding/v2_decode.h"
#include "lib/arrow/array.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Builds the scheduler of a nested description decoding to `type`.
using ChildSchedulerBuilder = std::function<Result<std::unique_ptr<PageScheduler>>(
    const encodings::ArrayEncoding& encoding, const arrow::DataTypePtr& type)>;

// ---- FSST string pages -------------------------------------------------------

// An FSST page of a variable-width block with 32-bit offsets, of a nullable
// block around one, or of an all-null block: one symbol table is trained on
// the page's bytes (pages under 32 KiB are stored unchanged behind a table
// that says so) and the compressed values are written as a binary page
// without block compression (EncodeBinaryPage). Nulls stay where they were.
// Description: Fsst { binary: the binary page, symbol_table: 2312 bytes }.
// Errors: InvalidInput "Expected variable width data block" for other block
// kinds; InvalidInput for 64-bit offsets (large types are not FSST-encoded);
// IO wrapping the FSST error when compression fails; errors of the binary page.
Result<encodings::ArrayEncoding> EncodeFsstPage(
    const DataBlock& block, std::vector<QuarnBuffer>* buffers,
    SourceLocation location = SourceLocation::Current());

// The scheduler of an Fsst description: its `binary` page is read as it is and
// every decoded window is expanded with the symbol table. A window whose inner
// block is not (nullable) variable-width fails with "Received non-variable
// width data from inner decoder"; a table or data the expander refuses fails
// with an IO error whose source is the FSST error.
Result<std::unique_ptr<PageScheduler>> MakeFsstPageScheduler(
    const encodings::Fsst& fsst, const arrow::DataTypePtr& type,
    const ChildSchedulerBuilder& build_child);

// ---- packed struct pages ----------------------------------------------------------

// A packed page of a struct block whose children are fixed-width values
// (fixed-size lists of them, or packed structs of them, recursively): one
// buffer of rows, each row the children's values side by side in child order,
// with no padding. Each child is described as its own page would be (buffer
// numbers counted from 0 per child); those descriptions are never used to
// locate data. Description: PackedStruct { inner, buffer }.
// Errors (InvalidInput): a block that is not a struct or a type that is not a
// struct; a struct without children; a struct block with null rows (the page
// has nowhere to keep them); "Packed struct encoder currently only implemented
// for fixed-width data blocks" for a child with nulls or of another kind;
// "Packed struct encoder cannot pack nullable fixed-width data blocks" for a
// fixed-size list child whose items have nulls; the zip_into_one error for a
// child whose width is not a whole number of bytes (booleans).
Result<encodings::ArrayEncoding> EncodePackedStructPage(
    const DataBlock& block, const arrow::DataTypePtr& type, std::vector<QuarnBuffer>* buffers,
    SourceLocation location = SourceLocation::Current());

// The scheduler of a PackedStruct description for a column of struct `type`.
// A requested row range is one byte range of the row buffer; decoding yields a
// struct block without validity whose children are fixed-width blocks
// (fixed-size list blocks for fixed-size list children, struct blocks for
// struct children). InvalidInput for a type that is not a struct with
// children, fewer `inner` entries than children, a child type without a fixed
// byte width, or a missing buffer.
Result<std::unique_ptr<PageScheduler>> MakePackedStructPageScheduler(
    const encodings::PackedStruct& packed, const PageBuffers& buffers,
    const arrow::DataTypePtr& type, const ChildSchedulerBuilder& build_child);

// ---- bit-packed non-negative integers ----------------------------------------------

// The width w that keeps every non-null value of the arrays: the bit length of
// the OR of their values as unsigned words of the type's width, at least 1.
// Internal error for types other than the eight integer types, and for an
// empty list.
Result<uint64_t> ComputeCompressedBitWidth(const arrow::ArrayVector& arrays,
                                           SourceLocation location = SourceLocation::Current());

// A bit-packed page of an integer block of `type` (one of the eight integer
// types), packed in chunks of 1,024 values at the width of the block's non-null
// values (computed here, so no value can lose bits):
//   AllNull -> Nullable/AllNulls, no buffer;
//   Nullable(FixedWidth) -> Nullable/SomeNulls: the validity bitmap (Flat, 1
//     bit) first, then the packed buffer (BitpackedForNonNeg);
//   FixedWidth -> BitpackedForNonNeg { w, type width, buffer }.
// InvalidInput "Bitpacking only supports fixed width data blocks or a nullable
// data block with fixed width data block inside or a all null data block" for
// other blocks; Internal for other types or a block whose width is not the
// type's.
Result<encodings::ArrayEncoding> EncodeBitpackedForNonNegPage(
    const DataBlock& block, const arrow::DataTypePtr& type, std::vector<QuarnBuffer>* buffers,
    SourceLocation location = SourceLocation::Current());

// The scheduler of a BitpackedForNonNeg description: reads whole chunks (ranges
// that share a chunk with the range before them share one read), unpacks the
// requested rows when the read completes and serves windows of them as shared
// slices. InvalidInput "BitpackedForNonNegPageDecoder should only has
// uncompressed_bits_per_value of 8, 16, 32, or 64" for another width, and for a
// compressed width of 0 or above it, or a missing buffer.
Result<std::unique_ptr<PageScheduler>> MakeBitpackedForNonNegScheduler(
    const encodings::BitpackedForNonNeg& message, const PageBuffers& buffers);

// ---- constant and all-null blocks of the 2.1 layouts -----------------------------

// Decompressor of a constant page: repeats the stored value, or yields nulls
// when the page's constant is null. Never fails; the page buffer is not read.
class ConstantDecompressor {
 public:
  explicit ConstantDecompressor(std::optional<QuarnBuffer> scalar) : scalar_(std::move(scalar)) {}
  // From the 2.1 description; its value bytes (if any) become the scalar.
  static ConstantDecompressor FromEncoding(const encodings21::Constant& constant);

  // A constant block of `num_values` sharing the scalar, or an all-null block.
  DataBlock Decompress(QuarnBuffer data, uint64_t num_values) const;
  const std::optional<QuarnBuffer>& scalar() const { return scalar_; }

 private:
  std::optional<QuarnBuffer> scalar_;
};

// Meaning of one definition layer of a structural page, in the stored order.
enum class DefLayerMeaning : uint8_t {
  kAllValidItem,
  kAllValidList,
  kNullableItem,
  kNullableList,
  kEmptyableList,
  kNullableAndEmptyableList,
};

// A decoded all-null page of the structural layout: the block and the levels
// that say every row is a null item.
struct AllNullDecodedPage {
  DataBlock data;
  std::optional<std::vector<uint16_t>> repetition_levels;
  std::optional<std::vector<uint16_t>> definition_levels;
  std::vector<DefLayerMeaning> layers;
  uint64_t num_items = 0;
};

// n rows, all null: definition level 1 for every row, no repetition levels,
// one NullableItem layer.
AllNullDecodedPage DecodeSimpleAllNullPage(uint64_t num_values);

// Levels an all-null page with stored levels keeps cached between reads.
struct CachedComplexAllNullState {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  // The record's own size plus two bytes per level held.
  uint64_t DeepSize() const;
};

// ---- binary columns stored as lists of bytes ----------------------------------------

// The List (for Binary, Utf8) or LargeList (for LargeBinary, LargeUtf8) of
// UInt8 `list` as an array of `type`, sharing the list's offsets and validity
// and its child's value bytes (offsets are not rebased). The result is fully
// validated: offsets in range and, for strings, UTF-8 on character
// boundaries; a failure is an engine error. Internal "Binary decoder does not
// support this data type" for another `type`; Internal for a list of another
// shape.
Result<arrow::ArrayPtr> BinaryFromListArray(const arrow::ArrayPtr& list,
                                            const arrow::DataTypePtr& type,
                                            SourceLocation location = SourceLocation::Current());

}  // namespace vantri::quarn
