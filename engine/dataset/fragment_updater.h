#pragma once

// The fragment updater's restore step: a new data file written for a fragment
// must have one row per physical row, deleted rows included, but the fragment
// reader delivers live rows only. The restorer puts a placeholder row back at
// every deleted position so each new value lines up with its physical row.

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class DeletionRestorer {
 public:
  // `deleted_rows`: the fragment's deleted physical row offsets (any order,
  // duplicates ignored). `batch_size`: the row count every batch but the last
  // has, when the reader's batches are fixed by the file (none otherwise).
  DeletionRestorer(std::vector<uint32_t> deleted_rows, std::optional<uint32_t> batch_size);

  // The next batch of live rows in physical order, widened to physical rows:
  // each placeholder holds a copy of the batch's first row (its contents do
  // not matter, the row is deleted). Deleted rows past the last live row join
  // the last batch while it is not full.
  // Errors: NotSupported "Missing too many rows in merge, run compaction to
  // materialize deletions first" (placeholders for an empty batch); Arrow
  // "Failed to add blanks: ..." (gather failure); Internal "Fragment Updater:
  // batch size mismatch: R != S" (a restored batch that is not full while
  // deleted rows remain). After an error the restorer must not be used again.
  Result<arrow::RecordBatchPtr> Restore(const arrow::RecordBatchPtr& batch,
                                        SourceLocation location = SourceLocation::Current());

  // Physical offset of the next batch's first row.
  uint32_t current_row() const noexcept { return current_row_; }

 private:
  std::optional<uint32_t> batch_size_;
  std::vector<uint32_t> deleted_;  // ascending, unique
  size_t next_deleted_ = 0;
  uint32_t current_row_ = 0;
};

}  // namespace vantri::quarn
