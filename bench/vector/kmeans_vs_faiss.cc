// K-means training of the engine against FAISS on the same synthetic
// clustered data (262,144 x 128 Float32): k = 256 (one Lloyd run) and
// k = 1,024 (our hierarchical path against FAISS's flat k-means), 25
// iterations each, with 1 thread and with all cores. Quality is the
// within-cluster sum of squares of each centroid set, computed by one
// evaluator. The engine trains twice from the same seeds, once per
// assignment route, and says whether the two centroid sets are identical.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "bench/vector/bench_util.h"
#include "engine/index/vector/kmeans.h"
#include "engine/index/vector/kmeans_internal.h"
#include "engine/linalg/kernels.h"
#include "engine/linalg/vector_arrays.h"
#include "lib/arrow/float16.h"
#include "lib/base/executor.h"

#if defined(VANTRI_HAVE_FAISS)
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <omp.h>
#include <unistd.h>
#endif

namespace vantri::bench {
namespace {

constexpr size_t kRows = 262144;
constexpr size_t kDim = 128;
constexpr size_t kTrueClusters = 1024;
constexpr uint32_t kIterations = 25;
constexpr uint64_t kSeed = 20240601;

std::vector<float> ClusteredData() {
  FastRandom rng(2024);
  std::vector<float> centers(kTrueClusters * kDim);
  FillNormal(rng, centers.data(), centers.size(), 4.0f);
  std::vector<float> data(kRows * kDim);
  FillNormal(rng, data.data(), data.size(), 1.0f);
  for (size_t i = 0; i < kRows; ++i) {
    const float* c = centers.data() + rng.Uniform(kTrueClusters) * kDim;
    for (size_t d = 0; d < kDim; ++d) data[i * kDim + d] += c[d];
  }
  return data;
}

// Sum over the rows of the squared distance to the nearest centroid.
double WithinClusterSumOfSquares(const std::vector<float>& data, const float* centroids, size_t k) {
  std::vector<float> dist(k);
  double total = 0;
  for (size_t i = 0; i < kRows; ++i) {
    quarn::linalg::L2DistanceMany(data.data() + i * kDim, centroids, kDim, nullptr, k, dist.data());
    total += *std::min_element(dist.begin(), dist.end());
  }
  return total;
}

// One engine training with the given assignment route, from fixed seeds so
// that the routes can be compared bit for bit.
quarn::KMeans TrainEngine(const arrow::ArrayPtr& fsl, size_t k, size_t threads,
                          quarn::linalg::AssignmentRoute route, double* seconds) {
  ThreadPool pool("kmeans-bench", threads);
  quarn::KMeansExecution execution;
  execution.pool = &pool;
  execution.threads = threads;
  execution.route = route;
  quarn::KMeansParams params;
  params.tolerance = 0;
  params.max_iters = kIterations;
  params.redos = 1;
  params.hierarchical_k = 16;
  quarn::kmeans_internal::SetSeedForTesting(kSeed);
  quarn::KMeans model;
  *seconds = BestTime(1, [&] {
    Result<quarn::KMeans> trained = quarn::KMeans::Train(*fsl, k, params, execution);
    if (!trained.ok()) {
      std::printf("engine k-means failed: %s\n", trained.status().ToString().c_str());
      std::exit(1);
    }
    model = std::move(trained).value();
  });
  quarn::kmeans_internal::SetSeedForTesting(std::nullopt);
  return model;
}

void RunCase(const std::vector<float>& data, const arrow::ArrayPtr& fsl, size_t k, size_t threads) {
  double blocked_seconds = 0;
  double ours = 0;
  const quarn::KMeans blocked =
      TrainEngine(fsl, k, threads, quarn::linalg::AssignmentRoute::kBlocked, &blocked_seconds);
  const quarn::KMeans model =
      TrainEngine(fsl, k, threads, quarn::linalg::AssignmentRoute::kScreened, &ours);
  const size_t our_k = static_cast<size_t>(model.centroids->length()) / kDim;
  const bool same = blocked.centroids->length() == model.centroids->length() &&
                    std::memcmp(quarn::linalg::ValuesOf<float>(*blocked.centroids),
                                quarn::linalg::ValuesOf<float>(*model.centroids),
                                our_k * kDim * sizeof(float)) == 0;
  const double our_wcss =
      WithinClusterSumOfSquares(data, quarn::linalg::ValuesOf<float>(*model.centroids), our_k);
  std::printf("k=%-5zu threads=%-2zu engine screened %7.2f s, blocked %7.2f s (centroids %s)\n", k,
              threads, ours, blocked_seconds, same ? "identical" : "DIFFERENT");
  double theirs = 0;
  double their_wcss = 0;
#if defined(VANTRI_HAVE_FAISS)
  omp_set_num_threads(static_cast<int>(threads));
  SetBlasThreads(static_cast<int>(threads));
  faiss::ClusteringParameters cp;
  cp.niter = static_cast<int>(kIterations);
  cp.nredo = 1;
  cp.max_points_per_centroid = 1 << 30;
  cp.verbose = false;
  faiss::Clustering clustering(static_cast<int>(kDim), static_cast<int>(k), cp);
  faiss::IndexFlatL2 index(static_cast<int>(kDim));
  theirs = BestTime(1, [&] { clustering.train(kRows, data.data(), index); });
  their_wcss = WithinClusterSumOfSquares(data, clustering.centroids.data(), k);
#endif
  if (theirs > 0) {
    std::printf(
        "k=%-5zu threads=%-2zu engine %7.2f s  FAISS %7.2f s  time ratio %5.2f   "
        "WCSS engine %.4e FAISS %.4e ratio %.4f\n",
        k, threads, ours, theirs, ours / theirs, our_wcss, their_wcss, our_wcss / their_wcss);
  } else {
    std::printf("k=%-5zu threads=%-2zu WCSS engine %.4e (%zu centroids)\n", k, threads, our_wcss,
                our_k);
  }
  std::fflush(stdout);
}

template <typename T>
double TimeAssignment(const std::vector<T>& rows, const std::vector<T>& centroids, size_t k,
                      quarn::DistanceType type, quarn::linalg::AssignmentRoute route) {
  quarn::KMeansExecution execution;
  execution.route = route;
  const size_t n = rows.size() / kDim;
  return BestTime(3, [&] {
    auto assigned = quarn::kmeans_internal::ComputePartitions(centroids.data(), k, rows.data(), n,
                                                              kDim, type, {}, nullptr, execution);
    if (!assigned.ok()) std::exit(1);
  });
}

// One assignment pass of the k-means rows (1 thread) by each exact route, for
// the centroid counts k-means meets: the hierarchical splits (2 to 16), the
// flat runs (256) and larger sets.
void RouteTable(const std::vector<float>& data) {
  const size_t n = 512 * 256;
  std::vector<float> rows(data.begin(), data.begin() + static_cast<ptrdiff_t>(n * kDim));
  std::vector<uint16_t> rows_h(rows.size());
  std::vector<double> rows_d(rows.begin(), rows.end());
  for (size_t i = 0; i < rows.size(); ++i) rows_h[i] = arrow::FloatToHalf(rows[i]);
  std::printf("%-30s %10s %10s %8s\n", "assignment pass, 131,072 x 128", "blocked", "screened",
              "speed-up");
  using quarn::linalg::AssignmentRoute;
  for (size_t k : {4, 8, 12, 16, 32, 64, 256, 1024}) {
    for (int variant = 0; variant < 4; ++variant) {
      const quarn::DistanceType type =
          variant == 1 ? quarn::DistanceType::kDot : quarn::DistanceType::kL2;
      double blocked = 0, screened = 0;
      const char* name = "";
      // The first k rows serve as centroids.
      if (variant <= 1) {
        std::vector<float> c(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(k * kDim));
        blocked = TimeAssignment(rows, c, k, type, AssignmentRoute::kBlocked);
        screened = TimeAssignment(rows, c, k, type, AssignmentRoute::kScreened);
        name = variant == 0 ? "Float32 L2" : "Float32 dot";
      } else if (variant == 2) {
        std::vector<uint16_t> c(rows_h.begin(), rows_h.begin() + static_cast<ptrdiff_t>(k * kDim));
        blocked = TimeAssignment(rows_h, c, k, type, AssignmentRoute::kBlocked);
        screened = TimeAssignment(rows_h, c, k, type, AssignmentRoute::kScreened);
        name = "Float16 L2";
      } else {
        std::vector<double> c(rows_d.begin(), rows_d.begin() + static_cast<ptrdiff_t>(k * kDim));
        blocked = TimeAssignment(rows_d, c, k, type, AssignmentRoute::kBlocked);
        screened = TimeAssignment(rows_d, c, k, type, AssignmentRoute::kScreened);
        name = "Float64 L2";
      }
      char label[64];
      std::snprintf(label, sizeof(label), "k=%zu %s", k, name);
      std::printf("%-30s %8.1f ms %8.1f ms %7.2fx\n", label, blocked * 1e3, screened * 1e3,
                  blocked / screened);
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace vantri::bench

// Arguments (optional): k, then the thread count; by default every case.
// "routes" times one assignment pass by each exact route instead.
int main(int argc, char** argv) {
  using namespace vantri;
  std::printf("our SIMD level: %s\n",
              quarn::linalg::SimdLevelName(quarn::linalg::ActiveKernels().level));
#if defined(VANTRI_HAVE_FAISS)
  // OpenMP threads that spin while idle collapse when other programs share
  // the cores (FAISS's 8-thread run took five times its 1-thread time here);
  // sleeping idle threads give FAISS its best figures. The policy is read
  // when the OpenMP library loads, so set it and start again.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    execv("/proc/self/exe", argv);
  }
  std::printf("FAISS BLAS: %s\n", bench::BlasLibrary().c_str());
  std::printf("OpenMP wait policy: %s\n", std::getenv("OMP_WAIT_POLICY"));
#else
  std::printf("FAISS not installed: only the engine rows are measured\n");
#endif
  std::vector<float> data = bench::ClusteredData();
  auto buffer = arrow::Buffer::CopyOf(data.data(), static_cast<int64_t>(data.size() * 4));
  arrow::ArrayPtr values =
      arrow::Array::MakeUnchecked(arrow::Float32(), static_cast<int64_t>(data.size()),
                                  {nullptr, std::move(buffer)}, {}, nullptr, 0, 0);
  arrow::ArrayPtr fsl = quarn::linalg::FixedSizeListFromValues(values, bench::kDim).value();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (argc > 1 && std::strcmp(argv[1], "routes") == 0) {
    bench::RouteTable(data);
    return 0;
  }
  std::vector<size_t> ks = {256, 1024};
  std::vector<size_t> thread_counts = {1, cores};
  if (argc > 1) ks = {static_cast<size_t>(std::strtoul(argv[1], nullptr, 10))};
  if (argc > 2) thread_counts = {static_cast<size_t>(std::strtoul(argv[2], nullptr, 10))};
  for (size_t k : ks) {
    for (size_t threads : thread_counts) bench::RunCase(data, fsl, k, threads);
  }
  return 0;
}
