// Metric sets of the read nodes, row-id collection, the table view of the
// query layer and the training progress stream.
#include <memory>
#include <utility>

#include "engine/core/batch_ext.h"
#include "engine/core/error.h"
#include "engine/core/system_fields.h"
#include "engine/io/scheduler.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/array.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {

IoMetrics::IoMetrics(sql::MetricsSet& set, int partition)
    : iops_(set.Register("iops", sql::MetricKind::kGauge, partition)),
      requests_(set.Register("requests", sql::MetricKind::kGauge, partition)),
      bytes_read_(set.Register("bytes_read", sql::MetricKind::kGauge, partition)) {}

void IoMetrics::RaiseTo(const ScanScheduler& scheduler) {
  SchedulerStats stats = scheduler.stats();
  iops_->SetMax(static_cast<int64_t>(stats.iops));
  requests_->SetMax(static_cast<int64_t>(stats.requests));
  bytes_read_->SetMax(static_cast<int64_t>(stats.bytes_read));
}

IndexMetrics::IndexMetrics(sql::MetricsSet& set, int partition)
    : indices_loaded(set.Register("indices_loaded", sql::MetricKind::kCount, partition)),
      parts_loaded(set.Register("parts_loaded", sql::MetricKind::kCount, partition)),
      index_comparisons(set.Register("index_comparisons", sql::MetricKind::kCount, partition)) {}

Result<RowAddrTreeMap> CollectRowIds(sql::RecordBatchStreamPtr stream) {
  RowAddrTreeMap map;
  while (true) {
    std::optional<Result<arrow::RecordBatchPtr>> item = stream->Next();
    if (!item.has_value()) return map;
    if (!item->ok()) return FromQueryEngineError(item->status());
    const arrow::RecordBatch& batch = ***item;
    arrow::ArrayPtr column = batch.GetColumnByName("_rowid");
    if (column == nullptr) {
      return Error::Internal(
          "input batch missing row id column even though it is in the schema for the stream");
    }
    if (column->type()->id() != arrow::Type::kUInt64) {
      return Error::Internal("row id column in input batch had incorrect type");
    }
    arrow::PrimitiveView<uint64_t> ids(*column);
    for (int64_t i = 0; i < ids.length(); ++i) {
      if (!ids.IsNull(i)) map.Insert(ids.Value(i));
    }
  }
}

Result<QuarnTableProvider> QuarnTableProvider::Make(std::shared_ptr<const Dataset> dataset,
                                                    bool with_row_id, bool with_row_addr,
                                                    bool ordered) {
  QuarnTableProvider provider;
  ASSIGN_OR_RETURN(provider.full_schema_, dataset->schema().ToArrow());
  if (with_row_id) {
    auto schema = SchemaWithColumn(*provider.full_schema_, SystemFieldRowId());
    if (!schema.ok()) return FromArrowError(schema.status());
    provider.full_schema_ = std::move(*schema);
    provider.row_id_idx_ = static_cast<size_t>(provider.full_schema_->num_fields() - 1);
  }
  if (with_row_addr) {
    auto schema = SchemaWithColumn(*provider.full_schema_, SystemFieldRowAddr());
    if (!schema.ok()) return FromArrowError(schema.status());
    provider.full_schema_ = std::move(*schema);
    provider.row_addr_idx_ = static_cast<size_t>(provider.full_schema_->num_fields() - 1);
  }
  provider.dataset_ = std::move(dataset);
  provider.ordered_ = ordered;
  return provider;
}

namespace exec_helpers_detail {

constexpr uint64_t kProgressStep = 1000000;

class TrainingProgress final : public arrow::RecordBatchStream {
 public:
  TrainingProgress(sql::RecordBatchStreamPtr inner, std::string job_id,
                   std::shared_ptr<const uint64_t> expected_rows)
      : inner_(std::move(inner)),
        job_id_(std::move(job_id)),
        expected_rows_(std::move(expected_rows)) {}
  arrow::SchemaPtr schema() const override { return inner_->schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
    if (!item.has_value() || !item->ok()) return item;
    seen_ += static_cast<uint64_t>((**item)->num_rows());
    if (seen_ >= threshold_) {
      threshold_ += kProgressStep;
      LOG_EVENT(LogLevel::kInfo, "quarn::index::scalar",
                StrFormat("Training index (job_id={}): {}/{}", job_id_, seen_,
                          expected_rows_ != nullptr ? *expected_rows_ : 0));
    }
    return item;
  }

 private:
  sql::RecordBatchStreamPtr inner_;
  std::string job_id_;
  std::shared_ptr<const uint64_t> expected_rows_;
  uint64_t seen_ = 0;
  uint64_t threshold_ = kProgressStep;
};

}  // namespace exec_helpers_detail

sql::RecordBatchStreamPtr TrainingProgressStream(sql::RecordBatchStreamPtr inner,
                                                 std::string job_id,
                                                 std::shared_ptr<const uint64_t> expected_rows) {
  return std::make_unique<exec_helpers_detail::TrainingProgress>(
      std::move(inner), std::move(job_id), std::move(expected_rows));
}

}  // namespace vantri::quarn
