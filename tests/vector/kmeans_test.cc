#include "engine/index/vector/kmeans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/vector/ivf.h"
#include "engine/index/vector/kmeans_internal.h"
#include "engine/index/vector/utils.h"
#include "engine/linalg/kernels.h"
#include "lib/base/future.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "tests/testing/testing.h"
#include "tests/vector/vector_test_util.h"

namespace vantri::quarn {
namespace {

using kmeans_internal::kNoCluster;
using vector_testing::F16;
using vector_testing::F32;
using vector_testing::F64;
using vector_testing::FloatsOf;
using vector_testing::Fsl;
using vector_testing::U8;

// Seeds fixed for the test's duration.
class KMeansTest : public ::testing::Test {
 protected:
  void SetUp() override { kmeans_internal::SetSeedForTesting(1234); }
  void TearDown() override { kmeans_internal::SetSeedForTesting(std::nullopt); }
  ThreadPool pool_{"kmeans-test", 4};
  KMeansExecution exec_{&pool_, 4, nullptr};
  KMeansExecution serial_{nullptr, 1, nullptr};
};

std::vector<float> RandomVectors(size_t n, size_t dim, uint64_t seed) {
  FastRandom rng(seed);
  std::vector<float> v(n * dim);
  for (float& x : v) x = static_cast<float>(rng.UniformDouble() * 2 - 1);
  return v;
}

TEST_F(KMeansTest, SingleVectorLookups) {
  const std::vector<float> centroids = {0, 0, 2, 0, 0, 2};
  const float between[] = {1, 1};  // equally far from all three
  ASSERT_OK_AND_ASSIGN(auto id,
                       ComputePartition(centroids.data(), 3, between, 2, DistanceType::kL2));
  EXPECT_EQ(id, 0u);
  const float nan[] = {NAN, 0};
  ASSERT_OK_AND_ASSIGN(id, ComputePartition(centroids.data(), 3, nan, 2, DistanceType::kL2));
  EXPECT_FALSE(id.has_value());
  EXPECT_EQ(
      ComputePartition(centroids.data(), 3, between, 2, DistanceType::kCosine).status().message(),
      "KMeans::compute_partition: distance type cosine is not supported");

  arrow::ArrayPtr fsl = Fsl(F32(centroids), 2);
  ASSERT_OK_AND_ASSIGN(auto all, FindPartitions(*fsl, *F32({2, 0.5f}), 10, DistanceType::kL2));
  EXPECT_EQ(all.first->length(), 3);
  EXPECT_EQ(FloatsOf(*all.second), (std::vector<float>{0.25f, 4.25f, 6.25f}));
  ASSERT_OK_AND_ASSIGN(auto none, FindPartitions(*fsl, *F32({2, 0.5f}), 0, DistanceType::kL2));
  EXPECT_EQ(none.first->length(), 0);
  EXPECT_EQ(FindPartitions(*Fsl(F32(std::vector<float>(16)), 8), *F32(std::vector<float>(7)), 1,
                           DistanceType::kL2)
                .status()
                .message(),
            "Centroids and vectors have different dimensions: 8 != 7");
  EXPECT_EQ(FindPartitions(*fsl, *F16({1, 1}), 1, DistanceType::kL2).status().message(),
            "Centroids and vectors have different types: Float32 != Float16");
  EXPECT_EQ(FindPartitions(*fsl, *F32({1, 1}), 1, DistanceType::kCosine).status().message(),
            "KMeans::find_partitions: cosine is not supported");
  // Dot: the same unit vector first at distance 0, the opposite one at 2.
  ASSERT_OK_AND_ASSIGN(
      auto dot, FindPartitions(*Fsl(F32({-1, 0, 1, 0}), 2), *F32({1, 0}), 2, DistanceType::kDot));
  EXPECT_EQ(FloatsOf(*dot.second), (std::vector<float>{0, 2}));
  // Hamming over byte centroids.
  ASSERT_OK_AND_ASSIGN(auto ham, FindPartitions(*Fsl(U8({0xF0, 0x00, 0xFF}), 1), *U8({0xF0}), 2,
                                                DistanceType::kHamming));
  EXPECT_EQ(FloatsOf(*ham.second), (std::vector<float>{0, 4}));
  EXPECT_EQ(linalg::ValuesOf<uint32_t>(*ham.first)[0], 0u);
  EXPECT_EQ(
      FindPartitions(*Fsl(U8({0xF0}), 1), *U8({0xF0}), 2, DistanceType::kDot).status().message(),
      "KMeans::find_partitions: dot is not supported");
}

TEST_F(KMeansTest, AssignmentRules) {
  // (1000, 0) sizes with weight 0.001: centroid 1 wins at 1.5, reported 1.5.
  const std::vector<float> centroids = {0, 0, 0, 0};  // dimension 2, two centroids
  const std::vector<float> cs = {1, 0, 1.5f, 0};
  (void)centroids;
  const std::vector<float> x = {0, 0};
  std::vector<float> c2 = {1, 0, std::sqrt(1.5f), 0};
  const uint64_t sizes[] = {1000, 0};
  ASSERT_OK_AND_ASSIGN(
      auto a, kmeans_internal::ComputePartitions(c2.data(), 2, x.data(), 1, 2, DistanceType::kL2,
                                                 {0.001f, sizes, 2}, nullptr, serial_));
  EXPECT_EQ(a.membership[0], 1u);
  EXPECT_EQ(a.distances[0], linalg::l2_f32(x.data(), c2.data() + 2, 2));
  (void)cs;
  // NaN vectors get no cluster; Cosine is refused.
  const std::vector<float> nan = {NAN, 1};
  ASSERT_OK_AND_ASSIGN(
      a, kmeans_internal::ComputePartitions(c2.data(), 2, nan.data(), 1, 2, DistanceType::kL2, {},
                                            nullptr, exec_));
  EXPECT_EQ(a.membership[0], kNoCluster);
  EXPECT_EQ(kmeans_internal::ComputePartitions(c2.data(), 2, x.data(), 1, 2, DistanceType::kCosine,
                                               {}, nullptr, exec_)
                .status()
                .message(),
            "KMeans::find_partitions: cosine is not supported");
  // Hamming reports the penalised score: sizes (1, 3), weight 1.
  const uint8_t bc[] = {0b11, 0b1};
  const uint8_t bx[] = {0b00};
  const uint64_t bsizes[] = {1, 3};
  ASSERT_OK_AND_ASSIGN(a, kmeans_internal::ComputePartitionsHamming(
                              bc, 2, bx, 1, 1, DistanceType::kHamming, {1.0f, bsizes, 2}, exec_));
  EXPECT_EQ(a.membership[0], 0u);
  EXPECT_EQ(a.distances[0], 3.0f);
}

// The fast assignment equals a plain scan with the exact kernels, lowest id
// among equal scores, for every float type, on random and near-tie data.
TEST_F(KMeansTest, AssignmentEqualsPlainScan) {
  const size_t n = 600, k = 37, dim = 24;
  std::vector<float> data = RandomVectors(n, dim, 5);
  std::vector<float> cent = RandomVectors(k, dim, 6);
  // Near ties: duplicated centroids, centroids one unit apart, vectors on
  // centroids and halfway between two.
  for (size_t d = 0; d < dim; ++d) {
    cent[3 * dim + d] = cent[2 * dim + d];
    cent[5 * dim + d] = std::nextafter(cent[4 * dim + d], 2.0f);
    data[d] = cent[2 * dim + d];
    data[dim + d] = (cent[6 * dim + d] + cent[7 * dim + d]) / 2;
  }
  for (DistanceType type : {DistanceType::kL2, DistanceType::kDot}) {
    auto check = [&](auto tag) {
      using T = decltype(tag);
      std::vector<T> d(data.size()), c(cent.size());
      for (size_t i = 0; i < data.size(); ++i) {
        if constexpr (std::is_same_v<T, uint16_t>) {
          d[i] = arrow::FloatToHalf(data[i]);
        } else {
          d[i] = static_cast<T>(data[i]);
        }
      }
      for (size_t i = 0; i < cent.size(); ++i) {
        if constexpr (std::is_same_v<T, uint16_t>) {
          c[i] = arrow::FloatToHalf(cent[i]);
        } else {
          c[i] = static_cast<T>(cent[i]);
        }
      }
      ASSERT_OK_AND_ASSIGN(auto got, kmeans_internal::ComputePartitions(
                                         c.data(), k, d.data(), n, dim, type, {}, nullptr, exec_));
      for (size_t i = 0; i < n; ++i) {
        float best = INFINITY;
        uint32_t id = kNoCluster;
        for (size_t j = 0; j < k; ++j) {
          float dist = type == DistanceType::kL2
                           ? linalg::L2Distance(d.data() + i * dim, c.data() + j * dim, dim)
                           : linalg::DotDistance(d.data() + i * dim, c.data() + j * dim, dim);
          if (best > dist) {
            best = dist;
            id = static_cast<uint32_t>(j);
          }
        }
        ASSERT_EQ(got.membership[i], id) << i;
        ASSERT_EQ(got.distances[i], best) << i;
      }
    };
    check(uint16_t{});
    check(float{});
    check(double{});
  }
}

// Adversarial data for the two exact routes: near ties at the scale of the
// screen's rounding (a large common offset, centroids that permute one
// vector, duplicates and one-ulp neighbours), penalties that reorder the
// scores, and values the screen's bound does not cover (NaN, infinities,
// norms that overflow, Float64 values below single precision's normal range).
struct AssignmentData {
  std::vector<double> data;
  std::vector<double> centroids;
  std::vector<uint64_t> sizes;  // empty: no penalty
  float weight = 0;
};

AssignmentData MakeAssignmentData(int kind, size_t n, size_t k, size_t dim) {
  FastRandom rng(100 + kind);
  auto uniform = [&](double scale) { return (rng.UniformDouble() * 2 - 1) * scale; };
  AssignmentData a;
  a.data.resize(n * dim);
  a.centroids.resize(k * dim);
  switch (kind) {
    case 0:  // random
      for (double& v : a.data) v = uniform(1);
      for (double& v : a.centroids) v = uniform(1);
      break;
    case 1:  // a common offset of 1000: the product's error dwarfs the spread
      for (double& v : a.data) v = 1000 + uniform(1);
      for (double& v : a.centroids) v = 1000 + uniform(1);
      break;
    case 2: {  // permutations of one vector, vectors at and near the origin
      std::vector<double> base(dim);
      for (double& v : base) v = uniform(1);
      for (size_t j = 0; j < k; ++j) {
        std::vector<double> perm = base;
        for (size_t i = dim; i > 1; --i) std::swap(perm[i - 1], perm[rng.Uniform(i)]);
        std::copy(perm.begin(), perm.end(), a.centroids.begin() + j * dim);
      }
      for (size_t i = 0; i < n; ++i) {
        for (size_t d = 0; d < dim; ++d) a.data[i * dim + d] = i % 3 == 0 ? 0.0 : uniform(1e-3);
      }
      break;
    }
    default: {  // duplicates, one-ulp neighbours, specials, penalties
      for (double& v : a.data) v = uniform(1);
      for (double& v : a.centroids) v = uniform(1);
      for (size_t d = 0; d < dim; ++d) {
        a.centroids[3 * dim + d] = a.centroids[2 * dim + d];
        a.centroids[5 * dim + d] =
            std::nextafter(static_cast<float>(a.centroids[4 * dim + d]), 2.0f);
        a.data[d] = a.centroids[2 * dim + d];
        a.data[dim + d] = (a.centroids[6 * dim + d] + a.centroids[7 * dim + d]) / 2;
      }
      a.data[2 * dim] = NAN;
      a.data[3 * dim + 1] = INFINITY;
      a.data[4 * dim] = 1e30;            // |x|^2 overflows single precision
      a.data[5 * dim] = 1e-41;           // a single-precision subnormal
      a.data[6 * dim] = 1e-200;          // Float64 only: below single's range
      a.centroids[8 * dim] = -INFINITY;  // never wins
      a.centroids[9 * dim] = 1e30;
      a.centroids[10 * dim] = NAN;
      a.sizes.resize(k);
      for (uint64_t& size : a.sizes) size = rng.Uniform(1000);
      a.sizes[11] = 1ull << 62;  // a penalty beyond the screen's range
      a.weight = 0.002f;
      break;
    }
  }
  return a;
}

template <typename T>
std::vector<T> Cast(const std::vector<double>& v) {
  std::vector<T> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if constexpr (std::is_same_v<T, uint16_t>) {
      out[i] = arrow::DoubleToHalf(v[i]);
    } else {
      out[i] = static_cast<T>(v[i]);
    }
  }
  return out;
}

TEST_F(KMeansTest, BothAssignmentRoutesEqualPlainScan) {
  const size_t n = 203, k = 70, dim = 24;  // neither a multiple of the blocks
  for (int kind = 0; kind < 4; ++kind) {
    const AssignmentData a = MakeAssignmentData(kind, n, k, dim);
    for (DistanceType type : {DistanceType::kL2, DistanceType::kDot}) {
      auto check = [&](auto tag) {
        using T = decltype(tag);
        const std::vector<T> d = Cast<T>(a.data);
        const std::vector<T> c = Cast<T>(a.centroids);
        const kmeans_internal::SizePenalty penalty{
            a.weight, a.sizes.empty() ? nullptr : a.sizes.data(), a.sizes.size()};
        std::vector<uint32_t> want(n, kNoCluster);
        std::vector<float> want_distance(n, 0.0f);
        for (size_t i = 0; i < n; ++i) {
          float best = INFINITY;
          for (size_t j = 0; j < k; ++j) {
            const float dist =
                type == DistanceType::kL2
                    ? linalg::L2Distance(d.data() + i * dim, c.data() + j * dim, dim)
                    : linalg::DotDistance(d.data() + i * dim, c.data() + j * dim, dim);
            const float score =
                a.sizes.empty() ? dist : static_cast<float>(a.sizes[j]) * a.weight + dist;
            if (best > score) {
              best = score;
              want[i] = static_cast<uint32_t>(j);
              want_distance[i] = dist;
            }
          }
        }
        for (auto route : {linalg::AssignmentRoute::kBlocked, linalg::AssignmentRoute::kScreened}) {
          for (KMeansExecution execution : {serial_, exec_}) {
            execution.route = route;
            ASSERT_OK_AND_ASSIGN(
                auto got, kmeans_internal::ComputePartitions(c.data(), k, d.data(), n, dim, type,
                                                             penalty, nullptr, execution));
            for (size_t i = 0; i < n; ++i) {
              SCOPED_TRACE(::testing::Message()
                           << "kind " << kind << " type " << static_cast<int>(type) << " width "
                           << sizeof(T) << " route " << static_cast<int>(route) << " row " << i);
              ASSERT_EQ(got.membership[i], want[i]);
              ASSERT_EQ(std::memcmp(&got.distances[i], &want_distance[i], 4), 0)
                  << got.distances[i] << " != " << want_distance[i];
            }
          }
        }
      };
      check(uint16_t{});
      check(float{});
      check(double{});
    }
  }
  // The route a shape takes.
  const std::vector<float> c(40 * 4);
  using linalg::AssignmentRoute;
  EXPECT_EQ(
      linalg::ExactAssigner<float>(c.data(), 15, 4, true, nullptr, AssignmentRoute::kAuto).route(),
      AssignmentRoute::kBlocked);
  EXPECT_EQ(
      linalg::ExactAssigner<float>(c.data(), 16, 4, true, nullptr, AssignmentRoute::kAuto).route(),
      AssignmentRoute::kScreened);
  EXPECT_EQ(linalg::ExactAssigner<float>(c.data(), 1, 4, true, nullptr, AssignmentRoute::kScreened)
                .route(),
            AssignmentRoute::kScreened);
  const std::vector<float> wide(2 * 160001);
  EXPECT_EQ(linalg::ExactAssigner<float>(wide.data(), 2, 160001, true, nullptr,
                                         AssignmentRoute::kScreened)
                .route(),
            AssignmentRoute::kBlocked);
}

TEST_F(KMeansTest, CentroidUpdateChunksAndThreadCounts) {
  auto chunks = kmeans_internal::ChunkClusters(100, 8);
  EXPECT_EQ(chunks.clusters_per_chunk, 12u);
  EXPECT_EQ(chunks.chunks, 9u);  // eight of 12, the last of 4
  EXPECT_EQ(kmeans_internal::ChunkClusters(15, 8).chunks, 1u);

  const size_t n = 5000, k = 100, dim = 16;
  std::vector<float> data = RandomVectors(n, dim, 9);
  FastRandom rng(3);
  std::vector<uint32_t> membership(n);
  std::vector<uint64_t> sizes(k, 0);
  for (auto& m : membership) {
    m = rng.Uniform(10) == 0 ? kNoCluster : static_cast<uint32_t>(rng.Uniform(k - 1));
    if (m != kNoCluster) ++sizes[m];
  }
  std::vector<float> one(k * dim, 0), eight(k * dim, 0);
  ThreadPool pool8("kmeans-8", 8);
  kmeans_internal::UpdateCentroids(data.data(), n, dim, membership, sizes, k, one.data(), serial_);
  kmeans_internal::UpdateCentroids(data.data(), n, dim, membership, sizes, k, eight.data(),
                                   KMeansExecution{&pool8, 8, nullptr});
  EXPECT_EQ(0, std::memcmp(one.data(), eight.data(), one.size() * 4));
  for (size_t d = 0; d < dim; ++d) EXPECT_EQ(one[(k - 1) * dim + d], 0.0f);  // empty cluster
  // Float16: sums and scaling rounded to half precision, equally for 1 and 8.
  std::vector<uint16_t> hdata(n * dim), h1(k * dim, 0), h8(k * dim, 0);
  for (size_t i = 0; i < hdata.size(); ++i) hdata[i] = arrow::FloatToHalf(data[i]);
  kmeans_internal::UpdateCentroids(hdata.data(), n, dim, membership, sizes, k, h1.data(), serial_);
  kmeans_internal::UpdateCentroids(hdata.data(), n, dim, membership, sizes, k, h8.data(),
                                   KMeansExecution{&pool8, 8, nullptr});
  EXPECT_EQ(h1, h8);
}

TEST_F(KMeansTest, KModesMajority) {
  // Cluster 0: three members, bit 0 set in two -> set. Cluster 1: four members,
  // bit 1 set in two -> clear (a tie). Cluster 2: no members -> nulls.
  const std::vector<uint8_t> data = {0b01, 0b01, 0b00, 0b10, 0b10, 0b00, 0b00};
  const std::vector<uint32_t> membership = {0, 0, 0, 1, 1, 1, 1};
  ASSERT_OK_AND_ASSIGN(KMeans model,
                       kmeans_internal::UpdateCentroidsHamming(data.data(), 7, 1, 3, membership,
                                                               DistanceType::kHamming, 5.0, exec_));
  EXPECT_EQ(linalg::ValuesOf<uint8_t>(*model.centroids)[0], 0b01);
  EXPECT_EQ(linalg::ValuesOf<uint8_t>(*model.centroids)[1], 0b00);
  EXPECT_TRUE(model.centroids->IsNull(2));
  EXPECT_EQ(model.loss, 5.0);
  EXPECT_EQ(model.distance_type, DistanceType::kHamming);
}

TEST_F(KMeansTest, TrainingEdgeCases) {
  KMeansParams params;
  params.max_iters = 5;
  arrow::ArrayPtr ten = Fsl(F32(RandomVectors(10, 2, 1)), 2);
  EXPECT_EQ(KMeans::Train(*ten, 20, params, exec_).status().message(),
            "KMeans: training does not have sufficient data points: n(10) is smaller than k(20)");
  ASSERT_OK_AND_ASSIGN(KMeans equal, KMeans::Train(*ten, 10, params, exec_));
  EXPECT_EQ(equal.centroids->length(), 20);

  // 256 stays one Lloyd run; 257 splits only with hierarchical_k >= 2.
  arrow::ArrayPtr many = Fsl(F32(RandomVectors(3000, 4, 2)), 4);
  for (size_t hk : {0, 1, 16}) {
    params.hierarchical_k = hk;
    ASSERT_OK_AND_ASSIGN(KMeans k256, KMeans::Train(*many, 256, params, exec_));
    EXPECT_EQ(k256.centroids->length(), 256 * 4);
    EXPECT_NE(k256.loss, 0.0);
    ASSERT_OK_AND_ASSIGN(KMeans k257, KMeans::Train(*many, 257, params, exec_));
    EXPECT_EQ(k257.centroids->length(), 257 * 4);
    if (hk >= 2) {
      EXPECT_EQ(k257.loss, 0.0);  // the hierarchical result
    } else {
      EXPECT_NE(k257.loss, 0.0);
    }
  }
  // Identical vectors: the only cluster is finalized, one centroid comes back.
  params.hierarchical_k = 16;
  arrow::ArrayPtr same = Fsl(F32(std::vector<float>(600 * 2, 1.0f)), 2);
  ASSERT_OK_AND_ASSIGN(KMeans one, KMeans::Train(*same, 300, params, exec_));
  EXPECT_EQ(one.centroids->length(), 2);

  // Binary vectors train under Hamming only.
  params.distance_type = DistanceType::kL2;
  EXPECT_EQ(KMeans::Train(*Fsl(U8({1, 2, 3, 4}), 1), 2, params, exec_).status().message(),
            "KMeans: can not train data type UInt8 with distance type: l2");
  params.distance_type = DistanceType::kHamming;
  ASSERT_OK_AND_ASSIGN(KMeans bin,
                       KMeans::Train(*Fsl(U8({1, 2, 3, 4, 200, 201}), 1), 2, params, exec_));
  EXPECT_EQ(bin.distance_type, DistanceType::kHamming);

  // No iteration: the empty model.
  params.distance_type = DistanceType::kL2;
  params.max_iters = 0;
  ASSERT_OK_AND_ASSIGN(KMeans empty, KMeans::Train(*ten, 2, params, exec_));
  EXPECT_EQ(empty.centroids->length(), 0);
  EXPECT_EQ(empty.loss, std::numeric_limits<double>::max());
}

// Mends: preconditions refused before any work, and an empty cluster without
// any donor of two members stays empty instead of searching for ever.
TEST_F(KMeansTest, Mends) {
  KMeansParams params;
  arrow::ArrayPtr data = Fsl(F32({0, 0, 5, 5, NAN, 1}), 2);
  EXPECT_TRUE(KMeans::Train(*data, 0, params, exec_).status().Is(arrow::ArrowCode::kInvalid));
  params.initial_centroids = Fsl(F64({0, 0, 5, 5, 1, 1}), 2);
  EXPECT_TRUE(KMeans::Train(*data, 3, params, exec_).status().Is(arrow::ArrowCode::kInvalid));
  arrow::ArrayPtr zero_dim = arrow::Array::MakeUnchecked(arrow::FixedSizeList(arrow::Float32(), 0),
                                                         3, {nullptr}, {F32({})}, nullptr, 0, 0);
  params.initial_centroids = nullptr;
  EXPECT_TRUE(KMeans::Train(*zero_dim, 2, params, exec_).status().Is(arrow::ArrowCode::kInvalid));

  // n = k = 3, the NaN vector joins no cluster: sizes (1, 1, 0), no donor.
  params.initial_centroids = Fsl(F32({0, 0, 5, 5, 9, 9}), 2);
  params.max_iters = 3;
  ASSERT_OK_AND_ASSIGN(KMeans model, KMeans::Train(*data, 3, params, exec_));
  std::vector<float> c = FloatsOf(*model.centroids);
  EXPECT_EQ(c[4], 0.0f);
  EXPECT_EQ(c[5], 0.0f);
}

TEST_F(KMeansTest, TrainKMeansEntry) {
  KMeansParams params;
  params.max_iters = 2;
  auto values = [](size_t count) { return F32(RandomVectors(count, 1, 4)); };
  Result<KMeans> short_of_one = TrainKMeans(values(18), params, 2, 10, 256, exec_);
  ASSERT_FALSE(short_of_one.ok());
  EXPECT_EQ(AsQuarnError(short_of_one.status())->kind(), ErrorKind::kUnprocessable);
  EXPECT_EQ(short_of_one.status().message(),
            "KMeans cannot train 10 centroids with 9 vectors; choose a smaller K (< 9)");
  EXPECT_OK(TrainKMeans(values(20), params, 2, 10, 256, exec_));

  std::vector<std::string> logged;
  SetLogLevel(LogLevel::kInfo);
  LogSink previous = SetLogSink([&](const LogRecord& r) {
    if (r.message.rfind("Sample", 0) == 0) logged.emplace_back(r.message);
  });
  EXPECT_OK(TrainKMeans(values(40), params, 2, 10, 2, exec_));  // exactly k * rate
  EXPECT_TRUE(logged.empty());
  EXPECT_OK(TrainKMeans(values(42), params, 2, 10, 2, exec_));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Sample 20 out of 21 to train kmeans of 2 dim, 10 clusters");
  SetLogSink(previous);
  SetLogLevel(LogLevel::kOff);

  // Rate 0: an empty training set, the trainer's own error, converted.
  Result<KMeans> rate0 = TrainKMeans(values(20), params, 2, 10, 0, exec_);
  EXPECT_EQ(AsQuarnError(rate0.status())->kind(), ErrorKind::kArrow);
  // Values that are not whole vectors: refused unless sampling cuts them.
  Result<KMeans> ragged = TrainKMeans(values(21), params, 2, 10, 256, exec_);
  EXPECT_EQ(AsQuarnError(ragged.status())->kind(), ErrorKind::kArrow);
  EXPECT_OK(TrainKMeans(values(45), params, 2, 10, 2, exec_));
}

TEST_F(KMeansTest, TrainsInsideASaturatedPool) {
  ThreadPool pool("kmeans-busy", 2);
  KMeansExecution exec{&pool, 2, nullptr};
  arrow::ArrayPtr data = Fsl(F32(RandomVectors(2000, 8, 8)), 8);
  std::vector<Future<void>> jobs;
  for (int j = 0; j < 4; ++j) {
    jobs.push_back(pool.Submit([&]() -> Status {
      KMeansParams params;
      params.max_iters = 3;
      return KMeans::Train(*data, 16, params, exec).status();
    }));
  }
  ASSERT_OK(WaitAll(jobs));
}

TEST(IvfModelTest, ProtobufInBothCentroidForms) {
  IvfModel model;
  model.centroids = Fsl(F32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 3);
  model.offsets = {0, 2, 2, 7};
  model.lengths = {2, 0, 5, 1};
  model.loss = 1.5;
  ASSERT_OK_AND_ASSIGN(pb::Ivf message, model.ToPb());
  EXPECT_TRUE(message.centroids.empty());
  ASSERT_TRUE(message.centroids_tensor.has_value());
  EXPECT_EQ(message.centroids_tensor->data_type, 2);
  EXPECT_EQ(message.centroids_tensor->shape, (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(message.centroids_tensor->data.size(), 48u);
  ASSERT_OK_AND_ASSIGN(IvfModel back, IvfModel::FromPb(message));
  EXPECT_TRUE(arrow::ArraysEqual(*back.centroids, *model.centroids));
  EXPECT_EQ(back.offsets, model.offsets);
  EXPECT_EQ(back.loss, model.loss);

  pb::Ivf older;
  older.centroids = std::vector<float>(12, 1.0f);
  older.lengths = {2, 0, 5, 1};
  ASSERT_OK_AND_ASSIGN(IvfModel v1, IvfModel::FromPb(older));
  EXPECT_EQ(v1.centroids->type()->fixed_size(), 3);
  EXPECT_EQ(v1.offsets, (std::vector<uint64_t>{0, 2, 2, 7}));
  older.centroids.push_back(1.0f);  // 13 values, 4 partitions
  EXPECT_EQ(AsQuarnError(IvfModel::FromPb(older).status())->kind(), ErrorKind::kArrow);

  ASSERT_OK_AND_ASSIGN(IvfModel bare, IvfModel::FromPb(pb::Ivf{}));
  EXPECT_EQ(bare.centroids, nullptr);
  ASSERT_OK_AND_ASSIGN(pb::Ivf bare_pb, bare.ToPb());
  EXPECT_FALSE(bare_pb.centroids_tensor.has_value());
  EXPECT_EQ(AsQuarnError(bare.NearestPartitions(*F32({1}), 1, DistanceType::kL2).status())->kind(),
            ErrorKind::kIndex);

  ASSERT_OK_AND_ASSIGN(auto nearest,
                       model.NearestPartitions(*F32({4, 5, 6}), 2, DistanceType::kL2));
  EXPECT_EQ(linalg::ValuesOf<uint32_t>(*nearest.first)[0], 1u);
}

// Mend: messages no writer produces are Index errors, never a stop.
TEST(IvfModelTest, MalformedMessagesAreIndexErrors) {
  pb::Ivf no_lengths;
  no_lengths.centroids = {1, 2, 3};
  pb::Ivf few_values;
  few_values.centroids = {1};
  few_values.lengths = {1, 1};
  pb::Ivf mismatch;
  mismatch.offsets = {0, 1};
  mismatch.lengths = {1};
  pb::Ivf bad_code;
  bad_code.centroids_tensor = pb::Tensor{0, {1, 1}, {0, 0}};
  for (const pb::Ivf& m : {no_lengths, few_values, mismatch, bad_code}) {
    Result<IvfModel> got = IvfModel::FromPb(m);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(AsQuarnError(got.status())->kind(), ErrorKind::kIndex) << got.status().ToString();
  }
}

TEST(TensorConversionTest, Errors) {
  EXPECT_EQ(TensorFromFsl(*Fsl(vector_testing::I8({1, 2}), 2)).status().message(),
            "pb tensor type not supported: Int8");
  EXPECT_EQ(FslFromTensor(pb::Tensor{2, {4}, {}}).status().message(),
            "only accept 2-D tensor shape, got: [4]");
  EXPECT_EQ(FslFromTensor(pb::Tensor{2, {4, 3}, std::vector<uint8_t>(40)}).status().message(),
            "Tensor shape [4, 3] does not match to data len: 10");
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr bytes, FslFromTensor(pb::Tensor{4, {2, 2}, {1, 2, 3, 4}}));
  EXPECT_EQ(bytes->type()->item_field()->type()->id(), arrow::Type::kUInt8);
  EXPECT_EQ(bytes->length(), 2);
}

}  // namespace
}  // namespace vantri::quarn
