#pragma once

// Writing new column values for every row of one fragment into one new data
// file that lines up, row for row, with the fragment's physical rows (deleted
// rows included), so the file can join the fragment's other data files.
//
// The caller pulls the fragment's live rows batch by batch (`Updater::Next`),
// computes the new values of each batch and hands them back
// (`Updater::Update`); `Updater::Finish` completes the file and returns the
// fragment record that lists it. The restore step (`DeletionRestorer`) puts a
// placeholder row back at every deleted position, since the reader delivers
// live rows only and the new file must not drift against the old ones.
//
// Thread safety: an updater (and a restorer) belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/deletion_vector.h"
#include "engine/core/schema.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/fragment_reader.h"
#include "engine/dataset/write_fragments.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class DeletionRestorer {
 public:
  // `deleted_rows`: the fragment's deleted physical row offsets (any order,
  // duplicates ignored). `batch_size`: the row count every batch but the last
  // has, when the reader's batches are fixed by the file (none otherwise).
  DeletionRestorer(std::vector<uint32_t> deleted_rows, std::optional<uint32_t> batch_size);

  // The next batch of live rows in physical order, widened to physical rows:
  // each placeholder holds a copy of the batch's first row (its contents do
  // not matter, the row is deleted). Deleted rows past the last live row join
  // the last batch while it is not full.
  // Errors: NotSupported "Missing too many rows in merge, run compaction to
  // materialize deletions first" (placeholders for an empty batch); Arrow
  // "Failed to add blanks: ..." (gather failure); Internal "Fragment Updater:
  // batch size mismatch: R != S" (a restored batch that is not full while
  // deleted rows remain). After an error the restorer must not be used again.
  Result<arrow::RecordBatchPtr> Restore(const arrow::RecordBatchPtr& batch,
                                        SourceLocation location = SourceLocation::Current());

  // Physical offset of the next batch's first row.
  uint32_t current_row() const noexcept { return current_row_; }
  // True while deleted rows remain that no restored batch has covered.
  bool has_pending() const noexcept { return next_deleted_ < deleted_.size(); }
  const std::optional<uint32_t>& batch_size() const noexcept { return batch_size_; }

 private:
  std::optional<uint32_t> batch_size_;
  std::vector<uint32_t> deleted_;  // ascending, unique
  size_t next_deleted_ = 0;
  uint32_t current_row_ = 0;
};

// The schemas of an update: the dataset's schema with the new columns merged
// in (`final_schema`) and the part of it the new data file holds
// (`write_schema`).
struct UpdaterSchemas {
  Schema write_schema;
  Schema final_schema;
};

// Rows per read batch when the caller names none and QUARN_DEFAULT_BATCH_SIZE
// is unset.
inline constexpr uint32_t kDefaultUpdaterBatchSize = 1024;

class Updater {
 public:
  // An updater over `fragment`, reading through `reader` (opened on that
  // fragment). `deletions`: the fragment's deletion vector (null: none).
  // `schemas`: fixed schemas, else computed at the first `Update`.
  // `batch_size`: rows per read batch; absent takes QUARN_DEFAULT_BATCH_SIZE
  // (read once per process), else 1024. Fails when the reader cannot start.
  static Result<Updater> TryNew(FileFragment fragment, const FragmentReader& reader,
                                std::shared_ptr<const DeletionVector> deletions,
                                std::optional<UpdaterSchemas> schemas,
                                std::optional<uint32_t> batch_size);

  Updater(Updater&&) noexcept;
  Updater& operator=(Updater&&) noexcept;
  ~Updater();

  // The next batch of the fragment's live rows, in physical order; null once
  // the fragment has been read to its end. Batches without rows are skipped:
  // their deleted rows join the neighbouring batches. A read error is
  // returned and leaves the last batch as it was. NotSupported "Missing too
  // many rows in merge, run compaction to materialize deletions first" when
  // the input ends while deleted rows remain uncovered.
  Result<arrow::RecordBatchPtr> Next();

  // Writes the new values of the batch `Next` returned last: one row per row
  // of that batch, in its order. InvalidInput "Fragment Updater: no input data
  // is available before update" before any batch (or after the end);
  // InvalidInput "Fragment Updater: new batch has different size with the
  // source batch: S != N"; the restore step's errors; the errors of merging
  // the schemas, parsing the storage version and opening or writing the file.
  Status Update(const arrow::RecordBatchPtr& batch);

  // Completes the new data file and returns the fragment record with it
  // appended to its files; the record unchanged when nothing was written.
  // REQUIRES: called once, last.
  Result<Fragment> Finish();

  // Set by the first `Update` (or given at construction).
  const std::optional<Schema>& final_schema() const { return final_schema_; }
  const std::optional<Schema>& write_schema() const { return write_schema_; }
  const FileFragment& fragment() const { return fragment_; }

 private:
  Updater(FileFragment fragment, std::unique_ptr<BatchReadTaskStream> input,
          DeletionRestorer restorer, std::optional<UpdaterSchemas> schemas);
  Status OpenWriter(const arrow::Schema& batch_schema);

  FileFragment fragment_;
  std::unique_ptr<BatchReadTaskStream> input_;
  arrow::RecordBatchPtr last_input_;
  std::optional<Schema> final_schema_;
  std::optional<Schema> write_schema_;
  DeletionRestorer restorer_;
  std::unique_ptr<DataFileSink> writer_;
  bool finished_ = false;
};

// The updater of `fragment` (a handle with its dataset). `columns`: the
// columns to read ("_rowid" and "_rowaddr" ask for those meta columns); none
// reads every column. Row addresses are read as well when no data column is
// left to read and "_rowid" was not asked for. The errors of narrowing the
// schema (an unknown column), opening the fragment, loading its deletion
// vector and starting the read.
Result<Updater> MakeFragmentUpdater(const FileFragment& fragment,
                                    const std::optional<std::vector<std::string>>& columns,
                                    std::optional<UpdaterSchemas> schemas,
                                    std::optional<uint32_t> batch_size);

}  // namespace vantri::quarn
