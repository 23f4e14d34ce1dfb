#include "lib/sql/exec/streams.h"

#include <chrono>
#include <utility>

namespace vantri::sql {

namespace streams_detail {
class FunctionStream final : public arrow::RecordBatchStream {
 public:
  FunctionStream(arrow::SchemaPtr schema, std::function<BatchItem()> next, bool end_at_error)
      : schema_(std::move(schema)), next_(std::move(next)), end_at_error_(end_at_error) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  BatchItem Next() override {
    if (done_) return std::nullopt;
    BatchItem item = next_();
    if (!item.has_value() || (end_at_error_ && !item->ok())) {
      done_ = true;
      // Release what the producer holds (inputs, buffers) as soon as it ends.
      next_ = nullptr;
    }
    return item;
  }

 private:
  arrow::SchemaPtr schema_;
  std::function<BatchItem()> next_;
  bool end_at_error_;
  bool done_ = false;
};

class FlattenStream final : public arrow::RecordBatchStream {
 public:
  FlattenStream(arrow::SchemaPtr schema, std::unique_ptr<Stream<RecordBatchStreamPtr>> streams)
      : schema_(std::move(schema)), streams_(std::move(streams)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  BatchItem Next() override {
    while (true) {
      if (current_ != nullptr) {
        BatchItem item = current_->Next();
        if (item.has_value()) return item;
        current_ = nullptr;
      }
      auto next = streams_->Next();
      if (!next.has_value()) return std::nullopt;
      if (!next->ok()) return Result<arrow::RecordBatchPtr>(next->status());
      current_ = std::move(**next);
    }
  }

 private:
  arrow::SchemaPtr schema_;
  std::unique_ptr<Stream<RecordBatchStreamPtr>> streams_;
  RecordBatchStreamPtr current_;
};
}  // namespace streams_detail

RecordBatchStreamPtr MakeFunctionStream(arrow::SchemaPtr schema, std::function<BatchItem()> next,
                                        bool end_at_error) {
  return std::make_unique<streams_detail::FunctionStream>(std::move(schema), std::move(next),
                                                          end_at_error);
}

RecordBatchStreamPtr MakeEmptyStream(arrow::SchemaPtr schema) {
  return std::make_unique<arrow::MemoryRecordBatchStream>(std::move(schema),
                                                          std::vector<arrow::RecordBatchPtr>{});
}

InstrumentedBatchStream::InstrumentedBatchStream(arrow::SchemaPtr schema,
                                                 RecordBatchStreamPtr inner, int partition,
                                                 MetricsSet& metrics)
    : schema_(std::move(schema)),
      inner_(std::move(inner)),
      baseline_(metrics, partition),
      output_batches_(metrics.Register("output_batches", MetricKind::kCount, partition)) {}

BatchItem InstrumentedBatchStream::Next() {
  auto start = std::chrono::steady_clock::now();
  BatchItem item = inner_->Next();
  baseline_.AddElapsed(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  if (item.has_value() && item->ok()) output_batches_->Add(1);
  baseline_.RecordPoll(item);
  return item;
}

RecordBatchStreamPtr FlattenStreams(arrow::SchemaPtr schema,
                                    std::unique_ptr<Stream<RecordBatchStreamPtr>> streams) {
  return std::make_unique<streams_detail::FlattenStream>(std::move(schema), std::move(streams));
}

}  // namespace vantri::sql
