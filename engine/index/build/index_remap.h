// Bringing indexes up to date after compaction rewrote fragments. Compaction
// hands the remapper the old-to-new row-address map of its rewrite and the
// ids of the fragments it replaced; the remapper walks the index records of
// the version it holds and, for each record whose fragments were touched,
// decides whether the index is dropped (its kind cannot move row addresses),
// kept unchanged, or rewritten under a new uuid into a new index directory.
// Old index directories are never touched, and nothing is committed here:
// compaction commits the entries with its rewrite. `DatasetRemapperFactory`
// is the remapper factory (engine/query/compaction.h) the table API hands to
// compaction unless its caller gives another.
//
// The two system indexes (fragment reuse and MemWAL) cover no column and are
// never remapped: they produce no entry.
//
// Thread safety: a remapper only reads its dataset copy; one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/dataset/transaction.h"
#include "engine/index/scalar/frag_reuse.h"
#include "engine/query/compaction.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// One line of a remapping: `old_id` is replaced by `new_id` (equal when the
// index is kept), with the details and index version of the index that stays.
using RemapEntry = RewrittenIndex;

// The verdict for one index.
struct RemapOutcome {
  enum class Kind : uint8_t { kDropped, kKept, kRemapped };
  Kind kind = Kind::kDropped;
  // kKept: the unchanged index; kRemapped: `entry.old_id`.
  UuidBytes kept_uuid{};
  // kRemapped only.
  RemapEntry entry;
};

// Remaps over a copy of the dataset handle taken when it is made; it never
// moves to a newer version.
class DatasetRemapper final : public IndexRemapping {
 public:
  explicit DatasetRemapper(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}
  Result<std::vector<RemapEntry>> RemapForRewrite(
      RowAddrMapping mapping, const std::vector<uint64_t>& affected_fragment_ids) override;

 private:
  std::shared_ptr<const Dataset> dataset_;
};

class DatasetRemapperFactory final : public RemapperFactory {
 public:
  Result<std::unique_ptr<IndexRemapping>> MakeRemapper(const Dataset& dataset) const override;
};

// The outcome for the record `uuid` of `dataset`:
// - kept, without opening anything, when every row of `mapping` was deleted
//   and the record's fragment bitmap equals the fragments of the map's keys;
// - dropped when its scalar kind cannot remap;
// - otherwise rewritten into `_indices/<new uuid>`: through the index's own
//   remap, or, for a full-text index of the older single-partition layout,
//   rebuilt from the column's rows (index version 1).
// Index "Index with id {} does not exist"; Index "Remapping indices with
// multiple fields is not supported"; Index "Index {} has no fields to remap"
// for an affected record without fields; NotSupported for vector indexes
// (their remapping is not in this build); the opening, remapping and build
// errors unchanged.
Result<RemapOutcome> RemapOneIndex(const Dataset& dataset, const UuidBytes& uuid,
                                   const RowAddrMapping& mapping);

}  // namespace vantri::quarn
