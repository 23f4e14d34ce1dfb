// K-means over vector columns: Lloyd runs with a cluster-size penalty and the
// re-seeding of empty clusters, hierarchical splitting above 256 clusters,
// k-modes for binary (UInt8, Hamming) vectors; the lookups of one vector
// against a set of centroids; and `TrainKMeans`, the engine's entry.
//
// Error layers: everything here except `TrainKMeans` returns the columnar
// layer's errors (invalid-argument for its own checks); engine callers convert
// them with `FromArrowError`. `TrainKMeans` returns engine errors.
//
// Randomness (initial centroids, empty-cluster splits) is seeded from the
// operating system for every call.
//
// Thread safety: pure functions of their inputs; the data-parallel steps run
// on a pool (the compute pool unless a `KMeansExecution` says otherwise) and
// the calling thread takes part, so a call may come from a pool thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "engine/linalg/assign.h"
#include "engine/linalg/distance_type.h"
#include "lib/arrow/array.h"
#include "lib/base/executor.h"
#include "lib/base/status.h"

namespace vantri::quarn {

using linalg::DistanceType;

// The nearest centroid of a vector through some index over the centroids (a
// graph); when given, it replaces the scan of every centroid.
// Thread safety: `Nearest` is called from several threads at once.
class NearestCentroidSource {
 public:
  virtual ~NearestCentroidSource() = default;
  // `vector` points at `dimension` values of the centroids' element type.
  virtual std::pair<uint32_t, float> Nearest(const void* vector) const = 0;
};

// Builds a `NearestCentroidSource` over the centroids of a Lloyd iteration, or
// none when the centroid set does not call for one.
class CentroidGraphBuilder {
 public:
  virtual ~CentroidGraphBuilder() = default;
  virtual Result<std::unique_ptr<NearestCentroidSource>> Build(const arrow::Array& centroids,
                                                               size_t dimension,
                                                               DistanceType type) const = 0;
};

// Where the data-parallel steps run. `threads` sizes the chunks of clusters
// in which centroids are summed.
struct KMeansExecution {
  ThreadPool* pool = nullptr;
  size_t threads = 1;
  // Absent: every assignment scans all centroids.
  const CentroidGraphBuilder* centroid_graphs = nullptr;
  // How scans assign; every route gives the same results.
  linalg::AssignmentRoute route = linalg::AssignmentRoute::kAuto;
};
// The compute pool and its size.
Result<KMeansExecution> DefaultKMeansExecution();

struct KMeansParams {
  // A run ends when the loss changes by less than this fraction of the new loss.
  double tolerance = 1e-4;
  // Independent runs; the lowest loss wins.
  size_t redos = 1;
  // When set (a FixedSizeList of the data's element type), every run starts
  // from its values.
  arrow::ArrayPtr initial_centroids;
  // Fan-out bound of hierarchical clustering; below 2 switches it off.
  size_t hierarchical_k = 16;
  uint32_t max_iters = 50;
  // Weight of the cluster-size penalty; 0 gives plain k-means.
  float size_penalty = 0;
  DistanceType distance_type = DistanceType::kL2;
};

struct KMeans {
  // k centroids one after the other (k * dimension values) of the data's
  // element type; a nullable UInt8 array for binary vectors.
  arrow::ArrayPtr centroids;
  size_t dimension = 0;
  // Loss of the iteration that produced the centroids; the largest double for
  // a model no iteration scored, 0 for a hierarchical result.
  double loss = std::numeric_limits<double>::max();
  DistanceType distance_type = DistanceType::kL2;

  // Trains k centroids over `data`, a FixedSizeList of UInt8 (Hamming only),
  // Float16, Float32 or Float64 vectors. More than 256 clusters with
  // `hierarchical_k` >= 2 are built by splitting. Errors: "KMeans: training
  // does not have sufficient data points: n({}) is smaller than k({})",
  // "KMeans: can not train data type {} with distance type: {}", and invalid
  // errors for k = 0, a list size of 0 or initial centroids of another type.
  static Result<KMeans> Train(const arrow::Array& data, size_t k, const KMeansParams& params);
  static Result<KMeans> Train(const arrow::Array& data, size_t k, const KMeansParams& params,
                              const KMeansExecution& execution);

  // The ids (UInt32) of the min(k, centroids) centroids nearest to `query`
  // and their distances (Float32), nearest first. See `FindPartitions`.
  Result<std::pair<arrow::ArrayPtr, arrow::ArrayPtr>> FindPartitions(const arrow::Array& query,
                                                                     size_t k,
                                                                     DistanceType type) const;
};

// The nearest min(k, rows) rows of `centroids` (a FixedSizeList) to `query` (a
// flat array of the same element type and length): L2 or Dot for float
// centroids, Hamming for UInt8. Errors: "Centroids and vectors have different
// dimensions: {} != {}", "Centroids and vectors have different types: {} !=
// {}", "KMeans::find_partitions: {} is not supported"; centroids of list size
// 0 are an invalid error.
Result<std::pair<arrow::ArrayPtr, arrow::ArrayPtr>> FindPartitions(const arrow::Array& centroids,
                                                                   const arrow::Array& query,
                                                                   size_t k, DistanceType type);

// The Hamming member: `centroids` whole codes of the query's length.
// "KMeans::find_partitions: {} is not supported" for another distance type.
Result<std::pair<arrow::ArrayPtr, arrow::ArrayPtr>> FindPartitionsHamming(
    const uint8_t* centroids, size_t centroid_bytes, const uint8_t* query, size_t query_bytes,
    size_t k, DistanceType type);

// The nearest centroid of one vector (L2 or Dot): lowest id among equal
// distances, a NaN never wins; none without a finite winner. Another distance
// type: "KMeans::compute_partition: distance type {} is not supported".
// `centroids` holds `count` centroids of `dimension` values.
Result<std::optional<uint32_t>> ComputePartition(const uint16_t* centroids, size_t count,
                                                 const uint16_t* vector, size_t dimension,
                                                 DistanceType type);
Result<std::optional<uint32_t>> ComputePartition(const float* centroids, size_t count,
                                                 const float* vector, size_t dimension,
                                                 DistanceType type);
Result<std::optional<uint32_t>> ComputePartition(const double* centroids, size_t count,
                                                 const double* vector, size_t dimension,
                                                 DistanceType type);

// The engine entry: `values` holds all vectors back to back (Float16, Float32,
// Float64 or UInt8), `dimension` values each. Fewer rows than k:
// Unprocessable "KMeans cannot train {} centroids with {} vectors; choose a
// smaller K (< {})". More rows than k * sample_rate: only the first
// k * sample_rate train (a slice, logged). `size_penalty` is divided by the
// number of training rows; the trainer's errors come back converted.
Result<KMeans> TrainKMeans(const arrow::ArrayPtr& values, KMeansParams params, size_t dimension,
                           size_t k, size_t sample_rate);
Result<KMeans> TrainKMeans(const arrow::ArrayPtr& values, KMeansParams params, size_t dimension,
                           size_t k, size_t sample_rate, const KMeansExecution& execution);

}  // namespace vantri::quarn
