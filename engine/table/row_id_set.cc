#include "engine/table/row_id_set.h"

#include <utility>

#include "engine/table/row_id_split_internal.h"

namespace vantri::quarn {

RowAddrTreeMap RowIdSetFromSequence(const RowIdSequence& sequence) {
  RowAddrTreeMap set;
  for (const U64Segment& segment : sequence.segments) {
    if (const auto* r = std::get_if<U64Segment::Range>(&segment.rep())) {
      if (r->end > r->start) set.UnionWith(RowAddrTreeMap::FromRange(r->start, r->end));
      continue;
    }
    segment.ForEachUntil([&](uint64_t id) {
      set.Insert(id);
      return true;
    });
  }
  return set;
}

std::vector<OffsetRange> MaskToOffsetRanges(const RowIdSequence& sequence,
                                            const RowAddrMask& mask) {
  std::vector<OffsetRange> out;
  uint64_t segment_start = 0;
  for (const U64Segment& segment : sequence.segments) {
    // The k-th id a segment yields sits at offset segment_start + k.
    std::optional<OffsetRange> open;
    auto emit = [&](uint64_t offset) {
      if (open && open->end == offset) {
        ++open->end;
        return;
      }
      if (open) out.push_back(*open);
      open = OffsetRange{offset, offset + 1};
    };
    const auto* range = std::get_if<U64Segment::Range>(&segment.rep());
    if (range != nullptr && range->end > range->start) {
      // A contiguous block is masked with set operations; only survivors are walked.
      RowAddrTreeMap kept = RowAddrTreeMap::FromRange(range->start, range->end);
      if (mask.kind() == RowAddrMask::Kind::kAllowList) {
        kept.IntersectWith(mask.map());
      } else {
        kept.DifferenceWith(mask.map());
      }
      if (std::optional<RowAddrTreeMapIter> it = kept.RowAddrs()) {
        while (std::optional<uint64_t> id = it->Next()) emit(*id - range->start + segment_start);
        if (open) out.push_back(*open);
        segment_start += range->end - range->start;
        continue;
      }
    }
    uint64_t k = 0;
    segment.ForEachUntil([&](uint64_t id) {
      if (mask.Selected(id)) emit(segment_start + k);
      ++k;
      return true;
    });
    if (open) out.push_back(*open);
    segment_start += k;
  }
  return out;
}

std::vector<uint64_t> FirstAddresses(const RowAddrTreeMap& map, uint64_t n) {
  std::vector<uint64_t> out;
  if (n == 0) return out;
  std::optional<RowAddrTreeMapIter> it = map.RowAddrs();
  if (!it) return out;
  while (out.size() < n) {
    std::optional<uint64_t> addr = it->Next();
    if (!addr) break;
    out.push_back(*addr);
  }
  return out;
}

Result<std::vector<RowIdSequence>> SplitRowIdSequences(std::vector<RowIdSequence> sequences,
                                                       const std::vector<uint64_t>& chunk_sizes) {
  std::vector<U64Segment> segments;
  for (RowIdSequence& s : sequences) {
    for (U64Segment& segment : s.segments) segments.push_back(std::move(segment));
  }
  return row_id_split_internal::Split<RowIdSequence>(
      segments, chunk_sizes, "segments", [](const U64Segment& s) { return s.Len(); },
      [](RowIdSequence& out, const U64Segment& segment, uint64_t offset, uint64_t length) {
        RowIdSequence piece;
        piece.segments.push_back(segment.Slice(offset, length));
        out.Extend(std::move(piece));
      });
}

}  // namespace vantri::quarn
