#include "engine/encoding/v2_encode.h"

#include <cstring>
#include <limits>
#include <utility>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace v2_encode_detail {

encodings::Buffer PageBuffer(std::vector<QuarnBuffer>* buffers, QuarnBuffer buffer) {
  encodings::Buffer ref;
  ref.buffer_index = static_cast<uint32_t>(buffers->size());
  ref.buffer_type = encodings::kPage;
  buffers->push_back(std::move(buffer));
  return ref;
}

encodings::ArrayEncoding WrapNoNulls(encodings::ArrayEncoding values) {
  encodings::NoNull no_null;
  no_null.values = std::move(values);
  encodings::Nullable nullable;
  nullable.nullability = std::move(no_null);
  encodings::ArrayEncoding out;
  out.array_encoding = std::move(nullable);
  return out;
}

// The 64-bit flat page of `values`, wrapped NoNulls, as the offsets encoders write it.
encodings::ArrayEncoding U64Page(std::vector<uint64_t> values, std::vector<QuarnBuffer>* buffers) {
  encodings::Flat flat;
  flat.bits_per_value = 64;
  flat.buffer = PageBuffer(buffers, QuarnBuffer::FromVec(std::move(values)));
  encodings::ArrayEncoding inner;
  inner.array_encoding = std::move(flat);
  return WrapNoNulls(std::move(inner));
}

uint64_t ReadOffset(const VariableWidthBlock& block, uint64_t i) {
  const uint8_t* p = block.offsets.data();
  if (block.bits_per_offset == 64) {
    uint64_t v;
    std::memcpy(&v, p + i * 8, sizeof v);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p + i * 4, sizeof v);
  return v;
}

bool BitSet(const QuarnBuffer& bitmap, uint64_t i) { return (bitmap.data()[i / 8] >> (i % 8)) & 1; }

}  // namespace v2_encode_detail

Result<encodings::ArrayEncoding> EncodeFlatPage(const FixedWidthDataBlock& block,
                                                const CompressionConfig& compression,
                                                std::vector<QuarnBuffer>* buffers,
                                                SourceLocation location) {
  const uint64_t bits = block.bits_per_value;
  if (bits != 1 && (bits == 0 || bits % 8 != 0)) {
    return Error::InvalidInputMessage(
        StrFormat("a flat page needs 1 or a multiple of 8 bits per value, got {}", bits), location);
  }
  if (compression.scheme == CompressionScheme::kFsst) {
    return Error::InvalidInputMessage("fsst is not usable as a general buffer compressor",
                                      location);
  }
  const bool compress = compression.scheme != CompressionScheme::kNone;
  if (compress && bits == 1) {
    return Error::InvalidInputMessage("a bitmap page is never block compressed", location);
  }
  const uint64_t used = bits == 1 ? (block.num_values + 7) / 8 : block.num_values * (bits / 8);
  if (block.data.size() < used) {
    return Error::InvalidInputMessage(StrFormat("a block of {} values needs {} bytes but holds {}",
                                                block.num_values, used, block.data.size()),
                                      location);
  }
  QuarnBuffer data = block.data.Slice(0, used);
  encodings::Flat flat;
  flat.bits_per_value = bits;
  if (compress) {
    ASSIGN_OR_RETURN(std::unique_ptr<BufferCompressor> compressor,
                     MakeBufferCompressor(compression, location));
    std::vector<uint8_t> out;
    TRY(compressor->Compress(data.bytes(), &out));
    data = QuarnBuffer::FromVec(std::move(out));
    encodings::Compression c;
    c.scheme = std::string(CompressionSchemeText(compression.scheme));
    c.level = compression.level;
    flat.compression = std::move(c);
  }
  flat.buffer = v2_encode_detail::PageBuffer(buffers, std::move(data));
  encodings::ArrayEncoding out;
  out.array_encoding = std::move(flat);
  return out;
}

