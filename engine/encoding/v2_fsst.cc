// FSST string pages of the 2.0 layout.
#include <cstring>
#include <utility>

#include "engine/core/error.h"
#include "engine/encoding/fsst.h"
#include "engine/encoding/v2_encode.h"
#include "engine/encoding/v2_pages.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace v2_fsst_detail {

// The compressed form of `values` (32-bit offsets) and its table.
struct CompressedValues {
  VariableWidthBlock block;
  std::string symbol_table;
};

Result<CompressedValues> CompressValues(const VariableWidthBlock& values, SourceLocation location) {
  const uint64_t n = values.num_values;
  if (values.offsets.size() < (n + 1) * sizeof(int32_t)) {
    return Error::InvalidInputMessage("a variable-width block holds fewer offsets than rows + 1",
                                      location);
  }
  TypedValues<int32_t> offsets =
      values.offsets.Slice(0, (n + 1) * sizeof(int32_t)).BorrowToTypedSlice<int32_t>();
  std::string table(kFsstTableBufferSize, '\0');
  std::vector<uint8_t> out(2 * values.data.size());
  std::vector<int32_t> out_offsets(2 * (n + 1));
  Status status = FsstCompress<int32_t>(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(table.data()), table.size()),
      values.data.bytes(), offsets.span(), &out, &out_offsets);
  if (!status.ok()) return Error::IO(std::move(status), location);
  CompressedValues result;
  result.block.data = QuarnBuffer::FromVec(std::move(out));
  result.block.offsets = QuarnBuffer::FromVec(std::move(out_offsets));
  result.block.bits_per_offset = 32;
  result.block.num_values = n;
  result.block.block_info = BlockInfo::New();
  result.symbol_table = std::move(table);
  return result;
}

// Expands one window of compressed values.
template <typename O>
Result<VariableWidthBlock> ExpandValues(const QuarnBuffer& table, const VariableWidthBlock& block) {
  const uint64_t count = block.num_values + 1;
  if (block.offsets.size() < count * sizeof(O)) {
    return Error::InvalidInputMessage("FSST page window holds fewer offsets than rows + 1");
  }
  TypedValues<O> offsets = block.offsets.Slice(0, count * sizeof(O)).BorrowToTypedSlice<O>();
  std::vector<uint8_t> out(8 * block.data.size());
  std::vector<O> out_offsets(count);
  Status status =
      FsstDecompress<O>(table.bytes(), block.data.bytes(), offsets.span(), &out, &out_offsets);
  if (!status.ok()) return Error::IO(std::move(status));
  VariableWidthBlock result;
  result.data = QuarnBuffer::FromVec(std::move(out));
  result.offsets = QuarnBuffer::FromVec(std::move(out_offsets));
  result.bits_per_offset = sizeof(O) * 8;
  result.num_values = block.num_values;
  result.block_info = BlockInfo::New();
  return result;
}

class FsstPageDecoder final : public PageDecoder {
 public:
  FsstPageDecoder(std::shared_ptr<const PageDecoder> inner, QuarnBuffer symbol_table)
      : inner_(std::move(inner)), symbol_table_(std::move(symbol_table)) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    ASSIGN_OR_RETURN(DataBlock block, inner_->Decode(rows_to_skip, num_rows));
    std::optional<QuarnBuffer> nulls;
    const VariableWidthBlock* values = block.As<VariableWidthBlock>();
    if (auto* nullable = block.As<NullableDataBlock>()) {
      nulls = nullable->nulls;
      values = nullable->data->As<VariableWidthBlock>();
    }
    if (values == nullptr) {
      return Error::InvalidInputMessage("Received non-variable width data from inner decoder");
    }
    VariableWidthBlock expanded;
    if (values->bits_per_offset == 32) {
      ASSIGN_OR_RETURN(expanded, ExpandValues<int32_t>(symbol_table_, *values));
    } else if (values->bits_per_offset == 64) {
      ASSIGN_OR_RETURN(expanded, ExpandValues<int64_t>(symbol_table_, *values));
    } else {
      return Error::InvalidInputMessage(
          StrFormat("FSST page window has {}-bit offsets", values->bits_per_offset));
    }
    if (!nulls) return DataBlock(std::move(expanded));
    NullableDataBlock out;
    out.data = std::make_unique<DataBlock>(std::move(expanded));
    out.nulls = std::move(*nulls);
    out.block_info = BlockInfo::New();
    return DataBlock(std::move(out));
  }

 private:
  std::shared_ptr<const PageDecoder> inner_;
  QuarnBuffer symbol_table_;
};

