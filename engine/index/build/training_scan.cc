#include <utility>

#include "engine/core/error.h"
#include "engine/index/build/scalar_training.h"
#include "engine/index/build/training_scan_internal.h"
#include "engine/query/scanner.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace training_scan_detail {

constexpr std::string_view kLogTarget = "quarn::index::scalar";

}  // namespace training_scan_detail

TrainingProgressStream::TrainingProgressStream(std::unique_ptr<arrow::RecordBatchStream> inner,
                                               std::string job_id, uint64_t total_rows)
    : inner_(std::move(inner)),
      schema_(inner_->schema()),
      job_id_(std::move(job_id)),
      total_rows_(total_rows) {}

std::optional<Result<arrow::RecordBatchPtr>> TrainingProgressStream::Next() {
  std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
  if (!item.has_value() || !item->ok()) return item;
  rows_seen_ += static_cast<uint64_t>((**item)->num_rows());
  if (rows_seen_ >= next_log_at_) {
    next_log_at_ += kTrainingProgressStep;
    LOG_EVENT(LogLevel::kInfo, training_scan_detail::kLogTarget,
              StrFormat("Training index (job_id={}): {}/{}", job_id_, rows_seen_, total_rows_));
  }
  return item;
}

Result<std::unique_ptr<arrow::RecordBatchStream>> ScanTrainingData(
    const Dataset& dataset, std::string_view column, const TrainingDataSpec& spec,
    std::optional<std::vector<Fragment>> fragments) {
  ASSIGN_OR_RETURN(uint64_t total_rows, dataset.CountAllRows());
  Scanner scanner(std::make_shared<const Dataset>(dataset));
  if (spec.order == TrainingDataOrder::kByValue) {
    TRY(scanner.OrderBy(std::vector<ColumnOrdering>{
        ColumnOrdering::Asc(std::string(column), /*nulls_first=*/true)}));
  }
  if (spec.with_row_ids) scanner.WithRowId();
  if (spec.with_row_addrs) scanner.WithRowAddress();
  TRY(scanner.ProjectWithTransform({{"value", std::string(column)}}));
  if (fragments.has_value()) scanner.WithFragments(std::move(*fragments));
  ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchStream> inner, scanner.TryIntoStream());
  ASSIGN_OR_RETURN(std::string job_id, UuidV4String());
  LOG_EVENT(LogLevel::kInfo, training_scan_detail::kLogTarget,
            StrFormat("Starting index training job with id {} on column {}", job_id, column));
  LOG_EVENT(LogLevel::kInfo, training_scan_detail::kLogTarget,
            StrFormat("Training index (job_id={}): 0/{}", job_id, total_rows));
  return std::unique_ptr<arrow::RecordBatchStream>(
      std::make_unique<TrainingProgressStream>(std::move(inner), std::move(job_id), total_rows));
}

}  // namespace vantri::quarn
