// Compact constructors of arrays and blocks for the encoding tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/encoding/data.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::testing_util {

template <typename T>
arrow::ArrayPtr Ints(arrow::DataTypePtr type, std::initializer_list<std::optional<T>> values) {
  arrow::NumericBuilder<T> b(std::move(type));
  for (const auto& v : values) {
    if (v) {
      b.Append(*v);
    } else {
      b.AppendNull();
    }
  }
  return *b.Finish();
}

inline arrow::ArrayPtr I32(std::initializer_list<std::optional<int32_t>> v) {
  return Ints<int32_t>(arrow::Int32(), v);
}
inline arrow::ArrayPtr I64(std::initializer_list<std::optional<int64_t>> v) {
  return Ints<int64_t>(arrow::Int64(), v);
}

inline arrow::ArrayPtr Strs(std::initializer_list<std::optional<std::string>> values,
                            arrow::DataTypePtr type = arrow::Utf8()) {
  if (type->has_large_offsets()) {
    arrow::VarBinaryBuilder<int64_t> b(type);
    for (const auto& v : values) v ? b.Append(*v) : b.AppendNull();
    return *b.Finish();
  }
  arrow::VarBinaryBuilder<int32_t> b(type);
  for (const auto& v : values) v ? b.Append(*v) : b.AppendNull();
  return *b.Finish();
}

// Little-endian bytes of the values.
template <typename T>
std::string Bytes(std::initializer_list<T> values) {
  std::string out(values.size() * sizeof(T), '\0');
  size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

template <typename T>
FixedWidthDataBlock Fixed(std::initializer_list<T> values) {
  return FixedWidthDataBlock{QuarnBuffer::CopyOf(Bytes<T>(values)), sizeof(T) * 8, values.size(),
                             BlockInfo::New()};
}

template <typename T>
std::vector<T> Values(const QuarnBuffer& buffer) {
  std::vector<T> out(buffer.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), buffer.data(), out.size() * sizeof(T));
  return out;
}

inline std::vector<uint64_t> StatOf(const DataBlock& block, Stat stat) {
  arrow::ArrayPtr a = GetStat(block, stat);
  if (a == nullptr) return {};
  return StatValues(*a);
}

}  // namespace vantri::quarn::testing_util
