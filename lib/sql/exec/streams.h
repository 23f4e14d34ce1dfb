// Record-batch streams shared by the execution nodes.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lib/arrow/record_batch.h"
#include "lib/sql/exec/plan.h"

namespace vantri::sql {

using BatchItem = std::optional<Result<arrow::RecordBatchPtr>>;

// A stream whose items come from `next`. With `end_at_error`, the stream ends
// after the first error item it yields (the contract of the built-in nodes);
// without it, pulling after an error calls `next` again.
RecordBatchStreamPtr MakeFunctionStream(arrow::SchemaPtr schema, std::function<BatchItem()> next,
                                        bool end_at_error = true);

// A stream that yields nothing.
RecordBatchStreamPtr MakeEmptyStream(arrow::SchemaPtr schema);

// Passes every item of `inner` through unchanged while recording, for
// `partition`, the baseline metrics (output rows, elapsed compute time, end
// time at an error or the end) and the count "output_batches" in `metrics`.
// An error item does not end the wrapper. Creation cannot fail.
class InstrumentedBatchStream final : public arrow::RecordBatchStream {
 public:
  InstrumentedBatchStream(arrow::SchemaPtr schema, RecordBatchStreamPtr inner, int partition,
                          MetricsSet& metrics);
  arrow::SchemaPtr schema() const override { return schema_; }
  BatchItem Next() override;

 private:
  arrow::SchemaPtr schema_;
  RecordBatchStreamPtr inner_;
  BaselineMetrics baseline_;
  MetricPtr output_batches_;
};
// The name the read nodes use for the same wrapper.
using MeteredBatchStream = InstrumentedBatchStream;

// Runs through a stream of streams: each inner stream to its end, then the
// next; errors of either level pass as items.
RecordBatchStreamPtr FlattenStreams(arrow::SchemaPtr schema,
                                    std::unique_ptr<Stream<RecordBatchStreamPtr>> streams);

}  // namespace vantri::sql
