// The index store: the only way index code reaches its files. An index keeps
// what it has built as a few named index files in one directory; the store
// creates a file from a schema and hands back a writer, opens a file and hands
// back a reader, and copies, renames and deletes files by name. Index code
// never builds a path and never touches the object store, so one index runs
// unchanged over a dataset's index directory, a temporary local directory and
// every object-store backend.
//
// An index file is an ordinary data file of the engine, written in format
// 2.0. What an index must remember besides its rows (page sizes, parameters)
// goes in as schema metadata through `FinishWithMetadata` and comes back as the
// metadata of the reader's `schema()`.
//
// File names: a name is always exactly one path segment below the store's
// directory. "." and ".." and characters a segment cannot hold are
// percent-escaped, so no name reaches outside the directory.
//
// Thread safety: stores never change after construction and readers keep no
// state a read changes; both may be used from any number of threads at once.
// A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/cache.h"
#include "engine/core/deep_size.h"
#include "engine/core/schema.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class ScanScheduler;

// An opened index file. Row numbers count from 0 in file order.
class IndexFileReader {
 public:
  virtual ~IndexFileReader() = default;

  // Rows n*b .. min(NumRows(), n*b + b), all columns; a batch number at or
  // past the end gives an empty batch. REQUIRES: batch_size >= 1.
  virtual Result<arrow::RecordBatchPtr> ReadRecordBatch(uint64_t n, uint64_t batch_size) const = 0;
  // Rows start .. end (end exclusive) as one batch. With `columns`, only those
  // columns ("_rowid" and "_rowaddr" are skipped); a name the schema does not
  // hold fails with Schema "Column {} does not exist". start >= end gives an
  // empty batch of the whole schema. A range past the file's rows fails with
  // InvalidInput.
  virtual Result<arrow::RecordBatchPtr> ReadRange(
      uint64_t start, uint64_t end,
      const std::optional<std::vector<std::string>>& columns) const = 0;
  // ceil(NumRows() / batch_size); 0 for a batch size of 0.
  virtual uint32_t NumBatches(uint64_t batch_size) const = 0;
  virtual uint64_t NumRows() const = 0;
  // The file's schema, schema metadata included.
  virtual const Schema& schema() const = 0;
};

// A file being written. The file exists for readers only once `Finish` or
// `FinishWithMetadata` has returned OK; a writer dropped before leaves no
// finished file of that name.
class IndexFileWriter {
 public:
  virtual ~IndexFileWriter() = default;

  // Writes the batch; returns the byte position of the file before it (0 for
  // the first batch of a new file).
  virtual Result<uint64_t> WriteRecordBatch(const arrow::RecordBatch& batch) = 0;
  virtual Status Finish() = 0;
  // Adds every entry to the schema metadata stored in the file, replacing an
  // entry of the same key given with the schema at creation; then finishes.
  virtual Status FinishWithMetadata(std::map<std::string, std::string> metadata) = 0;
};

// Where an index keeps its files. Held shared by an index, its loader and its
// builders.
class IndexStore {
 public:
  virtual ~IndexStore() = default;

  virtual std::string DebugString() const = 0;
  // Bytes held by what the store points to, each shared value counted once
  // per `context`.
  virtual uint64_t DeepSizeOfChildren(DeepSizeContext& context) const = 0;

  // Number of I/O operations the backend serves in parallel.
  virtual Result<uint64_t> IoParallelism() const = 0;

  // Creates the file `name` for the Arrow `schema` (its metadata is kept) and
  // returns its writer. A schema the engine cannot hold is refused before
  // anything is created.
  virtual Result<std::unique_ptr<IndexFileWriter>> NewIndexFile(
      std::string_view name, const arrow::SchemaPtr& schema) const = 0;
  // Opens the finished file `name`; a missing file is an error.
  virtual Result<std::shared_ptr<const IndexFileReader>> OpenIndexFile(
      std::string_view name) const = 0;
  // Copies the file `name` to the same name in `dest`: one backend copy when
  // both stores reach one backend, else row by row.
  virtual Status CopyIndexFile(std::string_view name, const IndexStore& dest) const = 0;
  // A copy followed by a delete, not one atomic step: when the copy fails the
  // old name stays alone; when the delete fails both names are present.
  virtual Status RenameIndexFile(std::string_view name, std::string_view new_name) const = 0;
  virtual Status DeleteIndexFile(std::string_view name) const = 0;
};

// The index store over a directory of an object store. Every reader it opens
// reads through the store's one scheduler, whose byte budget is the backend's
// I/O parallelism times 32 MiB, and shares the store's metadata cache.
class QuarnIndexStore final : public IndexStore {
 public:
  // Bytes of scheduler budget per parallel I/O operation.
  static constexpr uint64_t kSchedulerBytesPerIo = uint64_t{1} << 25;
  // Rows per chunk of a copy by content.
  static constexpr uint64_t kCopyChunkRows = 4096;

  // Fails only when the scheduler cannot be started (an invalid
  // QUARN_IO_THREADS included).
  static Result<std::shared_ptr<QuarnIndexStore>> New(std::shared_ptr<ObjectStore> object_store,
                                                      ObjectPath index_dir,
                                                      QuarnCache metadata_cache);

  std::string DebugString() const override;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const override;
  Result<uint64_t> IoParallelism() const override;
  Result<std::unique_ptr<IndexFileWriter>> NewIndexFile(
      std::string_view name, const arrow::SchemaPtr& schema) const override;
  Result<std::shared_ptr<const IndexFileReader>> OpenIndexFile(
      std::string_view name) const override;
  Status CopyIndexFile(std::string_view name, const IndexStore& dest) const override;
  Status RenameIndexFile(std::string_view name, std::string_view new_name) const override;
  Status DeleteIndexFile(std::string_view name) const override;

  // The location of the file `name`: one escaped segment below `index_dir`.
  ObjectPath FilePath(std::string_view name) const;
  // Whether a file can be copied to `other` by one backend copy: same scheme
  // and, apart from the local file system, the same backend client.
  bool SharesBackendWith(const QuarnIndexStore& other) const;

  const std::shared_ptr<ObjectStore>& object_store() const { return object_store_; }
  const ObjectPath& index_dir() const { return index_dir_; }
  const QuarnCache& metadata_cache() const { return metadata_cache_; }
  const std::shared_ptr<ScanScheduler>& scheduler() const { return scheduler_; }

  // Use `New`.
  QuarnIndexStore(std::shared_ptr<ObjectStore> object_store, ObjectPath index_dir,
                  QuarnCache metadata_cache, std::shared_ptr<ScanScheduler> scheduler);

 private:
  std::shared_ptr<ObjectStore> object_store_;
  ObjectPath index_dir_;
  QuarnCache metadata_cache_;
  std::shared_ptr<ScanScheduler> scheduler_;
};

// Copies the file `name` from `source` to `dest` row by row, in chunks of
// `QuarnIndexStore::kCopyChunkRows`: same schema, schema metadata and rows.
Status CopyIndexFileByContent(const IndexStore& source, std::string_view name,
                              const IndexStore& dest);

}  // namespace vantri::quarn
