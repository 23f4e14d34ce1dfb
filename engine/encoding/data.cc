#include "engine/encoding/data.h"

#include <utility>

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace data_detail {

std::unique_ptr<DataBlock> HeapBlock(DataBlock block) {
  return std::make_unique<DataBlock>(std::move(block));
}

std::string BufferText(const QuarnBuffer& b) {
  return StrFormat("QuarnBuffer({} bytes)", b.size());
}

}  // namespace data_detail

DataBlock::~DataBlock() = default;

DataBlock DataBlock::Clone() const {
  return std::visit(
      [](const auto& b) -> DataBlock {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, NullableDataBlock>) {
          return NullableDataBlock{data_detail::HeapBlock(b.data->Clone()), b.nulls, b.block_info};
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          return FixedSizeListBlock{data_detail::HeapBlock(b.child->Clone()), b.dimension};
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          StructDataBlock out;
          out.children.reserve(b.children.size());
          for (const DataBlock& c : b.children) out.children.push_back(c.Clone());
          out.block_info = b.block_info;
          out.validity = b.validity;
          return out;
        } else if constexpr (std::is_same_v<T, DictionaryDataBlock>) {
          return DictionaryDataBlock{b.indices, data_detail::HeapBlock(b.dictionary->Clone())};
        } else {
          return T(b);
        }
      },
      v_);
}

uint64_t DataBlock::num_values() const {
  switch (kind()) {
    case Kind::kEmpty:
      return 0;
    case Kind::kConstant:
      return As<ConstantDataBlock>()->num_values;
    case Kind::kAllNull:
      return As<AllNullDataBlock>()->num_values;
    case Kind::kNullable:
      return As<NullableDataBlock>()->data->num_values();
    case Kind::kFixedWidth:
      return As<FixedWidthDataBlock>()->num_values;
    case Kind::kFixedSizeList: {
      const auto* b = As<FixedSizeListBlock>();
      return b->dimension == 0 ? 0 : b->child->num_values() / b->dimension;
    }
    case Kind::kVariableWidth:
      return As<VariableWidthBlock>()->num_values;
    case Kind::kOpaque:
      return As<OpaqueBlock>()->num_values;
    case Kind::kStruct: {
      const auto* b = As<StructDataBlock>();
      return b->children.empty() ? 0 : b->children[0].num_values();
    }
    case Kind::kDictionary:
      return As<DictionaryDataBlock>()->indices.num_values;
  }
  return 0;
}

uint64_t DataBlock::data_size() const {
  switch (kind()) {
    case Kind::kEmpty:
    case Kind::kAllNull:
      return 0;
    case Kind::kConstant:
      return As<ConstantDataBlock>()->data.size();
    case Kind::kNullable: {
      const auto* b = As<NullableDataBlock>();
      return b->data->data_size() + b->nulls.size();
    }
    case Kind::kFixedWidth:
      return As<FixedWidthDataBlock>()->data.size();
    case Kind::kFixedSizeList:
      return As<FixedSizeListBlock>()->child->data_size();
    case Kind::kVariableWidth: {
      const auto* b = As<VariableWidthBlock>();
      return b->data.size() + b->offsets.size();
    }
    case Kind::kOpaque: {
      uint64_t total = 0;
      for (const QuarnBuffer& buf : As<OpaqueBlock>()->buffers) total += buf.size();
      return total;
    }
    // A decoded dictionary may hold either; the size only guides a builder.
    case Kind::kStruct:
      return As<StructDataBlock>()->ChildrenDataSize();
    case Kind::kDictionary: {
      const auto* b = As<DictionaryDataBlock>();
      return b->indices.data.size() + b->dictionary->data_size();
    }
  }
  return 0;
}

