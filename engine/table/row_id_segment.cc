#include "engine/table/row_id_segment.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "engine/core/error.h"

namespace vantri::quarn {
namespace row_id_segment_detail {

constexpr uint64_t kU16Spread = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kU32Spread = std::numeric_limits<uint32_t>::max();
// Fixed cost of every estimate; per-form costs follow the stored sizes.
constexpr unsigned __int128 kSegmentOverhead = 24;

// Index found by the window search over `n` ascending keys read by `at`.
template <typename At>
std::pair<bool, uint64_t> WindowSearch(uint64_t n, uint64_t key, At at) {
  if (n == 0) return {false, 0};
  uint64_t s = 0;
  uint64_t size = n;
  while (size > 1) {
    const uint64_t half = size / 2;
    if (at(s + half) <= key) s += half;
    size -= half;
  }
  const uint64_t v = at(s);
  if (v == key) return {true, s};
  return {false, v < key ? s + 1 : s};
}

enum class SortedForm { kRange, kHoles, kBitmap, kSortedArray };

// The form of ascending values with the given stats.
SortedForm ChooseSortedForm(const SegmentStats& stats) {
  const unsigned __int128 slots = static_cast<unsigned __int128>(stats.max) - stats.min + 1;
  // Repeated values cannot be described by a range form.
  if (stats.count > slots) return SortedForm::kSortedArray;
  if (stats.count == slots) return SortedForm::kRange;
  const unsigned __int128 holes = slots - stats.count;
  const unsigned __int128 with_holes = kSegmentOverhead + 4 * holes;
  const unsigned __int128 with_bitmap = kSegmentOverhead + (slots + 7) / 8;
  const unsigned __int128 sorted =
      kSegmentOverhead + 2 * static_cast<unsigned __int128>(stats.count);
  if (with_holes <= with_bitmap && with_holes <= sorted) return SortedForm::kHoles;
  if (with_bitmap <= sorted) return SortedForm::kBitmap;
  return SortedForm::kSortedArray;
}

// Builds a segment of ascending values (count > 0).
U64Segment BuildSorted(const SegmentStats& stats, std::vector<uint64_t> values) {
  switch (ChooseSortedForm(stats)) {
    case SortedForm::kRange:
      return U64Segment::Range{stats.min, stats.max + 1};
    case SortedForm::kHoles: {
      std::vector<uint64_t> holes;
      uint64_t next = stats.min;
      for (uint64_t v : values) {
        for (; next < v; ++next) holes.push_back(next);
        if (v >= next) next = v + 1;
      }
      return U64Segment::RangeWithHoles{stats.min, stats.max + 1,
                                        EncodedU64Array::FromValues(std::move(holes))};
    }
    case SortedForm::kBitmap: {
      const uint64_t slots = stats.max - stats.min + 1;
      SegmentBitmap bitmap(std::vector<uint8_t>((slots + 7) / 8, 0), slots);
      for (uint64_t v : values) bitmap.Set(v - stats.min);
      return U64Segment::RangeWithBitmap{stats.min, stats.max + 1, std::move(bitmap)};
    }
    case SortedForm::kSortedArray:
      break;
  }
  return U64Segment::SortedArray{EncodedU64Array::FromValues(std::move(values))};
}

template <typename T>
uint64_t CapacityBytes(const std::vector<T>& v) {
  return static_cast<uint64_t>(v.capacity()) * sizeof(T);
}

}  // namespace row_id_segment_detail

// ---- EncodedU64Array --------------------------------------------------------

EncodedU64Array EncodedU64Array::FromValues(std::vector<uint64_t> values) {
  if (values.empty()) return EncodedU64Array(U64Array{});
  const auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
  const uint64_t min = *min_it;
  const uint64_t spread = *max_it - min;
  if (spread <= row_id_segment_detail::kU16Spread) {
    U16Array a{min, {}};
    a.offsets.reserve(values.size());
    for (uint64_t v : values) a.offsets.push_back(static_cast<uint16_t>(v - min));
    return EncodedU64Array(std::move(a));
  }
  if (spread <= row_id_segment_detail::kU32Spread) {
    U32Array a{min, {}};
    a.offsets.reserve(values.size());
    for (uint64_t v : values) a.offsets.push_back(static_cast<uint32_t>(v - min));
    return EncodedU64Array(std::move(a));
  }
  return EncodedU64Array(U64Array{std::move(values)});
}

EncodedU64Array EncodedU64Array::FromValuesSkipping(const std::vector<uint64_t>& values,
                                                    const std::vector<uint32_t>& skip) {
  std::vector<uint64_t> kept;
  kept.reserve(values.size());
  size_t cursor = 0;
  for (size_t pos = 0; pos < values.size(); ++pos) {
    if (cursor < skip.size() && skip[cursor] == pos) {
      ++cursor;
      continue;
    }
    kept.push_back(values[pos]);
  }
  return FromValues(std::move(kept));
}

uint64_t EncodedU64Array::Len() const {
  return std::visit(
      [](const auto& a) -> uint64_t {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, U64Array>) {
          return a.values.size();
        } else {
          return a.offsets.size();
        }
      },
      rep_);
}

