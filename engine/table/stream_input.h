// Turning the inputs of writes into record-batch streams: the data given for a
// new table, a synchronous batch reader whose first batch supplies the
// dictionary values of the schema, and the hand-off of batches into a spill.
//
// The query engine's record-batch streams are pull-based and blocking (see
// lib/base/stream.h), so the background pulling that an asynchronous caller
// would need is not used here: a stream's source is read on the thread that
// pulls it, one batch at a time and only when pulled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/schema.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::arrow::ipc {
class IpcStreamWriter;
}  // namespace vantri::arrow::ipc

namespace vantri::quarn {

using RecordBatchStreamPtr = std::unique_ptr<arrow::RecordBatchStream>;

// The data given for a new table: a synchronous batch reader, a batch stream of
// the database API, or the definition of an empty table (its rows, if any, are
// not used; only its schema is).
class TableCreationInput {
 public:
  struct BatchReader {
    RecordBatchStreamPtr reader;
  };
  struct BatchStream {
    RecordBatchStreamPtr stream;
  };
  struct EmptyTable {
    arrow::SchemaPtr schema;
  };

  static TableCreationInput FromReader(RecordBatchStreamPtr reader) {
    return TableCreationInput(BatchReader{std::move(reader)});
  }
  static TableCreationInput FromStream(RecordBatchStreamPtr stream) {
    return TableCreationInput(BatchStream{std::move(stream)});
  }
  static TableCreationInput FromEmptyTable(arrow::SchemaPtr schema) {
    return TableCreationInput(EmptyTable{std::move(schema)});
  }

  // One stream whose schema is the input's. Cannot fail: errors of the source
  // surface as items while the stream is read (an error of the database API is
  // the query engine's external error, which passes through unchanged). A
  // reader that has ended is never pulled again. An empty table gives a stream
  // that ends at once.
  // REQUIRES: the input's reader, stream or schema is not null.
  RecordBatchStreamPtr IntoStream() &&;

 private:
  using Source = std::variant<BatchReader, BatchStream, EmptyTable>;
  explicit TableCreationInput(Source source) : source_(std::move(source)) {}
  Source source_;
};

struct ReaderStream {
  // Yields the reader's first batch (kept from the peek, never read twice),
  // then the reader's later items in order.
  RecordBatchStreamPtr stream;
  // The engine schema of the reader's schema, its dictionary fields holding the
  // dictionary values of the first batch (none when the reader had no batch).
  Schema schema;
};

// Converts the reader's schema, reads the first batch ahead to fill the
// schema's dictionary values, validates the schema and returns the stream with
// the schema. Fails, releasing the reader and everything read, when:
// - the schema does not convert (before any batch is read);
// - the first item is an error (converted from the query engine's kinds; no
//   further item is read);
// - the first batch has no column named exactly like a top-level field:
//   Schema "column '{name}' does not exist in the record batch" for the first
//   such field in schema order;
// - such a column's type differs from its field's: Schema;
// - the finished schema fails validation.
// REQUIRES: `reader` is not null.
Result<ReaderStream> StreamFromReader(RecordBatchStreamPtr reader);

// The state of one spill: record batches written in the columnar layer's
// stream format to a byte sink. Thread-safe: every operation takes the
// state's lock.
class SpillState {
 public:
  // Writes the stream's schema message at once; the writer's error otherwise.
  static Result<std::shared_ptr<SpillState>> Open(arrow::SchemaPtr schema,
                                                  std::function<Status(std::string_view)> sink);
  ~SpillState();

  // Blocking: appends one batch. After Finish the writer refuses it and the
  // spill is unchanged.
  Status WriteBatch(const arrow::RecordBatch& batch);
  // Writes the end-of-stream marker; later writes are refused.
  Status Finish();

 private:
  explicit SpillState(std::unique_ptr<arrow::ipc::IpcStreamWriter> writer);
  std::mutex mutex_;
  std::unique_ptr<arrow::ipc::IpcStreamWriter> writer_;
};

// The writing side of a spill. Thread-safe as its state is; a caller that
// waits for each WriteBatch before the next gets its batches into the spill in
// call order.
class SpillWriter {
 public:
  explicit SpillWriter(std::shared_ptr<SpillState> state) : state_(std::move(state)) {}

  // Writes the batch into the spill (the batch is released when it returns);
  // the write's error unchanged.
  Status WriteBatch(arrow::RecordBatchPtr batch);

 private:
  std::shared_ptr<SpillState> state_;
};

}  // namespace vantri::quarn
