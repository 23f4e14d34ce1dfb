// Merging full-text partitions into a few partitions of about a target size.
//
// Inputs are taken whole, in the caller's order: each is appended to the
// output partition being filled, and a new output partition starts before an
// input once the current one's posting size estimate has reached the target
// (or its document count would pass 2^32 - 1). With fewer than two inputs the
// inputs' files are copied unchanged. Output partitions take consecutive ids
// from the largest input id plus 1.
//
// Thread safety: a merger is used by one thread and serves one merge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/index/inverted/partition_files.h"
#include "engine/index/scalar/index_store.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct PartitionSource {
  std::shared_ptr<const IndexStore> store;
  uint64_t id = 0;
};

class PartitionMerger {
 public:
  // `destination` must outlive the merger.
  PartitionMerger(const IndexStore& destination, std::vector<PartitionSource> input,
                  uint64_t target_size, TokenSetFormat token_set_format);

  // Merges (or copies) every input into the destination and returns the ids
  // of the partitions the destination then holds. Outputs written before an
  // error stay in the destination. `Index` "partition position settings do
  // not match" when inputs disagree on positions. Called once.
  Result<std::vector<uint64_t>> Merge();

  uint64_t next_id() const { return next_id_; }

 private:
  Status MergePartition(const InvertedPartition& input, uint64_t* estimated_size);
  Status PrepareBuilder(const InvertedPartition& input);
  Status Flush();

  const IndexStore& destination_;
  std::vector<PartitionSource> input_;
  uint64_t target_size_;
  TokenSetFormat token_set_format_;
  std::optional<bool> with_position_;
  uint64_t next_id_;
  std::optional<PartitionBuilder> builder_;
  std::vector<uint64_t> written_ids_;
};

}  // namespace vantri::quarn
