// Packed struct pages and bit-packed non-negative integer pages of the 2.0
// layout, the constant and all-null block producers of the 2.1 layouts, and
// binary columns read back from lists of bytes.
#include "engine/encoding/v2_pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/list_helpers.h"
#include "engine/encoding/bitpack.h"
#include "engine/encoding/v2_encode.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace v2_pages_detail {

constexpr int kMaxStructDepth = 64;

Status Invalid(std::string message, SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage(std::move(message), location);
}

Result<uint64_t> MulChecked(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return Invalid(StrFormat("page position {} * {} overflows", a, b));
  }
  return out;
}

Result<uint64_t> AddChecked(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return Invalid(StrFormat("page position {} + {} overflows", a, b));
  }
  return out;
}

encodings::Buffer AppendPageBuffer(std::vector<QuarnBuffer>* buffers, QuarnBuffer buffer) {
  encodings::Buffer ref;
  ref.buffer_index = static_cast<uint32_t>(buffers->size());
  ref.buffer_type = encodings::kPage;
  buffers->push_back(std::move(buffer));
  return ref;
}

bool BitIsSet(const uint8_t* bits, uint64_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; }

// ---- packed structs -------------------------------------------------------------

constexpr std::string_view kOnlyFixedWidth =
    "Packed struct encoder currently only implemented for fixed-width data blocks";

bool FlattensToFixedWidth(const DataBlock& block) {
  if (block.As<FixedWidthDataBlock>() != nullptr) return true;
  const auto* list = block.As<FixedSizeListBlock>();
  return list != nullptr && list->child != nullptr && FlattensToFixedWidth(*list->child);
}

bool StructHasNullRows(const StructDataBlock& block) {
  if (!block.validity || block.validity->bitmap == nullptr) return false;
  const StructValidity& v = *block.validity;
  if (v.null_count >= 0) return v.null_count > 0;
  for (int64_t i = 0; i < v.length; ++i) {
    if (!BitIsSet(v.bitmap->data(), static_cast<uint64_t>(v.offset + i))) return true;
  }
  return false;
}

struct PackedResult {
  encodings::ArrayEncoding encoding;
  FixedWidthDataBlock packed;
};

