// Stable row ids: compact lists of u64 values (`EncodedU64Array`), the five
// forms of a `U64Segment` chosen by estimated encoded size, and a fragment's
// `RowIdSequence` (its segments in row order: value k belongs to row offset k).
//
// Segments decoded from stored data are not checked against the invariants the
// builders keep (sorted holes inside the range, a bitmap of the right size,
// ascending sorted arrays). Every operation stays inside the stored data when
// they are broken; its answer is then unspecified but memory-safe.
//
// Thread safety: plain values. A built sequence is shared read-only (through
// `std::shared_ptr<const RowIdSequence>`); `U64Segment::Delete` is the only
// mutation and needs exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/status.h"

namespace vantri::quarn {

// A list of u64 values in the narrowest of three forms; order is kept as given.
class EncodedU64Array {
 public:
  struct U16Array {
    uint64_t base = 0;
    std::vector<uint16_t> offsets;
    bool operator==(const U16Array&) const = default;
  };
  struct U32Array {
    uint64_t base = 0;
    std::vector<uint32_t> offsets;
    bool operator==(const U32Array&) const = default;
  };
  struct U64Array {
    std::vector<uint64_t> values;
    bool operator==(const U64Array&) const = default;
  };
  using Rep = std::variant<U16Array, U32Array, U64Array>;

  // An empty U64Array.
  EncodedU64Array() = default;
  explicit EncodedU64Array(Rep rep) : rep_(std::move(rep)) {}

  // U16Array when max - min <= 65,535, U32Array when it fits 32 bits, else
  // U64Array holding `values` unchanged. Empty: an empty U64Array.
  static EncodedU64Array FromValues(std::vector<uint64_t> values);
  // The values whose position is not in `skip` (strictly ascending).
  static EncodedU64Array FromValuesSkipping(const std::vector<uint64_t>& values,
                                            const std::vector<uint32_t>& skip);

  const Rep& rep() const { return rep_; }
  uint64_t Len() const;
  bool empty() const { return Len() == 0; }
  // The value at `i`, or none past the end.
  std::optional<uint64_t> Get(uint64_t i) const;
  // Every value in stored order.
  std::vector<uint64_t> Values() const;
  template <typename F>
  void ForEach(F&& f) const {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, U64Array>) {
            for (uint64_t v : a.values) f(v);
          } else {
            for (auto o : a.offsets) f(a.base + o);
          }
        },
        rep_);
  }

  // Binary search for arrays in ascending order: {true, index of the last equal
  // value} or {false, insertion index}.
  std::pair<bool, uint64_t> Position(uint64_t value) const;

  // Entry width in bytes (2, 4 or 8) and heap bytes by capacity.
  uint64_t EntryWidth() const;
  uint64_t HeapBytes() const;

  bool operator==(const EncodedU64Array&) const = default;

 private:
  Rep rep_ = U64Array{};
};

// The bits of a RangeWithBitmap segment: bit i is bit (i mod 8) of byte (i div 8).
class SegmentBitmap {
 public:
  SegmentBitmap() = default;
  SegmentBitmap(std::vector<uint8_t> bytes, uint64_t bit_len)
      : bytes_(std::move(bytes)), bit_len_(bit_len) {}
  // `n` bits, all set; the padding bits of the last byte are clear.
  static SegmentBitmap NewFull(uint64_t n);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t bit_len() const { return bit_len_; }
  // False past the bit length or past the stored bytes.
  bool Get(uint64_t i) const;
  // No effect past the stored bytes.
  void Clear(uint64_t i);
  void Set(uint64_t i);
  // Set bits among [offset, offset + len), stored bytes only.
  uint64_t CountOnesIn(uint64_t offset, uint64_t len) const;
  // Set bits below the bit length.
  uint64_t CountOnes() const;

  bool operator==(const SegmentBitmap&) const = default;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bit_len_ = 0;
};

// The measurements a segment form is chosen from.
struct SegmentStats {
  uint64_t min = 0;
  uint64_t max = 0;
  uint64_t count = 0;
  bool sorted = true;
  static SegmentStats Of(const std::vector<uint64_t>& values);
};

