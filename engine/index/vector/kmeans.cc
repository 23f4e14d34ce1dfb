// Lloyd runs, hierarchical clustering, the training entries and the lookups
// of one vector against a set of centroids.
#include "engine/index/vector/kmeans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "engine/core/compute.h"
#include "engine/core/error.h"
#include "engine/index/vector/kmeans_internal.h"
#include "engine/index/vector/kmeans_support.h"
#include "engine/linalg/kernels.h"
#include "engine/linalg/vector_arrays.h"
#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace kmeans_internal {

namespace {

constexpr std::string_view kTarget = "quarn_index::vector::kmeans";

std::mutex g_seed_mu;
std::optional<uint64_t> g_test_seed;

}  // namespace

void SetSeedForTesting(std::optional<uint64_t> seed) {
  std::lock_guard<std::mutex> lock(g_seed_mu);
  g_test_seed = seed;
}

uint64_t NextSeed() {
  {
    std::lock_guard<std::mutex> lock(g_seed_mu);
    if (g_test_seed.has_value()) return (*g_test_seed)++;
  }
  Result<uint64_t> seed = OsRandomU64();
  // The entropy source failing leaves a fixed seed: training still works.
  return seed.ok() ? *seed : 0x9E3779B97F4A7C15ull;
}

namespace {

using arrow::Array;
using arrow::ArrayPtr;

KMeans EmptyModel(size_t dimension, DistanceType type) {
  KMeans model;
  model.centroids =
      arrow::Array::MakeUnchecked(arrow::Float32(), 0, {nullptr, nullptr}, {}, nullptr, 0, 0);
  model.dimension = dimension;
  model.distance_type = type;
  model.loss = std::numeric_limits<double>::max();
  return model;
}

template <typename T>
ArrayPtr ValuesArray(std::vector<T> values) {
  auto buffer =
      arrow::Buffer::CopyOf(values.data(), static_cast<int64_t>(values.size() * sizeof(T)));
  return Array::MakeUnchecked(ElementType<T>::Arrow(), static_cast<int64_t>(values.size()),
                              {nullptr, std::move(buffer)}, {}, nullptr, 0, 0);
}

template <typename T>
ArrayPtr ValuesArrayFromBuffer(std::shared_ptr<arrow::Buffer> buffer, size_t count) {
  return Array::MakeUnchecked(ElementType<T>::Arrow(), static_cast<int64_t>(count),
                              {nullptr, std::move(buffer)}, {}, nullptr, 0, 0);
}

// A uniform float in [0, 1): the top 24 bits of the next output times 2^-24.
float UniformFloat(FastRandom& rng) {
  return static_cast<float>(rng.Next() >> 40) * (1.0f / 16777216.0f);
}

void LogEmptyClusters(size_t empty, size_t k, size_t n) {
  if (!(static_cast<float>(empty) / static_cast<float>(k) > 0.1f)) return;
  if (n < 256 * k) {
    LOG_EVENT(LogLevel::kWarn, kTarget,
              StrCat("KMeans: more than 10% of clusters are empty: ", empty, " of ", k,
                     ".\nHelp: this could mean your dataset is too small to have a meaningful "
                     "index (",
                     n, " < ", 256 * k, ") or has many duplicate vectors."));
  } else {
    LOG_EVENT(LogLevel::kWarn, kTarget,
              StrCat("KMeans: more than 10% of clusters are empty: ", empty, " of ", k,
                     ".\nHelp: this could mean your dataset has many duplicate vectors."));
  }
}

// Re-seeds every empty cluster by splitting a donor of at least two members.
// A full cycle over the clusters without any such donor leaves the rest of the
// empty clusters empty, with their all-zero centroids.
template <typename T>
void SplitEmptyClusters(std::vector<uint64_t>* sizes, T* centroids, size_t dimension, size_t n) {
  const size_t k = sizes->size();
  FastRandom rng(NextSeed());
  const float spread = static_cast<float>(static_cast<int64_t>(n) - static_cast<int64_t>(k));
  const T up = SplitFactor<T>(true);
  const T down = SplitFactor<T>(false);
  for (size_t i = 0; i < k; ++i) {
    if ((*sizes)[i] != 0) continue;
    size_t donor = k;
    size_t visited_without_candidate = 0;
    for (size_t j = 0; visited_without_candidate < k; j = (j + 1) % k) {
      const uint64_t size = (*sizes)[j];
      if (size >= 2) {
        visited_without_candidate = 0;
      } else {
        ++visited_without_candidate;
      }
      const float u = UniformFloat(rng);
      if ((static_cast<float>(size) - 1.0f) / spread > u) {
        donor = j;
        break;
      }
    }
    if (donor == k) return;
    const uint64_t half = (*sizes)[donor] / 2;
    (*sizes)[i] = half;
    (*sizes)[donor] -= half;
    T* target = centroids + i * dimension;
    T* source = centroids + donor * dimension;
    for (size_t d = 0; d < dimension; ++d) {
      const bool even = d % 2 == 0;
      target[d] = Multiply(source[d], even ? up : down);
      source[d] = Multiply(source[d], even ? down : up);
    }
  }
}

// Reservoir choice of k distinct vector numbers out of n, in slot order.
std::vector<size_t> ReservoirSample(FastRandom rng, size_t n, size_t k) {
  std::vector<size_t> slots(k);
  for (size_t j = 0; j < k; ++j) slots[j] = j;
  for (size_t m = k; m < n; ++m) {
    const size_t r = static_cast<size_t>(rng.Uniform(static_cast<uint64_t>(m) + 1));
    if (r < k) slots[r] = m;
  }
  return slots;
}

template <typename T>
Result<KMeans> TrainLloydTyped(const Array& data, size_t k, const KMeansParams& params,
                               const KMeansExecution& execution) {
  const size_t dimension = static_cast<size_t>(data.type()->fixed_size());
  size_t n = static_cast<size_t>(data.length());
  if (n >= 512 * k) n = 512 * k;
  ArrayPtr values = linalg::FixedSizeListValues(data);
  if (values->type_id() != ElementType<T>::Arrow()->id()) {
    return arrow::Invalid(StrCat("KMeans: data must be ", ElementType<T>::Arrow()->ToString(),
                                 ", got: ", values->type()->ToString()));
  }
  const T* vectors = linalg::ValuesOf<T>(*values);
  constexpr bool kBinary = std::is_same_v<T, uint8_t>;
  const DistanceType type = params.distance_type;

  KMeans best = EmptyModel(dimension, type);
  std::vector<uint64_t> sizes(k, 0);
  const FastRandom initial(NextSeed());
  const float n2k = static_cast<float>(static_cast<uint64_t>(n) * static_cast<uint64_t>(n)) /
                    static_cast<float>(k);
  float penalty_cap = std::numeric_limits<float>::max();

  for (size_t run = 1; run <= params.redos; ++run) {
    KMeans model;
    model.dimension = dimension;
    model.distance_type = type;
    model.loss = std::numeric_limits<double>::max();
    if (params.initial_centroids != nullptr) {
      model.centroids = linalg::FixedSizeListValues(*params.initial_centroids);
    } else {
      std::vector<size_t> slots = ReservoirSample(initial, n, k);
      std::vector<T> chosen(k * dimension);
      for (size_t j = 0; j < k; ++j) {
        std::memcpy(chosen.data() + j * dimension, vectors + slots[j] * dimension,
                    dimension * sizeof(T));
      }
      model.centroids = ValuesArray(std::move(chosen));
    }
    double prev_loss = std::numeric_limits<double>::max();
    for (uint32_t iteration = 1; iteration <= params.max_iters; ++iteration) {
      if (iteration % 10 == 0) {
        LOG_EVENT(LogLevel::kInfo, kTarget,
                  StrCat("KMeans training: iteration ", iteration, " / ", params.max_iters,
                         ", redo=", run));
      }
      std::unique_ptr<NearestCentroidSource> graph;
      if (!kBinary && execution.centroid_graphs != nullptr) {
        ASSIGN_OR_RETURN_WITH(graph,
                              execution.centroid_graphs->Build(*model.centroids, dimension, type),
                              IntoArrowError);
      }
      const float lambda = std::fmin(params.size_penalty, penalty_cap);
      const T* centroids = linalg::ValuesOf<T>(*model.centroids);
      const size_t centroid_count = static_cast<size_t>(model.centroids->length()) / dimension;
      const SizePenalty penalty{lambda, sizes.data(), sizes.size()};
      MembershipStats stats;
      if constexpr (kBinary) {
        ASSIGN_OR_RETURN(stats, MembershipWithStatsHamming(centroids, centroid_count, vectors, n,
                                                           dimension, type, penalty, execution));
      } else {
        ASSIGN_OR_RETURN(stats,
                         MembershipWithStats(centroids, centroid_count, vectors, n, dimension, type,
                                             penalty, graph.get(), execution));
      }
      const float next_cap = ClusterSizesAndPenaltyCap(stats.membership, stats.max_distances,
                                                       stats.distance_sums, &sizes);
      double loss = 0;
      for (double s : stats.distance_sums) loss = loss + s;
      uint64_t squares = 0;
      for (uint64_t s : sizes) squares += s * s;
      loss = loss + static_cast<double>(lambda * (static_cast<float>(squares) - n2k));

      if constexpr (kBinary) {
        ASSIGN_OR_RETURN(model, UpdateCentroidsHamming(vectors, n, dimension, k, stats.membership,
                                                       type, loss, execution));
      } else {
        auto buffer = arrow::Buffer::Allocate(static_cast<int64_t>(k * dimension * sizeof(T)));
        T* next = buffer->template mutable_data_as<T>();
        UpdateCentroids(vectors, n, dimension, stats.membership, sizes, k, next, execution);
        size_t empty = 0;
        for (uint64_t s : sizes) empty += s == 0 ? 1 : 0;
        LogEmptyClusters(empty, k, n);
        if (empty > 0) SplitEmptyClusters(&sizes, next, dimension, n);
        model.centroids = ValuesArrayFromBuffer<T>(std::move(buffer), k * dimension);
        model.loss = loss;
      }
      penalty_cap = next_cap;
      if (params.tolerance * loss > std::fabs(prev_loss - loss)) {
        LOG_EVENT(LogLevel::kInfo, kTarget,
                  StrCat("KMeans training: converged at iteration ", iteration, " / ",
                         params.max_iters, ", redo=", run, ", loss=", prev_loss,
                         ", last_loss=", loss, ", loss_diff=", std::fabs(prev_loss - loss) / loss));
        break;
      }
      prev_loss = loss;
    }
    if (best.loss > model.loss) best = std::move(model);
  }
  return best;
}

Status CannotTrain(const arrow::DataTypePtr& type, DistanceType distance) {
  return arrow::Invalid(StrCat("KMeans: can not train data type ", type->ToString(),
                               " with distance type: ", linalg::DistanceTypeText(distance)));
}

// The element type of `data`'s values, checked against the distance type.
Result<arrow::Type> TrainableType(const Array& data, DistanceType distance) {
  const arrow::DataTypePtr& item = data.type()->item_field()->type();
  switch (item->id()) {
    case arrow::Type::kUInt8:
      if (distance != DistanceType::kHamming) return CannotTrain(item, distance);
      return item->id();
    case arrow::Type::kFloat16:
    case arrow::Type::kFloat32:
    case arrow::Type::kFloat64:
      return item->id();
    default:
      return CannotTrain(item, distance);
  }
}

struct HierarchicalCluster {
  std::vector<uint64_t> indices;
  std::vector<uint8_t> centroid;  // dimension values of the element type, as bytes
  uint64_t id = 0;
  bool finalized = false;
};

// Max-heap order: unfinished above finished, then more rows above fewer.
bool RanksBelow(const HierarchicalCluster& a, const HierarchicalCluster& b) {
  if (a.finalized != b.finalized) return a.finalized;
  return a.indices.size() < b.indices.size();
}

template <typename T>
Result<std::vector<uint32_t>> AssignAll(const KMeans& model, const T* vectors, size_t n,
                                        size_t dimension, DistanceType type,
                                        const KMeansExecution& execution) {
  const size_t count = static_cast<size_t>(model.centroids->length()) / dimension;
  const T* centroids = linalg::ValuesOf<T>(*model.centroids);
  MembershipStats stats;
  if constexpr (std::is_same_v<T, uint8_t>) {
    ASSIGN_OR_RETURN(stats,
                     MembershipWithStatsHamming(centroids, count, vectors, n, dimension,
                                                DistanceType::kHamming, SizePenalty{}, execution));
  } else {
    ASSIGN_OR_RETURN(stats, MembershipWithStats(centroids, count, vectors, n, dimension, type,
                                                SizePenalty{}, nullptr, execution));
  }
  return std::move(stats.membership);
}

template <typename T>
Result<KMeans> TrainHierarchicalTyped(const Array& data, size_t k, const KMeansParams& params,
                                      const KMeansExecution& execution) {
  constexpr bool kBinary = std::is_same_v<T, uint8_t>;
  const size_t dimension = static_cast<size_t>(data.type()->fixed_size());
  const size_t n = static_cast<size_t>(data.length());
  ArrayPtr values = linalg::FixedSizeListValues(data);
  const T* vectors = linalg::ValuesOf<T>(*values);
  const DistanceType assign_type = kBinary ? DistanceType::kHamming : params.distance_type;
  const size_t h = params.hierarchical_k;
  const size_t m = std::min({k, h, n});
  LOG_EVENT(LogLevel::kInfo, kTarget,
            StrCat("Hierarchical clustering: initial k=", m, ", target k=", k));
  ASSIGN_OR_RETURN(KMeans first, TrainLloydTyped<T>(data, m, params, execution));

  std::vector<HierarchicalCluster> heap;
  uint64_t next_id = 0;
  const size_t centroid_bytes = dimension * sizeof(T);
  if (first.centroids->length() > 0) {
    if (first.centroids->type_id() != ElementType<T>::Arrow()->id()) {
      return arrow::Invalid("No cluster can be further split");
    }
    ASSIGN_OR_RETURN(std::vector<uint32_t> membership,
                     AssignAll<T>(first, vectors, n, dimension, assign_type, execution));
    const T* centroids = linalg::ValuesOf<T>(*first.centroids);
    std::vector<std::vector<uint64_t>> groups(m);
    for (size_t r = 0; r < membership.size(); ++r) {
      if (membership[r] < m) groups[membership[r]].push_back(r);
    }
    for (size_t c = 0; c < m; ++c) {
      if (groups[c].empty()) continue;
      HierarchicalCluster cluster;
      cluster.indices = std::move(groups[c]);
      const auto* bytes = reinterpret_cast<const uint8_t*>(centroids + c * dimension);
      cluster.centroid.assign(bytes, bytes + centroid_bytes);
      cluster.id = next_id++;
      heap.push_back(std::move(cluster));
      std::push_heap(heap.begin(), heap.end(), RanksBelow);
    }
  }

  while (heap.size() < k) {
    if (heap.empty()) return arrow::Invalid("No cluster can be further split");
    std::pop_heap(heap.begin(), heap.end(), RanksBelow);
    HierarchicalCluster cluster = std::move(heap.back());
    heap.pop_back();
    const size_t q = heap.size();
    const size_t r = cluster.indices.size();
    if (cluster.finalized || r < 2) {
      if (cluster.finalized) {
        LOG_EVENT(LogLevel::kWarn, kTarget,
                  StrCat("Cluster ", cluster.id,
                         " is already finalized, no further split is possible, finish with ", q + 1,
                         " clusters"));
      } else {
        LOG_EVENT(LogLevel::kWarn, kTarget,
                  StrCat("Cluster ", cluster.id,
                         " has only 1 point, no further split is possible, finish with ", q + 1,
                         " clusters"));
      }
      heap.push_back(std::move(cluster));
      std::push_heap(heap.begin(), heap.end(), RanksBelow);
      break;
    }
    LOG_EVENT(LogLevel::kDebug, kTarget,
              StrCat("Splitting cluster ", cluster.id, " with ", r,
                     " points (current total clusters: ", q + 1, ")"));
    const size_t room = k - q;
    const size_t s =
        r > h ? std::max<size_t>(2, std::min({h, room, r / h})) : std::min<size_t>({2, room, r});
    std::vector<T> gathered(r * dimension);
    for (size_t j = 0; j < r; ++j) {
      std::memcpy(gathered.data() + j * dimension, vectors + cluster.indices[j] * dimension,
                  centroid_bytes);
    }
    ASSIGN_OR_RETURN(ArrayPtr sub,
                     linalg::FixedSizeListFromValues(ValuesArray(std::move(gathered)),
                                                     static_cast<int32_t>(dimension)));
    ASSIGN_OR_RETURN(KMeans split, TrainLloydTyped<T>(*sub, s, params, execution));
    std::vector<std::vector<uint64_t>> groups(s);
    for (auto& g : groups) g.reserve((r + s - 1) / s);
    bool all_same = true;
    std::optional<uint32_t> seen;
    if (split.centroids->length() > 0 &&
        split.centroids->type_id() == ElementType<T>::Arrow()->id()) {
      const T* sub_values = linalg::ValuesOf<T>(*linalg::FixedSizeListValues(*sub));
      ASSIGN_OR_RETURN(std::vector<uint32_t> membership,
                       AssignAll<T>(split, sub_values, r, dimension, assign_type, execution));
      for (size_t j = 0; j < r; ++j) {
        const uint32_t c = membership[j];
        if (c == kmeans_internal::kNoCluster) continue;
        if (c >= s) {
          all_same = false;
          continue;
        }
        if (seen.has_value() && *seen != c) all_same = false;
        seen = c;
        groups[c].push_back(cluster.indices[j]);
      }
    }
    if (all_same) {
      cluster.finalized = true;
      heap.push_back(std::move(cluster));
      std::push_heap(heap.begin(), heap.end(), RanksBelow);
      continue;
    }
    const T* split_centroids = linalg::ValuesOf<T>(*split.centroids);
    for (size_t c = 0; c < s; ++c) {
      if (groups[c].empty()) continue;
      HierarchicalCluster child;
      child.indices = std::move(groups[c]);
      const auto* bytes = reinterpret_cast<const uint8_t*>(split_centroids + c * dimension);
      child.centroid.assign(bytes, bytes + centroid_bytes);
      child.id = next_id++;
      heap.push_back(std::move(child));
      std::push_heap(heap.begin(), heap.end(), RanksBelow);
    }
    LOG_EVENT(LogLevel::kDebug, kTarget,
              StrCat("Split complete: now have ", heap.size(), " clusters (target: ", k, ")"));
  }

  std::sort(heap.begin(), heap.end(),
            [](const HierarchicalCluster& a, const HierarchicalCluster& b) { return a.id < b.id; });
  std::vector<T> all(heap.size() * dimension);
  for (size_t c = 0; c < heap.size(); ++c) {
    std::memcpy(all.data() + c * dimension, heap[c].centroid.data(), centroid_bytes);
  }
  KMeans model;
  model.centroids = ValuesArray(std::move(all));
  model.dimension = dimension;
  model.loss = 0.0;
  model.distance_type = kBinary ? DistanceType::kHamming : params.distance_type;
  return model;
}

template <template <typename> class Fn, typename... Args>
Result<KMeans> DispatchOnElement(arrow::Type type, Args&&... args) {
  switch (type) {
    case arrow::Type::kUInt8:
      return Fn<uint8_t>::Run(std::forward<Args>(args)...);
    case arrow::Type::kFloat16:
      return Fn<uint16_t>::Run(std::forward<Args>(args)...);
    case arrow::Type::kFloat32:
      return Fn<float>::Run(std::forward<Args>(args)...);
    default:
      return Fn<double>::Run(std::forward<Args>(args)...);
  }
}

template <typename T>
struct LloydFn {
  static Result<KMeans> Run(const Array& data, size_t k, const KMeansParams& params,
                            const KMeansExecution& execution) {
    return TrainLloydTyped<T>(data, k, params, execution);
  }
};
template <typename T>
struct HierarchicalFn {
  static Result<KMeans> Run(const Array& data, size_t k, const KMeansParams& params,
                            const KMeansExecution& execution) {
    return TrainHierarchicalTyped<T>(data, k, params, execution);
  }
};

}  // namespace