Result<encodings::ArrayEncoding> EncodeNullablePage(const DataBlock& block,
                                                    const ValuesPageEncoder& values,
                                                    std::vector<QuarnBuffer>* buffers) {
  encodings::Nullable nullable;
  if (block.As<AllNullDataBlock>() != nullptr) {
    nullable.nullability = encodings::AllNull{};
  } else if (const auto* with_nulls = block.As<NullableDataBlock>()) {
    encodings::Flat validity;
    validity.bits_per_value = 1;
    const uint64_t rows = with_nulls->data->num_values();
    validity.buffer = v2_encode_detail::PageBuffer(
        buffers,
        with_nulls->nulls.Slice(0, std::min<uint64_t>(with_nulls->nulls.size(), (rows + 7) / 8)));
    encodings::SomeNull some;
    encodings::ArrayEncoding validity_encoding;
    validity_encoding.array_encoding = std::move(validity);
    some.validity = std::move(validity_encoding);
    ASSIGN_OR_RETURN(encodings::ArrayEncoding inner, values(*with_nulls->data, buffers));
    some.values = std::move(inner);
    nullable.nullability = std::move(some);
  } else {
    ASSIGN_OR_RETURN(encodings::ArrayEncoding inner, values(block, buffers));
    return v2_encode_detail::WrapNoNulls(std::move(inner));
  }
  encodings::ArrayEncoding out;
  out.array_encoding = std::move(nullable);
  return out;
}

ValuesPageEncoder FlatValuesEncoder(CompressionConfig compression) {
  return [compression](const DataBlock& values,
                       std::vector<QuarnBuffer>* buffers) -> Result<encodings::ArrayEncoding> {
    if (const auto* fixed = values.As<FixedWidthDataBlock>()) {
      return EncodeFlatPage(*fixed, compression, buffers);
    }
    if (values.As<FixedSizeListBlock>() != nullptr) {
      DataBlock copy = values.Clone();
      std::optional<FixedWidthDataBlock> flat =
          std::move(*copy.As<FixedSizeListBlock>()).FlattenToFixedWidth();
      if (flat.has_value()) return EncodeFlatPage(*flat, compression, buffers);
    }
    return Error::InvalidInputMessage(
        StrCat("a flat values page cannot hold a ", values.VariantName(), " block"));
  };
}

Result<encodings::ArrayEncoding> EncodeBinaryPage(const DataBlock& block,
                                                  const CompressionConfig& bytes_compression,
                                                  std::vector<QuarnBuffer>* buffers,
                                                  SourceLocation location) {
  const VariableWidthBlock* values = block.As<VariableWidthBlock>();
  const QuarnBuffer* validity = nullptr;
  uint64_t rows = block.num_values();
  if (const auto* with_nulls = block.As<NullableDataBlock>()) {
    values = with_nulls->data->As<VariableWidthBlock>();
    validity = &with_nulls->nulls;
  }
  const bool all_null = block.As<AllNullDataBlock>() != nullptr;
  if (values == nullptr && !all_null) {
    return Error::InvalidInputMessage(
        StrCat("a binary page cannot hold a ", block.VariantName(), " block"), location);
  }
  if (values != nullptr && values->bits_per_offset != 32 && values->bits_per_offset != 64) {
    return Error::InvalidInputMessage(
        StrFormat("offsets of {} bits are not supported", values->bits_per_offset), location);
  }
  uint64_t first = 0;
  uint64_t total = 0;
  if (values != nullptr) {
    if (values->offsets.size() < (rows + 1) * (values->bits_per_offset / 8)) {
      return Error::InvalidInputMessage("a binary block holds fewer offsets than rows + 1",
                                        location);
    }
    first = v2_encode_detail::ReadOffset(*values, 0);
    const uint64_t last = v2_encode_detail::ReadOffset(*values, rows);
    if (last < first || last > values->data.size()) {
      return Error::InvalidInputMessage("binary offsets lie outside the block's bytes", location);
    }
    total = last - first;
  }
  if (total >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::InvalidInputMessage("a binary page cannot hold 2^63 - 1 bytes or more", location);
  }
  const uint64_t null_adjustment = rows == 0 ? 0 : total + 1;
  std::vector<uint64_t> ends(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t end =
        values == nullptr ? 0 : v2_encode_detail::ReadOffset(*values, i + 1) - first;
    const bool valid =
        values != nullptr && (validity == nullptr || v2_encode_detail::BitSet(*validity, i));
    ends[i] = valid ? end : end + null_adjustment;
  }
  encodings::Binary binary;
  binary.indices = v2_encode_detail::U64Page(std::move(ends), buffers);
  FixedWidthDataBlock bytes;
  bytes.bits_per_value = 8;
  bytes.num_values = total;
  if (values != nullptr) bytes.data = values->data.Slice(first, total);
  ASSIGN_OR_RETURN(encodings::ArrayEncoding bytes_encoding,
                   EncodeFlatPage(bytes, bytes_compression, buffers, location));
  binary.bytes = std::move(bytes_encoding);
  binary.null_adjustment = null_adjustment;
  encodings::ArrayEncoding out;
  out.array_encoding = std::move(binary);
  return out;
}

