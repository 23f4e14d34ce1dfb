// Exact nearest-centroid assignment of many vectors: for every vector, the
// centroid with the lowest score, where the score of centroid j is its
// distance d (squared L2, or 1 - dot) from the exact kernels of kernels.h, or
// penalties[j] + d in single precision when per-centroid penalties are given.
// Equal scores keep the lowest id; a NaN or +infinity score never wins; a
// vector without a finite score gets `kNoCentroid`. The reported distance is
// the plain d of the winner.
//
// Two routes give these results bit for bit:
//  - blocked: each vector against all centroids through the "many rows"
//    kernels, four centroids per pass;
//  - screened: six vectors at a time against all centroids through a matrix
//    product (`product_6x16_f32`, which fuses and sums in any order) giving
//    an estimate of every score with a rigorous bound on its rounding error;
//    the exact kernels then score only the centroids whose score the bound
//    cannot place above the best estimate's upper end (see assign.cc).
//
// Thread safety: one `ExactAssigner` serves concurrent `Assign` calls on
// disjoint ranges of vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantri::quarn::linalg {

// A vector without a winning centroid.
inline constexpr uint32_t kNoCentroid = 0xFFFFFFFFu;

// How many vectors are assigned. kAuto takes the faster route for the shape:
// the screen for 16 or more centroids, the blocked scan below (measured by
// `bench/vector/kmeans_vs_faiss routes`).
enum class AssignmentRoute { kAuto, kBlocked, kScreened };

// T is uint16_t (Float16), float or double.
template <typename T>
class ExactAssigner {
 public:
  // `count` centroids of `dimension` values each; `penalties` holds `count`
  // values or is null. Borrows `centroids` and `penalties` for its lifetime.
  // A dimension too large for the screen's bound (above 160,000) takes the
  // blocked route whatever `route` says.
  ExactAssigner(const T* centroids, size_t count, size_t dimension, bool l2, const float* penalties,
                AssignmentRoute route);
  ~ExactAssigner();
  ExactAssigner(const ExactAssigner&) = delete;
  ExactAssigner& operator=(const ExactAssigner&) = delete;

  // Assigns vectors [begin, end) of `data`: membership[i] and distances[i]
  // (0 for a vector without a centroid) for each i of the range.
  void Assign(const T* data, size_t begin, size_t end, uint32_t* membership,
              float* distances) const;

  // The route taken (never kAuto).
  AssignmentRoute route() const;

 private:
  struct Screen;
  void AssignBlocked(const T* x, float* scratch, uint32_t* id, float* distance) const;
  void AssignScreened(const T* data, size_t begin, size_t end, uint32_t* membership,
                      float* distances) const;

  const T* centroids_;
  size_t count_;
  size_t dimension_;
  bool l2_;
  const float* penalties_;
  std::unique_ptr<Screen> screen_;
};

extern template class ExactAssigner<uint16_t>;
extern template class ExactAssigner<float>;
extern template class ExactAssigner<double>;

}  // namespace vantri::quarn::linalg
