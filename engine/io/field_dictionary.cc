#include "engine/io/field_dictionary.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/array.h"
#include "lib/arrow/buffer.h"
#include "lib/arrow/type.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace field_dictionary_detail {

constexpr uint64_t kPositionWidth = sizeof(uint64_t);

Result<arrow::ArrayPtr> MakeArray(arrow::DataTypePtr type, int64_t length,
                                  std::vector<arrow::BufferPtr> buffers) {
  Result<arrow::ArrayPtr> array = arrow::Array::Make(std::move(type), length, std::move(buffers));
  if (!array.ok()) return FromArrowError(array.status());
  return array;
}

Result<uint64_t> CheckedProduct(uint64_t a, uint64_t b) {
  if (b != 0 && a > std::numeric_limits<uint64_t>::max() / b) {
    return Error::IOMessage(StrFormat("dictionary of {} values of {} bytes is too large", a, b));
  }
  return a * b;
}

Result<uint64_t> CheckedEnd(uint64_t start, uint64_t size) {
  if (start > std::numeric_limits<uint64_t>::max() - size) {
    return Error::IOMessage(StrFormat("dictionary range at {} of {} bytes overflows", start, size));
  }
  return start + size;
}

// `length` values of fixed width stored back to back at `offset`.
Result<arrow::ArrayPtr> ReadFixedStride(Reader& reader, const arrow::DataTypePtr& type,
                                        uint64_t offset, uint64_t length) {
  const auto width = static_cast<uint64_t>(type->byte_width());
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::IOMessage(StrFormat("dictionary of {} values is too large", length));
  }
  ASSIGN_OR_RETURN(uint64_t size, CheckedProduct(length, width));
  ASSIGN_OR_RETURN(uint64_t end, CheckedEnd(offset, size));
  ASSIGN_OR_RETURN(ByteBuffer bytes, reader.GetRange(offset, end));
  if (bytes.size() != size) {
    return Error::IOMessage(
        StrFormat("dictionary values: expected {} bytes, read {}", size, bytes.size()));
  }
  // The read may start at any address; typed arrays need aligned values.
  auto values = arrow::Buffer::CopyOf(bytes.data(), static_cast<int64_t>(bytes.size()));
  return MakeArray(type, static_cast<int64_t>(length), {nullptr, std::move(values)});
}

// A binary page: `length` + 1 absolute value positions (8 bytes each, little
// endian) at `offset`; value i spans positions[i] .. positions[i+1].
Result<arrow::ArrayPtr> ReadBinary(Reader& reader, const arrow::DataTypePtr& type, uint64_t offset,
                                   uint64_t length) {
  ASSIGN_OR_RETURN(uint64_t count, CheckedEnd(length, 1));
  ASSIGN_OR_RETURN(uint64_t positions_size, CheckedProduct(count, kPositionWidth));
  ASSIGN_OR_RETURN(uint64_t positions_end, CheckedEnd(offset, positions_size));
  ASSIGN_OR_RETURN(ByteBuffer raw, reader.GetRange(offset, positions_end));
  if (raw.size() != positions_size) {
    return Error::IOMessage(
        StrFormat("dictionary positions: expected {} bytes, read {}", positions_size, raw.size()));
  }
  std::vector<uint64_t> positions(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    for (uint64_t b = 0; b < kPositionWidth; ++b) {
      value |= static_cast<uint64_t>(raw.data()[i * kPositionWidth + b]) << (8 * b);
    }
    positions[i] = value;
    if (i > 0 && value < positions[i - 1]) {
      return Error::IOMessage(StrFormat("dictionary value positions decrease at row {}", i));
    }
  }
  const uint64_t data_size = positions[length] - positions[0];
  const bool large =
      type->id() == arrow::Type::kLargeUtf8 || type->id() == arrow::Type::kLargeBinary;
  const uint64_t offset_limit = large ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                      : static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (data_size > offset_limit ||
      length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::IOMessage(
        StrFormat("dictionary values of {} bytes do not fit {}", data_size, type->ToString()));
  }
  ByteBuffer data;
  if (data_size > 0) {
    ASSIGN_OR_RETURN(data, reader.GetRange(positions[0], positions[length]));
    if (data.size() != data_size) {
      return Error::IOMessage(
          StrFormat("dictionary values: expected {} bytes, read {}", data_size, data.size()));
    }
  }
  const int64_t offset_width = large ? 8 : 4;
  auto offsets = arrow::Buffer::Allocate(static_cast<int64_t>(count) * offset_width);
  auto validity = arrow::Buffer::Allocate(static_cast<int64_t>((length + 7) / 8));
  bool any_null = false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t relative = positions[i] - positions[0];
    if (large) {
      const auto v = static_cast<int64_t>(relative);
      std::memcpy(offsets->mutable_data() + i * 8, &v, sizeof(v));
    } else {
      const auto v = static_cast<int32_t>(relative);
      std::memcpy(offsets->mutable_data() + i * 4, &v, sizeof(v));
    }
    if (i < length) {
      if (positions[i] == positions[i + 1]) {
        any_null = true;
      } else {
        arrow::bits::Set(validity->mutable_data(), static_cast<int64_t>(i));
      }
    }
  }
  auto values = arrow::Buffer::CopyOf(data.data(), static_cast<int64_t>(data.size()));
  return MakeArray(type, static_cast<int64_t>(length),
                   {any_null ? validity : nullptr, std::move(offsets), std::move(values)});
}

Status LoadOne(Field& field, Reader& reader) {
  ASSIGN_OR_RETURN(arrow::DataTypePtr type, field.DataType());
  if (type->id() != arrow::Type::kDictionary) {
    for (Field& child : field.children) TRY(LoadOne(child, reader));
    return Status::OK();
  }
  const arrow::DataTypePtr& value_type = type->value_type();
  if (!value_type->is_var_binary() && !value_type->is_integer()) {
    return Error::Schema(
        StrFormat("Does not support {} as dictionary value type", value_type->ToString()));
  }
  if (!field.dictionary) {
    return Error::Schema(StrFormat("Dictionary field {} carries no dictionary information",
                                   QuoteString(field.name)));
  }
  const uint64_t offset = field.dictionary->offset;
  const uint64_t length = field.dictionary->length;
  arrow::ArrayPtr values;
  if (value_type->is_var_binary()) {
    ASSIGN_OR_RETURN(values, ReadBinary(reader, value_type, offset, length));
  } else {
    ASSIGN_OR_RETURN(values, ReadFixedStride(reader, value_type, offset, length));
  }
  field.dictionary->values = std::move(values);
  return Status::OK();
}

}  // namespace field_dictionary_detail

Status LoadFieldDictionary(Field& field, Reader& reader) {
  return field_dictionary_detail::LoadOne(field, reader);
}

}  // namespace vantri::quarn