class U64Segment {
 public:
  // Half-open ranges: start is the first value, end one past the last.
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const Range&) const = default;
  };
  struct RangeWithHoles {
    uint64_t start = 0;
    uint64_t end = 0;
    EncodedU64Array holes;
    bool operator==(const RangeWithHoles&) const = default;
  };
  struct RangeWithBitmap {
    uint64_t start = 0;
    uint64_t end = 0;
    SegmentBitmap bitmap;
    bool operator==(const RangeWithBitmap&) const = default;
  };
  struct SortedArray {
    EncodedU64Array values;
    bool operator==(const SortedArray&) const = default;
  };
  struct Array {
    EncodedU64Array values;
    bool operator==(const Array&) const = default;
  };
  using Rep = std::variant<Range, RangeWithHoles, RangeWithBitmap, SortedArray, Array>;

  // The empty Range 0..0.
  U64Segment() = default;
  // Any one of the five forms converts implicitly.
  template <typename Form>
  requires(!std::is_same_v<std::decay_t<Form>, U64Segment> && std::is_constructible_v<Rep, Form&&>)
      U64Segment(Form&& form)  // NOLINT(google-explicit-constructor)
      : rep_(std::forward<Form>(form)) {}

  static U64Segment FromSlice(const std::vector<uint64_t>& values);
  // REQUIRES: `stats` describes `values`.
  static U64Segment FromStatsAndSequence(const SegmentStats& stats, std::vector<uint64_t> values);

  const Rep& rep() const { return rep_; }

  uint64_t Len() const;
  bool empty() const { return Len() == 0; }
  // The value at position `i` in iteration order, or none.
  std::optional<uint64_t> Get(uint64_t i) const;
  // The position of `v`, or none when `v` is not a value of the segment.
  std::optional<uint64_t> Position(uint64_t v) const;
  // Smallest and largest value, inclusive; none when empty.
  std::optional<std::pair<uint64_t, uint64_t>> InclusiveRange() const;
  // Every value in iteration order (ascending except for Array).
  std::vector<uint64_t> Values() const;
  // Calls f(value) for every value in iteration order until f returns false.
  template <typename F>
  void ForEachUntil(F&& f) const;
  // The `len` values from position `offset`, in a freshly chosen form.
  U64Segment Slice(uint64_t offset, uint64_t len) const;
  // Removes the values at `positions` (ascending, distinct, below Len()) and
  // re-chooses the form; an Array stays an Array.
  void Delete(const std::vector<uint32_t>& positions);

  // Heap bytes by capacity, for cache weights.
  uint64_t HeapBytes() const;

  // Same form and identical stored fields.
  bool operator==(const U64Segment&) const = default;

 private:
  Rep rep_ = Range{};
};

template <typename F>
void U64Segment::ForEachUntil(F&& f) const {
  if (const auto* r = std::get_if<Range>(&rep_)) {
    for (uint64_t v = r->start; v < r->end; ++v) {
      if (!f(v)) return;
    }
  } else if (const auto* h = std::get_if<RangeWithHoles>(&rep_)) {
    // Walks the holes alongside instead of searching them per value; both give
    // the same values for ascending holes.
    const std::vector<uint64_t> holes = h->holes.Values();
    size_t next = 0;
    for (uint64_t v = h->start; v < h->end; ++v) {
      while (next < holes.size() && holes[next] < v) ++next;
      if (next < holes.size() && holes[next] == v) continue;
      if (!f(v)) return;
    }
  } else if (const auto* b = std::get_if<RangeWithBitmap>(&rep_)) {
    const uint64_t span = b->end > b->start ? b->end - b->start : 0;
    const uint64_t stored = static_cast<uint64_t>(b->bitmap.bytes().size()) * 8;
    const uint64_t limit = span < stored ? span : stored;
    for (uint64_t i = 0; i < limit; ++i) {
      if (b->bitmap.Get(i) && !f(b->start + i)) return;
    }
  } else {
    const EncodedU64Array& values = std::holds_alternative<SortedArray>(rep_)
                                        ? std::get<SortedArray>(rep_).values
                                        : std::get<Array>(rep_).values;
    const uint64_t n = values.Len();
    for (uint64_t i = 0; i < n; ++i) {
      if (!f(*values.Get(i))) return;
    }
  }
}

// A fragment's row ids: value k of the sequence is the id of the row at offset k.
struct RowIdSequence {
  std::vector<U64Segment> segments;

  uint64_t Len() const;
  bool operator==(const RowIdSequence&) const = default;

  // Appends `other`; a Range ending exactly where other's first Range starts is
  // joined with it.
  void Extend(RowIdSequence other);

  // The ids at the positions of `ranges` (half-open, their concatenation
  // non-decreasing), in order; positions past the end give nothing. Internal
  // "Selection is not sorted" when a position is below the one before it.
  Result<std::vector<uint64_t>> IdsAtRanges(
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const;
};

}  // namespace vantri::quarn