Result<EncodedPage> EncodeListOffsetsPage(std::span<const ListOffsetsChunk> chunks,
                                          SourceLocation location) {
  uint64_t span_total = 0;
  uint64_t lists = 0;
  for (const ListOffsetsChunk& chunk : chunks) {
    if (chunk.offsets.empty()) {
      return Error::InvalidInputMessage("a list offsets array holds at least one offset", location);
    }
    const uint64_t n = chunk.offsets.size() - 1;
    if (!chunk.validity.empty() && chunk.validity.size() != n) {
      return Error::InvalidInputMessage("list validity does not match the number of lists",
                                        location);
    }
    for (uint64_t i = 0; i < n; ++i) {
      if (chunk.offsets[i + 1] < chunk.offsets[i]) {
        return Error::InvalidInputMessage("list offsets decrease", location);
      }
    }
    span_total += chunk.offsets.back() - chunk.offsets.front();
    lists += n;
  }
  const uint64_t adjustment = span_total + 1;
  std::vector<uint64_t> stored;
  stored.reserve(lists);
  uint64_t base = 0;
  for (const ListOffsetsChunk& chunk : chunks) {
    const uint64_t first = chunk.offsets.front();
    for (uint64_t i = 1; i < chunk.offsets.size(); ++i) {
      uint64_t v = chunk.offsets[i] - first + base;
      if (!chunk.validity.empty() && !chunk.validity[i - 1]) v += adjustment;
      stored.push_back(v);
    }
    if (!stored.empty()) base = stored.back() % adjustment;
  }
  EncodedPage page;
  page.num_rows = stored.size();
  encodings::List list;
  list.offsets = v2_encode_detail::U64Page(std::move(stored), &page.buffers);
  list.null_offset_adjustment = adjustment;
  list.num_items = span_total;
  page.encoding.array_encoding = std::move(list);
  return page;
}

EncodedPage StructHeaderPage(uint64_t num_rows) {
  EncodedPage page;
  page.num_rows = num_rows;
  page.encoding.array_encoding = encodings::SimpleStruct{};
  return page;
}

uint64_t SideBufferSet::PushBuffer(QuarnBuffer bytes) {
  const uint64_t at = position_;
  const uint64_t size = bytes.size();
  position_ += (size + alignment_ - 1) / alignment_ * alignment_;
  buffers_.emplace_back(at, std::move(bytes));
  return at;
}

Result<BlobDescriptions> DescribeBlobs(const arrow::Array& array, SideBufferSet* side_buffers,
                                       SourceLocation location) {
  if (array.type_id() != arrow::Type::kLargeBinary) {
    return Error::InvalidInputMessage(
        StrCat("Expected large_binary and received ", array.type()->ToString()), location);
  }
  constexpr uint64_t kNullPosition = 1;
  const arrow::VarBinaryView<int64_t> view(array);
  const uint64_t rows = static_cast<uint64_t>(array.length());
  BlobDescriptions out;
  out.positions.reserve(rows);
  out.sizes.reserve(rows);
  const arrow::BufferPtr& data = array.buffer(2);
  for (uint64_t i = 0; i < rows; ++i) {
    const auto row = static_cast<int64_t>(i);
    if (view.IsNull(row)) {
      out.positions.push_back(kNullPosition);
      out.sizes.push_back(0);
      continue;
    }
    const uint64_t start = static_cast<uint64_t>(view.offsets()[i]);
    const uint64_t size = static_cast<uint64_t>(view.offsets()[i + 1]) - start;
    if (size == 0) {
      out.positions.push_back(0);
      out.sizes.push_back(0);
      continue;
    }
    out.positions.push_back(side_buffers->PushBuffer(QuarnBuffer(data).Slice(start, size)));
    out.sizes.push_back(size);
  }
  return out;
}