bool DataBlock::is_nullable() const {
  switch (kind()) {
    case Kind::kAllNull:
    case Kind::kNullable:
      return true;
    case Kind::kFixedSizeList:
      return As<FixedSizeListBlock>()->child->is_nullable();
    case Kind::kStruct:
      for (const DataBlock& c : As<StructDataBlock>()->children) {
        if (c.is_nullable()) return true;
      }
      return false;
    case Kind::kOpaque:
      EncodingContractViolation("Does not make sense to ask if an Opaque block is nullable");
    case Kind::kDictionary:
      EncodingContractViolation(
          "not yet implemented: is_nullable for DictionaryDataBlock is not implemented yet");
    default:
      return false;
  }
}

std::vector<QuarnBuffer> DataBlock::TakeBuffers() && {
  std::vector<QuarnBuffer> out;
  switch (kind()) {
    case Kind::kEmpty:
    case Kind::kAllNull:
      break;
    case Kind::kConstant:
      out.push_back(std::move(As<ConstantDataBlock>()->data));
      break;
    case Kind::kNullable: {
      auto* b = As<NullableDataBlock>();
      out.push_back(std::move(b->nulls));
      for (QuarnBuffer& buf : std::move(*b->data).TakeBuffers()) out.push_back(std::move(buf));
      break;
    }
    case Kind::kFixedWidth:
      out.push_back(std::move(As<FixedWidthDataBlock>()->data));
      break;
    case Kind::kFixedSizeList:
      out = std::move(*As<FixedSizeListBlock>()->child).TakeBuffers();
      break;
    case Kind::kVariableWidth: {
      auto* b = As<VariableWidthBlock>();
      out.push_back(std::move(b->offsets));
      out.push_back(std::move(b->data));
      break;
    }
    case Kind::kOpaque:
      out = std::move(As<OpaqueBlock>()->buffers);
      break;
    case Kind::kStruct:
      for (DataBlock& c : As<StructDataBlock>()->children) {
        for (QuarnBuffer& buf : std::move(c).TakeBuffers()) out.push_back(std::move(buf));
      }
      break;
    case Kind::kDictionary: {
      auto* b = As<DictionaryDataBlock>();
      out.push_back(std::move(b->indices.data));
      for (QuarnBuffer& buf : std::move(*b->dictionary).TakeBuffers()) {
        out.push_back(std::move(buf));
      }
      break;
    }
  }
  return out;
}

std::string_view DataBlock::VariantName() const {
  static constexpr std::string_view kNames[] = {
      "Empty",         "Constant",      "AllNull", "Nullable", "FixedWidth",
      "FixedSizeList", "VariableWidth", "Opaque",  "Struct",   "Dictionary"};
  return kNames[v_.index()];
}

std::string DataBlock::ToString() const {
  switch (kind()) {
    case Kind::kEmpty:
      return "Empty";
    case Kind::kConstant: {
      const auto* b = As<ConstantDataBlock>();
      return StrFormat("Constant(ConstantDataBlock { data: {}, num_values: {} })",
                       data_detail::BufferText(b->data), b->num_values);
    }
    case Kind::kAllNull:
      return StrFormat("AllNull(AllNullDataBlock { num_values: {} })",
                       As<AllNullDataBlock>()->num_values);
    case Kind::kNullable: {
      const auto* b = As<NullableDataBlock>();
      return StrFormat("Nullable(NullableDataBlock { data: {}, nulls: {}, block_info: BlockInfo })",
                       b->data->ToString(), data_detail::BufferText(b->nulls));
    }
    case Kind::kFixedWidth: {
      const auto* b = As<FixedWidthDataBlock>();
      return StrFormat(
          "FixedWidth(FixedWidthDataBlock { data: {}, bits_per_value: {}, num_values: {}, "
          "block_info: BlockInfo })",
          data_detail::BufferText(b->data), b->bits_per_value, b->num_values);
    }
    case Kind::kFixedSizeList: {
      const auto* b = As<FixedSizeListBlock>();
      return StrFormat("FixedSizeList(FixedSizeListBlock { child: {}, dimension: {} })",
                       b->child->ToString(), b->dimension);
    }
    case Kind::kVariableWidth: {
      const auto* b = As<VariableWidthBlock>();
      return StrFormat(
          "VariableWidth(VariableWidthBlock { data: {}, offsets: {}, bits_per_offset: {}, "
          "num_values: {}, block_info: BlockInfo })",
          data_detail::BufferText(b->data), data_detail::BufferText(b->offsets),
          static_cast<int>(b->bits_per_offset), b->num_values);
    }
    case Kind::kOpaque: {
      const auto* b = As<OpaqueBlock>();
      std::vector<std::string> parts;
      for (const QuarnBuffer& buf : b->buffers) parts.push_back(data_detail::BufferText(buf));
      return StrFormat(
          "Opaque(OpaqueBlock { buffers: [{}], num_values: {}, block_info: BlockInfo })",
          StrJoin(parts, ", "), b->num_values);
    }
    case Kind::kStruct: {
      const auto* b = As<StructDataBlock>();
      std::vector<std::string> parts;
      for (const DataBlock& c : b->children) parts.push_back(c.ToString());
      return StrFormat(
          "Struct(StructDataBlock { children: [{}], block_info: BlockInfo, validity: {} })",
          StrJoin(parts, ", "), b->validity ? "Some(NullBuffer)" : "None");
    }
    case Kind::kDictionary: {
      const auto* b = As<DictionaryDataBlock>();
      return StrFormat("Dictionary(DictionaryDataBlock { indices: {}, dictionary: {} })",
                       DataBlock(FixedWidthDataBlock(b->indices)).ToString(),
                       b->dictionary->ToString());
    }
  }
  return "";
}

