// Data block builders and dictionary materialisation.
#include <limits>

#include "engine/core/error.h"
#include "engine/encoding/data.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace builders_detail {

int64_t RoundUp64(uint64_t n) { return static_cast<int64_t>((n + 63) / 64 * 64); }

// Builders reserve up front no more than this many bytes of their estimate; the
// estimate is derived from counts read from a file.
constexpr uint64_t kMaxBuilderEstimate = uint64_t{64} << 20;

// Blocks handed to a builder come from decoded pages: a block of another
// shape, or a range past its end, is an error in the data, not in the caller.
Status Invalid(std::string message, SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage(std::move(message), location);
}

template <typename T>
Result<const T*> Expect(const DataBlock& block, std::string_view builder) {
  const T* b = block.As<T>();
  if (b == nullptr) return Invalid(StrFormat("{} given a {} block", builder, block.VariantName()));
  return b;
}

QuarnBuffer FinishBytes(arrow::BufferBuilder& builder) {
  if (builder.size() == 0) return QuarnBuffer();
  return QuarnBuffer(builder.Finish());
}

class AllNullDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  Status AppendRange(const DataBlock&, uint64_t start, uint64_t end) override {
    if (end < start) return Invalid("all-null range is reversed");
    num_values_ += end - start;
    return Status::OK();
  }
  DataBlock FinishBlock() override { return AllNullDataBlock{num_values_}; }

 private:
  uint64_t num_values_ = 0;
};

