// The scan road of training-data loading.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/index/build/scalar_training.h"
#include "engine/index/scalar/index_types.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Passes the batches of `inner` on unchanged and logs a progress line
// (target "quarn::index::scalar") each time the rows seen reach the next
// step; the step then moves once, so a batch logs at most one line.
class TrainingProgressStream final : public arrow::RecordBatchStream {
 public:
  TrainingProgressStream(std::unique_ptr<arrow::RecordBatchStream> inner, std::string job_id,
                         uint64_t total_rows);
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override;

 private:
  std::unique_ptr<arrow::RecordBatchStream> inner_;
  arrow::SchemaPtr schema_;
  std::string job_id_;
  uint64_t total_rows_;
  uint64_t rows_seen_ = 0;
  uint64_t next_log_at_ = kTrainingProgressStep;
};

// Scans `column` as the single output "value" (plus the meta columns `spec`
// asks for, sorted by value with nulls first when it asks for that) over
// `fragments` in their order, or the whole version. The stream logs training
// progress against the row count of the whole version.
Result<std::unique_ptr<arrow::RecordBatchStream>> ScanTrainingData(
    const Dataset& dataset, std::string_view column, const TrainingDataSpec& spec,
    std::optional<std::vector<Fragment>> fragments);

}  // namespace vantri::quarn
