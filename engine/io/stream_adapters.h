// Adapters between the engine's read and listing streams and their consumers:
// the output streams of the scan and filtered-read nodes, and the filter of
// object listings by modification time.
//
// Every adapter owns the stream it wraps, runs on the thread that pulls it and
// is used by one thread at a time; the metric updates are atomic and take no
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/io/client.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/stream.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn {

using RecordBatchStreamPtr = std::unique_ptr<arrow::RecordBatchStream>;

// The output of the plain scan node: batches and the end pass through; an
// engine error becomes the query engine's external error, which carries it
// whole.
RecordBatchStreamPtr ScanOutputStream(RecordBatchStreamPtr inner);

// Running I/O totals of a filtered-read node, shared with its readers.
struct FilteredReadIoTotals {
  std::atomic<int64_t> iops{0};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> bytes_read{0};
};

// The metrics of one partition of a filtered-read node that its output keeps.
struct FilteredReadStreamMetrics {
  sql::MetricPtr output_rows;
  // Gauges, raised to the matching running total as batches pass.
  sql::MetricPtr iops;
  sql::MetricPtr requests;
  sql::MetricPtr bytes_read;
  std::shared_ptr<const FilteredReadIoTotals> io_totals;
  // Set to the current time once, when the stream's end is reached.
  sql::MetricPtr end_time;
};

// The output of the filtered-read node. A batch adds its rows to the output
// rows and raises each gauge to its running total when that is larger (a gauge
// is never lowered); the end records the end time once; an error becomes the
// query engine's external error and changes no metric.
// REQUIRES: every member of `metrics` is set.
RecordBatchStreamPtr FilteredReadOutputStream(RecordBatchStreamPtr inner,
                                              FilteredReadStreamMetrics metrics);

// The objects of `listing` last modified at or before `limit_ns` (nanoseconds
// since the Unix epoch); every object when there is no limit. Errors pass
// through.
std::unique_ptr<Stream<ObjectMeta>> ListModifiedAtOrBefore(
    std::unique_ptr<Stream<ObjectMeta>> listing, std::optional<int64_t> limit_ns);

}  // namespace vantri::quarn