class BitmapDataBlockBuilder final : public DataBlockVariantBuilder {
 public:
  explicit BitmapDataBlockBuilder(uint64_t est) { values_.Reserve(RoundUp64(est) * 8); }
  Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(const FixedWidthDataBlock* b,
                     Expect<FixedWidthDataBlock>(block, "BitmapDataBlockBuilder"));
    if (end < start || end > b->data.size() * 8) return Invalid("bitmap range out of bounds");
    values_.AppendBits(b->data.data(), static_cast<int64_t>(start),
                       static_cast<int64_t>(end - start));
    return Status::OK();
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
  Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(const FixedWidthDataBlock* b,
                     Expect<FixedWidthDataBlock>(block, "FixedWidthDataBlockBuilder"));
    if (b->bits_per_value != bits_per_value_) {
      return Invalid(StrFormat("a {}-bit block given to a builder of {}-bit values",
                               b->bits_per_value, bits_per_value_));
    }
    uint64_t from = 0;
    uint64_t to = 0;
    if (__builtin_mul_overflow(start, bytes_per_value_, &from) ||
        __builtin_mul_overflow(end, bytes_per_value_, &to) || from > to || to > b->data.size()) {
      return Invalid("fixed-width range out of bounds");
    }
    values_.Append(b->data.data() + from, static_cast<int64_t>(to - from));
    return Status::OK();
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
  Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(const FixedSizeListBlock* b,
                     Expect<FixedSizeListBlock>(block, "FixedSizeListBlockBuilder"));
    if (b->dimension != dimension_) {
      return Invalid(StrFormat("a list of {} items given to a builder of lists of {}", b->dimension,
                               dimension_));
    }
    uint64_t from = 0;
    uint64_t to = 0;
    if (__builtin_mul_overflow(start, dimension_, &from) ||
        __builtin_mul_overflow(end, dimension_, &to)) {
      return Invalid("fixed-size list range out of bounds");
    }
    return inner_->AppendRange(*b->child, from, to);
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
  Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(const NullableDataBlock* b,
                     Expect<NullableDataBlock>(block, "NullableDataBlockBuilder"));
    if (end < start || end > b->nulls.size() * 8) return Invalid("validity range out of bounds");
    validity_.AppendBits(b->nulls.data(), static_cast<int64_t>(start),
                         static_cast<int64_t>(end - start));
    return inner_->AppendRange(*b->data, start, end);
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
  Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(const StructDataBlock* b,
                     Expect<StructDataBlock>(block, "StructDataBlockBuilder"));
    if (b->children.size() < children_.size()) return Invalid("struct block has too few children");
    for (size_t i = 0; i < children_.size(); ++i) {
      TRY(children_[i]->AppendRange(b->children[i], start, end));
    }
    return Status::OK();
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
  Status AppendRange(const DataBlock& block, uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(const VariableWidthBlock* b,
                     Expect<VariableWidthBlock>(block, "VariableWidthDataBlockBuilder"));
    if (b->bits_per_offset != sizeof(O) * 8 || b->offsets.size() % sizeof(O) != 0) {
      return Invalid(StrFormat("{} bytes of {}-bit offsets given to a builder of {}-bit offsets",
                               b->offsets.size(), b->bits_per_offset, sizeof(O) * 8));
    }
    const TypedValues<O> offsets = b->offsets.TypedView<O>();
    if (start > end || end >= offsets.size()) return Invalid("variable-width range out of bounds");
    // Offsets must rise within the data: the copy below trusts every one of them.
    for (uint64_t i = start; i < end; ++i) {
      if (offsets[i] > offsets[i + 1]) return Invalid("variable-width offsets decrease");
    }
    const O first = offsets[start];
    const O last = offsets[end];
    if (static_cast<uint64_t>(last) > b->data.size()) {
      return Invalid("variable-width offsets out of bounds");
    }
    uint64_t cur = static_cast<uint64_t>(bytes_.size());
    if (static_cast<uint64_t>(last - first) >
        static_cast<uint64_t>(std::numeric_limits<O>::max()) - cur) {
      return Invalid("variable-width offsets overflow their type");
    }
    bytes_.Append(b->data.data() + first, static_cast<int64_t>(last - first));
    for (uint64_t i = start; i < end; ++i) {
      cur += static_cast<uint64_t>(offsets[i + 1] - offsets[i]);
      offsets_.push_back(static_cast<O>(cur));
    }
    return Status::OK();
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

Result<std::unique_ptr<DataBlockVariantBuilder>> DataBlock::MakeBuilder(uint64_t est) const {
  using namespace builders_detail;  // NOLINT
  switch (kind()) {
    case Kind::kAllNull:
      return std::unique_ptr<DataBlockVariantBuilder>(std::make_unique<AllNullDataBlockBuilder>());
    case Kind::kNullable: {
      const auto* b = As<NullableDataBlock>();
      ASSIGN_OR_RETURN(std::unique_ptr<DataBlockVariantBuilder> inner,
                       b->data->MakeBuilder(est - est / 16));
      return std::unique_ptr<DataBlockVariantBuilder>(
          std::make_unique<NullableDataBlockBuilder>(std::move(inner), est / 16));
    }
    case Kind::kFixedWidth: {
      const auto* b = As<FixedWidthDataBlock>();
      if (b->bits_per_value == 1) {
        return std::unique_ptr<DataBlockVariantBuilder>(
            std::make_unique<BitmapDataBlockBuilder>(est));
      }
      if (b->bits_per_value == 0 || b->bits_per_value % 8 != 0) {
        return Invalid(StrFormat("no builder for {}-bit values", b->bits_per_value));
      }
      return std::unique_ptr<DataBlockVariantBuilder>(
          std::make_unique<FixedWidthDataBlockBuilder>(b->bits_per_value, est));
    }
    case Kind::kFixedSizeList: {
      const auto* b = As<FixedSizeListBlock>();
      ASSIGN_OR_RETURN(std::unique_ptr<DataBlockVariantBuilder> inner, b->child->MakeBuilder(est));
      return std::unique_ptr<DataBlockVariantBuilder>(
          std::make_unique<FixedSizeListBlockBuilder>(std::move(inner), b->dimension));
    }
    case Kind::kVariableWidth: {
      const auto* b = As<VariableWidthBlock>();
      if (b->bits_per_offset == 32) {
        return std::unique_ptr<DataBlockVariantBuilder>(
            std::make_unique<VariableWidthDataBlockBuilder<uint32_t>>(est));
      }
      if (b->bits_per_offset == 64) {
        return std::unique_ptr<DataBlockVariantBuilder>(
            std::make_unique<VariableWidthDataBlockBuilder<uint64_t>>(est));
      }
      return Invalid(StrFormat("no builder for {}-bit offsets", b->bits_per_offset));
    }
    case Kind::kStruct: {
      const auto* b = As<StructDataBlock>();
      std::vector<std::unique_ptr<DataBlockVariantBuilder>> children;
      const uint64_t share = b->children.empty() ? est : est / b->children.size();
      for (const DataBlock& c : b->children) {
        ASSIGN_OR_RETURN(std::unique_ptr<DataBlockVariantBuilder> child, c.MakeBuilder(share));
        children.push_back(std::move(child));
      }
      return std::unique_ptr<DataBlockVariantBuilder>(
          std::make_unique<StructDataBlockBuilder>(std::move(children)));
    }
    default:
      return Invalid(StrCat("no builder for blocks of kind ", VariantName()));
  }
}

Status DataBlockBuilder::AppendRange(const DataBlock& block, uint64_t start, uint64_t end) {
  if (builder_ == nullptr) {
    ASSIGN_OR_RETURN(builder_, block.MakeBuilder(estimated_size_bytes_));
  }
  return builder_->AppendRange(block, start, end);
}

DataBlock DataBlockBuilder::FinishBlock() {
  EncodingExpect(builder_ != nullptr, "DataBlockBuilder didn't see any data");
  return builder_->FinishBlock();
}

namespace builders_detail {

template <typename T>
Result<DataBlock> MaterializeWith(const FixedWidthDataBlock& indices, const DataBlock& dictionary) {
  const uint64_t count = indices.num_values;
  if (indices.data.size() % sizeof(T) != 0 || indices.data.size() / sizeof(T) < count) {
    return Invalid(StrFormat("{} bytes of {}-bit dictionary indices for {} values",
                             indices.data.size(), sizeof(T) * 8, count));
  }
  const TypedValues<T> keys = indices.data.BorrowToTypedSlice<T>();
  const uint64_t dict_values = dictionary.num_values();
  // Assumes the indices spread evenly over the dictionary; only a hint for
  // the builder, so an estimate that overflows is dropped.
  uint64_t estimate = 0;
  if (dict_values != 0 &&
      __builtin_mul_overflow(dictionary.data_size(), count + dict_values - 1, &estimate)) {
    estimate = 0;
  }
  if (dict_values != 0) estimate /= dict_values;
  DataBlockBuilder builder(std::min(estimate, kMaxBuilderEstimate));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t key = static_cast<uint64_t>(keys[i]);
    if (key >= dict_values) {
      return Error::InvalidInputMessage(StrFormat(
          "Dictionary index {} is out of range for a dictionary of {} values", key, dict_values));
    }
    TRY(builder.AppendRange(dictionary, key, key + 1));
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
