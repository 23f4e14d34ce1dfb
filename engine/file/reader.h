// `FileReader`: the open handle on one data file of format 2.x. Opening reads
// the file's metadata once from its tail (`ReadAllMetadata`), checks it
// against the file's size and layout, and turns every column's message into a
// `ColumnInfo`. Reads of rows (one range, a list of ranges, or row indices)
// become decode streams over the projected columns.
//
// The file's bytes are hostile: metadata whose offsets, sizes or counts do
// not fit the file is refused with an engine error naming the file, and no
// read outside the file is ever submitted.
//
// Thread safety: readers and `CachedFileMetadata` are immutable and shared by
// reference count; any number of reads may run on one reader at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/cache.h"
#include "engine/core/column_indices.h"
#include "engine/core/schema.h"
#include "engine/encoding/column_info.h"
#include "engine/encoding/decode_stream.h"
#include "engine/encoding/v2_decode.h"
#include "engine/encoding/version.h"
#include "engine/file/file_format.h"
#include "engine/file/reader_options.h"
#include "engine/io/read_batch_params.h"
#include "engine/io/scheduler.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// One entry of the global-buffer offset table.
struct BufferDescriptor {
  uint64_t position = 0;
  uint64_t size = 0;
  friend bool operator==(const BufferDescriptor&, const BufferDescriptor&) = default;
};

// The decoded metadata of one data file; built once, never changed.
struct CachedFileMetadata {
  std::shared_ptr<const Schema> file_schema;
  // Per column, the bytes of its pages' buffers as its metadata lists them.
  // The decoded metadata itself is not kept: `column_infos` hold what reads
  // need.
  std::vector<uint64_t> column_page_bytes;
  std::vector<ColumnInfoPtr> column_infos;
  uint64_t num_rows = 0;
  // Entry 0 is the schema buffer.
  std::vector<BufferDescriptor> file_buffers;
  uint64_t num_data_bytes = 0;
  uint64_t num_column_metadata_bytes = 0;
  uint64_t num_global_buffer_bytes = 0;
  // From the schema buffer to the end of the file.
  uint64_t num_footer_bytes = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  // The file's size, as it was when the metadata was read.
  uint64_t file_size = 0;
  // Every column of `file_schema` in the file's layout, shared by the files
  // of one schema; null when not known yet.
  std::shared_ptr<const ReaderProjection> layout_projection;

  // Cache weight: the schema only.
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;
};

// The estimate of a schema's heap memory used by cache weighers.
uint64_t SchemaDeepSize(const Schema& schema);

// The decoders' I/O over a file's scheduler: ranges longer than the chunk
// size are cut into chunks and joined again. Ranges may come in any order and
// may overlap; a range that does not lie within the file is refused with a
// CorruptFile error before anything is read.
class QuarnEncodingsIo final : public EncodingsIo {
 public:
  QuarnEncodingsIo(FileScheduler scheduler, uint64_t read_chunk_size, uint64_t file_size);
  Result<std::vector<QuarnBuffer>> SubmitRequest(std::vector<RowRange> ranges,
                                                 uint64_t priority) override;
  const FileScheduler& scheduler() const { return scheduler_; }
  uint64_t read_chunk_size() const { return read_chunk_size_; }

 private:
  FileScheduler scheduler_;
  uint64_t read_chunk_size_;
  uint64_t file_size_;
};

// Whether columns are given to leaves only (2.1 and later).
bool IsStructuralVersion(QuarnFileVersion version);

// The projection of the fields of `schema` that own a column, mapped through
// `field_id_to_column_index`; ids missing from the map are skipped.
ReaderProjection ProjectionFromSchema(QuarnFileVersion version, const Schema& schema,
                                      const std::map<uint32_t, uint32_t>& field_id_to_column_index);

class FileReader {
 public:
  // Reads and checks the whole metadata of the file behind `scheduler`.
  static Result<CachedFileMetadata> ReadAllMetadata(const FileScheduler& scheduler);

