// Data block builders and dictionary materialisation.
#include <limits>

#include "engine/core/error.h"
#include "engine/encoding/data.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace builders_detail {

int64_t RoundUp64(uint64_t n) { return static_cast<int64_t>((n + 63) / 64 * 64); }

template <typename T>
const T& Expect(const DataBlock& block, std::string_view builder) {
  const T* b = block.As<T>();
  if (b == nullptr) {
    EncodingContractViolation(StrFormat("{} given a {} block", builder, block.VariantName()));
  }
  return *b;
}

QuarnBuffer FinishBytes(arrow::BufferBuilder& builder) {
  if (builder.size() == 0) return QuarnBuffer();
  return QuarnBuffer(builder.Finish());
}

class AllNullDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  void AppendRange(const DataBlock&, uint64_t start, uint64_t end) override {
    num_values_ += end - start;
  }
  DataBlock FinishBlock() override { return AllNullDataBlock{num_values_}; }

 private:
  uint64_t num_values_ = 0;
};

class BitmapDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  explicit BitmapDataBlockBuilder(uint64_t est) { values_.Reserve(RoundUp64(est) * 8); }
  void AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto& b = Expect<FixedWidthDataBlock>(block, "BitmapDataBlockBuilder");
    EncodingExpect(end >= start && end <= b.data.size() * 8, "bitmap range out of bounds");
    values_.AppendBits(b.data.data(), static_cast<int64_t>(start),
                       static_cast<int64_t>(end - start));
  }
  DataBlock FinishBlock() override {
    const uint64_t n = static_cast<uint64_t>(values_.length());
    return FixedWidthDataBlock{QuarnBuffer(values_.Finish()), 1, n, BlockInfo::New()};
  }

 private:
  arrow::BitmapBuilder values_;
};

class FixedWidthDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  FixedWidthDataBlockBuilder(uint64_t bits_per_value, uint64_t est)
      : bits_per_value_(bits_per_value), bytes_per_value_(bits_per_value / 8) {
    values_.Reserve(static_cast<int64_t>(est));
  }
  void AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto& b = Expect<FixedWidthDataBlock>(block, "FixedWidthDataBlockBuilder");
    EncodingExpect(b.bits_per_value == bits_per_value_,
                   "assertion failed: block.bits_per_value == self.bits_per_value");
    const uint64_t from = start * bytes_per_value_;
    const uint64_t to = end * bytes_per_value_;
    EncodingExpect(from <= to && to <= b.data.size(), "fixed-width range out of bounds");
    values_.Append(b.data.data() + from, static_cast<int64_t>(to - from));
  }
  DataBlock FinishBlock() override {
    const uint64_t n = static_cast<uint64_t>(values_.size()) / bytes_per_value_;
    return FixedWidthDataBlock{FinishBytes(values_), bits_per_value_, n, BlockInfo::New()};
  }

 private:
  uint64_t bits_per_value_;
  uint64_t bytes_per_value_;
  arrow::BufferBuilder values_;
};

class FixedSizeListBlockBuilder final : public DataBlockVariantBuilder {
 public:
  FixedSizeListBlockBuilder(std::unique_ptr<DataBlockVariantBuilder> inner, uint64_t dimension)
      : inner_(std::move(inner)), dimension_(dimension) {}
  void AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto& b = Expect<FixedSizeListBlock>(block, "FixedSizeListBlockBuilder");
    inner_->AppendRange(*b.child, start * dimension_, end * dimension_);
  }
  DataBlock FinishBlock() override {
    return FixedSizeListBlock{std::make_unique<DataBlock>(inner_->FinishBlock()), dimension_};
  }

 private:
  std::unique_ptr<DataBlockVariantBuilder> inner_;
  uint64_t dimension_;
};

class NullableDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  NullableDataBlockBuilder(std::unique_ptr<DataBlockVariantBuilder> inner, uint64_t est)
      : inner_(std::move(inner)) {
    validity_.Reserve(RoundUp64(est) * 8);
  }
  void AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto& b = Expect<NullableDataBlock>(block, "NullableDataBlockBuilder");
    EncodingExpect(end >= start && end <= b.nulls.size() * 8, "validity range out of bounds");
    validity_.AppendBits(b.nulls.data(), static_cast<int64_t>(start),
                         static_cast<int64_t>(end - start));
    inner_->AppendRange(*b.data, start, end);
  }
  DataBlock FinishBlock() override {
    return NullableDataBlock{std::make_unique<DataBlock>(inner_->FinishBlock()),
                             QuarnBuffer(validity_.Finish()), BlockInfo::New()};
  }

 private:
  std::unique_ptr<DataBlockVariantBuilder> inner_;
  arrow::BitmapBuilder validity_;
};

class StructDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  explicit StructDataBlockBuilder(std::vector<std::unique_ptr<DataBlockVariantBuilder>> children)
      : children_(std::move(children)) {}
  void AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto& b = Expect<StructDataBlock>(block, "StructDataBlockBuilder");
    EncodingExpect(b.children.size() >= children_.size(), "struct block has too few children");
    for (size_t i = 0; i < children_.size(); ++i) {
      children_[i]->AppendRange(b.children[i], start, end);
    }
  }
  DataBlock FinishBlock() override {
    StructDataBlock out;
    for (auto& c : children_) out.children.push_back(c->FinishBlock());
    out.block_info = BlockInfo::New();
    return out;
  }

 private:
  std::vector<std::unique_ptr<DataBlockVariantBuilder>> children_;
};

template <typename O>
class VariableWidthDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  explicit VariableWidthDataBlockBuilder(uint64_t est) {
    offsets_.push_back(0);
    bytes_.Reserve(static_cast<int64_t>(est));
  }
  void AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto& b = Expect<VariableWidthBlock>(block, "VariableWidthDataBlockBuilder");
    EncodingExpect(b.bits_per_offset == sizeof(O) * 8,
                   "assertion failed: block.bits_per_offset == offset width");
    const TypedValues<O> offsets = b.offsets.TypedView<O>();
    EncodingExpect(start <= end && end < offsets.size(), "variable-width range out of bounds");
    const O first = offsets[start];
    const O last = offsets[end];
    EncodingExpect(first <= last && static_cast<uint64_t>(last) <= b.data.size(),
                   "variable-width offsets out of bounds");
    uint64_t cur = static_cast<uint64_t>(bytes_.size());
    bytes_.Append(b.data.data() + first, static_cast<int64_t>(last - first));
    for (uint64_t i = start; i < end; ++i) {
      cur += static_cast<uint64_t>(offsets[i + 1] - offsets[i]);
      EncodingExpect(cur <= static_cast<uint64_t>(std::numeric_limits<O>::max()),
                     "variable-width offsets overflow their type");
      offsets_.push_back(static_cast<O>(cur));
    }
  }
  DataBlock FinishBlock() override {
    const uint64_t n = offsets_.size() - 1;
    return VariableWidthBlock{FinishBytes(bytes_), QuarnBuffer::FromVec(std::move(offsets_)),
                              static_cast<uint8_t>(sizeof(O) * 8), n, BlockInfo::New()};
  }

 private:
  std::vector<O> offsets_;
  arrow::BufferBuilder bytes_;
};

}  // namespace builders_detail

