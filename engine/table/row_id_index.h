// The row-id index of one table version: for every live row id, the row
// address (fragment id << 32 | offset) where the row sits now.
//
// Built once per version from every fragment's row-id sequence and deletion
// vector; lookups of unknown or deleted ids give none.
//
// Thread safety: immutable after construction; any number of threads may call
// `Get` at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/deletion_vector.h"
#include "engine/table/row_id_segment.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct FragmentRowIdEntry {
  std::shared_ptr<const RowIdSequence> sequence;
  std::shared_ptr<const DeletionVector> deletion_vector;  // null: no deletions
  uint32_t fragment_id = 0;
};

// The live row ids taken from one source segment and their addresses;
// position i of one belongs to position i of the other.
struct RowIdIndexChunk {
  uint64_t first = 0;  // inclusive row-id range
  uint64_t last = 0;
  U64Segment row_ids;
  U64Segment addresses;
};

// One chunk per segment that keeps a live row, in fragment then segment order.
// Row offsets count every row of earlier segments, deleted or not.
std::vector<RowIdIndexChunk> IndexChunksOfFragments(const std::vector<FragmentRowIdEntry>& entries);

class RowIdIndex {
 public:
  // Chunks whose id ranges overlap are merged (pairs sorted by id, stable).
  static Result<RowIdIndex> New(const std::vector<FragmentRowIdEntry>& entries);

  std::optional<uint64_t> Get(uint64_t row_id) const;

  // The chunks by first id, for inspection.
  const std::map<uint64_t, RowIdIndexChunk>& chunks() const { return chunks_; }
  // Cache weight: 128 bytes per chunk plus the heap bytes of its segments.
  uint64_t DeepSize() const;

 private:
  std::map<uint64_t, RowIdIndexChunk> chunks_;
};

}  // namespace vantri::quarn