  // Reads the metadata and opens the file. Without a base projection every
  // column is read. `cache` may be null.
  static Result<std::shared_ptr<const FileReader>> TryOpen(
      FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
      const QuarnCache* cache, FileReaderOptions options = {});
  // Opens over metadata the caller holds (from the session cache).
  static Result<std::shared_ptr<const FileReader>> TryOpenWithFileMetadata(
      std::shared_ptr<EncodingsIo> io, std::string path,
      std::optional<ReaderProjection> base_projection,
      std::shared_ptr<const CachedFileMetadata> metadata, const QuarnCache* cache,
      FileReaderOptions options = {});

  // InvalidInput when the projection has no field, repeats a column index or
  // names a column the file lacks.
  static Status CheckProjection(const ReaderProjection& projection,
                                const CachedFileMetadata& metadata);

  // The bytes of global buffer `index` (0 is the schema).
  Result<QuarnBuffer> ReadGlobalBuffer(uint32_t index) const;

  // The pending batches of the selected rows. Checks happen before the
  // stream is returned: InvalidInput "cannot read {} from file with {} rows"
  // and "Null value in indices array", and the projection errors. `filter` is
  // dropped for row indices.
  Result<std::unique_ptr<PendingBatchStream>> ReadTaskStream(
      const ReadBatchParams& params, uint32_t batch_size,
      std::optional<ReaderProjection> projection = std::nullopt, std::string filter = {}) const;
  Result<std::unique_ptr<PendingBatchStream>> ReadRowRange(
      RowRange range, uint32_t batch_size,
      std::optional<ReaderProjection> projection = std::nullopt, std::string filter = {}) const;
  Result<std::unique_ptr<PendingBatchStream>> ReadRowRanges(
      std::vector<RowRange> ranges, uint32_t batch_size,
      std::optional<ReaderProjection> projection = std::nullopt, std::string filter = {}) const;
  Result<std::unique_ptr<PendingBatchStream>> ReadRowIndices(
      std::vector<uint64_t> indices, uint32_t batch_size,
      std::optional<ReaderProjection> projection = std::nullopt) const;

  // Record batches of the base projection, decoded in order.
  Result<std::unique_ptr<arrow::RecordBatchStream>> ReadStream(const ReadBatchParams& params,
                                                               uint32_t batch_size,
                                                               std::string filter = {}) const;
  Result<std::unique_ptr<arrow::RecordBatchStream>> ReadStreamWithProjection(
      const ReadBatchParams& params, uint32_t batch_size, ReaderProjection projection,
      std::string filter = {}) const;

  // A reader equal to this one but reading through `io`.
  std::shared_ptr<const FileReader> WithIo(std::shared_ptr<EncodingsIo> io) const;

  const CachedFileMetadata& metadata() const { return *metadata_; }
  const std::shared_ptr<const CachedFileMetadata>& shared_metadata() const { return metadata_; }
  const ReaderProjection& base_projection() const { return base_projection_; }
  uint64_t num_rows() const { return metadata_->num_rows; }
  QuarnFileVersion version() const { return version_; }
  const std::string& path() const { return path_; }
  const FileReaderOptions& options() const { return options_; }
  const std::shared_ptr<EncodingsIo>& io() const { return io_; }

  // Use the factories.
  struct Passkey {};
  FileReader(Passkey, std::shared_ptr<EncodingsIo> io, std::string path,
             ReaderProjection base_projection, std::shared_ptr<const CachedFileMetadata> metadata,
             QuarnFileVersion version, std::shared_ptr<QuarnCache> cache,
             FileReaderOptions options);

 private:
  Result<std::unique_ptr<PendingBatchStream>> Open(
      RowRequest request, uint32_t batch_size, const std::optional<ReaderProjection>& projection,
      std::string filter) const;

  std::shared_ptr<EncodingsIo> io_;
  std::string path_;
  ReaderProjection base_projection_;
  std::shared_ptr<const CachedFileMetadata> metadata_;
  QuarnFileVersion version_;
  std::shared_ptr<QuarnCache> cache_;
  FileReaderOptions options_;
};

// The session-cache entry of a file's metadata: one per path under the
// handle's prefix, loaded once with `FileReader::ReadAllMetadata`.
Result<std::shared_ptr<const CachedFileMetadata>> CachedFileMetadataFor(
    const QuarnCache& dataset_cache, const FileScheduler& scheduler);

}  // namespace vantri::quarn
