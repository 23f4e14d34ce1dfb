// Sorting to an index permutation.
#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::arrow {

namespace sort_detail {

// Sorts `idx` by `less`, stable; with a limit below the size only the first
// `limit` positions are ordered (ties broken by position, as a stable sort would).
template <typename Less>
void SortIndices(std::vector<uint32_t>* idx, bool descending, int64_t limit, Less less) {
  auto cmp = [&](uint32_t a, uint32_t b) { return descending ? less(b, a) : less(a, b); };
  if (limit < static_cast<int64_t>(idx->size())) {
    std::partial_sort(idx->begin(), idx->begin() + limit, idx->end(), [&](uint32_t a, uint32_t b) {
      if (cmp(a, b)) return true;
      if (cmp(b, a)) return false;
      return a < b;
    });
  } else {
    std::stable_sort(idx->begin(), idx->end(), cmp);
  }
}

template <typename T>
auto KeyOf(T v) {
  if constexpr (std::is_same_v<T, double>) {
    int64_t b;
    std::memcpy(&b, &v, 8);
    return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
  } else if constexpr (std::is_same_v<T, float>) {
    int32_t b;
    std::memcpy(&b, &v, 4);
    return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
  } else {
    return v;
  }
}

template <typename T>
void SortPrimitive(const Array& a, std::vector<uint32_t>* idx, bool desc, int64_t limit) {
  const T* v = a.buffer(1)->data_as<T>() + a.offset();
  SortIndices(idx, desc, limit, [v](uint32_t x, uint32_t y) { return KeyOf(v[x]) < KeyOf(v[y]); });
}

template <typename O>
void SortVarBinary(const Array& a, std::vector<uint32_t>* idx, bool desc, int64_t limit) {
  VarBinaryView<O> v(a);
  SortIndices(idx, desc, limit, [&v](uint32_t x, uint32_t y) { return v.Value(x) < v.Value(y); });
}

}  // namespace sort_detail

Result<ArrayPtr> SortToIndices(const Array& values, const SortOptions& options,
                               std::optional<int64_t> limit) {
  using namespace sort_detail;
  TRY(CheckArrayType(*values.type()));
  const int64_t n = values.length();
  if (n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return Invalid("SortToIndices supports at most 2^32 - 1 rows");
  }
  if (limit && *limit < 0) return Invalid("sort limit must not be negative");
  const int64_t out_len = limit ? std::min(*limit, n) : n;
  std::vector<uint32_t> valid;
  std::vector<uint32_t> nulls;
  valid.reserve(static_cast<size_t>(n));
  const bool logical = values.type_id() == Type::kNull || values.type_id() == Type::kDictionary;
  const bool any_null = logical || values.null_count() > 0;
  for (int64_t i = 0; i < n; ++i) {
    const bool is_null = any_null && (logical ? values.IsLogicallyNull(i) : values.IsNull(i));
    (is_null ? nulls : valid).push_back(static_cast<uint32_t>(i));
  }
  // Only the part of the valid rows that can reach the output needs ordering.
  int64_t valid_limit = static_cast<int64_t>(valid.size());
  if (options.nulls_first) {
    valid_limit =
        std::max<int64_t>(0, std::min(valid_limit, out_len - static_cast<int64_t>(nulls.size())));
  } else {
    valid_limit = std::min(valid_limit, out_len);
  }
  const bool desc = options.descending;
  switch (values.type_id()) {
    case Type::kNull:
      break;
    case Type::kBoolean: {
      BooleanView v(values);
      SortIndices(&valid, desc, valid_limit,
                  [&v](uint32_t x, uint32_t y) { return v.Value(x) < v.Value(y); });
      break;
    }
    case Type::kInt8:
      SortPrimitive<int8_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kInt16:
      SortPrimitive<int16_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kInt32:
    case Type::kDate32:
    case Type::kTime32:
      SortPrimitive<int32_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kInt64:
    case Type::kDate64:
    case Type::kTime64:
    case Type::kTimestamp:
    case Type::kDuration:
      SortPrimitive<int64_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kUInt8:
      SortPrimitive<uint8_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kUInt16:
      SortPrimitive<uint16_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kUInt32:
      SortPrimitive<uint32_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kUInt64:
      SortPrimitive<uint64_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kFloat32:
      SortPrimitive<float>(values, &valid, desc, valid_limit);
      break;
    case Type::kFloat64:
      SortPrimitive<double>(values, &valid, desc, valid_limit);
      break;
    case Type::kUtf8:
    case Type::kBinary:
      SortVarBinary<int32_t>(values, &valid, desc, valid_limit);
      break;
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      SortVarBinary<int64_t>(values, &valid, desc, valid_limit);
      break;
    default:
      SortIndices(&valid, desc, valid_limit, [&values](uint32_t x, uint32_t y) {
        return CompareValues(values, x, values, y) < 0;
      });
      break;
  }
  auto out = Buffer::Allocate(out_len * 4);
  auto* o = reinterpret_cast<uint32_t*>(out->mutable_data());
  int64_t k = 0;
  auto emit = [&](const std::vector<uint32_t>& part) {
    for (size_t i = 0; i < part.size() && k < out_len; ++i) o[k++] = part[i];
  };
  if (options.nulls_first) {
    emit(nulls);
    emit(valid);
  } else {
    emit(valid);
    emit(nulls);
  }
  return Array::MakeUnchecked(UInt32(), out_len, {nullptr, std::move(out)}, {}, nullptr, 0, 0);
}

}  // namespace vantri::arrow
