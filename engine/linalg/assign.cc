// The two exact assignment routes. Compiled with -ffp-contract=off: the
// screen's bound counts one rounding per operation of its estimate.
//
// Why the screen is exact. Let u = 2^-24, d the dimension and
// g(m) = m u / (1 - m u). The screen works on the vectors in single precision:
// Float16 and Float32 values exactly, Float64 values rounded once (relative
// error at most u, which needs every nonzero value inside single precision's
// normal range). For a vector x and a centroid c it has
//   nx, nc  = |x|^2, |c|^2 summed by `dot_f32`,
//   G       = x.c from the product block (any order, fused or not),
//   s       = fl(nx + nc),
//   A       = fl(s - 2G) for L2, fl(1 - G) for Dot.
// Any order of summation gives |nx - |x|^2| <= g(d) |x|^2 and
// |G - x.c| <= g(d) sum |x_i c_i| <= g(d) |x| |c|, so
// |A - |x - c|^2| <= g(d + 3) (|x| + |c|)^2. The exact kernels' distance E
// adds at most g(d + 2) |x - c|^2 (its terms are all non-negative) for L2 and
// g(d) sum |x_i c_i| + 2u (1 + |x.c|) for Dot, Float64 inputs adding a few u
// of the same sizes. With (|x| + |c|)^2 <= 2 (|x|^2 + |c|^2) every case gives
//   |E - A| <= F s  (+ F for Dot),
//   F = 1.1 (4 g(d + 8) (1 + u)^4 / (1 - g(d + 8)) + 2.1u),
// where the factor 1.1 and the 2.1u also absorb the roundings of the bound's
// own arithmetic and of the comparisons below, and 2^-120 absorbs every result
// that falls into the subnormal range. A penalty p adds two roundings of
// p + E and p + A, covered by 2^-22 (|p| + |A|). That is the b of
// `ScreenRowArgs`.
//
// The bound needs no overflow anywhere, so it is used only when |x|^2, |c|^2
// and |p| are at most 2^100: other vectors take the blocked scan, other
// centroids are always candidates (their norm is NaN in the screen).
//
// Every score S_j then lies within [lo_j, hi_j]. The winner w of a plain scan
// has S_w <= S_j for every j, so lo_w <= S_w <= S_c <= hi_c for the screened c
// with the least hi: w is a candidate, and so is every centroid tied with it.
// Scoring the candidates in ascending id order with the plain scan's rules
// therefore picks w, and reports its exact distance.
#include "engine/linalg/assign.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/linalg/kernels.h"
#include "lib/arrow/float16.h"

namespace vantri::quarn::linalg {

namespace {

// Columns of one product panel, rows of one product block.
constexpr size_t kPanel = 16;
constexpr size_t kBlockRows = 6;
// Below this many centroids the product's padded panel and the screen's
// per-vector work outweigh what they save.
constexpr size_t kScreenMinCentroids = 16;
// (d + 8) u stays below 0.01.
constexpr size_t kScreenMaxDimension = 160000;
// Norms and penalties above this would let the estimate overflow.
constexpr float kScreenLimit = 0x1.0p100f;

// The F of the bound, rounded up.
float BoundFactor(size_t dimension) {
  const double u = 0x1.0p-24;
  const double g = static_cast<double>(dimension + 8) * u;
  const double gamma = g / (1.0 - g);
  const double f = 1.1 * (4.0 * gamma * std::pow(1.0 + u, 4) / (1.0 - gamma) + 2.1 * u);
  return static_cast<float>(f * (1.0 + 0x1.0p-20));
}

// Widens `n` values to single precision into `out`; false when the screen's
// bound does not cover them (a Float64 value outside single precision's
// normal range, apart from zero and values too large, which the norm check
// catches).
bool Widen(const uint16_t* in, size_t n, float* out) {
  arrow::HalfToFloatN(in, out, n);
  return true;
}
bool Widen(const double* in, size_t n, float* out) {
  bool covered = true;
  for (size_t i = 0; i < n; ++i) {
    const double v = in[i];
    out[i] = static_cast<float>(v);
    // NaN fails here too.
    if (v != 0.0 && !(std::fabs(v) >= static_cast<double>(FLT_MIN))) covered = false;
  }
  return covered;
}

bool Screenable(float norm) { return norm <= kScreenLimit; }

template <typename T>
void ScoreAll(const T* x, const T* c, size_t count, size_t dim, const uint32_t* ids, bool l2,
              float* out) {
  if (l2) {
    L2DistanceMany(x, c, dim, ids, count, out);
  } else {
    DotDistanceMany(x, c, dim, ids, count, out);
  }
}

// The plain scan's choice among `n` scored centroids in ascending id order
// (ids[i], or i without ids).
void PickBest(const uint32_t* ids, const float* distances, size_t n, const float* penalties,
              uint32_t* best, float* best_distance) {
  float best_score = std::numeric_limits<float>::infinity();
  uint32_t winner = kNoCentroid;
  float winner_distance = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t j = ids != nullptr ? ids[i] : static_cast<uint32_t>(i);
    const float d = distances[i];
    const float score = penalties != nullptr ? penalties[j] + d : d;
    if (best_score > score) {
      best_score = score;
      winner = j;
      winner_distance = d;
    }
  }
  *best = winner;
  *best_distance = winner_distance;
}

}  // namespace

template <typename T>
struct ExactAssigner<T>::Screen {
  size_t panels = 0;
  float factor = 0;
  // panels * kPanel columns of `dimension` values: panel q holds, for each p,
  // the p-th values of centroids 16q .. 16q + 15 (zeros past the last).
  std::vector<float> packed;
  // |c|^2 per centroid, NaN where the bound does not hold.
  std::vector<float> norms;
};

