// Helpers for the columnar layer's tests: arrays from compact literals, random
// arrays of any supported type, and a reference model (rows as scalars).
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/scalar.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::arrow::testing {

template <typename T>
ArrayPtr Prim(const DataTypePtr& type, const std::vector<std::optional<T>>& values) {
  NumericBuilder<T> b(type);
  for (const auto& v : values) {
    if (v) {
      b.Append(*v);
    } else {
      b.AppendNull();
    }
  }
  return b.Finish().ValueOr(nullptr);
}

inline ArrayPtr I32(const std::vector<std::optional<int32_t>>& v) { return Prim(Int32(), v); }
inline ArrayPtr I64(const std::vector<std::optional<int64_t>>& v) { return Prim(Int64(), v); }
inline ArrayPtr U32(const std::vector<std::optional<uint32_t>>& v) { return Prim(UInt32(), v); }
inline ArrayPtr F64(const std::vector<std::optional<double>>& v) { return Prim(Float64(), v); }

inline ArrayPtr Bools(const std::vector<std::optional<bool>>& values) {
  BooleanBuilder b;
  for (const auto& v : values) {
    if (v) {
      b.Append(*v);
    } else {
      b.AppendNull();
    }
  }
  return b.Finish().ValueOr(nullptr);
}

inline ArrayPtr Strs(const std::vector<std::optional<std::string>>& values,
                     const DataTypePtr& type = Utf8()) {
  auto builder = MakeBuilder(type).ValueOr(nullptr);
  for (const auto& v : values) {
    if (!v) {
      builder->AppendNull();
    } else if (type->has_large_offsets()) {
      static_cast<VarBinaryBuilder<int64_t>*>(builder.get())->Append(*v);
    } else {
      static_cast<VarBinaryBuilder<int32_t>*>(builder.get())->Append(*v);
    }
  }
  return builder->Finish().ValueOr(nullptr);
}

// Every row of `array` as a scalar.
inline std::vector<Scalar> Rows(const Array& array) {
  std::vector<Scalar> out;
  for (int64_t i = 0; i < array.length(); ++i)
    out.push_back(Scalar::FromArray(array, i).ValueOr(Scalar()));
  return out;
}

inline std::string RowsText(const std::vector<Scalar>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.ToString() + " ";
  return out;
}

// Random bytes for buffers.
inline std::shared_ptr<Buffer> RandomBytes(int64_t n, std::mt19937_64& rng) {
  auto b = Buffer::Allocate(n);
  for (int64_t i = 0; i < n; ++i) b->mutable_data()[i] = static_cast<uint8_t>(rng());
  return b;
}

inline std::shared_ptr<Buffer> RandomValidity(int64_t n, double null_prob, std::mt19937_64& rng) {
  if (null_prob <= 0) return nullptr;
  auto b = Buffer::Allocate(bits::BytesFor(n));
  std::bernoulli_distribution is_null(null_prob);
  for (int64_t i = 0; i < n; ++i) {
    if (!is_null(rng)) bits::Set(b->mutable_data(), i);
  }
  return b;
}

template <typename O>
std::shared_ptr<Buffer> RandomOffsets(int64_t n, int max_len, std::mt19937_64& rng,
                                      int64_t* total) {
  auto b = Buffer::Allocate((n + 1) * static_cast<int64_t>(sizeof(O)));
  O* o = reinterpret_cast<O*>(b->mutable_data());
  o[0] = 0;
  for (int64_t i = 0; i < n; ++i)
    o[i + 1] = static_cast<O>(o[i] + static_cast<O>(rng() % (max_len + 1)));
  *total = o[n];
  return b;
}

// A random, fully validated array of `type`.
inline ArrayPtr RandomArray(const DataTypePtr& type, int64_t n, double null_prob,
                            std::mt19937_64& rng) {
  const DataType& t = *type;
  if (t.id() == Type::kNull) return MakeArrayOfNulls(type, n).ValueOr(nullptr);
  BufferPtr validity = RandomValidity(n, null_prob, rng);
  std::vector<BufferPtr> buffers{validity};
  ArrayVector children;
  ArrayPtr dictionary;
  int64_t total = 0;
  switch (t.id()) {
    case Type::kBoolean:
      buffers.push_back(RandomBytes(bits::BytesFor(n), rng));
      break;
    case Type::kUtf8:
    case Type::kBinary:
    case Type::kLargeUtf8:
    case Type::kLargeBinary: {
      if (t.has_large_offsets()) {
        buffers.push_back(RandomOffsets<int64_t>(n, 6, rng, &total));
      } else {
        buffers.push_back(RandomOffsets<int32_t>(n, 6, rng, &total));
      }
      auto data = Buffer::Allocate(total);
      // Few distinct letters, so that equal values occur.
      for (int64_t i = 0; i < total; ++i)
        data->mutable_data()[i] = static_cast<uint8_t>('a' + rng() % 3);
      buffers.push_back(data);
      break;
    }
    case Type::kList:
    case Type::kLargeList:
    case Type::kMap: {
      if (t.has_large_offsets()) {
        buffers.push_back(RandomOffsets<int64_t>(n, 3, rng, &total));
      } else {
        buffers.push_back(RandomOffsets<int32_t>(n, 3, rng, &total));
      }
      children.push_back(
          RandomArray(t.item_field()->type(), total, t.id() == Type::kMap ? 0.0 : null_prob, rng));
      break;
    }
    case Type::kFixedSizeList:
      children.push_back(RandomArray(t.item_field()->type(), n * t.fixed_size(), null_prob, rng));
      break;
    case Type::kStruct:
      for (const auto& f : t.fields()) {
        children.push_back(RandomArray(f->type(), n, f->nullable() ? null_prob : 0.0, rng));
      }
      break;
    case Type::kDictionary: {
      const int64_t dict_len = 5;
      dictionary = RandomArray(t.value_type(), dict_len, null_prob, rng);
      const int w = t.index_type()->byte_width();
      auto keys = Buffer::Allocate(n * w);
      for (int64_t i = 0; i < n; ++i) {
        const auto k = static_cast<int64_t>(rng() % dict_len);
        std::memcpy(keys->mutable_data() + i * w, &k, static_cast<size_t>(w));
      }
      buffers.push_back(keys);
      break;
    }
    default: {
      auto values = RandomBytes(n * t.byte_width(), rng);
      // Small values so that equal values occur; floats stay finite.
      if (t.id() == Type::kFloat64) {
        for (int64_t i = 0; i < n; ++i) {
          reinterpret_cast<double*>(values->mutable_data())[i] = static_cast<double>(rng() % 7) - 3;
        }
      } else if (t.id() == Type::kFloat32) {
        for (int64_t i = 0; i < n; ++i) {
          reinterpret_cast<float*>(values->mutable_data())[i] = static_cast<float>(rng() % 7) - 3;
        }
      } else if (t.byte_width() <= 8) {
        for (int64_t i = 0; i < n * t.byte_width(); ++i) {
          if (i % t.byte_width() != 0)
            values->mutable_data()[i] = 0;
          else
            values->mutable_data()[i] = static_cast<uint8_t>(rng() % 7);
        }
      }
      buffers.push_back(values);
      break;
    }
  }
  auto result =
      Array::Make(type, n, std::move(buffers), std::move(children), std::move(dictionary));
  EXPECT_TRUE(result.ok()) << ::vantri::testing::Describe(result.status()) << " "
                           << type->ToString();
  return result.ok() ? *result : nullptr;
}

// A random array, sliced so that its validity starts in the middle of a byte.
inline ArrayPtr RandomInput(const DataTypePtr& type, int64_t n, bool sliced, bool nulls,
                            std::mt19937_64& rng) {
  const double p = nulls ? 0.25 : 0.0;
  if (!sliced) return RandomArray(type, n, p, rng);
  return RandomArray(type, n + 11, p, rng)->Slice(3, n);
}

// Every type that has arrays, for table-driven tests.
inline std::vector<DataTypePtr> AllArrayTypes() {
  return {Null(),
          Boolean(),
          Int8(),
          Int16(),
          Int32(),
          Int64(),
          UInt8(),
          UInt16(),
          UInt32(),
          UInt64(),
          Float16(),
          Float32(),
          Float64(),
          Utf8(),
          LargeUtf8(),
          Binary(),
          LargeBinary(),
          FixedSizeBinary(3),
          Date32(),
          Date64(),
          Time32(TimeUnit::kMillisecond),
          Time64(TimeUnit::kNanosecond),
          Timestamp(TimeUnit::kMicrosecond, "UTC"),
          Duration(TimeUnit::kSecond),
          Decimal128(10, 2),
          Decimal256(40, 3),
          List(Int32()),
          LargeList(Utf8()),
          FixedSizeList(Int16(), 3),
          Struct({MakeField("a", Int32()), MakeField("b", Utf8())}),
          Map(Utf8(), Int32()),
          Dictionary(Int8(), Utf8()),
          Dictionary(UInt32(), Int64()),
          Dictionary(Int16(), List(Int32()))};
}

}  // namespace vantri::arrow::testing