Result<PackedResult> PackStruct(const DataBlock& block, const arrow::DataTypePtr& type,
                                std::vector<QuarnBuffer>* buffers, int depth,
                                SourceLocation location) {
  if (const auto* empty = block.As<AllNullDataBlock>();
      empty != nullptr && empty->num_values == 0 && type != nullptr &&
      type->id() == arrow::Type::kStruct && type->num_fields() > 0) {
    // A page without rows: an empty row buffer, children described as empty.
    encodings::PackedStruct message;
    for (int i = 0; i < type->num_fields(); ++i) {
      encodings::Nullable none;
      none.nullability = encodings::AllNull{};
      message.inner.push_back(encodings::ArrayEncoding{std::move(none)});
    }
    message.buffer = AppendPageBuffer(buffers, QuarnBuffer());
    PackedResult result;
    result.encoding.array_encoding = std::move(message);
    result.packed.block_info = BlockInfo::New();
    return result;
  }
  const auto* s = block.As<StructDataBlock>();
  if (s == nullptr || type == nullptr || type->id() != arrow::Type::kStruct) {
    return Invalid("Struct datatype expected", location);
  }
  if (depth > kMaxStructDepth) return Invalid("packed struct is nested too deeply", location);
  if (s->children.empty()) return Invalid("a packed struct needs at least one child", location);
  if (static_cast<size_t>(type->num_fields()) != s->children.size()) {
    return Invalid(StrFormat("struct block has {} children but its type has {}", s->children.size(),
                             type->num_fields()),
                   location);
  }
  if (StructHasNullRows(*s)) {
    return Invalid("Packed struct encoder cannot keep null struct rows", location);
  }
  encodings::PackedStruct message;
  std::vector<std::pair<QuarnBuffer, uint64_t>> columns;
  uint64_t bits = 0;
  const uint64_t num_values = s->children.front().num_values();
  for (size_t i = 0; i < s->children.size(); ++i) {
    const DataBlock& child = s->children[i];
    const arrow::DataTypePtr& child_type = type->field(static_cast<int>(i))->type();
    std::vector<QuarnBuffer> child_buffers;
    FixedWidthDataBlock values;
    if (child.As<StructDataBlock>() != nullptr) {
      ASSIGN_OR_RETURN(PackedResult inner,
                       PackStruct(child, child_type, &child_buffers, depth + 1, location));
      message.inner.push_back(std::move(inner.encoding));
      values = std::move(inner.packed);
    } else {
      if (const auto* fixed = child.As<FixedWidthDataBlock>()) {
        values.data = fixed->data;
        values.bits_per_value = fixed->bits_per_value;
        values.num_values = fixed->num_values;
      } else if (child.As<FixedSizeListBlock>() != nullptr) {
        DataBlock copy = child.Clone();
        std::optional<FixedWidthDataBlock> flat =
            FlattensToFixedWidth(child)
                ? std::move(*copy.As<FixedSizeListBlock>()).FlattenToFixedWidth()
                : std::nullopt;
        if (!flat.has_value()) {
          return Invalid("Packed struct encoder cannot pack nullable fixed-width data blocks",
                         location);
        }
        values = std::move(*flat);
      } else {
        return Invalid(std::string(kOnlyFixedWidth), location);
      }
      ASSIGN_OR_RETURN(
          encodings::ArrayEncoding encoding,
          EncodeNullablePage(child, FlatValuesEncoder(CompressionConfig{}), &child_buffers));
      message.inner.push_back(std::move(encoding));
    }
    if (values.num_values != num_values) {
      return Invalid(
          StrFormat("packed struct children hold {} and {} values", num_values, values.num_values),
          location);
    }
    if (values.bits_per_value % 8 == 0 &&
        values.data.size() < num_values * (values.bits_per_value / 8)) {
      return Invalid("a packed struct child holds fewer bytes than its values need", location);
    }
    bits += values.bits_per_value;
    columns.emplace_back(std::move(values.data), values.bits_per_value);
  }
  ASSIGN_OR_RETURN(QuarnBuffer rows,
                   QuarnBuffer::ZipIntoOne(std::move(columns), num_values, location));
  message.buffer = AppendPageBuffer(buffers, rows);
  PackedResult result;
  result.encoding.array_encoding = std::move(message);
  result.packed.data = std::move(rows);
  result.packed.bits_per_value = bits;
  result.packed.num_values = num_values;
  result.packed.block_info = BlockInfo::New();
  return result;
}

// Where one child's values lie inside a packed row.
struct PackedLayout {
  arrow::DataTypePtr type;
  uint64_t width = 0;
  // Struct types only: the members and their in-row byte offsets.
  std::vector<PackedLayout> children;
  std::vector<uint64_t> offsets;
};

Result<PackedLayout> LayoutOf(const arrow::DataTypePtr& type, int depth) {
  if (depth > kMaxStructDepth) return Invalid("packed struct type is nested too deeply");
  PackedLayout layout;
  layout.type = type;
  if (type->id() != arrow::Type::kStruct) {
    Result<int64_t> width = FixedStrideWidth(*type);
    if (!width.ok()) {
      return Invalid(
          StrCat("packed struct child of type ", type->ToString(), " has no fixed byte width"));
    }
    layout.width = static_cast<uint64_t>(*width);
    return layout;
  }
  if (type->num_fields() == 0) return Invalid("PackedStruct for a struct without children");
  for (int i = 0; i < type->num_fields(); ++i) {
    ASSIGN_OR_RETURN(PackedLayout child, LayoutOf(type->field(i)->type(), depth + 1));
    const uint64_t offset = layout.width;
    ASSIGN_OR_RETURN(layout.width, AddChecked(layout.width, child.width));
    layout.children.push_back(std::move(child));
    layout.offsets.push_back(offset);
  }
  return layout;
}

