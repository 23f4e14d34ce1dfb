// Two readers of one record-batch stream, each seeing every item once and in
// order, with a bounded or unbounded buffer between the faster and the slower
// reader; and the engine's wall clock.
//
// Thread safety: the two halves may be read from different threads at once.
// The inner stream is read by one half at a time, never under the lock. A
// half that stops reading while the buffer is full blocks the other for ever:
// read both to their end, or drop both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// At most `capacity` buffered items (at least 1), or no bound.
struct StreamCapacity {
  std::optional<uint32_t> bounded;
  static StreamCapacity Bounded(uint32_t n) { return {n}; }
  static StreamCapacity Unbounded() { return {std::nullopt}; }
};

// The two halves (0 and 1) over `inner`. An error item is passed to the half
// that read it unchanged and to the other half as a Cloned copy of its text;
// it does not end either half.
std::pair<std::unique_ptr<arrow::RecordBatchStream>, std::unique_ptr<arrow::RecordBatchStream>>
ShareStream(std::unique_ptr<arrow::RecordBatchStream> inner, StreamCapacity capacity);

// A UTC date-time: days counted with 0001-01-01 as day 1 (1970-01-01 is day
// 719,163), the second of the day and the nanosecond.
struct UtcDateTime {
  int64_t days_from_ce = 0;
  uint32_t second_of_day = 0;
  uint32_t nanosecond = 0;
};
// The date-time of `unix_nanos` nanoseconds after the Unix epoch; an Internal
// error for a time before the epoch.
Result<UtcDateTime> UtcDateTimeFromUnixNanos(int64_t unix_nanos);
// The current wall-clock time.
Result<UtcDateTime> UtcNow();

}  // namespace vantri::quarn
