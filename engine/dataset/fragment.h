// `FileFragment`: the handle on one fragment of a table version — its data
// files, its deletion file and the counts derived from them — and the commit
// hook that fills in physical row counts missing from fragment records.
//
// Thread safety: a `FileFragment` is an immutable value over an immutable
// table version; every method may run on any thread at once (the caches it
// reads through synchronise themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/cache.h"
#include "engine/core/deletion_vector.h"
#include "engine/dataset/commit.h"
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
// the dataset root its `base_id` names.
Result<ObjectPath> DataFileLocation(const CommitTable& table, const DataFile& file);

class FileFragment {
 public:
  FileFragment(CommitTable table, Fragment fragment)
      : table_(std::move(table)), fragment_(std::move(fragment)) {}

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

 private:
  CommitTable table_;
  Fragment fragment_;
};

// The row count of the data file at `location`, its metadata read once per
// path through `cache` (the table's metadata cache).
Result<uint64_t> DataFileRowCount(const ObjectStore& store, const QuarnCache& cache,
                                  const ObjectPath& location);

// Installs `FileFragment::PhysicalRows` (reading the data files, whatever the
// record says) as the commit's `physical_rows` hook, keeping the other hooks.
void InstallFragmentCommitHooks();

}  // namespace vantri::quarn
