#include "engine/io/stream_adapters.h"

#include <utility>

#include "engine/core/error.h"

namespace vantri::quarn {
namespace stream_adapters_detail {

class ScanOutput final : public arrow::RecordBatchStream {
 public:
  explicit ScanOutput(RecordBatchStreamPtr inner) : inner_(std::move(inner)) {}
  arrow::SchemaPtr schema() const override { return inner_->schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
    if (item.has_value() && !item->ok()) {
      return Result<arrow::RecordBatchPtr>(IntoQueryEngineError(item->status()));
    }
    return item;
  }

 private:
  RecordBatchStreamPtr inner_;
};

class FilteredReadOutput final : public arrow::RecordBatchStream {
 public:
  FilteredReadOutput(RecordBatchStreamPtr inner, FilteredReadStreamMetrics metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  arrow::SchemaPtr schema() const override { return inner_->schema(); }

  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
    if (!item.has_value()) {
      // The end time is recorded once; the slot is given up with it.
      if (metrics_.end_time != nullptr) {
        metrics_.end_time->Set(sql::NowUnixNanos());
        metrics_.end_time.reset();
      }
      return item;
    }
    if (!item->ok()) return Result<arrow::RecordBatchPtr>(IntoQueryEngineError(item->status()));
    metrics_.output_rows->Add((**item)->num_rows());
    const FilteredReadIoTotals& totals = *metrics_.io_totals;
    metrics_.iops->SetMax(totals.iops.load(std::memory_order_relaxed));
    metrics_.requests->SetMax(totals.requests.load(std::memory_order_relaxed));
    metrics_.bytes_read->SetMax(totals.bytes_read.load(std::memory_order_relaxed));
    return item;
  }

 private:
  RecordBatchStreamPtr inner_;
  FilteredReadStreamMetrics metrics_;
};

class ModifiedAtOrBefore final : public Stream<ObjectMeta> {
 public:
  ModifiedAtOrBefore(std::unique_ptr<Stream<ObjectMeta>> inner, int64_t limit_ns)
      : inner_(std::move(inner)), limit_ns_(limit_ns) {}
  std::optional<Result<ObjectMeta>> Next() override {
    while (true) {
      std::optional<Result<ObjectMeta>> item = inner_->Next();
      if (!item.has_value() || !item->ok() || (*item)->last_modified_ns <= limit_ns_) return item;
    }
  }

 private:
  std::unique_ptr<Stream<ObjectMeta>> inner_;
  int64_t limit_ns_;
};

}  // namespace stream_adapters_detail

RecordBatchStreamPtr ScanOutputStream(RecordBatchStreamPtr inner) {
  return std::make_unique<stream_adapters_detail::ScanOutput>(std::move(inner));
}

RecordBatchStreamPtr FilteredReadOutputStream(RecordBatchStreamPtr inner,
                                              FilteredReadStreamMetrics metrics) {
  return std::make_unique<stream_adapters_detail::FilteredReadOutput>(std::move(inner),
                                                                      std::move(metrics));
}

std::unique_ptr<Stream<ObjectMeta>> ListModifiedAtOrBefore(
    std::unique_ptr<Stream<ObjectMeta>> listing, std::optional<int64_t> limit_ns) {
  if (!limit_ns.has_value()) return listing;
  return std::make_unique<stream_adapters_detail::ModifiedAtOrBefore>(std::move(listing),
                                                                      *limit_ns);
}

}  // namespace vantri::quarn