std::optional<uint64_t> EncodedU64Array::Get(uint64_t i) const {
  return std::visit(
      [i](const auto& a) -> std::optional<uint64_t> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, U64Array>) {
          if (i >= a.values.size()) return std::nullopt;
          return a.values[i];
        } else {
          if (i >= a.offsets.size()) return std::nullopt;
          return a.base + a.offsets[i];
        }
      },
      rep_);
}

std::vector<uint64_t> EncodedU64Array::Values() const {
  std::vector<uint64_t> out;
  out.reserve(Len());
  ForEach([&](uint64_t v) { out.push_back(v); });
  return out;
}

std::pair<bool, uint64_t> EncodedU64Array::Position(uint64_t value) const {
  using row_id_segment_detail::WindowSearch;
  return std::visit(
      [value](const auto& a) -> std::pair<bool, uint64_t> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, U64Array>) {
          return WindowSearch(a.values.size(), value, [&](uint64_t i) { return a.values[i]; });
        } else {
          using Offset = typename decltype(a.offsets)::value_type;
          const uint64_t n = a.offsets.size();
          if (value < a.base) return {false, 0};
          const uint64_t distance = value - a.base;
          if (distance > std::numeric_limits<Offset>::max()) return {false, n};
          return WindowSearch(n, distance, [&](uint64_t i) -> uint64_t { return a.offsets[i]; });
        }
      },
      rep_);
}

uint64_t EncodedU64Array::EntryWidth() const {
  if (std::holds_alternative<U16Array>(rep_)) return 2;
  if (std::holds_alternative<U32Array>(rep_)) return 4;
  return 8;
}

uint64_t EncodedU64Array::HeapBytes() const {
  using row_id_segment_detail::CapacityBytes;
  return std::visit(
      [](const auto& a) -> uint64_t {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, U64Array>) {
          return CapacityBytes(a.values);
        } else {
          return CapacityBytes(a.offsets);
        }
      },
      rep_);
}

// ---- SegmentBitmap ----------------------------------------------------------

SegmentBitmap SegmentBitmap::NewFull(uint64_t n) {
  std::vector<uint8_t> bytes((n + 7) / 8, 0xFF);
  if (n % 8 != 0) bytes.back() = static_cast<uint8_t>((1u << (n % 8)) - 1);
  return SegmentBitmap(std::move(bytes), n);
}

bool SegmentBitmap::Get(uint64_t i) const {
  if (i >= bit_len_ || i / 8 >= bytes_.size()) return false;
  return ((bytes_[i / 8] >> (i % 8)) & 1) != 0;
}