namespace v2_encode_detail {

bool IsCoreLeafType(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::kNull:
    case arrow::Type::kBoolean:
    case arrow::Type::kInt8:
    case arrow::Type::kInt16:
    case arrow::Type::kInt32:
    case arrow::Type::kInt64:
    case arrow::Type::kUInt8:
    case arrow::Type::kUInt16:
    case arrow::Type::kUInt32:
    case arrow::Type::kUInt64:
    case arrow::Type::kFloat16:
    case arrow::Type::kFloat32:
    case arrow::Type::kFloat64:
    case arrow::Type::kTimestamp:
    case arrow::Type::kDate32:
    case arrow::Type::kDate64:
    case arrow::Type::kTime32:
    case arrow::Type::kTime64:
    case arrow::Type::kDuration:
    case arrow::Type::kBinary:
    case arrow::Type::kFixedSizeBinary:
    case arrow::Type::kLargeBinary:
    case arrow::Type::kUtf8:
    case arrow::Type::kLargeUtf8:
    case arrow::Type::kFixedSizeList:
    case arrow::Type::kDecimal128:
    case arrow::Type::kDecimal256:
      return true;
    default:
      return false;
  }
}

bool IsPackedStruct(const FieldMetadata& metadata) {
  if (auto it = metadata.find("packed"); it != metadata.end()) return it->second == "true";
  return metadata.count("quarn-encoding:packed") != 0;
}

}  // namespace v2_encode_detail

uint32_t ColumnEncoderPlan::column_count() const {
  uint32_t n = 1;
  for (const ColumnEncoderPlan& child : children) n += child.column_count();
  return n;
}

Result<ColumnEncoderPlan> PlanCoreFieldEncoder(const Field& field, ColumnCounter* counter,
                                               SourceLocation location) {
  ASSIGN_OR_RETURN(arrow::DataTypePtr type, field.DataType());
  const auto field_id = static_cast<uint32_t>(field.id);
  ColumnEncoderPlan plan;
  if (v2_encode_detail::IsCoreLeafType(*type)) {
    plan.column_index = counter->NextColumn(field_id);
    if (field.metadata.count("quarn-encoding:blob") != 0) plan.kind = ColumnEncoderKind::kBlob;
    return plan;
  }
  switch (type->id()) {
    case arrow::Type::kList:
    case arrow::Type::kLargeList: {
      plan.kind = ColumnEncoderKind::kList;
      plan.column_index = counter->NextColumn(field_id);
      if (field.children.empty()) {
        return Error::Internal(StrCat("list field without an item field: ", field.ToString()),
                               location);
      }
      ASSIGN_OR_RETURN(ColumnEncoderPlan items,
                       PlanCoreFieldEncoder(field.children.front(), counter, location));
      plan.children.push_back(std::move(items));
      return plan;
    }
    case arrow::Type::kStruct: {
      plan.column_index = counter->NextColumn(field_id);
      if (v2_encode_detail::IsPackedStruct(field.metadata)) return plan;
      plan.kind = ColumnEncoderKind::kStruct;
      for (const Field& child : field.children) {
        ASSIGN_OR_RETURN(ColumnEncoderPlan c, PlanCoreFieldEncoder(child, counter, location));
        plan.children.push_back(std::move(c));
      }
      return plan;
    }
    case arrow::Type::kDictionary: {
      const auto& value_type = type->value_type();
      if (value_type == nullptr || !v2_encode_detail::IsCoreLeafType(*value_type)) {
        return Error::NotSupported(
            TextError::Box(StrCat("cannot encode a dictionary column whose value type is a "
                                  "logical type (",
                                  value_type == nullptr ? "?" : value_type->ToString(), ")")),
            location);
      }
      plan.column_index = counter->NextColumn(field_id);
      return plan;
    }
    default:
      break;
  }
  return Error::NotSupported(
      TextError::Box(
          StrCat("not yet implemented: Implement encoding for field ", field.ToString())),
      location);
}

Status CheckCoreStrategyVersion(QuarnFileVersion version, SourceLocation location) {
  if (version == QuarnFileVersion::kV2_0 || version == QuarnFileVersion::kStable) {
    return Status::OK();
  }
  return Error::NotSupported(
      TextError::Box(StrCat("the 2.0 column encoders do not write file version ",
                            FileVersionText(version),
                            "; 2.1 and later files take the structural encoders")),
      location);
}

}  // namespace vantri::quarn