std::unique_ptr<DataBlockVariantBuilder> DataBlock::MakeBuilder(uint64_t est) const {
  using namespace builders_detail;  // NOLINT
  switch (kind()) {
    case Kind::kAllNull:
      return std::make_unique<AllNullDataBlockBuilder>();
    case Kind::kNullable: {
      const auto* b = As<NullableDataBlock>();
      return std::make_unique<NullableDataBlockBuilder>(b->data->MakeBuilder(est - est / 16),
                                                        est / 16);
    }
    case Kind::kFixedWidth: {
      const auto* b = As<FixedWidthDataBlock>();
      if (b->bits_per_value == 1) return std::make_unique<BitmapDataBlockBuilder>(est);
      EncodingExpect(b->bits_per_value % 8 == 0, "assertion failed: bits_per_value % 8 == 0");
      return std::make_unique<FixedWidthDataBlockBuilder>(b->bits_per_value, est);
    }
    case Kind::kFixedSizeList: {
      const auto* b = As<FixedSizeListBlock>();
      return std::make_unique<FixedSizeListBlockBuilder>(b->child->MakeBuilder(est), b->dimension);
    }
    case Kind::kVariableWidth: {
      const auto* b = As<VariableWidthBlock>();
      if (b->bits_per_offset == 32) {
        return std::make_unique<VariableWidthDataBlockBuilder<uint32_t>>(est);
      }
      if (b->bits_per_offset == 64) {
        return std::make_unique<VariableWidthDataBlockBuilder<uint64_t>>(est);
      }
      EncodingContractViolation("not yet implemented");
    }
    case Kind::kStruct: {
      const auto* b = As<StructDataBlock>();
      std::vector<std::unique_ptr<DataBlockVariantBuilder>> children;
      const uint64_t share = b->children.empty() ? est : est / b->children.size();
      for (const DataBlock& c : b->children) children.push_back(c.MakeBuilder(share));
      return std::make_unique<StructDataBlockBuilder>(std::move(children));
    }
    default:
      EncodingContractViolation(StrCat("not yet implemented: make_builder for ", ToString()));
  }
}

void DataBlockBuilder::AppendRange(const DataBlock& block, uint64_t start, uint64_t end) {
  if (builder_ == nullptr) builder_ = block.MakeBuilder(estimated_size_bytes_);
  builder_->AppendRange(block, start, end);
}

DataBlock DataBlockBuilder::FinishBlock() {
  EncodingExpect(builder_ != nullptr, "DataBlockBuilder didn't see any data");
  return builder_->FinishBlock();
}

namespace builders_detail {

template <typename T>
Result<DataBlock> MaterializeWith(const FixedWidthDataBlock& indices, const DataBlock& dictionary) {
  const TypedValues<T> keys = indices.data.BorrowToTypedSlice<T>();
  const uint64_t dict_values = dictionary.num_values();
  const uint64_t count = indices.num_values;
  // Assumes the indices spread evenly over the dictionary (wrapping arithmetic).
  const uint64_t estimate =
      dict_values == 0 ? 0 : dictionary.data_size() * (count + dict_values - 1) / dict_values;
  DataBlockBuilder builder(estimate);
  const uint64_t n = std::min<uint64_t>(count, keys.size());
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t key = static_cast<uint64_t>(keys[i]);
    if (key >= dict_values) {
      return Error::InvalidInputMessage(StrFormat(
          "Dictionary index {} is out of range for a dictionary of {} values", key, dict_values));
    }
    builder.AppendRange(dictionary, key, key + 1);
  }
  return builder.FinishBlock();
}

}  // namespace builders_detail

Result<DataBlock> DictionaryDataBlock::Materialize() && {
  using builders_detail::MaterializeWith;
  const uint64_t width = indices.bits_per_value;
  if (width != 8 && width != 16 && width != 32 && width != 64) {
    return Error::Internal(StrFormat("Unsupported dictionary index bit width: {} bits", width));
  }
  if (indices.num_values == 0) return DataBlock(AllNullDataBlock{0});
  switch (width) {
    case 8:
      return MaterializeWith<uint8_t>(indices, *dictionary);
    case 16:
      return MaterializeWith<uint16_t>(indices, *dictionary);
    case 32:
      return MaterializeWith<uint32_t>(indices, *dictionary);
    default:
      return MaterializeWith<uint64_t>(indices, *dictionary);
  }
}

}  // namespace vantri::quarn
