#include "engine/core/deletion_vector.h"

#include <algorithm>
#include <utility>

namespace vantri::quarn {

DeletionVector DeletionVector::FromSet(std::unordered_set<uint32_t> set) {
  DeletionVector dv;
  dv.rep_ = std::move(set);
  return dv;
}

DeletionVector DeletionVector::FromBitmap(Bitmap bitmap) {
  DeletionVector dv;
  dv.rep_ = std::move(bitmap);
  return dv;
}

DeletionVector DeletionVector::FromOffsets(LengthHint hint,
                                           const std::function<std::optional<uint32_t>()>& next) {
  if (hint.upper.has_value() && *hint.upper == 0) return DeletionVector();
  if (hint.lower >= kBitmapThreshold) {
    Bitmap b;
    while (std::optional<uint32_t> v = next()) b.Add(*v);
    return FromBitmap(std::move(b));
  }
  std::unordered_set<uint32_t> set;
  while (std::optional<uint32_t> v = next()) set.insert(*v);
  const bool bounded_small = hint.upper.has_value() && *hint.upper < kBitmapThreshold;
  if (!bounded_small && set.size() > kBitmapThreshold) {
    std::vector<uint32_t> values(set.begin(), set.end());
    return FromBitmap(Bitmap::FromValues(values));
  }
  return FromSet(std::move(set));
}

DeletionVector DeletionVector::FromOffsets(const std::vector<uint32_t>& offsets) {
  size_t i = 0;
  return FromOffsets(LengthHint::Exact(offsets.size()), [&]() -> std::optional<uint32_t> {
    if (i == offsets.size()) return std::nullopt;
    return offsets[i++];
  });
}

DeletionVector::Kind DeletionVector::kind() const {
  switch (rep_.index()) {
    case 1:
      return Kind::kSet;
    case 2:
      return Kind::kBitmap;
    default:
      return Kind::kNoDeletions;
  }
}

const std::unordered_set<uint32_t>* DeletionVector::set() const {
  return std::get_if<std::unordered_set<uint32_t>>(&rep_);
}
const Bitmap* DeletionVector::bitmap() const { return std::get_if<Bitmap>(&rep_); }

uint64_t DeletionVector::Count() const {
  if (const auto* s = set()) return s->size();
  if (const auto* b = bitmap()) return b->Cardinality();
  return 0;
}

bool DeletionVector::Contains(uint32_t offset) const {
  if (const auto* s = set()) return s->count(offset) > 0;
  if (const auto* b = bitmap()) return b->Contains(offset);
  return false;
}

bool DeletionVector::ContainsRange(uint32_t start, uint32_t end) const {
  if (end <= start) return true;
  if (const auto* s = set()) {
    if (end - start > s->size()) return false;
    for (uint64_t v = start; v < end; ++v) {
      if (s->count(static_cast<uint32_t>(v)) == 0) return false;
    }
    return true;
  }
  if (const auto* b = bitmap()) return b->ContainsRange(start, end);
  return false;
}

uint64_t DeletionVector::Rank(uint32_t offset) const {
  if (const auto* s = set()) {
    return static_cast<uint64_t>(
        std::count_if(s->begin(), s->end(), [offset](uint32_t v) { return v <= offset; }));
  }
  if (const auto* b = bitmap()) return b->Rank(offset);
  return 0;
}

std::vector<uint32_t> DeletionVector::Iter() const {
  if (const auto* s = set()) return std::vector<uint32_t>(s->begin(), s->end());
  if (const auto* b = bitmap()) return b->ToVector();
  return {};
}

std::vector<uint32_t> DeletionVector::ToSortedVector() const {
  std::vector<uint32_t> out = Iter();
  if (set() != nullptr) std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<bool>> DeletionVector::BuildPredicate(
    const std::vector<uint64_t>& row_addrs) const {
  if (kind() == Kind::kNoDeletions) return std::nullopt;
  std::vector<bool> keep(row_addrs.size());
  for (size_t i = 0; i < row_addrs.size(); ++i) {
    keep[i] = !Contains(static_cast<uint32_t>(row_addrs[i]));
  }
  return keep;
}

uint64_t DeletionVector::DeepSizeOfChildren(DeepSizeContext&) const {
  if (const auto* s = set()) {
    const auto capacity = static_cast<uint64_t>(static_cast<double>(s->bucket_count()) *
                                                static_cast<double>(s->max_load_factor()));
    return 4 * std::max<uint64_t>(capacity, s->size());
  }
  if (const auto* b = bitmap()) return b->PortableSerializedSize();
  return 0;
}

uint32_t LiveRowOffsetMapper::PhysicalOffset(uint32_t logical) {
  const DeletionVector& dv = *deletions_;
  const uint64_t a = logical;
  if (a < last_logical_) {
    // The search bound no longer fits an earlier position: start over.
    left_ = 0;
    last_diff_ = 0;
  }
  last_logical_ = a;
  uint64_t mid = a + last_diff_;
  uint64_t right = a + dv.Count();
  // A binary search over at most 2^33 candidates ends well within this bound.
  for (int step = 0; step < 128; ++step) {
    const int64_t live_before =
        static_cast<int64_t>(mid) - static_cast<int64_t>(dv.Rank(static_cast<uint32_t>(mid)));
    if (live_before == static_cast<int64_t>(a) && !dv.Contains(static_cast<uint32_t>(mid))) {
      last_diff_ = mid - a;
      return static_cast<uint32_t>(mid);
    }
    if (live_before >= static_cast<int64_t>(a)) {
      right = mid;
    } else {
      left_ = mid + 1;
    }
    if (left_ > right) left_ = right;
    mid = left_ + (right - left_) / 2;
  }
  return static_cast<uint32_t>(mid);
}

}  // namespace vantri::quarn