void SegmentBitmap::Clear(uint64_t i) {
  if (i / 8 < bytes_.size()) bytes_[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

void SegmentBitmap::Set(uint64_t i) {
  if (i / 8 < bytes_.size()) bytes_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

uint64_t SegmentBitmap::CountOnesIn(uint64_t offset, uint64_t len) const {
  if (len == 0) return 0;
  const uint64_t stored_bits = static_cast<uint64_t>(bytes_.size()) * 8;
  if (offset >= stored_bits) return 0;
  uint64_t last = offset + len - 1;
  if (last < offset || last >= stored_bits) last = stored_bits - 1;  // clamp to stored bytes
  const uint64_t first_byte = offset / 8;
  const uint64_t last_byte = last / 8;
  auto bits_from = [](uint8_t byte, unsigned lo, unsigned hi) {
    // bits lo..hi inclusive
    const unsigned mask = ((1u << (hi - lo + 1)) - 1) << lo;
    return static_cast<uint64_t>(std::popcount(static_cast<unsigned>(byte & mask)));
  };
  if (first_byte == last_byte) {
    return bits_from(bytes_[first_byte], offset % 8, last % 8);
  }
  uint64_t count = bits_from(bytes_[first_byte], offset % 8, 7);
  count += bits_from(bytes_[last_byte], 0, last % 8);
  for (uint64_t b = first_byte + 1; b < last_byte; ++b) {
    count += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(bytes_[b])));
  }
  return count;
}

uint64_t SegmentBitmap::CountOnes() const { return CountOnesIn(0, bit_len_); }

// ---- SegmentStats / U64Segment ----------------------------------------------

SegmentStats SegmentStats::Of(const std::vector<uint64_t>& values) {
  SegmentStats s;
  if (values.empty()) return s;
  s.min = std::numeric_limits<uint64_t>::max();
  s.max = 0;
  s.count = values.size();
  bool first = true;
  for (uint64_t v : values) {
    if (!first && v < s.max) s.sorted = false;
    first = false;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
  }
  return s;
}

U64Segment U64Segment::FromSlice(const std::vector<uint64_t>& values) {
  return FromStatsAndSequence(SegmentStats::Of(values), values);
}

U64Segment U64Segment::FromStatsAndSequence(const SegmentStats& stats,
                                            std::vector<uint64_t> values) {
  if (!stats.sorted) return Array{EncodedU64Array::FromValues(std::move(values))};
  if (stats.count == 0) return Range{0, 0};
  return row_id_segment_detail::BuildSorted(stats, std::move(values));
}

uint64_t U64Segment::Len() const {
  if (const auto* r = std::get_if<Range>(&rep_)) return r->end > r->start ? r->end - r->start : 0;
  if (const auto* h = std::get_if<RangeWithHoles>(&rep_)) {
    const uint64_t span = h->end > h->start ? h->end - h->start : 0;
    const uint64_t holes = h->holes.Len();
    return span > holes ? span - holes : 0;
  }
  if (const auto* b = std::get_if<RangeWithBitmap>(&rep_)) {
    const uint64_t span = b->end > b->start ? b->end - b->start : 0;
    return b->bitmap.CountOnesIn(0, span);
  }
  if (const auto* s = std::get_if<SortedArray>(&rep_)) return s->values.Len();
  return std::get<Array>(rep_).values.Len();
}

std::optional<uint64_t> U64Segment::Get(uint64_t i) const {
  if (const auto* r = std::get_if<Range>(&rep_)) {
    if (i >= Len()) return std::nullopt;
    return r->start + i;
  }
  if (const auto* h = std::get_if<RangeWithHoles>(&rep_)) {
    if (i >= Len()) return std::nullopt;
    // Each hole at or below the candidate pushes it one further.
    uint64_t v = h->start + i;
    h->holes.ForEach([&](uint64_t hole) {
      if (hole <= v) ++v;
    });
    if (v >= h->end) return std::nullopt;
    return v;
  }
  if (std::holds_alternative<RangeWithBitmap>(rep_)) {
    std::optional<uint64_t> found;
    uint64_t seen = 0;
    ForEachUntil([&](uint64_t v) {
      if (seen++ == i) {
        found = v;
        return false;
      }
      return true;
    });
    return found;
  }
  if (const auto* s = std::get_if<SortedArray>(&rep_)) return s->values.Get(i);
  return std::get<Array>(rep_).values.Get(i);
}

std::optional<uint64_t> U64Segment::Position(uint64_t v) const {
  if (const auto* r = std::get_if<Range>(&rep_)) {
    if (v < r->start || v >= r->end) return std::nullopt;
    return v - r->start;
  }
  if (const auto* h = std::get_if<RangeWithHoles>(&rep_)) {
    if (v < h->start || v >= h->end) return std::nullopt;
    if (h->holes.Position(v).first) return std::nullopt;
    uint64_t below = 0;
    h->holes.ForEach([&](uint64_t hole) {
      if (hole < v) ++below;
    });
    const uint64_t pos = v - h->start;
    return pos >= below ? std::optional<uint64_t>(pos - below) : std::nullopt;
  }
  if (const auto* b = std::get_if<RangeWithBitmap>(&rep_)) {
    if (v < b->start || v >= b->end) return std::nullopt;
    if (!b->bitmap.Get(v - b->start)) return std::nullopt;
    return b->bitmap.CountOnesIn(0, v - b->start);
  }
  if (const auto* s = std::get_if<SortedArray>(&rep_)) {
    const auto [found, index] = s->values.Position(v);
    if (!found) return std::nullopt;
    return index;
  }
  const EncodedU64Array& values = std::get<Array>(rep_).values;
  const uint64_t n = values.Len();
  for (uint64_t i = 0; i < n; ++i) {
    if (*values.Get(i) == v) return i;
  }
  return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> U64Segment::InclusiveRange() const {
  auto bounds = [](uint64_t start, uint64_t end) -> std::optional<std::pair<uint64_t, uint64_t>> {
    if (end <= start) return std::nullopt;
    return std::make_pair(start, end - 1);
  };
  if (const auto* r = std::get_if<Range>(&rep_)) return bounds(r->start, r->end);
  if (const auto* h = std::get_if<RangeWithHoles>(&rep_)) return bounds(h->start, h->end);
  if (const auto* b = std::get_if<RangeWithBitmap>(&rep_)) return bounds(b->start, b->end);
  if (const auto* s = std::get_if<SortedArray>(&rep_)) {
    const uint64_t n = s->values.Len();
    if (n == 0) return std::nullopt;
    return std::make_pair(*s->values.Get(0), *s->values.Get(n - 1));
  }
  const EncodedU64Array& values = std::get<Array>(rep_).values;
  if (values.empty()) return std::nullopt;
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  values.ForEach([&](uint64_t v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  });
  return std::make_pair(lo, hi);
}

std::vector<uint64_t> U64Segment::Values() const {
  std::vector<uint64_t> out;
  ForEachUntil([&](uint64_t v) {
    out.push_back(v);
    return true;
  });
  return out;
}

U64Segment U64Segment::Slice(uint64_t offset, uint64_t len) const {
  if (len == 0) return Range{0, 0};
  std::vector<uint64_t> taken;
  uint64_t position = 0;
  ForEachUntil([&](uint64_t v) {
    if (position++ < offset) return true;
    taken.push_back(v);
    return taken.size() < len;
  });
  return FromSlice(taken);
}

void U64Segment::Delete(const std::vector<uint32_t>& positions) {
  if (positions.empty()) return;
  if (positions.size() >= Len()) {
    rep_ = Range{0, 0};
    return;
  }
  const bool is_array = std::holds_alternative<Array>(rep_);
  const std::vector<uint64_t> values = Values();
  if (is_array) {
    rep_ = Array{EncodedU64Array::FromValuesSkipping(values, positions)};
    return;
  }
  std::vector<uint64_t> kept;
  kept.reserve(values.size());
  size_t cursor = 0;
  for (size_t pos = 0; pos < values.size(); ++pos) {
    if (cursor < positions.size() && positions[cursor] == pos) {
      ++cursor;
      continue;
    }
    kept.push_back(values[pos]);
  }
  if (kept.empty()) {
    rep_ = Range{0, 0};
    return;
  }
  // The kept values of the ascending forms stay ascending: first and last give
  // the bounds.
  SegmentStats stats;
  stats.min = kept.front();
  stats.max = kept.back();
  stats.count = kept.size();
  stats.sorted = true;
  if (stats.max < stats.min) {
    // Only stored data that breaks the ascending invariant gets here.
    stats = SegmentStats::Of(kept);
    rep_ = FromStatsAndSequence(stats, std::move(kept)).rep_;
    return;
  }
  rep_ = row_id_segment_detail::BuildSorted(stats, std::move(kept)).rep_;
}

uint64_t U64Segment::HeapBytes() const {
  if (std::holds_alternative<Range>(rep_)) return 0;
  if (const auto* h = std::get_if<RangeWithHoles>(&rep_)) return h->holes.HeapBytes();
  if (const auto* b = std::get_if<RangeWithBitmap>(&rep_)) {
    return static_cast<uint64_t>(b->bitmap.bytes().capacity());
  }
  if (const auto* s = std::get_if<SortedArray>(&rep_)) return s->values.HeapBytes();
  return std::get<Array>(rep_).values.HeapBytes();
}

// ---- RowIdSequence ----------------------------------------------------------

uint64_t RowIdSequence::Len() const {
  uint64_t n = 0;
  for (const U64Segment& s : segments) n += s.Len();
  return n;
}

void RowIdSequence::Extend(RowIdSequence other) {
  if (other.segments.empty()) return;
  size_t from = 0;
  if (!segments.empty()) {
    auto* last = std::get_if<U64Segment::Range>(&segments.back().rep());
    const auto* first = std::get_if<U64Segment::Range>(&other.segments.front().rep());
    if (last != nullptr && first != nullptr && last->end == first->start) {
      segments.back() = U64Segment::Range{last->start, first->end};
      from = 1;
    }
  }
  for (size_t i = from; i < other.segments.size(); ++i) {
    segments.push_back(std::move(other.segments[i]));
  }
}

Result<std::vector<uint64_t>> RowIdSequence::IdsAtRanges(
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const {
  std::vector<uint64_t> out;
  size_t segment = 0;
  uint64_t rows_before = 0;
  uint64_t segment_len = segments.empty() ? 0 : segments[0].Len();
  // A forward cursor over the current bitmap segment's bytes, so that a batch
  // walks each bitmap once instead of once per position.
  uint64_t bitmap_byte = 0;
  uint64_t ones_before_byte = 0;
  uint64_t last_seen = 0;
  for (const auto& [start, end] : ranges) {
    for (uint64_t p = start; p < end; ++p) {
      if (p < last_seen) return Error::Internal("Selection is not sorted");
      last_seen = p;
      if (segment >= segments.size()) continue;
      while (p - rows_before >= segment_len) {
        rows_before += segment_len;
        ++segment;
        bitmap_byte = 0;
        ones_before_byte = 0;
        if (segment >= segments.size()) break;
        segment_len = segments[segment].Len();
      }
      if (segment >= segments.size()) continue;
      const uint64_t local = p - rows_before;
      const auto* b = std::get_if<U64Segment::RangeWithBitmap>(&segments[segment].rep());
      if (b == nullptr) {
        if (std::optional<uint64_t> id = segments[segment].Get(local)) out.push_back(*id);
        continue;
      }
      const std::vector<uint8_t>& bytes = b->bitmap.bytes();
      while (bitmap_byte < bytes.size()) {
        const auto ones =
            static_cast<uint64_t>(std::popcount(static_cast<unsigned>(bytes[bitmap_byte])));
        if (ones_before_byte + ones > local) break;
        ones_before_byte += ones;
        ++bitmap_byte;
      }
      if (bitmap_byte >= bytes.size()) continue;
      uint64_t wanted = local - ones_before_byte;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (((bytes[bitmap_byte] >> bit) & 1) == 0) continue;
        if (wanted-- != 0) continue;
        const uint64_t index = bitmap_byte * 8 + bit;
        if (index < b->bitmap.bit_len()) out.push_back(b->start + index);
        break;
      }
    }
  }
  return out;
}

}  // namespace vantri::quarn