// The struct block of rows [skip, skip + n) of `rows` (stride `stride`),
// whose fields start `base` bytes into each row.
DataBlock UnpackRows(const PackedLayout& layout, const uint8_t* rows, uint64_t stride,
                     uint64_t base, uint64_t n) {
  StructDataBlock out;
  out.block_info = BlockInfo::New();
  for (size_t c = 0; c < layout.children.size(); ++c) {
    const PackedLayout& child = layout.children[c];
    const uint64_t offset = layout.offsets[c];
    if (child.type->id() == arrow::Type::kStruct) {
      out.children.push_back(UnpackRows(child, rows, stride, base + offset, n));
      continue;
    }
    const uint64_t w = child.width;
    std::vector<uint8_t> bytes(n * w);
    for (uint64_t k = 0; k < n && w > 0; ++k) {
      std::memcpy(bytes.data() + k * w, rows + k * stride + base + offset, w);
    }
    FixedWidthDataBlock values;
    values.data = QuarnBuffer::FromVec(std::move(bytes));
    values.bits_per_value = w * 8;
    values.num_values = n;
    values.block_info = BlockInfo::New();
    out.children.push_back(std::move(values).NestAsFixedSizeList(child.type));
  }
  return DataBlock(std::move(out));
}

class PackedStructPageDecoder final : public PageDecoder {
 public:
  PackedStructPageDecoder(QuarnBuffer rows, std::shared_ptr<const PackedLayout> layout,
                          uint64_t num_rows)
      : rows_(std::move(rows)), layout_(std::move(layout)), num_rows_(num_rows) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t end = 0;
    if (__builtin_add_overflow(rows_to_skip, num_rows, &end) || end > num_rows_) {
      return Invalid(StrFormat("packed struct decode of rows {}+{} is past the {} loaded rows",
                               rows_to_skip, num_rows, num_rows_));
    }
    const uint64_t stride = layout_->width;
    const uint8_t* start = rows_.empty() ? nullptr : rows_.data() + rows_to_skip * stride;
    return UnpackRows(*layout_, start, stride, 0, num_rows);
  }

 private:
  QuarnBuffer rows_;
  std::shared_ptr<const PackedLayout> layout_;
  uint64_t num_rows_;
};

class PackedStructPageScheduler final : public PageScheduler {
 public:
  PackedStructPageScheduler(std::vector<std::unique_ptr<PageScheduler>> inner,
                            std::shared_ptr<const PackedLayout> layout, uint64_t buffer_offset)
      : inner_(std::move(inner)), layout_(std::move(layout)), buffer_offset_(buffer_offset) {}

  std::string DebugString() const override {
    std::vector<std::string> inner;
    inner.reserve(inner_.size());
    for (const auto& s : inner_) inner.push_back(s->DebugString());
    return StrFormat(
        "PackedStructPageScheduler { _inner_schedulers: [{}], fields: {}, buffer_offset: {} }",
        StrJoin(inner, ", "), layout_->type->ToString(), buffer_offset_);
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    const uint64_t stride = layout_->width;
    std::vector<RowRange> byte_ranges;
    uint64_t num_rows = 0;
    for (const RowRange& r : ranges) {
      if (r.end < r.start)
        return Invalid(StrFormat("row range {}..{} is reversed", r.start, r.end));
      ASSIGN_OR_RETURN(uint64_t s, MulChecked(r.start, stride));
      ASSIGN_OR_RETURN(uint64_t e, MulChecked(r.end, stride));
      ASSIGN_OR_RETURN(s, AddChecked(buffer_offset_, s));
      ASSIGN_OR_RETURN(e, AddChecked(buffer_offset_, e));
      byte_ranges.push_back({s, e});
      num_rows += r.size();
    }
    ASSIGN_OR_RETURN(std::vector<QuarnBuffer> data, io.SubmitRequest(byte_ranges, priority));
    if (data.size() != byte_ranges.size()) {
      return Invalid("packed struct read returned the wrong buffer count");
    }
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i].size() != byte_ranges[i].size()) {
        return Invalid("packed struct read returned fewer bytes than its rows need");
      }
    }
    return std::make_shared<PackedStructPageDecoder>(QuarnBuffer::ConcatenateOwned(std::move(data)),
                                                     layout_, num_rows);
  }

 private:
  std::vector<std::unique_ptr<PageScheduler>> inner_;
  std::shared_ptr<const PackedLayout> layout_;
  uint64_t buffer_offset_;
};

// ---- bit-packed non-negative integers ---------------------------------------------------

constexpr std::string_view kBitpackBlockKinds =
    "Bitpacking only supports fixed width data blocks or a nullable data block with fixed width "
    "data block inside or a all null data block";
