// Reading one fragment: the per-file readers a fragment's data files open as
// (`FragmentFileReader`), the options of an open (`FragmentReadOptions`) and
// `FragmentReader`, which zips the per-file reads of one row selection into
// batches carrying the projected columns, the requested meta columns
// (`_rowid`, `_rowaddr`, `_row_last_updated_at_version`,
// `_row_created_at_version`, in that order) and no deleted rows.
//
// Offsets given to a reader are physical: they count every row the data files
// hold, deleted ones included, and every selection is checked against the
// fragment's physical row count.
//
// Thread safety: a `FragmentReader` is configured by one owner (meta-column
// requests, `SetMakeDeletionsNull`) and then only read; any number of reads
// may run on it at once. The streams it returns own what they need, so the
// reader may be dropped while they are consumed. Each stream is pulled by one
// consumer; the thunks of its tasks may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/deletion_vector.h"
#include "engine/core/schema.h"
#include "engine/file/reader_options.h"
#include "engine/io/read_batch_params.h"
#include "engine/table/manifest.h"
#include "engine/table/row_id_meta_batch.h"
#include "engine/table/row_id_segment.h"
#include "engine/table/row_version.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

class ScanScheduler;
struct FieldStorageStats;

// A stream of batch reads; each task's thunk does its I/O when called.
using BatchReadTaskStream = Stream<BatchReadTask>;

// How a fragment is opened. The default asks for nothing: no priority, the
// dataset's reader options, a scheduler of its own per file, no meta column.
struct FragmentReadOptions {
  // I/O priority of the file reads; used only together with `scheduler` (or
  // for data files on another base path).
  std::optional<uint32_t> priority;
  // Options of the data-file reader; absent: the dataset's, else defaults.
  std::optional<FileReaderOptions> reader_options;
  // One scheduler shared by every file of a scan (one I/O queue and budget).
  std::shared_ptr<ScanScheduler> scheduler;
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
};

// The reader of one data file of a fragment (or of the fields no data file
// holds). Every read returns a lazy stream of tasks; all per-file streams of
// one selection yield tasks of the same row counts in the same order.
class FragmentFileReader {
 public:
  virtual ~FragmentFileReader() = default;

