// Pieces of the decode stream that tests reach directly: the cursor over the
// column descriptions, the construction of the legacy field-scheduler tree
// and the root batch scheduler of one read.
//
// Thread safety: a cursor and a root batch scheduler belong to one read and
// are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cache.h"
#include "engine/core/field.h"
#include "engine/core/schema.h"
#include "engine/encoding/column_info.h"
#include "engine/encoding/v2_field_decoders_internal.h"

namespace vantri::quarn {

// The column descriptions of a read in file order and the indices of the
// columns at which the read's fields start, consumed in depth-first order.
class ColumnInfoCursor {
 public:
  ColumnInfoCursor(std::vector<ColumnInfoPtr> columns, std::vector<uint32_t> indices)
      : columns_(std::move(columns)),
        indices_(std::move(indices)),
        column_pos_(indices_.empty() ? 0 : indices_[0]) {}

  // The column at the current position, which then moves on by one.
  // InvalidInput "there were more fields in the schema than provided column
  // indices / infos" past the last column.
  Result<ColumnInfoPtr> TakeNext(SourceLocation location = SourceLocation::Current());
  Result<ColumnInfoPtr> Peek(SourceLocation location = SourceLocation::Current()) const;
  // Moves to the column of the next listed index (past the end when the list
  // is exhausted).
  void NextListed();

 private:
  std::vector<ColumnInfoPtr> columns_;
  std::vector<uint32_t> indices_;
  size_t column_pos_;
  size_t list_pos_ = 0;
};

// The legacy scheduler of `field` over the columns the cursor hands out.
Result<LegacyFieldSchedulerPtr> BuildLegacyScheduler(const Field& field, ColumnInfoCursor& cursor,
                                                     bool should_validate);

// The synthetic column that stands for the root struct of a legacy read of
// `num_rows` rows. InvalidInput for reads of more than 4294967295 rows.
Result<ColumnInfoPtr> LegacyRootColumn(uint64_t num_rows);

// Builds the scheduler tree of one read over a synthetic root struct and
// initializes it. NotSupported for files of the structural (2.1+) family.
class RootBatchScheduler {
 public:
  static Result<std::unique_ptr<RootBatchScheduler>> TryNew(
      const Schema& target_schema, const std::vector<uint32_t>& column_indices,
      const std::vector<ColumnInfoPtr>& column_infos, uint64_t num_rows,
      const DecoderConfig& config, std::shared_ptr<EncodingsIo> io,
      std::shared_ptr<QuarnCache> cache, const std::string& filter);

  // Starts the scheduling run of `ranges`; errors of the root's
  // ScheduleRanges are returned.
  Result<std::unique_ptr<LegacyScheduleRun>> ScheduleRanges(
      const std::vector<RowRange>& ranges, const std::string& filter,
      std::shared_ptr<EncodingsIo> io, std::unique_ptr<PriorityRange> priority = nullptr) const;

  const arrow::FieldVector& root_fields() const { return root_fields_; }

 private:
  RootBatchScheduler(LegacyFieldSchedulerPtr root, arrow::FieldVector root_fields,
                     std::shared_ptr<QuarnCache> cache)
      : root_(std::move(root)), root_fields_(std::move(root_fields)), cache_(std::move(cache)) {}

  LegacyFieldSchedulerPtr root_;
  arrow::FieldVector root_fields_;
  std::shared_ptr<QuarnCache> cache_;
};

// Maximal runs of consecutive indices as ranges, in the given order.
std::vector<RowRange> IndicesToRanges(const std::vector<uint64_t>& indices);

// Whether a read takes the structural route (2.1+): no columns, or a first
// column whose first page is structural.
bool IsStructuralRead(const std::vector<ColumnInfoPtr>& column_infos);

}  // namespace vantri::quarn