constexpr std::string_view kBitpackTypes =
    "BitpackedForNonNegArrayEncoder only supports data types of UInt8, Int8, UInt16, Int16, "
    "UInt32, Int32, UInt64, Int64";
constexpr std::string_view kBitpackDecodeWidths =
    "BitpackedForNonNegPageDecoder should only has uncompressed_bits_per_value of 8, 16, 32, or 64";

Result<uint64_t> IntegerBits(const arrow::DataTypePtr& type, SourceLocation location) {
  if (type == nullptr || !type->is_integer())
    return Error::Internal(std::string(kBitpackTypes), location);
  return static_cast<uint64_t>(type->bit_width());
}

uint64_t BitLength(uint64_t x) {
  return x == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(x));
}

// OR of the valid values among `n` little-endian words of `bytes` bytes.
uint64_t OrOfValid(const uint8_t* data, uint64_t n, uint64_t bytes, const uint8_t* validity,
                   int64_t validity_offset) {
  uint64_t acc = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (validity != nullptr && !BitIsSet(validity, static_cast<uint64_t>(validity_offset) + i)) {
      continue;
    }
    uint64_t v = 0;
    std::memcpy(&v, data + i * bytes, bytes);  // little-endian host
    acc |= v;
  }
  return acc;
}

template <typename T>
Status PackKernel(size_t width, std::span<const T> values, std::span<T> packed) {
  if constexpr (sizeof(T) == 1) return bitpack_u8(width, values, packed);
  if constexpr (sizeof(T) == 2) return bitpack_u16(width, values, packed);
  if constexpr (sizeof(T) == 4) return bitpack_u32(width, values, packed);
  if constexpr (sizeof(T) == 8) return bitpack_u64(width, values, packed);
}

template <typename T>
Status UnpackKernel(size_t width, std::span<const T> packed, std::span<T> values) {
  if constexpr (sizeof(T) == 1) return bitunpack_u8(width, packed, values);
  if constexpr (sizeof(T) == 2) return bitunpack_u16(width, packed, values);
  if constexpr (sizeof(T) == 4) return bitunpack_u32(width, packed, values);
  if constexpr (sizeof(T) == 8) return bitunpack_u64(width, packed, values);
}

template <typename T>
Result<QuarnBuffer> PackChunks(const QuarnBuffer& data, uint64_t n, uint64_t width) {
  const size_t per_chunk = BitpackedElements<T>(width);
  const uint64_t chunks = (n + kBitpackBlockValues - 1) / kBitpackBlockValues;
  std::vector<T> out(chunks * per_chunk);
  if (n == 0) return QuarnBuffer();
  const QuarnBuffer used = data.Slice(0, n * sizeof(T));
  TypedValues<T> typed;
  std::span<const T> values;
  if constexpr (sizeof(T) == 1) {
    values = std::span<const T>(used.data(), n);
  } else {
    typed = used.BorrowToTypedSlice<T>();
    values = typed.span();
  }
  const uint64_t full = n / kBitpackBlockValues;
  for (uint64_t c = 0; c < full; ++c) {
    TRY(PackKernel<T>(width, values.subspan(c * kBitpackBlockValues, kBitpackBlockValues),
                      std::span<T>(out).subspan(c * per_chunk, per_chunk)));
  }
  if (const uint64_t rest = n % kBitpackBlockValues; rest != 0) {
    std::array<T, kBitpackBlockValues> tail{};
    std::copy_n(values.begin() + static_cast<ptrdiff_t>(full * kBitpackBlockValues), rest,
                tail.begin());
    TRY(PackKernel<T>(width, std::span<const T>(tail),
                      std::span<T>(out).subspan(full * per_chunk, per_chunk)));
  }
  return QuarnBuffer::FromVec(std::move(out));
}

