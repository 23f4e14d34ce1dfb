// The data-parallel steps of k-means: assignment (scan or graph), membership
// statistics, the centroid update and the binary (Hamming) twins.
// Compiled with -ffp-contract=off: scores and sums round step by step.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "engine/index/vector/kmeans_internal.h"
#include "engine/index/vector/kmeans_support.h"
#include "engine/linalg/kernels.h"
#include "lib/arrow/float16.h"
#include "lib/base/parallel.h"
#include "lib/base/strings.h"

namespace vantri::quarn::kmeans_internal {

namespace {

// Vectors per assignment job: enough to amortise a claim, few enough to spread.
constexpr size_t kAssignGrain = 64;

Status NotSupported(DistanceType type) {
  return arrow::Invalid(
      StrCat("KMeans::find_partitions: ", linalg::DistanceTypeText(type), " is not supported"));
}

}  // namespace

template <typename T>
Result<PartitionAssignment> ComputePartitions(const T* centroids, size_t centroid_count,
                                              const T* data, size_t n, size_t dimension,
                                              DistanceType type, const SizePenalty& penalty,
                                              const NearestCentroidSource* graph,
                                              const KMeansExecution& execution) {
  PartitionAssignment out;
  if (graph == nullptr && type != DistanceType::kL2 && type != DistanceType::kDot) {
    return NotSupported(type);
  }
  out.membership.assign(n, kNoCluster);
  out.distances.assign(n, 0.0f);
  if (graph != nullptr) {
    RunParallel(execution, n, kAssignGrain, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        auto [id, distance] = graph->Nearest(data + i * dimension);
        out.membership[i] = id;
        out.distances[i] = distance;
      }
    });
    return out;
  }
  size_t candidates = centroid_count;
  if (penalty.sizes != nullptr) candidates = std::min(candidates, penalty.count);
  const std::vector<float> penalties = PenaltyTerms(penalty, candidates);
  const linalg::ExactAssigner<T> assigner(
      centroids, candidates, dimension, type == DistanceType::kL2,
      penalties.empty() ? nullptr : penalties.data(), execution.route);
  RunParallel(execution, n, kAssignGrain, [&](size_t begin, size_t end) {
    assigner.Assign(data, begin, end, out.membership.data(), out.distances.data());
  });
  return out;
}

std::vector<float> PenaltyTerms(const SizePenalty& penalty, size_t candidates) {
  if (penalty.sizes == nullptr) return {};
  std::vector<float> terms(candidates);
  bool all_zero = true;
  for (size_t j = 0; j < candidates; ++j) {
    terms[j] = static_cast<float>(penalty.sizes[j]) * penalty.weight;
    all_zero = all_zero && terms[j] == 0.0f;
  }
  // 0 + d orders every distance as d does (only -0 becomes +0, which compares
  // equal), so a zero penalty is no penalty.
  if (all_zero) return {};
  return terms;
}

Result<PartitionAssignment> ComputePartitionsHamming(const uint8_t* centroids,
                                                     size_t centroid_count, const uint8_t* data,
                                                     size_t n, size_t dimension, DistanceType type,
                                                     const SizePenalty& penalty,
                                                     const KMeansExecution& execution) {
  if (type != DistanceType::kHamming) return NotSupported(type);
  PartitionAssignment out;
  out.membership.assign(n, kNoCluster);
  out.distances.assign(n, 0.0f);
  const float weight = penalty.weight;
  RunParallel(execution, n, kAssignGrain, [&](size_t begin, size_t end) {
    std::vector<float> distances(centroid_count);
    for (size_t i = begin; i < end; ++i) {
      linalg::HammingDistanceMany(data + i * dimension, centroids, dimension, nullptr,
                                  centroid_count, distances.data());
      float best_score = std::numeric_limits<float>::max();
      uint32_t best = kNoCluster;
      for (size_t j = 0; j < centroid_count; ++j) {
        const float size = penalty.sizes != nullptr && j < penalty.count
                               ? static_cast<float>(penalty.sizes[j])
                               : 0.0f;
        const float score = size * weight + distances[j];
        if (best_score > score) {
          best_score = score;
          best = static_cast<uint32_t>(j);
        }
      }
      out.membership[i] = best;
      out.distances[i] = best == kNoCluster ? 0.0f : best_score;
    }
  });
  return out;
}

