// The steps of k-means training, exposed for the tests and for the callers
// that assign vectors to trained centroids (the residual transform).
//
// Vectors and centroids are flat runs of `dimension` values of one element
// type: uint16_t stands for Float16, then float and double; UInt8 binary
// vectors have their own (Hamming) members. Each step writes only its own
// pre-sized output slots, so results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/index/vector/kmeans.h"
#include "lib/base/status.h"

namespace vantri::quarn::kmeans_internal {

// A vector without a cluster.
inline constexpr uint32_t kNoCluster = linalg::kNoCentroid;

struct PartitionAssignment {
  // Per vector: the cluster id, or kNoCluster.
  std::vector<uint32_t> membership;
  // Per vector: the reported distance (unspecified where there is no cluster).
  std::vector<float> distances;
};

struct MembershipStats {
  std::vector<uint32_t> membership;
  std::vector<float> max_distances;
  std::vector<double> distance_sums;
};

// Cluster sizes for the penalty: `sizes` may be null.
struct SizePenalty {
  float weight = 0;
  const uint64_t* sizes = nullptr;
  size_t count = 0;
};

// Assigns every vector to the centroid with the lowest distance +
// weight * size (L2 or Dot; the exact kernels, lowest id among equal scores, a
// NaN or +infinity score never wins) and reports the plain distance. With
// `graph`, its answer is taken instead. Another distance type without a graph:
// "KMeans::find_partitions: {} is not supported".
template <typename T>
Result<PartitionAssignment> ComputePartitions(const T* centroids, size_t centroid_count,
                                              const T* data, size_t n, size_t dimension,
                                              DistanceType type, const SizePenalty& penalty,
                                              const NearestCentroidSource* graph,
                                              const KMeansExecution& execution);

// The plain scan (no penalty, no graph), one member per float type: the id of
// every vector's nearest centroid (kNoCluster for none), with each centroid's
// largest and summed distance.
template <typename T>
Result<MembershipStats> AssignToNearestCentroids(const T* centroids, size_t centroid_count,
                                                 const T* data, size_t n, size_t dimension,
                                                 DistanceType type,
                                                 const KMeansExecution& execution);

// The scan route's penalty term of every candidate centroid j < candidates,
// f32(size j) * weight as the score adds it; empty without sizes.
std::vector<float> PenaltyTerms(const SizePenalty& penalty, size_t candidates);

// The Hamming twin: best score starts at the largest finite float, the score
// is f32(size) * weight + hamming, and the reported distance is the score.
Result<PartitionAssignment> ComputePartitionsHamming(const uint8_t* centroids,
                                                     size_t centroid_count, const uint8_t* data,
                                                     size_t n, size_t dimension, DistanceType type,
                                                     const SizePenalty& penalty,
                                                     const KMeansExecution& execution);

// The assignment with per-cluster statistics (largest and summed member
// distance).
template <typename T>
Result<MembershipStats> MembershipWithStats(const T* centroids, size_t centroid_count,
                                            const T* data, size_t n, size_t dimension,
                                            DistanceType type, const SizePenalty& penalty,
                                            const NearestCentroidSource* graph,
                                            const KMeansExecution& execution);
Result<MembershipStats> MembershipWithStatsHamming(const uint8_t* centroids, size_t centroid_count,
                                                   const uint8_t* data, size_t n, size_t dimension,
                                                   DistanceType type, const SizePenalty& penalty,
                                                   const KMeansExecution& execution);

// Recounts `sizes` (k entries) from the membership and returns the penalty
// cap (largest cluster's max distance - its mean distance) / vectors.
float ClusterSizesAndPenaltyCap(const std::vector<uint32_t>& membership,
                                const std::vector<float>& max_distances,
                                const std::vector<double>& distance_sums,
                                std::vector<uint64_t>* sizes);

// The centroid chunks of `UpdateCentroids`: T = threads (1 when k < 16 or
// k < T), floor(k / T) clusters per chunk, the last chunk shorter.
struct CentroidChunks {
  size_t clusters_per_chunk = 1;
  size_t chunks = 0;
};
CentroidChunks ChunkClusters(size_t k, size_t threads);

// Fills `out` (k * dimension zeros) with the mean of every cluster's members:
// sums in row order, one job per chunk of clusters, then each sum times
// 1 / count in the element type. Empty clusters stay zero.
template <typename T>
void UpdateCentroids(const T* data, size_t n, size_t dimension,
                     const std::vector<uint32_t>& membership, const std::vector<uint64_t>& sizes,
                     size_t k, T* out, const KMeansExecution& execution);

// Per-bit majority of each cluster's members (a tie clears the bit); clusters
// without members are null. Returns the model with `loss`.
Result<KMeans> UpdateCentroidsHamming(const uint8_t* data, size_t n, size_t dimension, size_t k,
                                      const std::vector<uint32_t>& membership, DistanceType type,
                                      double loss, const KMeansExecution& execution);

// One Lloyd call for k clusters (see kmeans.cc).
Result<KMeans> TrainLloyd(const arrow::Array& data, size_t k, const KMeansParams& params,
                          const KMeansExecution& execution);
Result<KMeans> TrainHierarchical(const arrow::Array& data, size_t k, const KMeansParams& params,
                                 const KMeansExecution& execution);

// Fixes the seeds drawn from the operating system, for tests: every later
// seed is `seed`, `seed` + 1, ... until reset with std::nullopt.
void SetSeedForTesting(std::optional<uint64_t> seed);

extern template Result<PartitionAssignment> ComputePartitions<uint16_t>(
    const uint16_t*, size_t, const uint16_t*, size_t, size_t, DistanceType, const SizePenalty&,
    const NearestCentroidSource*, const KMeansExecution&);
extern template Result<PartitionAssignment> ComputePartitions<float>(
    const float*, size_t, const float*, size_t, size_t, DistanceType, const SizePenalty&,
    const NearestCentroidSource*, const KMeansExecution&);
extern template Result<PartitionAssignment> ComputePartitions<double>(
    const double*, size_t, const double*, size_t, size_t, DistanceType, const SizePenalty&,
    const NearestCentroidSource*, const KMeansExecution&);
extern template void UpdateCentroids<uint16_t>(const uint16_t*, size_t, size_t,
                                               const std::vector<uint32_t>&,
                                               const std::vector<uint64_t>&, size_t, uint16_t*,
                                               const KMeansExecution&);
extern template void UpdateCentroids<float>(const float*, size_t, size_t,
                                            const std::vector<uint32_t>&,
                                            const std::vector<uint64_t>&, size_t, float*,
                                            const KMeansExecution&);
extern template void UpdateCentroids<double>(const double*, size_t, size_t,
                                             const std::vector<uint32_t>&,
                                             const std::vector<uint64_t>&, size_t, double*,
                                             const KMeansExecution&);

}  // namespace vantri::quarn::kmeans_internal