Result<encodings::ArrayEncoding> PackFixedWidth(const FixedWidthDataBlock& block, uint64_t bits,
                                                const uint8_t* validity,
                                                std::vector<QuarnBuffer>* buffers,
                                                SourceLocation location) {
  if (block.bits_per_value != bits) {
    return Error::Internal(StrFormat("bit-packing a block of {} bits per value as {}-bit integers",
                                     block.bits_per_value, bits),
                           location);
  }
  const uint64_t n = block.num_values;
  const uint64_t bytes = bits / 8;
  if (block.data.size() < n * bytes) {
    return Invalid("a fixed-width block holds fewer bytes than its values need", location);
  }
  const uint64_t width =
      std::max<uint64_t>(BitLength(OrOfValid(block.data.data(), n, bytes, validity, 0)), 1);
  QuarnBuffer packed;
  switch (bits) {
    case 8: {
      ASSIGN_OR_RETURN(packed, PackChunks<uint8_t>(block.data, n, width));
      break;
    }
    case 16: {
      ASSIGN_OR_RETURN(packed, PackChunks<uint16_t>(block.data, n, width));
      break;
    }
    case 32: {
      ASSIGN_OR_RETURN(packed, PackChunks<uint32_t>(block.data, n, width));
      break;
    }
    default: {
      ASSIGN_OR_RETURN(packed, PackChunks<uint64_t>(block.data, n, width));
      break;
    }
  }
  encodings::BitpackedForNonNeg message;
  message.compressed_bits_per_value = width;
  message.uncompressed_bits_per_value = bits;
  message.buffer = AppendPageBuffer(buffers, std::move(packed));
  encodings::ArrayEncoding out;
  out.array_encoding = std::move(message);
  return out;
}

// One read of whole chunks and the requested row ranges it serves.
struct ChunkGroup {
  std::vector<RowRange> ranges;
  uint64_t first_chunk = 0;
  uint64_t last_chunk = 0;
};

template <typename T>
Result<QuarnBuffer> UnpackGroups(const std::vector<ChunkGroup>& groups,
                                 const std::vector<QuarnBuffer>& data, uint64_t width,
                                 uint64_t total_rows) {
  const size_t per_chunk = BitpackedElements<T>(width);
  const size_t chunk_bytes = per_chunk * sizeof(T);
  std::vector<T> out;
  out.reserve(total_rows);
  std::vector<T> packed(per_chunk);
  std::array<T, kBitpackBlockValues> scratch{};
  for (size_t g = 0; g < groups.size(); ++g) {
    const ChunkGroup& group = groups[g];
    size_t j = 0;
    uint64_t t = group.ranges[0].start;
    const uint64_t chunks = group.last_chunk - group.first_chunk + 1;
    for (uint64_t c = 0; c < chunks && j < group.ranges.size(); ++c) {
      std::memcpy(packed.data(), data[g].data() + c * chunk_bytes, chunk_bytes);
      TRY(UnpackKernel<T>(width, std::span<const T>(packed), std::span<T>(scratch)));
      const uint64_t chunk_end = (group.first_chunk + c + 1) * kBitpackBlockValues;
      while (j < group.ranges.size()) {
        const uint64_t u = t % kBitpackBlockValues;
        const uint64_t stop = std::min(group.ranges[j].end, chunk_end);
        out.insert(out.end(), scratch.begin() + static_cast<ptrdiff_t>(u),
                   scratch.begin() + static_cast<ptrdiff_t>(u + (stop - t)));
        t = stop;
        if (t == chunk_end && t < group.ranges[j].end) break;  // range goes on in the next chunk
        if (++j == group.ranges.size()) break;
        t = group.ranges[j].start;
        if (t >= chunk_end) break;
      }
    }
  }
  if (out.size() != total_rows) return Invalid("bit-packed page read lost rows");
  return QuarnBuffer::FromVec(std::move(out));
}

class BitpackedForNonNegPageDecoder final : public PageDecoder {
 public:
  BitpackedForNonNegPageDecoder(QuarnBuffer values, uint64_t bits, uint64_t num_rows)
      : values_(std::move(values)), bits_(bits), num_rows_(num_rows) {}

  Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t end = 0;
    if (__builtin_add_overflow(rows_to_skip, num_rows, &end) || end > num_rows_) {
      return Invalid(StrFormat("bit-packed decode of rows {}+{} is past the {} loaded rows",
                               rows_to_skip, num_rows, num_rows_));
    }
    const uint64_t bytes = bits_ / 8;
    FixedWidthDataBlock block;
    block.data =
        num_rows == 0 ? QuarnBuffer() : values_.Slice(rows_to_skip * bytes, num_rows * bytes);
    block.bits_per_value = bits_;
    block.num_values = num_rows;
    block.block_info = BlockInfo::New();
    return DataBlock(std::move(block));
  }

 private:
  QuarnBuffer values_;
  uint64_t bits_;
  uint64_t num_rows_;
};