Result<KMeans> TrainLloyd(const Array& data, size_t k, const KMeansParams& params,
                          const KMeansExecution& execution) {
  ASSIGN_OR_RETURN(arrow::Type type, TrainableType(data, params.distance_type));
  return DispatchOnElement<LloydFn>(type, data, k, params, execution);
}

Result<KMeans> TrainHierarchical(const Array& data, size_t k, const KMeansParams& params,
                                 const KMeansExecution& execution) {
  ASSIGN_OR_RETURN(arrow::Type type, TrainableType(data, params.distance_type));
  return DispatchOnElement<HierarchicalFn>(type, data, k, params, execution);
}

}  // namespace kmeans_internal

using arrow::Array;
using arrow::ArrayPtr;

Result<KMeansExecution> DefaultKMeansExecution() {
  ASSIGN_OR_RETURN(ThreadPool * pool, ComputePool());
  KMeansExecution execution;
  execution.pool = pool;
  execution.threads = pool->size();
  return execution;
}

Result<KMeans> KMeans::Train(const Array& data, size_t k, const KMeansParams& params) {
  ASSIGN_OR_RETURN_WITH(KMeansExecution execution, DefaultKMeansExecution(), IntoArrowError);
  return Train(data, k, params, execution);
}

Result<KMeans> KMeans::Train(const Array& data, size_t k, const KMeansParams& params,
                             const KMeansExecution& execution) {
  if (data.type_id() != arrow::Type::kFixedSizeList) {
    return arrow::Invalid(
        StrCat("KMeans: data must be a fixed size list, got: ", data.type()->ToString()));
  }
  if (k == 0) return arrow::Invalid("KMeans: k must be at least 1");
  if (data.type()->fixed_size() <= 0) {
    return arrow::Invalid("KMeans: the list size of the data must be at least 1");
  }
  const size_t n = static_cast<size_t>(data.length());
  if (n < k) {
    return arrow::Invalid(StrCat("KMeans: training does not have sufficient data points: n(", n,
                                 ") is smaller than k(", k, ")"));
  }
  if (params.initial_centroids != nullptr) {
    const Array& initial = *params.initial_centroids;
    const arrow::DataTypePtr& item = data.type()->item_field()->type();
    const bool fsl = initial.type_id() == arrow::Type::kFixedSizeList;
    if (!fsl || initial.type()->item_field()->type()->id() != item->id() ||
        initial.type()->fixed_size() != data.type()->fixed_size() ||
        static_cast<size_t>(initial.length()) < k) {
      return arrow::Invalid(StrCat("KMeans: initial centroids must be ", k, " vectors of ",
                                   data.type()->ToString(), ", got: ", initial.type()->ToString(),
                                   " of length ", initial.length()));
    }
  }
  if (k > 256 && params.hierarchical_k >= 2) {
    LOG_EVENT(LogLevel::kDebug, kmeans_internal::kTarget,
              StrCat("Using hierarchical clustering for k=", k));
    return kmeans_internal::TrainHierarchical(data, k, params, execution);
  }
  return kmeans_internal::TrainLloyd(data, k, params, execution);
}