  virtual std::string DebugString() const = 0;
  // Rows start..end of the file.
  virtual Result<std::unique_ptr<BatchReadTaskStream>> ReadRangeTasks(
      uint32_t start, uint32_t end, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const = 0;
  // The rows of each range, in the order given.
  virtual Result<std::unique_ptr<BatchReadTaskStream>> ReadRangesTasks(
      std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const = 0;
  virtual Result<std::unique_ptr<BatchReadTaskStream>> ReadAllTasks(
      uint32_t batch_size, std::shared_ptr<const Schema> projection) const = 0;
  // The rows at `offsets` (ascending).
  virtual Result<std::unique_ptr<BatchReadTaskStream>> TakeAllTasks(
      const std::vector<uint32_t>& offsets, uint32_t batch_size,
      std::shared_ptr<const Schema> projection, std::optional<uint32_t> priority) const = 0;

  // The file's row count.
  virtual uint32_t len() const = 0;
  // The fields this reader supplies.
  virtual const std::shared_ptr<const Schema>& projection() const = 0;
  // Adds the stored bytes of each field's column to the entries already in
  // `sizes`; readers without column statistics add nothing.
  virtual void AddFieldSizes(std::map<uint32_t, FieldStorageStats>* sizes) const = 0;
  virtual std::unique_ptr<FragmentFileReader> CloneBox() const = 0;
  // True only for readers of the older data-file format (not built here).
  virtual bool is_legacy() const { return false; }
};

// Supplies fields that no data file of the fragment holds: every value null.
// A non-nullable field is refused when the reader is made (its values cannot
// be produced).
class NullReader final : public FragmentFileReader {
 public:
  static Result<std::unique_ptr<NullReader>> Make(std::shared_ptr<const Schema> schema,
                                                  uint32_t num_rows);

  std::string DebugString() const override;
  Result<std::unique_ptr<BatchReadTaskStream>> ReadRangeTasks(
      uint32_t start, uint32_t end, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const override;
  Result<std::unique_ptr<BatchReadTaskStream>> ReadRangesTasks(
      std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const override;
  Result<std::unique_ptr<BatchReadTaskStream>> ReadAllTasks(
      uint32_t batch_size, std::shared_ptr<const Schema> projection) const override;
  Result<std::unique_ptr<BatchReadTaskStream>> TakeAllTasks(
      const std::vector<uint32_t>& offsets, uint32_t batch_size,
      std::shared_ptr<const Schema> projection, std::optional<uint32_t> priority) const override;
  uint32_t len() const override { return num_rows_; }
  const std::shared_ptr<const Schema>& projection() const override { return schema_; }
  void AddFieldSizes(std::map<uint32_t, FieldStorageStats>* sizes) const override {}
  std::unique_ptr<FragmentFileReader> CloneBox() const override;

  NullReader(std::shared_ptr<const Schema> schema, uint32_t num_rows)
      : schema_(std::move(schema)), num_rows_(num_rows) {}

 private:
  std::shared_ptr<const Schema> schema_;
  uint32_t num_rows_;
};

class FragmentReader {
 public:
  // Checks that older-format per-file readers are not mixed with others
  // (InvalidInput "Cannot mix legacy and non-legacy readers").
  static Result<FragmentReader> TryNew(uint32_t fragment_id,
                                       std::shared_ptr<const DeletionVector> deletion_vector,
                                       std::shared_ptr<const RowIdSequence> row_id_sequence,
                                       std::vector<std::unique_ptr<FragmentFileReader>> readers,
                                       arrow::SchemaPtr output_schema, uint64_t num_rows,
                                       uint64_t num_physical_rows,
                                       std::shared_ptr<const Fragment> fragment);

  FragmentReader(FragmentReader&&) noexcept;
  FragmentReader& operator=(FragmentReader&&) noexcept;
  ~FragmentReader();

  // Meta-column requests: set the flag and append the field (UInt64,
  // nullable) to `output_schema`. REQUIRES: each at most once (a repeat is
  // Internal "Table already has a column named {}"). The version requests load
  // the fragment's inline version sequence; one that does not decode, or one
  // kept in an external file, leaves every row at version 1.
  Status WithRowId();
  Status WithRowAddress();
  Status WithRowLastUpdatedAtVersion();
  Status WithRowCreatedAtVersion();
  // Keep deleted rows, with null `_rowid` and `_rowaddr`, instead of removing
  // them.
  void SetMakeDeletionsNull(bool make_deletions_null);

  const arrow::SchemaPtr& output_schema() const;
  uint32_t fragment_id() const;
  // Live rows (physical less deleted) and physical rows.
  uint64_t num_rows() const;
  uint64_t num_physical_rows() const;
  const std::shared_ptr<const DeletionVector>& deletion_vector() const;
  const std::vector<std::unique_ptr<FragmentFileReader>>& readers() const;
  // Statistics of the columns of the projected fields (see FragmentFileReader).
  void AddFieldSizes(std::map<uint32_t, FieldStorageStats>* sizes) const;

  // Streaming reads. Set-up errors (a selection that does not fit the
  // fragment, a per-file reader refusing the read) are returned; read errors
  // come as items. Batches are cut before deletions are applied, so a batch
  // may hold fewer rows than `batch_size`, or none. REQUIRES: batch_size >= 1.
  //
  // All physical rows.
  Result<std::unique_ptr<BatchReadTaskStream>> ReadAll(uint32_t batch_size) const;
  // Physical rows start..end; with `skip_deleted`, start..end count live rows
  // and are moved onto the physical rows that hold them. InvalidInput "Invalid
  // read params {} for fragment with {} addressable rows" when the range does
  // not fit (an empty range at the end does not fit either).
  Result<std::unique_ptr<BatchReadTaskStream>> ReadRange(uint32_t start, uint32_t end,
                                                         uint32_t batch_size,
                                                         bool skip_deleted) const;
  // The rows of each range, in the order given. Internal "Invalid read of
  // range {} for fragment {} with {} addressable rows" for a range ending past
  // the physical rows.
  Result<std::unique_ptr<BatchReadTaskStream>> ReadRanges(
      std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size) const;

  // Single-batch reads: one batch with `output_schema` (no rows when nothing
  // is selected or everything selected is deleted).
  //
  // The live rows at `offsets`, in ascending offset order. REQUIRES: offsets
  // ascending.
  Result<arrow::RecordBatchPtr> TakeBatch(const std::vector<uint32_t>& offsets,
                                          std::optional<uint32_t> priority = std::nullopt) const;
  // The live rows of physical rows start..end.
  Result<arrow::RecordBatchPtr> ReadRangeBatch(uint32_t start, uint32_t end) const;

  struct State;

 private:
  explicit FragmentReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantri::quarn