class BitpackedForNonNegScheduler final : public PageScheduler {
 public:
  BitpackedForNonNegScheduler(uint64_t width, uint64_t bits, uint64_t buffer_offset)
      : width_(width), bits_(bits), buffer_offset_(buffer_offset) {}

  std::string DebugString() const override {
    return StrFormat(
        "BitpackedForNonNegScheduler { compressed_bit_width: {}, uncompressed_bits_per_value: {}, "
        "buffer_offset: {} }",
        width_, bits_, buffer_offset_);
  }

  Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(const std::vector<RowRange>& ranges,
                                                            EncodingsIo& io,
                                                            uint64_t priority) const override {
    std::vector<ChunkGroup> groups;
    uint64_t total_rows = 0;
    uint64_t previous_last_chunk = 0;
    for (const RowRange& r : ranges) {
      if (r.end <= r.start) {
        return Invalid(
            StrFormat("bit-packed page given the empty or reversed range {}..{}", r.start, r.end));
      }
      const uint64_t first = r.start / kBitpackBlockValues;
      const uint64_t last = (r.end - 1) / kBitpackBlockValues;
      if (!groups.empty() && first == previous_last_chunk) {
        groups.back().ranges.push_back(r);
        groups.back().last_chunk = std::max(groups.back().last_chunk, last);
      } else {
        groups.push_back({{r}, first, last});
      }
      previous_last_chunk = last;
      total_rows += r.size();
    }
    const uint64_t chunk_bytes = 128 * width_;
    std::vector<RowRange> byte_ranges;
    for (const ChunkGroup& g : groups) {
      ASSIGN_OR_RETURN(uint64_t s, MulChecked(g.first_chunk, chunk_bytes));
      ASSIGN_OR_RETURN(uint64_t e, MulChecked(g.last_chunk + 1, chunk_bytes));
      ASSIGN_OR_RETURN(s, AddChecked(buffer_offset_, s));
      ASSIGN_OR_RETURN(e, AddChecked(buffer_offset_, e));
      byte_ranges.push_back({s, e});
    }
    ASSIGN_OR_RETURN(std::vector<QuarnBuffer> data, io.SubmitRequest(byte_ranges, priority));
    if (data.size() != groups.size()) {
      return Invalid("bit-packed read returned the wrong buffer count");
    }
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i].size() != byte_ranges[i].size()) {
        return Invalid("bit-packed read returned fewer bytes than its chunks need");
      }
    }
    QuarnBuffer values;
    switch (bits_) {
      case 8: {
        ASSIGN_OR_RETURN(values, UnpackGroups<uint8_t>(groups, data, width_, total_rows));
        break;
      }
      case 16: {
        ASSIGN_OR_RETURN(values, UnpackGroups<uint16_t>(groups, data, width_, total_rows));
        break;
      }
      case 32: {
        ASSIGN_OR_RETURN(values, UnpackGroups<uint32_t>(groups, data, width_, total_rows));
        break;
      }
      default: {
        ASSIGN_OR_RETURN(values, UnpackGroups<uint64_t>(groups, data, width_, total_rows));
        break;
      }
    }
    return std::make_shared<BitpackedForNonNegPageDecoder>(std::move(values), bits_, total_rows);
  }

 private:
  uint64_t width_;
  uint64_t bits_;
  uint64_t buffer_offset_;
};

}  // namespace v2_pages_detail

// ---- packed structs ---------------------------------------------------------------

Result<encodings::ArrayEncoding> EncodePackedStructPage(const DataBlock& block,
                                                        const arrow::DataTypePtr& type,
                                                        std::vector<QuarnBuffer>* buffers,
                                                        SourceLocation location) {
  ASSIGN_OR_RETURN(v2_pages_detail::PackedResult result,
                   v2_pages_detail::PackStruct(block, type, buffers, 0, location));
  return std::move(result.encoding);
}