Result<std::pair<ArrayPtr, ArrayPtr>> KMeans::FindPartitions(const Array& query, size_t k,
                                                             DistanceType type) const {
  if (dimension == 0) return arrow::Invalid("KMeans: centroids must have at least one value each");
  ASSIGN_OR_RETURN(
      ArrayPtr fsl,
      linalg::FixedSizeListFromValues(
          centroids->Slice(
              0, centroids->length() - centroids->length() % static_cast<int64_t>(dimension)),
          static_cast<int32_t>(dimension)));
  return quarn::FindPartitions(*fsl, query, k, type);
}

namespace {

Status FindNotSupported(DistanceType type) {
  return arrow::Invalid(
      StrCat("KMeans::find_partitions: ", linalg::DistanceTypeText(type), " is not supported"));
}

Result<std::pair<ArrayPtr, ArrayPtr>> SelectNearest(std::vector<float> distances, size_t k) {
  const int64_t count = static_cast<int64_t>(distances.size());
  auto buffer = arrow::Buffer::CopyOf(distances.data(), count * 4);
  ArrayPtr all = Array::MakeUnchecked(arrow::Float32(), count, {nullptr, std::move(buffer)}, {},
                                      nullptr, 0, 0);
  const int64_t limit = static_cast<int64_t>(std::min<size_t>(k, distances.size()));
  ASSIGN_OR_RETURN(ArrayPtr ids, arrow::SortToIndices(*all, {}, limit));
  ASSIGN_OR_RETURN(ArrayPtr picked, arrow::Take(*all, *ids));
  return std::make_pair(std::move(ids), std::move(picked));
}

template <typename T>
std::vector<float> ScoreCentroids(const T* query, const T* centroids, size_t count, size_t dim,
                                  DistanceType type) {
  std::vector<float> out(count);
  if (type == DistanceType::kL2) {
    linalg::L2DistanceMany(query, centroids, dim, nullptr, count, out.data());
  } else {
    linalg::DotDistanceMany(query, centroids, dim, nullptr, count, out.data());
  }
  return out;
}

template <typename T>
Result<std::optional<uint32_t>> ComputePartitionTyped(const T* centroids, size_t count,
                                                      const T* vector, size_t dimension,
                                                      DistanceType type) {
  if (type != DistanceType::kL2 && type != DistanceType::kDot) {
    return arrow::Invalid(StrCat("KMeans::compute_partition: distance type ",
                                 linalg::DistanceTypeText(type), " is not supported"));
  }
  float best = std::numeric_limits<float>::infinity();
  std::optional<uint32_t> index;
  for (size_t j = 0; j < count; ++j) {
    const T* c = centroids + j * dimension;
    const float d = type == DistanceType::kL2 ? linalg::L2Distance(vector, c, dimension)
                                              : linalg::DotDistance(vector, c, dimension);
    if (best > d) {
      best = d;
      index = static_cast<uint32_t>(j);
    }
  }
  return index;
}

}  // namespace

