// The values of the meta columns of one batch of a fragment read: `_rowid`,
// `_rowaddr`, `_row_last_updated_at_version`, `_row_created_at_version`, and
// the keep mask of the fragment's deletion vector. The batch-level step that
// appends them as columns and applies the deletions is in row_id_meta_batch.h.
//
// Thread safety: a RowMetaConfig is shared read-only by all batches of a read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/deletion_vector.h"
#include "engine/io/read_batch_params.h"
#include "engine/table/row_id_segment.h"
#include "engine/table/row_version.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The options of one fragment read.
struct RowMetaConfig {
  // The rows of the fragment the read selects, in read order.
  ReadBatchParams params = ReadBatchParams::RangeFull();
  // Absent, or the no-deletions form: nothing is deleted.
  std::shared_ptr<const DeletionVector> deletion_vector;
  // Absent without stable row ids: row ids are then the row addresses.
  std::shared_ptr<const RowIdSequence> row_id_sequence;
  // Absent: version 1 for every row.
  std::shared_ptr<const RowDatasetVersionSequence> last_updated_at_sequence;
  std::shared_ptr<const RowDatasetVersionSequence> created_at_sequence;
  bool with_row_id = false;
  bool with_row_addr = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  // Keep deleted rows, with null `_rowid` and `_rowaddr`, instead of removing them.
  bool make_deletions_null = false;
};

// Per column, present only when its flag is set; `keep_mask` only when the
// fragment has deletions. Row ids without a row-id sequence equal the addresses.
struct RowMetaValues {
  std::optional<std::vector<uint64_t>> row_ids;
  std::optional<std::vector<uint64_t>> row_addrs;
  std::optional<std::vector<uint64_t>> last_updated_at_versions;
  std::optional<std::vector<uint64_t>> created_at_versions;
  std::optional<std::vector<bool>> keep_mask;
  // True when `row_ids` are the row addresses (one shared column serves both).
  bool row_ids_are_row_addrs = false;
};

// The meta values of the `num_rows` selected rows starting at `batch_offset`
// (counted in selected rows). Fails when the batch exceeds the selection, or
// with Internal "Selection is not sorted" for decreasing offsets under a
// row-id sequence. Sequences shorter than the selection give shorter lists.
Result<RowMetaValues> ComputeRowMetaValues(uint32_t num_rows, uint32_t batch_offset,
                                           uint32_t fragment_id, const RowMetaConfig& config);

// Whether a batch would be returned unchanged: no meta column asked and no
// deletions.
bool RowMetaIsNoOp(const RowMetaConfig& config);

}  // namespace vantri::quarn
