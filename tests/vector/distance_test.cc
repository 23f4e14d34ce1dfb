#include "engine/linalg/distance.h"

#include <cmath>

#include "engine/linalg/kernels.h"
#include "engine/linalg/normalize.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"
#include "tests/vector/vector_test_util.h"

namespace vantri::quarn::linalg {
namespace {

using vector_testing::F16;
using vector_testing::F32;
using vector_testing::F64;
using vector_testing::FloatsOf;
using vector_testing::Fsl;
using vector_testing::I8;
using vector_testing::U8;

TEST(BatchDistanceTest, ValuesNullsAndErrors) {
  arrow::ArrayPtr q32 = F32({1, 2, 3, 4});
  arrow::ArrayPtr rows32 = Fsl(F32({1, 2, 3, 4, 0, 0, 0, 0, 2, 2, 2, 2}), 4, {1});
  struct Case {
    const char* name;
    BatchDistanceFn fn;
    arrow::ArrayPtr query;
    arrow::ArrayPtr vectors;
    std::vector<float> want;  // empty: an error is expected
    const char* error;
  } cases[] = {
      {"l2 f32", &BatchL2Distances, q32, rows32, {0, 30, 6}, nullptr},
      {"dot f32", &BatchDotDistances, q32, rows32, {1 - 30, 1, 1 - 20}, nullptr},
      {"l2 i8 as f32",
       &BatchL2Distances,
       I8({1, 2, 3, 4}),
       Fsl(I8({1, 2, 3, 4, 0, 0, 0, 0, 2, 2, 2, 2}), 4, {1}),
       {0, 30, 6},
       nullptr},
      {"l2 f16",
       &BatchL2Distances,
       F16({1, 2, 3, 4}),
       Fsl(F16({1, 2, 3, 4, 0, 0, 0, 0}), 4),
       {0, 30},
       nullptr},
      {"dot f64", &BatchDotDistances, F64({1, 0}), Fsl(F64({0, 1, -1, 0}), 2), {1, 2}, nullptr},
      {"hamming",
       &BatchHammingDistances,
       U8({0xFF, 0, 0, 1}),
       Fsl(U8({0, 0, 0, 0, 0xFF, 0, 0, 1}), 4),
       {9, 0},
       nullptr},
      {"l2 f32 vs f16",
       &BatchL2Distances,
       q32,
       Fsl(F16({1, 2, 3, 4}), 4),
       {},
       "Cannot downcast to the same type: float32 != Float16"},
      {"dot f32 vs f64",
       &BatchDotDistances,
       q32,
       Fsl(F64({1, 2, 3, 4}), 4),
       {},
       "Invalid type: expect Float32 got Float64"},
      {"cosine f32 vs f64",
       &BatchCosineDistances,
       q32,
       Fsl(F64({1, 2, 3, 4}), 4),
       {},
       "Unsupported data type Float64"},
      {"l2 u8 query",
       &BatchL2Distances,
       U8({1, 2, 3, 4}),
       rows32,
       {},
       "Unsupported data type: UInt8"},
      {"dot u8 query",
       &BatchDotDistances,
       U8({1, 2, 3, 4}),
       rows32,
       {},
       "Unsupported data type: UInt8"},
      {"cosine u8 query",
       &BatchCosineDistances,
       U8({1, 2, 3, 4}),
       rows32,
       {},
       "Unsupported data type UInt8"},
      {"hamming i8 query",
       &BatchHammingDistances,
       I8({1, 2, 3, 4}),
       rows32,
       {},
       "Unsupported data type: Int8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<arrow::ArrayPtr> got = c.fn(*c.query, *c.vectors);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ((*got)->type_id(), arrow::Type::kFloat32);
    EXPECT_EQ(FloatsOf(**got), c.want);
    for (int64_t i = 0; i < (*got)->length(); ++i) {
      EXPECT_EQ((*got)->IsNull(i), c.vectors->IsNull(i)) << i;
    }
  }
  EXPECT_TRUE(
      BatchL2Distances(*q32, *Fsl(F16({1, 2, 3, 4}), 4)).status().Is(arrow::ArrowCode::kCompute));
  // No rows: an empty result.
  Result<arrow::ArrayPtr> empty = BatchL2Distances(*q32, *Fsl(F32({}), 4));
  ASSERT_OK(empty);
  EXPECT_EQ((*empty)->length(), 0);
}

TEST(BatchDistanceTest, CosineUsesTheFixedAndGeneralKernels) {
  for (int32_t dim : {8, 16, 17}) {
    std::vector<float> q(dim), rows(3 * dim);
    for (int32_t i = 0; i < dim; ++i) q[i] = 0.5f * static_cast<float>(i) - 2;
    for (int32_t i = 0; i < 3 * dim; ++i) rows[i] = static_cast<float>((i * 7) % 11) - 5;
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr got, BatchCosineDistances(*F32(q), *Fsl(F32(rows), dim)));
    const float norm = norm_l2_f32(q.data(), dim);
    for (int32_t r = 0; r < 3; ++r) {
      EXPECT_EQ(FloatsOf(*got)[r],
                cosine_with_norm_f32(q.data(), norm, rows.data() + r * dim, dim));
    }
  }
}

arrow::ArrayPtr MultivectorRows(const std::vector<std::vector<float>>& rows, int32_t dim,
                                bool null_last) {
  std::vector<float> values;
  std::vector<int32_t> offsets = {0};
  for (const auto& row : rows) {
    values.insert(values.end(), row.begin(), row.end());
    offsets.push_back(offsets.back() + static_cast<int32_t>(row.size()) / dim);
  }
  arrow::ArrayPtr items = Fsl(F32(values), dim);
  arrow::ArrayPtr list =
      arrow::MakeListFromOffsets(*vector_testing::Primitive(arrow::Int32(), offsets), items)
          .value();
  if (!null_last) return list;
  auto bitmap = arrow::Buffer::Allocate(1);
  for (int64_t i = 0; i + 1 < list->length(); ++i) arrow::bits::Set(bitmap->mutable_data(), i);
  return arrow::Array::MakeUnchecked(list->type(), list->length(), {bitmap, list->buffer(1)},
                                     list->children(), nullptr, 0, 1);
}

TEST(MultivectorDistanceTest, LateInteraction) {
  // Rows: two vectors; no vectors; one vector; null.
  arrow::ArrayPtr rows = MultivectorRows({{0, 0, 3, 4}, {}, {1, 1}, {5, 5}}, 2, /*null_last=*/true);
  ASSERT_OK_AND_ASSIGN(std::vector<float> got,
                       MultivectorDistances(*F32({0, 0, 1, 1}), *rows, DistanceType::kL2));
  ASSERT_EQ(got.size(), 4u);
  // Query (0,0): best match 1 - 0; query (1,1): best 1 - 1 (to (0,0)); 1 - (1 + 0).
  EXPECT_EQ(got[0], 1.0f - (1.0f + (1.0f - 2.0f)));
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], 1.0f - ((1.0f - 2.0f) + (1.0f - 0.0f)));
  EXPECT_TRUE(std::isnan(got[3]));
  // A query shorter than one vector: every non-empty row is 1 - (-0.0).
  ASSERT_OK_AND_ASSIGN(got, MultivectorDistances(*F32({7}), *rows, DistanceType::kL2));
  EXPECT_EQ(got[0], 1.0f);