namespace data_detail {

// data_size that also measures nested struct and dictionary blocks.
uint64_t NestedDataSize(const DataBlock& block) {
  if (const auto* s = block.As<StructDataBlock>()) return s->ChildrenDataSize();
  if (const auto* d = block.As<DictionaryDataBlock>()) {
    return d->indices.data.size() + NestedDataSize(*d->dictionary);
  }
  if (const auto* n = block.As<NullableDataBlock>()) {
    return n->nulls.size() + NestedDataSize(*n->data);
  }
  if (const auto* l = block.As<FixedSizeListBlock>()) return NestedDataSize(*l->child);
  return block.data_size();
}

}  // namespace data_detail

uint64_t StructDataBlock::ChildrenDataSize() const {
  uint64_t total = 0;
  for (const DataBlock& c : children) total += data_detail::NestedDataSize(c);
  return total;
}

std::optional<FixedWidthDataBlock> FixedSizeListBlock::FlattenToFixedWidth() && {
  if (dimension == 0) return std::nullopt;
  switch (child->kind()) {
    case DataBlock::Kind::kNullable:
      return std::nullopt;
    case DataBlock::Kind::kFixedWidth: {
      FixedWidthDataBlock fw = std::move(*child->As<FixedWidthDataBlock>());
      fw.bits_per_value *= dimension;
      fw.num_values /= dimension;
      return fw;
    }
    case DataBlock::Kind::kFixedSizeList: {
      std::optional<FixedWidthDataBlock> inner =
          std::move(*child->As<FixedSizeListBlock>()).FlattenToFixedWidth();
      if (!inner) return std::nullopt;
      inner->bits_per_value *= dimension;
      inner->num_values /= dimension;
      return inner;
    }
    default:
      // All-null items and items that are not fixed-width: the caller picks
      // another page layout or refuses the block.
      return std::nullopt;
  }
}

DataBlock FixedWidthDataBlock::NestAsFixedSizeList(const arrow::DataTypePtr& type) && {
  if (type == nullptr || type->id() != arrow::Type::kFixedSizeList || type->fixed_size() <= 0) {
    return DataBlock(std::move(*this));
  }
  const uint64_t n = static_cast<uint64_t>(type->fixed_size());
  bits_per_value /= n;
  num_values *= n;
  DataBlock inner = std::move(*this).NestAsFixedSizeList(type->item_field()->type());
  return FixedSizeListBlock{data_detail::HeapBlock(std::move(inner)), n};
}

}  // namespace vantri::quarn