class FsstPageScheduler final : public PageScheduler {
 public:
  FsstPageScheduler(std::unique_ptr<PageScheduler> inner, QuarnBuffer symbol_table)
      : inner_(std::move(inner)), symbol_table_(std::move(symbol_table)) {}

  std::string DebugString() const override {
    return StrFormat("FsstPageScheduler { inner_scheduler: {}, symbol_table: {} bytes }",
                     inner_->DebugString(), symbol_table_.size());
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> inner,
                     inner_->ScheduleRanges(ranges, io, priority));
    return std::make_shared<FsstPageDecoder>(std::move(inner), symbol_table_);
  }

 private:
  std::unique_ptr<PageScheduler> inner_;
  QuarnBuffer symbol_table_;
};

}  // namespace v2_fsst_detail

Result<encodings::ArrayEncoding> EncodeFsstPage(const DataBlock& block,
                                                std::vector<QuarnBuffer>* buffers,
                                                SourceLocation location) {
  encodings::Fsst fsst;
  if (block.As<AllNullDataBlock>() != nullptr) {
    // Nothing to compress: the table says the (empty) bytes are stored as is.
    std::string table(kFsstTableBufferSize, '\0');
    const uint64_t header = kFsstMagic << 32;
    std::memcpy(table.data(), &header, sizeof header);  // little-endian host
    ASSIGN_OR_RETURN(encodings::ArrayEncoding inner,
                     EncodeBinaryPage(block, CompressionConfig{}, buffers, location));
    fsst.binary = std::move(inner);
    fsst.symbol_table = std::move(table);
    encodings::ArrayEncoding out;
    out.array_encoding = std::move(fsst);
    return out;
  }
  const VariableWidthBlock* values = block.As<VariableWidthBlock>();
  const NullableDataBlock* nullable = block.As<NullableDataBlock>();
  if (nullable != nullptr) values = nullable->data->As<VariableWidthBlock>();
  if (values == nullptr) {
    return Error::InvalidInputMessage("Expected variable width data block", location);
  }
  if (values->bits_per_offset != 32) {
    return Error::InvalidInputMessage(
        StrFormat("FSST pages hold values with 32-bit offsets only, got {}-bit offsets",
                  values->bits_per_offset),
        location);
  }
  ASSIGN_OR_RETURN(v2_fsst_detail::CompressedValues compressed,
                   v2_fsst_detail::CompressValues(*values, location));
  DataBlock compressed_block(std::move(compressed.block));
  if (nullable != nullptr) {
    NullableDataBlock with_nulls;
    with_nulls.data = std::make_unique<DataBlock>(std::move(compressed_block));
    with_nulls.nulls = nullable->nulls;
    with_nulls.block_info = BlockInfo::New();
    compressed_block = DataBlock(std::move(with_nulls));
  }
  ASSIGN_OR_RETURN(encodings::ArrayEncoding inner,
                   EncodeBinaryPage(compressed_block, CompressionConfig{}, buffers, location));
  fsst.binary = std::move(inner);
  fsst.symbol_table = std::move(compressed.symbol_table);
  encodings::ArrayEncoding out;
  out.array_encoding = std::move(fsst);
  return out;
}

Result<std::unique_ptr<PageScheduler>> MakeFsstPageScheduler(
    const encodings::Fsst& fsst, const arrow::DataTypePtr& type,
    const ChildSchedulerBuilder& build_child) {
  if (!fsst.binary) return Error::InvalidInputMessage("Fsst array encoding is missing its binary");
  ASSIGN_OR_RETURN(std::unique_ptr<PageScheduler> inner, build_child(*fsst.binary, type));
  return std::make_unique<v2_fsst_detail::FsstPageScheduler>(
      std::move(inner), QuarnBuffer::CopyOf(fsst.symbol_table));
}

}  // namespace vantri::quarn
