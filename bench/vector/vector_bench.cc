// Single-threaded throughput of the distance kernels, side by side with
// FAISS in the same program: all L2 and dot distances of one query, top-10
// searches, and Hamming top-10 over 256-bit codes. The ratio is our
// throughput divided by FAISS's; each row takes the best of several rounds in
// which ours and FAISS's run in alternation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "bench/vector/bench_util.h"
#include "engine/linalg/kernels.h"

#if defined(VANTRI_HAVE_FAISS)
#include <faiss/IndexBinaryFlat.h>
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
#include <faiss/utils/utils.h>
#include <omp.h>
#endif

namespace vantri::bench {
namespace {

namespace linalg = quarn::linalg;
constexpr int kRepeats = 5;

// The k smallest of `d`, nearest first.
void TopK(const float* d, size_t n, size_t k, std::vector<std::pair<float, size_t>>* out) {
  std::priority_queue<std::pair<float, size_t>> heap;
  for (size_t i = 0; i < n; ++i) {
    if (heap.size() < k) {
      heap.emplace(d[i], i);
    } else if (d[i] < heap.top().first) {
      heap.pop();
      heap.emplace(d[i], i);
    }
  }
  out->clear();
  while (!heap.empty()) {
    out->push_back(heap.top());
    heap.pop();
  }
  std::reverse(out->begin(), out->end());
}

// Runs the FAISS side of a row when FAISS is built in.
#if defined(VANTRI_HAVE_FAISS)
#define THEIRS(lambda)     \
  auto theirs_fn = lambda; \
  auto* theirs_ptr = &theirs_fn
#else
#define THEIRS(lambda) std::function<void()>* theirs_ptr = nullptr
#endif

void FloatCases(size_t n, size_t dim) {
  FastRandom rng(42);
  std::vector<float> base(n * dim), query(dim), dist(n);
  FillNormal(rng, base.data(), base.size());
  FillNormal(rng, query.data(), dim);
  char name[96];
  const double mvecs = static_cast<double>(n) / 1e6;
#if defined(VANTRI_HAVE_FAISS)
  std::vector<float> their_dist(n);
#endif

  {
    THEIRS([&] { faiss::fvec_L2sqr_ny(their_dist.data(), query.data(), base.data(), dim, n); });
    auto [ours, theirs] = BestTimes(
        kRepeats,
        [&] { linalg::L2DistanceMany(query.data(), base.data(), dim, nullptr, n, dist.data()); },
        theirs_ptr);
    std::snprintf(name, sizeof(name), "L2, all distances, %zu x %zu", n, dim);
    PrintRow(name, mvecs / ours, theirs > 0 ? mvecs / theirs : 0, "M vectors/s");
  }
  {
    THEIRS([&] {
      faiss::fvec_inner_products_ny(their_dist.data(), query.data(), base.data(), dim, n);
    });
    auto [ours, theirs] = BestTimes(
        kRepeats,
        [&] { linalg::DotDistanceMany(query.data(), base.data(), dim, nullptr, n, dist.data()); },
        theirs_ptr);
    std::snprintf(name, sizeof(name), "dot, all distances, %zu x %zu", n, dim);
    PrintRow(name, mvecs / ours, theirs > 0 ? mvecs / theirs : 0, "M vectors/s");
  }

  std::vector<std::pair<float, size_t>> top;
  for (bool l2 : {true, false}) {
    auto our_search = [&] {
      if (l2) {
        linalg::L2DistanceMany(query.data(), base.data(), dim, nullptr, n, dist.data());
      } else {
        linalg::DotDistanceMany(query.data(), base.data(), dim, nullptr, n, dist.data());
      }
      TopK(dist.data(), n, 10, &top);
    };
#if defined(VANTRI_HAVE_FAISS)
    std::vector<float> distances(10);
    std::vector<faiss::Index::idx_t> labels(10);
    std::unique_ptr<faiss::IndexFlat> index;
    if (l2) {
      index = std::make_unique<faiss::IndexFlatL2>(static_cast<int>(dim));
    } else {
      index = std::make_unique<faiss::IndexFlatIP>(static_cast<int>(dim));
    }
    index->add(static_cast<faiss::Index::idx_t>(n), base.data());
#endif
    THEIRS([&] { index->search(1, query.data(), 10, distances.data(), labels.data()); });
    auto [ours, theirs] = BestTimes(kRepeats, our_search, theirs_ptr);
    std::snprintf(name, sizeof(name), "top-10 %s, %zu x %zu", l2 ? "L2 (flat L2)" : "dot (flat IP)",
                  n, dim);
    PrintRow(name, mvecs / ours, theirs > 0 ? mvecs / theirs : 0, "M vectors/s");
  }
}

void HammingCase(size_t n) {
  constexpr size_t kBytes = 32;
  FastRandom rng(7);
  std::vector<uint8_t> codes(n * kBytes), query(kBytes);
  for (auto& b : codes) b = static_cast<uint8_t>(rng.Next());
  for (auto& b : query) b = static_cast<uint8_t>(rng.Next());
  std::vector<float> dist(n);
  std::vector<std::pair<float, size_t>> top;
#if defined(VANTRI_HAVE_FAISS)
  faiss::IndexBinaryFlat index(256);
  index.add(static_cast<faiss::Index::idx_t>(n), codes.data());
  std::vector<int32_t> distances(10);
  std::vector<faiss::Index::idx_t> labels(10);
#endif
  THEIRS([&] { index.search(1, query.data(), 10, distances.data(), labels.data()); });
  auto [ours, theirs] = BestTimes(
      kRepeats,
      [&] {
        linalg::HammingDistanceMany(query.data(), codes.data(), kBytes, nullptr, n, dist.data());
        TopK(dist.data(), n, 10, &top);
      },
      theirs_ptr);
  const double mvecs = static_cast<double>(n) / 1e6;
  char name[96];
  std::snprintf(name, sizeof(name), "top-10 Hamming, %zu x 256-bit codes", n);
  PrintRow(name, mvecs / ours, theirs > 0 ? mvecs / theirs : 0, "M vectors/s");
}

#undef THEIRS

}  // namespace
}  // namespace vantri::bench

int main() {
  using namespace vantri;
  std::printf("our SIMD level: %s\n",
              quarn::linalg::SimdLevelName(quarn::linalg::ActiveKernels().level));
#if defined(VANTRI_HAVE_FAISS)
  omp_set_num_threads(1);
  bench::SetBlasThreads(1);
  std::printf("FAISS compile options: %s\n", faiss::get_compile_options().c_str());
#else
  std::printf("FAISS not installed: only our rows are measured\n");
#endif
  std::printf("%-44s %14s %14s %7s\n", "case (1 thread)", "ours", "FAISS", "ratio");
  bench::FloatCases(1000000, 128);
  bench::FloatCases(100000, 1536);
  bench::HammingCase(1000000);
  return 0;
}