Result<std::unique_ptr<PageScheduler>> MakePackedStructPageScheduler(
    const encodings::PackedStruct& packed, const PageBuffers& buffers,
    const arrow::DataTypePtr& type, const ChildSchedulerBuilder& build_child) {
  using v2_pages_detail::Invalid;
  if (type == nullptr || type->id() != arrow::Type::kStruct) {
    return Invalid("PackedStruct array encoding on a column that is not a struct");
  }
  ASSIGN_OR_RETURN(v2_pages_detail::PackedLayout layout, v2_pages_detail::LayoutOf(type, 0));
  if (packed.inner.size() < static_cast<size_t>(type->num_fields())) {
    return Invalid(StrFormat("PackedStruct array encoding has {} inner encodings for {} fields",
                             packed.inner.size(), type->num_fields()));
  }
  if (!packed.buffer) return Invalid("PackedStruct array encoding is missing its buffer");
  ASSIGN_OR_RETURN(PageBuffers::Entry entry, GetBuffer(*packed.buffer, buffers));
  std::vector<std::unique_ptr<PageScheduler>> inner;
  for (int i = 0; i < type->num_fields(); ++i) {
    ASSIGN_OR_RETURN(std::unique_ptr<PageScheduler> child,
                     build_child(packed.inner[static_cast<size_t>(i)], type->field(i)->type()));
    inner.push_back(std::move(child));
  }
  return std::make_unique<v2_pages_detail::PackedStructPageScheduler>(
      std::move(inner), std::make_shared<const v2_pages_detail::PackedLayout>(std::move(layout)),
      entry.position);
}

// ---- bit-packed non-negative integers ------------------------------------------------

Result<uint64_t> ComputeCompressedBitWidth(const arrow::ArrayVector& arrays,
                                           SourceLocation location) {
  if (arrays.empty()) return Error::Internal("bit width of an empty list of arrays", location);
  ASSIGN_OR_RETURN(uint64_t bits, v2_pages_detail::IntegerBits(arrays.front()->type(), location));
  const uint64_t bytes = bits / 8;
  uint64_t width = 0;
  for (const arrow::ArrayPtr& a : arrays) {
    if (a->type_id() != arrays.front()->type_id()) {
      return Error::Internal("bit width of arrays of different types", location);
    }
    const uint8_t* data = a->buffer(1) == nullptr ? nullptr : a->buffer(1)->data();
    if (data == nullptr || a->length() == 0) continue;
    const uint64_t acc = v2_pages_detail::OrOfValid(
        data + static_cast<uint64_t>(a->offset()) * bytes, static_cast<uint64_t>(a->length()),
        bytes, a->validity(), a->offset());
    width = std::max(width, v2_pages_detail::BitLength(acc));
  }
  return std::max<uint64_t>(width, 1);
}

Result<encodings::ArrayEncoding> EncodeBitpackedForNonNegPage(const DataBlock& block,
                                                              const arrow::DataTypePtr& type,
                                                              std::vector<QuarnBuffer>* buffers,
                                                              SourceLocation location) {
  ASSIGN_OR_RETURN(uint64_t bits, v2_pages_detail::IntegerBits(type, location));
  encodings::Nullable nullable;
  if (block.As<AllNullDataBlock>() != nullptr) {
    nullable.nullability = encodings::AllNull{};
  } else if (const auto* with_nulls = block.As<NullableDataBlock>()) {
    const auto* values = with_nulls->data->As<FixedWidthDataBlock>();
    if (values == nullptr) {
      return v2_pages_detail::Invalid(std::string(v2_pages_detail::kBitpackBlockKinds), location);
    }
    const uint64_t bitmap_bytes = (values->num_values + 7) / 8;
    if (with_nulls->nulls.size() < bitmap_bytes) {
      return v2_pages_detail::Invalid("a nullable block's bitmap is shorter than its rows",
                                      location);
    }
    encodings::Flat validity;
    validity.bits_per_value = 1;
    validity.buffer =
        v2_pages_detail::AppendPageBuffer(buffers, with_nulls->nulls.Slice(0, bitmap_bytes));
    encodings::SomeNull some;
    some.validity = encodings::ArrayEncoding{std::move(validity)};
    ASSIGN_OR_RETURN(encodings::ArrayEncoding packed,
                     v2_pages_detail::PackFixedWidth(*values, bits, with_nulls->nulls.data(),
                                                     buffers, location));
    some.values = std::move(packed);
    nullable.nullability = std::move(some);
  } else if (const auto* values = block.As<FixedWidthDataBlock>()) {
    return v2_pages_detail::PackFixedWidth(*values, bits, nullptr, buffers, location);
  } else {
    return v2_pages_detail::Invalid(std::string(v2_pages_detail::kBitpackBlockKinds), location);
  }
  encodings::ArrayEncoding out;
  out.array_encoding = std::move(nullable);
  return out;
}