namespace {

MembershipStats StatsOf(PartitionAssignment assignment, size_t k) {
  MembershipStats stats;
  stats.max_distances.assign(k, 0.0f);
  stats.distance_sums.assign(k, 0.0);
  const size_t n = std::min(assignment.membership.size(), assignment.distances.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = assignment.membership[i];
    if (c == kNoCluster || c >= k) continue;
    const float d = assignment.distances[i];
    float& max = stats.max_distances[c];
    if (std::isnan(max) || d > max) max = d;
    stats.distance_sums[c] = stats.distance_sums[c] + static_cast<double>(d);
  }
  stats.membership = std::move(assignment.membership);
  return stats;
}

}  // namespace

template <typename T>
Result<MembershipStats> MembershipWithStats(const T* centroids, size_t centroid_count,
                                            const T* data, size_t n, size_t dimension,
                                            DistanceType type, const SizePenalty& penalty,
                                            const NearestCentroidSource* graph,
                                            const KMeansExecution& execution) {
  ASSIGN_OR_RETURN(PartitionAssignment assignment,
                   ComputePartitions(centroids, centroid_count, data, n, dimension, type, penalty,
                                     graph, execution));
  return StatsOf(std::move(assignment), centroid_count);
}

template <typename T>
Result<MembershipStats> AssignToNearestCentroids(const T* centroids, size_t centroid_count,
                                                 const T* data, size_t n, size_t dimension,
                                                 DistanceType type,
                                                 const KMeansExecution& execution) {
  return MembershipWithStats(centroids, centroid_count, data, n, dimension, type, SizePenalty{},
                             nullptr, execution);
}

Result<MembershipStats> MembershipWithStatsHamming(const uint8_t* centroids, size_t centroid_count,
                                                   const uint8_t* data, size_t n, size_t dimension,
                                                   DistanceType type, const SizePenalty& penalty,
                                                   const KMeansExecution& execution) {
  ASSIGN_OR_RETURN(PartitionAssignment assignment,
                   ComputePartitionsHamming(centroids, centroid_count, data, n, dimension, type,
                                            penalty, execution));
  return StatsOf(std::move(assignment), centroid_count);
}

float ClusterSizesAndPenaltyCap(const std::vector<uint32_t>& membership,
                                const std::vector<float>& max_distances,
                                const std::vector<double>& distance_sums,
                                std::vector<uint64_t>* sizes) {
  std::fill(sizes->begin(), sizes->end(), 0);
  size_t largest = 0;
  uint64_t largest_count = 0;
  for (uint32_t c : membership) {
    if (c == kNoCluster || c >= sizes->size()) continue;
    const uint64_t count = ++(*sizes)[c];
    if (count > largest_count) {
      largest_count = count;
      largest = c;
    }
  }
  const float sum = largest < distance_sums.size() ? static_cast<float>(distance_sums[largest]) : 0;
  const float max = largest < max_distances.size() ? max_distances[largest] : 0;
  const uint64_t size = largest < sizes->size() ? (*sizes)[largest] : 0;
  const float mean = sum / static_cast<float>(size);
  return (max - mean) / static_cast<float>(membership.size());
}

CentroidChunks ChunkClusters(size_t k, size_t threads) {
  size_t t = std::max<size_t>(threads, 1);
  if (k < 16 || k < t) t = 1;
  CentroidChunks chunks;
  chunks.clusters_per_chunk = std::max<size_t>(k / t, 1);
  chunks.chunks = (k + chunks.clusters_per_chunk - 1) / chunks.clusters_per_chunk;
  return chunks;
}

template <typename T>
void UpdateCentroids(const T* data, size_t n, size_t dimension,
                     const std::vector<uint32_t>& membership, const std::vector<uint64_t>& sizes,
                     size_t k, T* out, const KMeansExecution& execution) {
  const CentroidChunks chunks = ChunkClusters(k, execution.threads);
  const size_t rows = std::min(n, membership.size());
  const size_t per_chunk = chunks.clusters_per_chunk;
  RunParallel(
      execution, chunks.chunks, 1,
      [&](size_t begin, size_t end) {
        for (size_t q = begin; q < end; ++q) {
          const size_t first = q * per_chunk;
          const size_t last = std::min(k, first + per_chunk);
          for (size_t i = 0; i < rows; ++i) {
            const uint32_t c = membership[i];
            if (c == kNoCluster || c < first || c >= last) continue;
            AddInto(out + static_cast<size_t>(c) * dimension, data + i * dimension, dimension);
          }
        }
      },
      ChunkMode::kOneJobPerChunk);
  const size_t scaled = std::min(k, sizes.size());
  RunParallel(execution, scaled, 16, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      if (sizes[c] == 0) continue;
      ScaleBy(out + c * dimension, dimension, Reciprocal<T>(sizes[c]));
    }
  });
}

