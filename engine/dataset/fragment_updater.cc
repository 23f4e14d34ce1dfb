#include "engine/dataset/fragment_updater.h"

#include <algorithm>
#include <utility>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

DeletionRestorer::DeletionRestorer(std::vector<uint32_t> deleted_rows,
                                   std::optional<uint32_t> batch_size)
    : batch_size_(batch_size), deleted_(std::move(deleted_rows)) {
  std::sort(deleted_.begin(), deleted_.end());
  deleted_.erase(std::unique(deleted_.begin(), deleted_.end()), deleted_.end());
}

Result<arrow::RecordBatchPtr> DeletionRestorer::Restore(const arrow::RecordBatchPtr& batch,
                                                        SourceLocation location) {
  // 64-bit arithmetic: a fragment's offsets fit 32 bits, their sums need not.
  uint64_t rows = static_cast<uint64_t>(batch->num_rows());
  uint64_t end = uint64_t{current_row_} + rows;
  std::vector<uint64_t> positions;
  while (next_deleted_ < deleted_.size()) {
    uint64_t deleted = deleted_[next_deleted_];
    if (deleted > end) break;
    if (deleted == end && batch_size_.has_value() && *batch_size_ == rows) break;
    positions.push_back(deleted - current_row_);
    ++rows;
    ++end;
    ++next_deleted_;
  }

  arrow::RecordBatchPtr restored = batch;
  if (!positions.empty()) {
    if (batch->num_rows() == 0) {
      return Error::NotSupported(
          TextError::Box(
              "Missing too many rows in merge, run compaction to materialize deletions first"),
          location);
    }
    arrow::NumericBuilder<uint32_t> indices(arrow::UInt32());
    uint32_t source = 0;
    size_t next_position = 0;
    for (uint64_t out = 0; out < rows; ++out) {
      if (next_position < positions.size() && positions[next_position] == out) {
        indices.Append(0);
        ++next_position;
      } else {
        indices.Append(source++);
      }
    }
    Result<arrow::ArrayPtr> selection = indices.Finish();
    if (!selection.ok()) return FromArrowError(selection.status(), location);
    arrow::ArrayVector columns;
    columns.reserve(static_cast<size_t>(batch->num_columns()));
    for (int i = 0; i < batch->num_columns(); ++i) {
      Result<arrow::ArrayPtr> gathered =
          arrow::Take(*batch->columns()[static_cast<size_t>(i)], **selection);
      if (!gathered.ok()) {
        return Error::Arrow(StrFormat("Failed to add blanks: {}", gathered.status().ToString()),
                            location);
      }
      columns.push_back(*std::move(gathered));
    }
    Result<arrow::RecordBatchPtr> made =
        arrow::RecordBatch::Make(batch->schema(), std::move(columns), static_cast<int64_t>(rows));
    if (!made.ok()) return FromArrowError(made.status(), location);
    restored = *std::move(made);
  }

  if (batch_size_.has_value() && rows != *batch_size_ && next_deleted_ < deleted_.size()) {
    return Error::Internal(
        StrFormat("Fragment Updater: batch size mismatch: {} != {}", rows, *batch_size_), location);
  }
  current_row_ = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
  return restored;
}

}  // namespace vantri::quarn
