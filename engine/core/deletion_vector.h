// The deleted row offsets of one fragment, and the mapping from live (logical)
// row positions to physical offsets.
//
// Small vectors are hash sets, large ones compressed bitmaps; the form follows
// from the length the producer promises (see `FromOffsets`).
//
// Thread safety: a DeletionVector is immutable once built and shared by
// reference. A LiveRowOffsetMapper belongs to one reader at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/deep_size.h"

namespace vantri::quarn {

// What a sequence promises about its length.
struct LengthHint {
  uint64_t lower = 0;
  std::optional<uint64_t> upper;
  static LengthHint Exact(uint64_t n) { return LengthHint{n, n}; }
  static LengthHint Unknown() { return LengthHint{0, std::nullopt}; }
};

class DeletionVector {
 public:
  enum class Kind { kNoDeletions, kSet, kBitmap };
  // Sets below this size stay hash sets.
  static constexpr uint64_t kBitmapThreshold = 5000;

  DeletionVector() = default;
  static DeletionVector FromSet(std::unordered_set<uint32_t> set);
  static DeletionVector FromBitmap(Bitmap bitmap);

  // Builds by the form rule: a promise of at most 0 offsets gives NoDeletions;
  // a lower bound of at least 5,000 a Bitmap; an upper bound below 5,000 a
  // Set; otherwise a Set that becomes a Bitmap above 5,000 distinct offsets.
  // `next` yields the offsets and then nullopt.
  static DeletionVector FromOffsets(LengthHint hint,
                                    const std::function<std::optional<uint32_t>()>& next);
  // A sequence of exactly known length.
  static DeletionVector FromOffsets(const std::vector<uint32_t>& offsets);

  Kind kind() const;
  uint64_t Count() const;
  bool Contains(uint32_t offset) const;
  // True when every offset of [start, end) is deleted; true for an empty range.
  bool ContainsRange(uint32_t start, uint32_t end) const;
  // Deleted offsets <= `offset`.
  uint64_t Rank(uint32_t offset) const;
  // The deleted offsets: set order for Set, ascending for Bitmap.
  std::vector<uint32_t> Iter() const;
  // The deleted offsets, ascending.
  std::vector<uint32_t> ToSortedVector() const;
  // nullopt for NoDeletions; otherwise, per row address, true when the low 32
  // bits are not a deleted offset.
  std::optional<std::vector<bool>> BuildPredicate(const std::vector<uint64_t>& row_addrs) const;

  // Cache weight beyond the record itself.
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;

  const std::unordered_set<uint32_t>* set() const;
  const Bitmap* bitmap() const;

 private:
  std::variant<std::monostate, std::unordered_set<uint32_t>, Bitmap> rep_;
};

// Translates positions among a fragment's live rows into physical offsets.
class LiveRowOffsetMapper {
 public:
  explicit LiveRowOffsetMapper(std::shared_ptr<const DeletionVector> deletions)
      : deletions_(std::move(deletions)) {}
  // The physical offset of the `logical`-th live row. Calls are fastest with
  // non-decreasing offsets; a smaller offset restarts the search from 0.
  uint32_t PhysicalOffset(uint32_t logical);

 private:
  std::shared_ptr<const DeletionVector> deletions_;
  uint64_t left_ = 0;
  uint64_t last_diff_ = 0;
  uint64_t last_logical_ = 0;
};

}  // namespace vantri::quarn
