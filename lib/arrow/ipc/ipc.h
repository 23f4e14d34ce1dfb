// Reading and writing record batches in the columnar layer's interchange
// formats: the random-access file format (leading and trailing magic "ARROW1",
// a footer listing the dictionary and record-batch blocks) and the sequential
// stream format (length-prefixed messages, closed by the end-of-stream marker).
// Message headers are FlatBuffers; record-batch bodies may be compressed with
// ZSTD buffer by buffer.
//
// Input bytes are hostile: readers check every length, offset and buffer
// against the bytes they were given and validate every array fully before it is
// returned; a damaged input gives an Invalid (or NotImplemented) error of the
// columnar layer, never a crash.
//
// Thread safety: writers and readers are used by one thread at a time. Batches
// they return are immutable and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/record_batch.h"

namespace vantri::arrow::ipc {

enum class CompressionCodec { kNone, kZstd };

struct IpcWriteOptions {
  // Padding unit of messages and body buffers: 8 or 64 bytes. With 64, the
  // file's leading magic is also padded to 64 bytes.
  int32_t alignment = 8;
  CompressionCodec compression = CompressionCodec::kNone;
  int zstd_level = 3;
};

// Receives the bytes a writer produces, in order. An error stops the writer,
// which returns it unchanged.
using ByteSink = std::function<Status(std::string_view bytes)>;

// Writes the stream format: the schema message at Open, then per batch any
// dictionary that changed since it was last written, then the batch; Finish
// writes the end-of-stream marker.
class IpcStreamWriter {
 public:
  static Result<std::unique_ptr<IpcStreamWriter>> Open(SchemaPtr schema, ByteSink sink,
                                                       IpcWriteOptions options = {});
  ~IpcStreamWriter();
  // REQUIRES: the batch's schema equals the writer's (checked: Schema error).
  Status Write(const RecordBatch& batch);
  // Further writes are refused with Invalid "writer is finished".
  Status Finish();

  struct Impl;

 private:
  explicit IpcStreamWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the file format. Every batch must carry the dictionaries of the first
// batch (the format has no dictionary replacement): a different dictionary is
// refused with an Invalid error.
class IpcFileWriter {
 public:
  static Result<std::unique_ptr<IpcFileWriter>> Open(SchemaPtr schema, ByteSink sink,
                                                     IpcWriteOptions options = {});
  ~IpcFileWriter();
  Status Write(const RecordBatch& batch);
  // Writes the footer and the trailing magic.
  Status Finish();

 private:
  explicit IpcFileWriter(std::unique_ptr<IpcStreamWriter::Impl> impl);
  std::unique_ptr<IpcStreamWriter::Impl> impl_;
};

// Whole files and streams in memory.
Result<std::string> WriteIpcFile(const SchemaPtr& schema,
                                 const std::vector<RecordBatchPtr>& batches,
                                 const IpcWriteOptions& options = {});
Result<std::string> WriteIpcStream(const SchemaPtr& schema,
                                   const std::vector<RecordBatchPtr>& batches,
                                   const IpcWriteOptions& options = {});

// Reads a file held in memory. Buffers of the batches it returns refer to the
// file's bytes (they keep them alive) where alignment allows, else are copies.
class IpcFileReader {
 public:
  // Checks the magics, the footer and the schema; reads the dictionaries.
  static Result<std::unique_ptr<IpcFileReader>> Open(BufferPtr file);
  ~IpcFileReader();

  const SchemaPtr& schema() const;
  int num_record_batches() const;
  // Decodes and fully validates batch i. REQUIRES: 0 <= i < num_record_batches().
  Result<RecordBatchPtr> ReadRecordBatch(int i) const;

  struct Impl;

 private:
  explicit IpcFileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads a stream held in memory. It ends at the end-of-stream marker or at the
// end of the bytes.
class IpcStreamReader final : public RecordBatchStream {
 public:
  static Result<std::unique_ptr<IpcStreamReader>> Open(BufferPtr stream);
  ~IpcStreamReader() override;
  SchemaPtr schema() const override;
  std::optional<Result<RecordBatchPtr>> Next() override;

  struct Impl;

 private:
  explicit IpcStreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A buffer that owns a copy of `bytes`, for handing in-memory bytes to a reader.
BufferPtr BufferFromString(std::string bytes);

}  // namespace vantri::arrow::ipc