Result<std::pair<ArrayPtr, ArrayPtr>> FindPartitionsHamming(const uint8_t* centroids,
                                                            size_t centroid_bytes,
                                                            const uint8_t* query,
                                                            size_t query_bytes, size_t k,
                                                            DistanceType type) {
  if (type != DistanceType::kHamming) return FindNotSupported(type);
  if (query_bytes == 0) return arrow::Invalid("chunk size must be non-zero");
  const size_t count = centroid_bytes / query_bytes;
  std::vector<float> distances(count);
  linalg::HammingDistanceMany(query, centroids, query_bytes, nullptr, count, distances.data());
  return SelectNearest(std::move(distances), k);
}

Result<std::pair<ArrayPtr, ArrayPtr>> FindPartitions(const Array& centroids, const Array& query,
                                                     size_t k, DistanceType type) {
  if (centroids.type_id() != arrow::Type::kFixedSizeList) {
    return arrow::Invalid(
        StrCat("Centroids must be a fixed size list, got: ", centroids.type()->ToString()));
  }
  const int64_t dim = centroids.type()->fixed_size();
  if (dim != query.length()) {
    return arrow::Invalid(
        StrCat("Centroids and vectors have different dimensions: ", dim, " != ", query.length()));
  }
  ArrayPtr values = linalg::FixedSizeListValues(centroids);
  if (values->type_id() != query.type_id()) {
    return arrow::Invalid(StrCat("Centroids and vectors have different types: ",
                                 values->type()->ToString(), " != ", query.type()->ToString()));
  }
  if (dim <= 0) return arrow::Invalid("Centroids must have a dimension of at least 1");
  const size_t d = static_cast<size_t>(dim);
  const size_t count = static_cast<size_t>(values->length()) / d;
  const bool float_metric = type == DistanceType::kL2 || type == DistanceType::kDot;
  switch (values->type_id()) {
    case arrow::Type::kUInt8:
      return FindPartitionsHamming(linalg::ValuesOf<uint8_t>(*values),
                                   static_cast<size_t>(values->length()),
                                   linalg::ValuesOf<uint8_t>(query), d, k, type);
    case arrow::Type::kFloat16:
      if (!float_metric) return FindNotSupported(type);
      return SelectNearest(ScoreCentroids(linalg::ValuesOf<uint16_t>(query),
                                          linalg::ValuesOf<uint16_t>(*values), count, d, type),
                           k);
    case arrow::Type::kFloat32:
      if (!float_metric) return FindNotSupported(type);
      return SelectNearest(ScoreCentroids(linalg::ValuesOf<float>(query),
                                          linalg::ValuesOf<float>(*values), count, d, type),
                           k);
    case arrow::Type::kFloat64:
      if (!float_metric) return FindNotSupported(type);
      return SelectNearest(ScoreCentroids(linalg::ValuesOf<double>(query),
                                          linalg::ValuesOf<double>(*values), count, d, type),
                           k);
    default:
      return arrow::Invalid(
          StrCat("Centroids of type ", values->type()->ToString(), " are not supported"));
  }
}

