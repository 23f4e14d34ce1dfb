// `FileFragment`: the handle on one fragment of a table version — its data
// files, its deletion file and the counts derived from them — and the commit
// hook that fills in physical row counts missing from fragment records.
//
// Thread safety: a `FileFragment` is an immutable value over an immutable
// table version; every method may run on any thread at once (the caches it
// reads through synchronise themselves).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/bitmap.h"
#include "engine/core/cache.h"
#include "engine/core/deletion_vector.h"
#include "engine/core/schema.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/fragment_reader.h"
#include "engine/io/object_path.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The extension of data files ("{stem}.quarn").
inline constexpr std::string_view kDataFileExtension = "quarn";

// A fresh random data-file stem: 50 characters taken from a new version-4
// UUID, its first three bytes as 24 binary digits then its other 13 bytes as
// 26 lowercase hexadecimal digits. Aborts the process when the operating
// system cannot supply random bytes (a name that might repeat could overwrite
// another version's data).
std::string RandomFileStem();

// Where `file` lies: "{root}/data/{path}", the root being the table's base or
// the dataset root its `base_id` names. InvalidInput "base_path id {} not
// found for data_file {}" when the manifest has no base path of that id.
Result<ObjectPath> DataFileLocation(const CommitTable& table, const DataFile& file);

class FileFragment {
 public:
  // A handle over the commit path's view of a table: counts and deletions
  // only (`Open` and `ExtendDeletions` need a dataset and fail without one).
  FileFragment(CommitTable table, Fragment fragment);
  // The handle of one fragment record of `dataset`'s manifest.
  FileFragment(std::shared_ptr<const Dataset> dataset, Fragment fragment);

  const Fragment& metadata() const { return fragment_; }
  uint64_t id() const { return fragment_.id; }

  // Rows stored in the data files, deleted ones included. The recorded count
  // is used when the manifest has a writer version; otherwise the first data
  // file's footer is read. NotFound "Fragment {} does not contain any data"
  // without data files; Internal "The data file {} did not have any fields
  // contained in the dataset schema".
  Result<uint64_t> PhysicalRows() const;
  // Deleted rows: the recorded count, else the deletion vector's size.
  Result<uint64_t> CountDeletions() const;
  // The deletion vector (through the metadata cache); none without a
  // deletion file. A deletion file that cannot be read is an error.
  Result<std::shared_ptr<const DeletionVector>> GetDeletionVector() const;
  // Live rows: physical rows less deleted rows.
  Result<uint64_t> CountRows() const;

  // Opens a reader of the `projection` fields (a projection of the dataset
  // schema, by field id) with the meta columns `options` asks for. Fields no
  // data file holds read as nulls. NotFound "No data files found for schema:
  // {}, fragment_id={}" when nothing is to be read; NotSupported for data
  // files of the older format; the errors of opening the files, reading the
  // deletion vector or (with stable row ids) loading the row-id sequence, the
  // first in that order. The deletion vector and the row-id sequence load on
  // the I/O pool while the data files open one after another (inline when
  // called on an I/O pool thread).
  Result<FragmentReader> Open(const Schema& projection,
                              const FragmentReadOptions& options = {}) const;
  // The reader of one data file for the projected fields it holds (the whole
  // dataset schema without `projection`); none when it holds none of them.
  // A file on another base path is read through that base path's store;
  // InvalidInput "Dataset base path with ID {} not found" when the manifest
  // has no base path of its id. A file size asked of the store is kept in
  // this handle (and its copies) for later opens.
  Result<std::unique_ptr<FragmentFileReader>> OpenReader(const DataFile& file,
                                                         const Schema* projection,
                                                         const FragmentReadOptions& options) const;

  // Writes a deletion file holding the fragment's deletions and `offsets`
  // and returns the fragment record that refers to it (without a deletion
  // file when nothing is deleted). None, and nothing written, when every
  // physical row is now deleted. Internal "Deletion vector includes rows that
  // aren't in the fragment. ..." when offsets lie past the physical rows.
  // The current record, the manifest and the cached vector are not changed.
  // Form of the written vector: from no deletions, a bitmap when at least
  // 5,000 offsets are added, else a set; a set grows and turns into a bitmap
  // above 5,000 offsets; a bitmap stays one.
  Result<std::optional<Fragment>> ExtendDeletions(const Bitmap& offsets) const;

  // The dataset the handle was made from; null for a commit-path handle.
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }

 private:
  Result<std::shared_ptr<const Dataset>> RequireDataset() const;

  CommitTable table_;
  Fragment fragment_;
  std::shared_ptr<const Dataset> dataset_;
  // The size of each data file, by position in `fragment_.files`: the
  // recorded size, or the one the store told an open (0 while unknown), so
  // later opens through this handle or its copies do not ask again.
  std::shared_ptr<std::atomic<uint64_t>[]> file_sizes_;
};

// The handles of every fragment of `dataset`, in manifest order.
std::vector<FileFragment> GetFileFragments(const std::shared_ptr<const Dataset>& dataset);
// The handle of the first fragment whose id is `id`; none when there is none.
std::optional<FileFragment> GetFileFragment(const std::shared_ptr<const Dataset>& dataset,
                                            uint64_t id);

// The row count of the data file at `location`, its metadata read once per
// path through `cache` (the table's metadata cache).
Result<uint64_t> DataFileRowCount(const ObjectStore& store, const QuarnCache& cache,
                                  const ObjectPath& location);

// Sets `FileFragment::PhysicalRows` (reading the data files, whatever the
// record says) as the `physical_rows` hook of `hooks`.
void InstallFragmentCommitHooks(CommitHooks& hooks);

}  // namespace vantri::quarn
