// Re-cutting record-batch streams: fixed-size chunks (zero-copy slices, or
// concatenated batches), and splitting at multiples of a row count.
//
// Errors of the input are passed on as items, unchanged, and do not end a
// stream; whether to go on pulling is the consumer's choice. Every stream takes
// ownership of its input and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "lib/arrow/record_batch.h"
#include "lib/base/stream.h"

namespace vantri::sql {

using RecordBatchStreamPtr = std::unique_ptr<arrow::RecordBatchStream>;
using BatchChunk = std::vector<arrow::RecordBatchPtr>;

// Chunks of exactly `target_rows` rows (the last one holds the rest), each a
// list of slices of consecutive input batches; empty input batches never
// appear. Reads no more input than the next chunk needs. A target of 0 ends the
// stream at once without reading.
std::unique_ptr<Stream<BatchChunk>> RechunkStream(RecordBatchStreamPtr input, uint64_t target_rows);

// The chunks of RechunkStream, each concatenated into one batch with the input's
// schema (a schema without columns gives batches without columns that carry the
// chunk's row count).
RecordBatchStreamPtr RechunkConcatStream(RecordBatchStreamPtr input, uint64_t target_rows);

// The pieces of one batch cut at multiples of `max_rows` of a running row count
// that stood at `rows_seen` before this batch: no piece crosses a multiple, no
// piece is larger than `max_rows`, every piece is a zero-copy slice (a batch
// that fits whole is passed on unchanged).
class BatchSplitState {
 public:
  // REQUIRES: max_rows >= 1, rows_seen < max_rows.
  BatchSplitState(arrow::RecordBatchPtr batch, uint64_t max_rows, uint64_t rows_seen);
  // The next piece, or nothing once the batch is exhausted (and on every call
  // after that).
  std::optional<arrow::RecordBatchPtr> Next();

 private:
  arrow::RecordBatchPtr rest_;
  uint64_t max_rows_;
  uint64_t rows_seen_;
  uint64_t rows_remaining_;
};

// Cuts every input batch so that no output batch crosses a multiple of
// `max_rows` counted from the first row of the stream; batches are never
// merged. A `max_rows` of 0 yields one error item and ends.
RecordBatchStreamPtr SplitAtRowMultiples(RecordBatchStreamPtr input, uint64_t max_rows);
// The write path's name for the same cut: no output batch crosses a multiple of
// `chunk_size` in the running row count.
inline RecordBatchStreamPtr SplitAtChunkBoundaries(RecordBatchStreamPtr input,
                                                   uint64_t chunk_size) {
  return SplitAtRowMultiples(std::move(input), chunk_size);
}

// Passes the input's items on and, once the input has ended, keeps reporting
// the end without pulling it again: the blocking form of running a batch
// reader's steps one at a time.
RecordBatchStreamPtr ReaderToStream(RecordBatchStreamPtr reader);

}  // namespace vantri::sql
