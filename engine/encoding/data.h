// Data blocks: the in-memory form of one column's values (or one page of them)
// as the encoders and decoders pass them, their builders, and their conversion
// from and to columnar arrays.
//
// A block is a tree of variants over shared immutable `QuarnBuffer`s. A block
// owns its children; its buffers and statistics stores are shared, so a clone
// copies no bytes. Blocks are values: codecs and conversions consume them.
//
// Thread safety: a block is used by one thread at a time; its buffers may be
// shared freely. The statistics store carries its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/encoding/buffer.h"
#include "engine/encoding/statistics.h"
#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class DataBlock;
class DataBlockVariantBuilder;

struct EmptyBlock {};

struct ConstantDataBlock {
  QuarnBuffer data;
  uint64_t num_values = 0;
};

struct AllNullDataBlock {
  uint64_t num_values = 0;
};

struct NullableDataBlock {
  std::unique_ptr<DataBlock> data;
  // Validity: bit i of byte i / 8, least significant first, set = present.
  QuarnBuffer nulls;
  BlockInfo block_info;
};

struct FixedWidthDataBlock {
  // num_values values of bits_per_value bits; width 1 is a bitmap.
  QuarnBuffer data;
  uint64_t bits_per_value = 0;
  uint64_t num_values = 0;
  BlockInfo block_info;

  // The block as nested fixed-size lists when `type` is a fixed-size list
  // (recursively), else unchanged. Keeps the data buffer and statistics.
  DataBlock NestAsFixedSizeList(const arrow::DataTypePtr& type) &&;
};

struct FixedSizeListBlock {
  std::unique_ptr<DataBlock> child;
  uint64_t dimension = 0;

  // One fixed-width value per list; none when the items have validity, are
  // not fixed-width values (or lists of them), or the lists are empty.
  std::optional<FixedWidthDataBlock> FlattenToFixedWidth() &&;
};

struct VariableWidthBlock {
  QuarnBuffer data;
  // num_values + 1 little-endian offsets of bits_per_offset (32 or 64) bits.
  QuarnBuffer offsets;
  uint8_t bits_per_offset = 32;
  uint64_t num_values = 0;
  BlockInfo block_info;
};

struct OpaqueBlock {
  std::vector<QuarnBuffer> buffers;
  uint64_t num_values = 0;
  BlockInfo block_info;
};

// A struct's own validity as the columnar layer holds it.
struct StructValidity {
  arrow::BufferPtr bitmap;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t null_count = 0;
};

struct StructDataBlock {
  std::vector<DataBlock> children;
  BlockInfo block_info;
  std::optional<StructValidity> validity;

  // Sum of the children's data_size.
  uint64_t ChildrenDataSize() const;
};

struct DictionaryDataBlock {
  FixedWidthDataBlock indices;  // 8, 16, 32 or 64 bits per index
  std::unique_ptr<DataBlock> dictionary;

  // The dictionary value of every row. Internal error for an index width other
  // than 8, 16, 32 or 64.
  Result<DataBlock> Materialize() &&;
};

class DataBlock {
 public:
  using Variant = std::variant<EmptyBlock, ConstantDataBlock, AllNullDataBlock, NullableDataBlock,
                               FixedWidthDataBlock, FixedSizeListBlock, VariableWidthBlock,
                               OpaqueBlock, StructDataBlock, DictionaryDataBlock>;
  enum class Kind : uint8_t {
    kEmpty,
    kConstant,
    kAllNull,
    kNullable,
    kFixedWidth,
    kFixedSizeList,
    kVariableWidth,
    kOpaque,
    kStruct,
    kDictionary,
  };

