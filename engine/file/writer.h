// `FileWriter`: writes record batches into one data file of format 2.x
// through an object writer, front to back, and finishes it with the schema,
// the column metadata, both offset tables and the footer.
//
// Thread safety: a writer is used by one thread at a time. The page encode
// tasks of one batch run in parallel; their pages are written one by one in
// queue order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/schema.h"
#include "engine/encoding/buffer.h"
#include "engine/encoding/field_encoder.h"
#include "engine/encoding/version.h"
#include "engine/io/writer.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Every option is unset by default.
struct FileWriterOptions {
  // Total budget of the encoders' caches, divided among the top-level fields;
  // unset: 8 MiB per field.
  std::optional<uint64_t> data_cache_bytes;
  // Largest page; unset: QUARN_FILE_WRITER_MAX_PAGE_BYTES, else 32 MiB.
  std::optional<uint64_t> max_page_bytes;
  std::optional<bool> keep_original_array;
  // Unset: the default strategy of the format version.
  std::shared_ptr<const FieldEncoderFactory> encoding_strategy;
  // Unset: V2_0. Legacy is not writable in this format.
  std::optional<QuarnFileVersion> format_version;
};

class FileWriter {
 public:
  // A writer whose schema comes from `Initialize` or the first batch. Logs a
  // warning, once per process, for an unstable format version.
  static FileWriter NewLazy(std::unique_ptr<ObjectWriter> object_writer, FileWriterOptions options);
  static Result<FileWriter> TryNew(std::unique_ptr<ObjectWriter> object_writer, Schema schema,
                                   FileWriterOptions options);

  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter();

  // Validates the schema and creates the column encoders; on failure the
  // writer stays uninitialised.
  Status Initialize(Schema schema);

  // Encodes the batch's columns (matched to the schema's fields by name) and
  // writes its pages. Errors: InvalidInput for a missing column, nulls in a
  // non-nullable field, or too many rows; encoder and I/O errors. After a
  // failure the file is to be abandoned.
  Status WriteBatch(const arrow::RecordBatch& batch);

  // Writes `buffer` into the data region; returns its index in the file's
  // global-buffer table (the first added buffer is 1).
  Result<uint32_t> AddGlobalBuffer(QuarnBuffer buffer);
  // Stored with the schema at finish; the schema's own metadata wins on
  // initialisation.
  void AddSchemaMetadata(std::string key, std::string value);

  // Bytes written so far.
  uint64_t Tell() const;

  // Writes the remaining pages, the metadata, the offset tables and the
  // footer, then completes the object. Returns the number of rows. Called
  // once. InvalidInput when the writer never received a schema.
  Result<uint64_t> Finish();

  // (field id, column index) pairs in allocation order; empty until
  // initialised.
  const std::vector<std::pair<int32_t, uint32_t>>& field_id_to_column_index() const;
  // Null until initialised.
  const Schema* schema() const;
  uint64_t rows_written() const;
  uint32_t num_columns() const;
  // The (major, minor) pair the footer carries for `version`.
  // REQUIRES: version != Legacy.
  static std::pair<uint16_t, uint16_t> FileVersionNumbers(QuarnFileVersion version);
  // The environment variable's value as the writer reads it (a warning and
  // 32 MiB when it does not parse).
  static uint64_t MaxPageBytesFromEnv();

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::quarn