template <typename T>
ExactAssigner<T>::ExactAssigner(const T* centroids, size_t count, size_t dimension, bool l2,
                                const float* penalties, AssignmentRoute route)
    : centroids_(centroids), count_(count), dimension_(dimension), l2_(l2), penalties_(penalties) {
  bool screened = route == AssignmentRoute::kScreened ||
                  (route == AssignmentRoute::kAuto && count >= kScreenMinCentroids);
  if (dimension == 0 || dimension > kScreenMaxDimension || count == 0) screened = false;
  if (!screened) return;
  screen_ = std::make_unique<Screen>();
  Screen& s = *screen_;
  s.panels = (count + kPanel - 1) / kPanel;
  s.factor = BoundFactor(dimension);
  s.packed.assign(s.panels * kPanel * dimension, 0.0f);
  s.norms.resize(count);
  std::vector<float> widened(std::is_same_v<T, float> ? 0 : dimension);
  for (size_t j = 0; j < count; ++j) {
    const T* c = centroids + j * dimension;
    const float* values;
    bool covered = true;
    if constexpr (std::is_same_v<T, float>) {
      values = c;
    } else {
      covered = Widen(c, dimension, widened.data());
      values = widened.data();
    }
    float* panel = s.packed.data() + (j / kPanel) * kPanel * dimension;
    for (size_t p = 0; p < dimension; ++p) panel[kPanel * p + j % kPanel] = values[p];
    const float norm = dot_f32(values, values, dimension);
    covered = covered && Screenable(norm);
    if (penalties != nullptr && !(std::fabs(penalties[j]) <= kScreenLimit)) covered = false;
    s.norms[j] = covered ? norm : std::numeric_limits<float>::quiet_NaN();
  }
}

template <typename T>
ExactAssigner<T>::~ExactAssigner() = default;

template <typename T>
AssignmentRoute ExactAssigner<T>::route() const {
  return screen_ != nullptr ? AssignmentRoute::kScreened : AssignmentRoute::kBlocked;
}

template <typename T>
void ExactAssigner<T>::AssignBlocked(const T* x, float* scratch, uint32_t* id,
                                     float* distance) const {
  ScoreAll(x, centroids_, count_, dimension_, nullptr, l2_, scratch);
  PickBest(nullptr, scratch, count_, penalties_, id, distance);
}

template <typename T>
void ExactAssigner<T>::Assign(const T* data, size_t begin, size_t end, uint32_t* membership,
                              float* distances) const {
  if (begin >= end) return;
  if (screen_ != nullptr) {
    AssignScreened(data, begin, end, membership, distances);
    return;
  }
  std::vector<float> scratch(count_);
  for (size_t i = begin; i < end; ++i) {
    AssignBlocked(data + i * dimension_, scratch.data(), &membership[i], &distances[i]);
  }
}

template <typename T>
void ExactAssigner<T>::AssignScreened(const T* data, size_t begin, size_t end, uint32_t* membership,
                                      float* distances) const {
  const Screen& s = *screen_;
  const KernelTable& kernels = ActiveKernels();
  const size_t dim = dimension_;
  const size_t stride = s.panels * kPanel;
  std::vector<float> products(kBlockRows * stride);
  std::vector<float> widened(std::is_same_v<T, float> ? 0 : kBlockRows * dim);
  std::vector<float> lows(count_);
  std::vector<float> exact(count_);
  std::vector<uint32_t> ids(count_);
  ScreenRowArgs args;
  args.norms = s.norms.data();
  args.penalties = penalties_;
  args.factor = s.factor;
  args.l2 = l2_;
  args.n = count_;
  args.lows = lows.data();
  for (size_t first = begin; first < end; first += kBlockRows) {
    const size_t rows = std::min(kBlockRows, end - first);
    const float* row_values[kBlockRows];
    float norms[kBlockRows];
    bool covered[kBlockRows];
    for (size_t r = 0; r < rows; ++r) {
      const T* x = data + (first + r) * dim;
      bool ok = true;
      if constexpr (std::is_same_v<T, float>) {
        row_values[r] = x;
      } else {
        ok = Widen(x, dim, widened.data() + r * dim);
        row_values[r] = widened.data() + r * dim;
      }
      norms[r] = dot_f32(row_values[r], row_values[r], dim);
      covered[r] = ok && Screenable(norms[r]);
    }
    // A short block repeats its first row; those products go unused.
    for (size_t r = rows; r < kBlockRows; ++r) row_values[r] = row_values[0];
    for (size_t q = 0; q < s.panels; ++q) {
      kernels.product_6x16_f32(row_values, s.packed.data() + q * kPanel * dim, dim,
                               products.data() + q * kPanel, stride);
    }
    for (size_t r = 0; r < rows; ++r) {
      const size_t i = first + r;
      const T* x = data + i * dim;
      if (!covered[r]) {
        AssignBlocked(x, exact.data(), &membership[i], &distances[i]);
        continue;
      }
      args.products = products.data() + r * stride;
      args.norm = norms[r];
      const size_t candidates = kernels.screen_row(args, ids.data());
      ScoreAll(x, centroids_, candidates, dim, ids.data(), l2_, exact.data());
      PickBest(ids.data(), exact.data(), candidates, penalties_, &membership[i], &distances[i]);
    }
  }
}

template class ExactAssigner<uint16_t>;
template class ExactAssigner<float>;
template class ExactAssigner<double>;

}  // namespace vantri::quarn::linalg