  DataBlock() = default;
  DataBlock(EmptyBlock b) : v_(std::move(b)) {}           // NOLINT
  DataBlock(ConstantDataBlock b) : v_(std::move(b)) {}    // NOLINT
  DataBlock(AllNullDataBlock b) : v_(std::move(b)) {}     // NOLINT
  DataBlock(NullableDataBlock b) : v_(std::move(b)) {}    // NOLINT
  DataBlock(FixedWidthDataBlock b) : v_(std::move(b)) {}  // NOLINT
  DataBlock(FixedSizeListBlock b) : v_(std::move(b)) {}   // NOLINT
  DataBlock(VariableWidthBlock b) : v_(std::move(b)) {}   // NOLINT
  DataBlock(OpaqueBlock b) : v_(std::move(b)) {}          // NOLINT
  DataBlock(StructDataBlock b) : v_(std::move(b)) {}      // NOLINT
  DataBlock(DictionaryDataBlock b) : v_(std::move(b)) {}  // NOLINT
  DataBlock(DataBlock&&) noexcept = default;
  DataBlock& operator=(DataBlock&&) noexcept = default;
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;
  ~DataBlock();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <typename T>
  T* As() {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }

  // A copy sharing every buffer and statistics store; new heap cells for children.
  DataBlock Clone() const;

  uint64_t num_values() const;
  // Bytes of buffers held, those of nested blocks included.
  uint64_t data_size() const;
  // REQUIRES: not Opaque nor Dictionary.
  bool is_nullable() const;
  // The buffers in the variant's fixed order; consumes the block.
  std::vector<QuarnBuffer> TakeBuffers() &&;
  // "Empty", "Constant", "AllNull", "Nullable", "FixedWidth", ...
  std::string_view VariantName() const;
  // "AllNull(AllNullDataBlock { num_values: 3 })"-style debug text.
  std::string ToString() const;

  // A builder for blocks of this block's shape (see DataBlockVariantBuilder).
  // InvalidInput for the shapes no builder takes (Empty, Constant, Opaque,
  // Dictionary, fixed widths that are not whole bytes, offsets other than 32
  // or 64 bits): a decoded dictionary may have any of them.
  Result<std::unique_ptr<DataBlockVariantBuilder>> MakeBuilder(uint64_t estimated_size_bytes) const;

  // Concatenates arrays of one type holding `num_values` values in all into one
  // block, with merged validity and computed statistics. NotSupported for the
  // types no block holds (lists, maps, unions, views, run-end encoded).
  static Result<DataBlock> FromArrays(const arrow::ArrayVector& arrays, uint64_t num_values,
                                      SourceLocation location = SourceLocation::Current());
  static Result<DataBlock> FromArray(const arrow::ArrayPtr& array,
                                     SourceLocation location = SourceLocation::Current());
  // The block as an array of `type`, assembled from the block's own buffers.
  // With `validate`, the array is fully validated (Arrow errors come back as
  // engine errors).
  Result<arrow::ArrayPtr> IntoArrow(const arrow::DataTypePtr& type, bool validate) &&;

 private:
  Variant v_;
};

// Appends row ranges of blocks of one shape and yields one block.
class DataBlockVariantBuilder {
 public:
  virtual ~DataBlockVariantBuilder() = default;
  // Appends rows [start, end) of `block`. InvalidInput when the block does not
  // have the builder's shape or the rows are not all in it (the offsets of a
  // variable-width block are checked as they are read).
  virtual Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end) = 0;
  // The block of all appended rows, with a new empty statistics store.
  virtual DataBlock FinishBlock() = 0;
};

// A builder that picks its variant builder from the first block it sees.
class DataBlockBuilder {
 public:
  explicit DataBlockBuilder(uint64_t estimated_size_bytes)
      : estimated_size_bytes_(estimated_size_bytes) {}
  // As DataBlockVariantBuilder::AppendRange; the first block picks the shape.
  Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end);
  // REQUIRES: at least one successful AppendRange ("DataBlockBuilder didn't see
  // any data").
  DataBlock FinishBlock();

 private:
  uint64_t estimated_size_bytes_;
  std::unique_ptr<DataBlockVariantBuilder> builder_;
};

}  // namespace vantri::quarn