Result<std::unique_ptr<PageScheduler>> MakeBitpackedForNonNegScheduler(
    const encodings::BitpackedForNonNeg& message, const PageBuffers& buffers) {
  using v2_pages_detail::Invalid;
  const uint64_t bits = message.uncompressed_bits_per_value;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
    return Invalid(std::string(v2_pages_detail::kBitpackDecodeWidths));
  }
  const uint64_t width = message.compressed_bits_per_value;
  if (width == 0 || width > bits) {
    return Invalid(
        StrFormat("BitpackedForNonNeg array encoding packs {}-bit values at {} bits", bits, width));
  }
  if (!message.buffer) return Invalid("BitpackedForNonNeg array encoding is missing its buffer");
  ASSIGN_OR_RETURN(PageBuffers::Entry entry, GetBuffer(*message.buffer, buffers));
  return std::make_unique<v2_pages_detail::BitpackedForNonNegScheduler>(width, bits,
                                                                        entry.position);
}

// ---- constant and all-null blocks ---------------------------------------------------

ConstantDecompressor ConstantDecompressor::FromEncoding(const encodings21::Constant& constant) {
  if (!constant.value) return ConstantDecompressor(std::nullopt);
  return ConstantDecompressor(QuarnBuffer::CopyOf(*constant.value));
}

DataBlock ConstantDecompressor::Decompress(QuarnBuffer /*data*/, uint64_t num_values) const {
  if (!scalar_) return DataBlock(AllNullDataBlock{num_values});
  return DataBlock(ConstantDataBlock{*scalar_, num_values});
}

AllNullDecodedPage DecodeSimpleAllNullPage(uint64_t num_values) {
  AllNullDecodedPage page;
  page.data = DataBlock(AllNullDataBlock{num_values});
  page.definition_levels = std::vector<uint16_t>(num_values, 1);
  page.layers = {DefLayerMeaning::kNullableItem};
  page.num_items = num_values;
  return page;
}

uint64_t CachedComplexAllNullState::DeepSize() const {
  uint64_t size = sizeof(*this);
  if (rep) size += 2 * rep->size();
  if (def) size += 2 * def->size();
  return size;
}

// ---- binary columns stored as lists of bytes -----------------------------------------

Result<arrow::ArrayPtr> BinaryFromListArray(const arrow::ArrayPtr& list,
                                            const arrow::DataTypePtr& type,
                                            SourceLocation location) {
  arrow::Type list_kind;
  switch (type->id()) {
    case arrow::Type::kBinary:
    case arrow::Type::kUtf8:
      list_kind = arrow::Type::kList;
      break;
    case arrow::Type::kLargeBinary:
    case arrow::Type::kLargeUtf8:
      list_kind = arrow::Type::kLargeList;
      break;
    default:
      return Error::Internal("Binary decoder does not support this data type", location);
  }
  if (list->type_id() != list_kind || list->num_children() != 1 ||
      list->child(0)->type_id() != arrow::Type::kUInt8 || list->buffers().size() < 2) {
    return Error::Internal(StrCat("a list of bytes was expected for a ", type->ToString(),
                                  " column but got ", list->type()->ToString()),
                           location);
  }
  const arrow::ArrayPtr& child = list->child(0);
  arrow::BufferPtr values = child->buffers().size() > 1 ? child->buffer(1) : nullptr;
  if (values != nullptr && child->offset() != 0) {
    // The offsets index the child's values, which start `offset` bytes in.
    const int64_t skip = std::min(child->offset(), values->size());
    values = arrow::Buffer::Wrap(values->data() + skip, values->size() - skip, values);
  }
  Result<arrow::ArrayPtr> out =
      arrow::Array::Make(type, list->length(), {list->buffer(0), list->buffer(1), values}, {},
                         nullptr, list->offset());
  if (!out.ok()) return FromArrowError(out.status(), location);
  return std::move(*out);
}

}  // namespace vantri::quarn