Result<KMeans> UpdateCentroidsHamming(const uint8_t* data, size_t n, size_t dimension, size_t k,
                                      const std::vector<uint32_t>& membership, DistanceType type,
                                      double loss, const KMeansExecution& execution) {
  if (type != DistanceType::kHamming) return NotSupported(type);
  std::unordered_map<uint32_t, std::vector<size_t>> groups;
  const size_t rows = std::min(n, membership.size());
  for (size_t r = 0; r < rows; ++r) {
    const uint32_t c = membership[r];
    if (c == kNoCluster) continue;
    groups[c].push_back(r);
  }
  auto values = arrow::Buffer::Allocate(static_cast<int64_t>(k * dimension));
  auto validity =
      arrow::Buffer::Allocate(arrow::bits::BytesFor(static_cast<int64_t>(k * dimension)));
  uint8_t* out = values->mutable_data();
  uint8_t* valid = validity->mutable_data();
  std::atomic<int64_t> null_entries{0};
  RunParallel(execution, k, 1, [&](size_t begin, size_t end) {
    std::vector<uint32_t> counters(dimension * 8);
    for (size_t c = begin; c < end; ++c) {
      auto it = groups.find(static_cast<uint32_t>(c));
      if (it == groups.end()) {
        null_entries.fetch_add(static_cast<int64_t>(dimension), std::memory_order_relaxed);
        continue;
      }
      std::fill(counters.begin(), counters.end(), 0u);
      for (size_t r : it->second) {
        const uint8_t* member = data + r * dimension;
        for (size_t t = 0; t < dimension * 8; ++t) counters[t] += (member[t / 8] >> (t % 8)) & 1u;
      }
      const uint32_t members = static_cast<uint32_t>(it->second.size());
      uint8_t* centroid = out + c * dimension;
      for (size_t t = 0; t < dimension * 8; ++t) {
        if (2u * counters[t] > members) centroid[t / 8] |= static_cast<uint8_t>(1u << (t % 8));
      }
    }
  });
  // Validity bits of neighbouring clusters share bytes: set them on this thread.
  for (size_t c = 0; c < k; ++c) {
    if (groups.count(static_cast<uint32_t>(c)) == 0) continue;
    for (size_t e = c * dimension; e < (c + 1) * dimension; ++e) {
      arrow::bits::Set(valid, static_cast<int64_t>(e));
    }
  }
  const int64_t nulls = null_entries.load();
  KMeans model;
  model.centroids = arrow::Array::MakeUnchecked(
      arrow::UInt8(), static_cast<int64_t>(k * dimension),
      {nulls == 0 ? nullptr : arrow::BufferPtr(std::move(validity)), std::move(values)}, {},
      nullptr, 0, nulls);
  model.dimension = dimension;
  model.loss = loss;
  model.distance_type = DistanceType::kHamming;
  return model;
}

#define VANTRI_KMEANS_INSTANTIATE(T)                                                       \
  template Result<PartitionAssignment> ComputePartitions<T>(                               \
      const T*, size_t, const T*, size_t, size_t, DistanceType, const SizePenalty&,        \
      const NearestCentroidSource*, const KMeansExecution&);                               \
  template Result<MembershipStats> MembershipWithStats<T>(                                 \
      const T*, size_t, const T*, size_t, size_t, DistanceType, const SizePenalty&,        \
      const NearestCentroidSource*, const KMeansExecution&);                               \
  template Result<MembershipStats> AssignToNearestCentroids<T>(                            \
      const T*, size_t, const T*, size_t, size_t, DistanceType, const KMeansExecution&);   \
  template void UpdateCentroids<T>(const T*, size_t, size_t, const std::vector<uint32_t>&, \
                                   const std::vector<uint64_t>&, size_t, T*,               \
                                   const KMeansExecution&);

VANTRI_KMEANS_INSTANTIATE(uint16_t)
VANTRI_KMEANS_INSTANTIATE(float)
VANTRI_KMEANS_INSTANTIATE(double)

#undef VANTRI_KMEANS_INSTANTIATE

}  // namespace vantri::quarn::kmeans_internal