  EXPECT_EQ(MultivectorDistances(*F32({0, 0}), *F32({1, 2}), DistanceType::kL2).status().message(),
            "vectors must be a list of fixed size list");
  EXPECT_EQ(MultivectorDistances(*I8({0, 0}), *rows, DistanceType::kL2).status().message(),
            "query must be a float array or binary array");
}

TEST(NormalizeTest, Table) {
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr half, NormalizeFsl(*Fsl(F16({3, 4}), 2)));
  const uint16_t* h = ValuesOf<uint16_t>(*FixedSizeListValues(*half));
  EXPECT_EQ(h[0], arrow::FloatToHalf(0.6f));
  EXPECT_EQ(h[1], arrow::FloatToHalf(0.8f));

  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr floats,
                       NormalizeFsl(*Fsl(F32({0, 0, 3, -4, 2, 0}), 2, {2})));
  std::vector<float> v = FloatsOf(*FixedSizeListValues(*floats));
  EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));  // the zero vector
  EXPECT_EQ(v[2], 0.6f);
  EXPECT_EQ(v[3], -0.8f);
  EXPECT_TRUE(floats->IsNull(2));
  EXPECT_EQ(FixedSizeListValues(*floats)->null_count(), 0);

  ASSERT_OK_AND_ASSIGN(auto one, NormalizeArrow(*F64({3, 4})));
  EXPECT_EQ(one.second, 5.0f);
  ASSERT_OK_AND_ASSIGN(std::vector<float> squares, NormSquaredFsl(*Fsl(F32({1, 2, 2}), 3)));
  EXPECT_EQ(squares, std::vector<float>{9});

  Result<arrow::ArrayPtr> ints =
      NormalizeFsl(*Fsl(vector_testing::Primitive(arrow::Int32(), std::vector<int32_t>{1, 2}), 2));
  EXPECT_TRUE(ints.status().Is(arrow::ArrowCode::kSchema));
  EXPECT_EQ(ints.status().message(), "Normalize only supports float array, got: Int32");
}

}  // namespace
}  // namespace vantri::quarn::linalg