Result<std::optional<uint32_t>> ComputePartition(const uint16_t* centroids, size_t count,
                                                 const uint16_t* vector, size_t dimension,
                                                 DistanceType type) {
  return ComputePartitionTyped(centroids, count, vector, dimension, type);
}
Result<std::optional<uint32_t>> ComputePartition(const float* centroids, size_t count,
                                                 const float* vector, size_t dimension,
                                                 DistanceType type) {
  return ComputePartitionTyped(centroids, count, vector, dimension, type);
}
Result<std::optional<uint32_t>> ComputePartition(const double* centroids, size_t count,
                                                 const double* vector, size_t dimension,
                                                 DistanceType type) {
  return ComputePartitionTyped(centroids, count, vector, dimension, type);
}

Result<KMeans> TrainKMeans(const ArrayPtr& values, KMeansParams params, size_t dimension, size_t k,
                           size_t sample_rate) {
  ASSIGN_OR_RETURN(KMeansExecution execution, DefaultKMeansExecution());
  return TrainKMeans(values, std::move(params), dimension, k, sample_rate, execution);
}

Result<KMeans> TrainKMeans(const ArrayPtr& values, KMeansParams params, size_t dimension, size_t k,
                           size_t sample_rate, const KMeansExecution& execution) {
  if (dimension == 0) {
    return Error::InvalidInputMessage("KMeans needs a vector dimension of at least 1");
  }
  const size_t rows = static_cast<size_t>(values->length()) / dimension;
  if (rows < k) {
    return Error::Unprocessable(StrCat("KMeans cannot train ", k, " centroids with ", rows,
                                       " vectors; choose a smaller K (< ", rows, ")"));
  }
  const size_t sample_size = k * sample_rate;
  ArrayPtr training = values;
  size_t training_rows = rows;
  if (rows > sample_size) {
    LOG_EVENT(LogLevel::kInfo, kmeans_internal::kTarget,
              StrCat("Sample ", sample_size, " out of ", rows, " to train kmeans of ", dimension,
                     " dim, ", k, " clusters"));
    training = values->Slice(0, static_cast<int64_t>(sample_size * dimension));
    training_rows = sample_size;
  }
  ASSIGN_OR_RETURN_WITH(ArrayPtr fsl,
                        linalg::FixedSizeListFromValues(training, static_cast<int32_t>(dimension)),
                        FromArrowError);
  params.size_penalty = params.size_penalty / static_cast<float>(training_rows);
  ASSIGN_OR_RETURN_WITH(KMeans model, KMeans::Train(*fsl, k, params, execution), FromArrowError);
  return model;
}

}  // namespace vantri::quarn
