// Options of every data write (`WriteParams`), the write modes and the
// progress observer told when a fragment's data file opens and closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/encoding/version.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

enum class DatasetWriteMode { kCreate = 0, kAppend = 1, kOverwrite = 2 };

// "Create", "Append" or "Overwrite".
std::string_view DatasetWriteModeText(DatasetWriteMode mode);

// Observer of fragment writing. An error of either call ends the write and is
// returned by it. Thread safety: shared between copies of the options; calls
// come from the writing thread only.
class FragmentWriteProgress {
 public:
  virtual ~FragmentWriteProgress() = default;
  virtual std::string DebugText() const = 0;
  // Before anything is written to the fragment's new data file.
  virtual Status Begin(const Fragment& fragment) = 0;
  // After a file closed by a limit was finished, before the fragment receives
  // its data file and row count. Not called for the last file of a stream.
  virtual Status Complete(const Fragment& fragment) = 0;
};

class NoopFragmentWriteProgress final : public FragmentWriteProgress {
 public:
  std::string DebugText() const override { return "NoopFragmentWriteProgress"; }
  Status Begin(const Fragment&) override { return Status::OK(); }
  Status Complete(const Fragment&) override { return Status::OK(); }
};

struct AutoCleanupParams {
  uint64_t interval = 20;
  int64_t older_than_seconds = 1209600;  // 14 days
};

// A value type: copies share `progress` and copy everything else.
struct WriteParams {
  static constexpr uint64_t kDefaultMaxRowsPerFile = 1024 * 1024;
  static constexpr uint64_t kDefaultMaxRowsPerGroup = 1024;
  static constexpr uint64_t kDefaultMaxBytesPerFile = 90ull * 1024 * 1024 * 1024;

  // A file closes once it holds at least this many rows (compared as an
  // unsigned 32-bit number). Must be at least 1.
  uint64_t max_rows_per_file = kDefaultMaxRowsPerFile;
  // Row groups of legacy files only; clamped to max_rows_per_file.
  uint64_t max_rows_per_group = kDefaultMaxRowsPerGroup;
  // A file closes once its written size reaches this many bytes: a trigger
  // checked after each write, not a cap.
  uint64_t max_bytes_per_file = kDefaultMaxBytesPerFile;
  DatasetWriteMode mode = DatasetWriteMode::kCreate;
  std::shared_ptr<FragmentWriteProgress> progress = std::make_shared<NoopFragmentWriteProgress>();
  std::optional<QuarnFileVersion> data_storage_version;
  bool enable_stable_row_ids = false;
  bool enable_v2_manifest_paths = true;
  std::optional<AutoCleanupParams> auto_cleanup = AutoCleanupParams{};
  bool skip_auto_cleanup = false;

  // InvalidInput when a row limit is 0.
  Status Validate() const;
};

}  // namespace vantri::quarn
