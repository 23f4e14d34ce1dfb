#include "engine/table/row_id_index.h"

#include <algorithm>
#include <utility>

namespace vantri::quarn {
namespace row_id_index_detail {

constexpr uint64_t kChunkOverheadBytes = 128;

std::optional<RowIdIndexChunk> ChunkOfSegment(const U64Segment& segment,
                                              const DeletionVector* deletions, uint32_t* row_offset,
                                              uint64_t* row_address) {
  const uint64_t n = segment.Len();
  std::vector<uint64_t> ids;
  std::vector<uint64_t> addresses;
  uint64_t i = 0;
  segment.ForEachUntil([&](uint64_t id) {
    const uint32_t offset = static_cast<uint32_t>(*row_offset + i);
    if (deletions == nullptr || !deletions->Contains(offset)) {
      ids.push_back(id);
      addresses.push_back(*row_address + i);
    }
    ++i;
    return true;
  });
  *row_offset = static_cast<uint32_t>(*row_offset + n);
  *row_address += n;
  if (ids.empty()) return std::nullopt;
  RowIdIndexChunk chunk;
  chunk.row_ids = U64Segment::FromSlice(ids);
  chunk.addresses = U64Segment::FromSlice(addresses);
  const auto range = chunk.row_ids.InclusiveRange();
  chunk.first = range->first;
  chunk.last = range->second;
  return chunk;
}

RowIdIndexChunk MergeGroup(std::vector<RowIdIndexChunk>& members) {
  uint64_t total = 0;
  for (const RowIdIndexChunk& m : members) total += m.row_ids.Len();
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(total);
  for (const RowIdIndexChunk& m : members) {
    const std::vector<uint64_t> ids = m.row_ids.Values();
    const std::vector<uint64_t> addrs = m.addresses.Values();
    const size_t n = std::min(ids.size(), addrs.size());
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(ids[i], addrs[i]);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint64_t> ids;
  std::vector<uint64_t> addrs;
  ids.reserve(pairs.size());
  addrs.reserve(pairs.size());
  for (const auto& [id, addr] : pairs) {
    ids.push_back(id);
    addrs.push_back(addr);
  }
  RowIdIndexChunk merged;
  const SegmentStats id_stats = SegmentStats::Of(ids);
  const SegmentStats addr_stats = SegmentStats::Of(addrs);
  merged.row_ids = U64Segment::FromStatsAndSequence(id_stats, std::move(ids));
  merged.addresses = U64Segment::FromStatsAndSequence(addr_stats, std::move(addrs));
  const auto range = merged.row_ids.InclusiveRange();
  merged.first = range ? range->first : 0;
  merged.last = range ? range->second : 0;
  return merged;
}

}  // namespace row_id_index_detail

std::vector<RowIdIndexChunk> IndexChunksOfFragments(
    const std::vector<FragmentRowIdEntry>& entries) {
  std::vector<RowIdIndexChunk> chunks;
  for (const FragmentRowIdEntry& entry : entries) {
    if (entry.sequence == nullptr) continue;
    uint32_t row_offset = 0;
    uint64_t row_address = uint64_t{entry.fragment_id} << 32;
    const DeletionVector* deletions = entry.deletion_vector.get();
    for (const U64Segment& segment : entry.sequence->segments) {
      if (auto chunk =
              row_id_index_detail::ChunkOfSegment(segment, deletions, &row_offset, &row_address)) {
        chunks.push_back(std::move(*chunk));
      }
    }
  }
  return chunks;
}

Result<RowIdIndex> RowIdIndex::New(const std::vector<FragmentRowIdEntry>& entries) {
  std::vector<RowIdIndexChunk> chunks = IndexChunksOfFragments(entries);
  // Ascending first id; among equal first ids the later-collected chunk first.
  std::vector<size_t> order(chunks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return chunks[a].first > chunks[b].first; });
  std::reverse(order.begin(), order.end());

  struct Pending {
    std::vector<RowIdIndexChunk> members;
    uint64_t last = 0;
  };
  // Each result is one chunk or a group of overlapping chunks; touching ranges
  // stay apart.
  std::vector<Pending> results;
  for (size_t index : order) {
    RowIdIndexChunk& c = chunks[index];
    if (results.empty()) {
      results.push_back(Pending{{}, c.last});
      results.back().members.push_back(std::move(c));
      continue;
    }
    Pending& tail = results.back();
    if (tail.last < c.first) {
      results.push_back(Pending{{}, c.last});
      results.back().members.push_back(std::move(c));
      continue;
    }
    tail.last = std::max(tail.last, c.last);
    tail.members.push_back(std::move(c));
  }

  RowIdIndex index;
  for (Pending& r : results) {
    RowIdIndexChunk chunk = r.members.size() == 1 ? std::move(r.members.front())
                                                  : row_id_index_detail::MergeGroup(r.members);
    const uint64_t first = chunk.first;
    index.chunks_.emplace(first, std::move(chunk));
  }
  return index;
}

std::optional<uint64_t> RowIdIndex::Get(uint64_t row_id) const {
  auto it = chunks_.upper_bound(row_id);
  if (it == chunks_.begin()) return std::nullopt;
  --it;
  const RowIdIndexChunk& chunk = it->second;
  if (row_id > chunk.last) return std::nullopt;
  const std::optional<uint64_t> position = chunk.row_ids.Position(row_id);
  if (!position) return std::nullopt;
  return chunk.addresses.Get(*position);
}

uint64_t RowIdIndex::DeepSize() const {
  uint64_t size = 0;
  for (const auto& [first, chunk] : chunks_) {
    size += row_id_index_detail::kChunkOverheadBytes + chunk.row_ids.HeapBytes() +
            chunk.addresses.HeapBytes();
  }
  return size;
}

}  // namespace vantri::quarn
