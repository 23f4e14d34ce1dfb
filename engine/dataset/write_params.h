// Options of every data write (`WriteParams`), the write modes and the
// progress observer told when a fragment's data file opens and closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/session.h"
#include "engine/encoding/version.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class CommitHandler;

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

// A registered base location that new data files are written into.
struct WriteTargetBase {
  ObjectPath path;
  std::shared_ptr<ObjectStore> store;
  uint32_t base_id = 0;
  // Data files go under the base's "data" directory, else directly under it.
  bool is_dataset_root = false;
};

// A value type: copies share `progress`, `commit_handler`, `session` and
// `transaction_properties`, and copy everything else.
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
  // How the store of a table opened by URI is opened (existing or new), and
  // the stores of target bases.
  std::optional<ObjectStoreParams> store_params;
  std::shared_ptr<FragmentWriteProgress> progress = std::make_shared<NoopFragmentWriteProgress>();
  // Replaces the handler the location's scheme would choose.
  std::shared_ptr<CommitHandler> commit_handler;
  std::optional<QuarnFileVersion> data_storage_version;
  // For a table this write creates; an existing table keeps its own setting.
  bool enable_stable_row_ids = false;
  bool enable_v2_manifest_paths = true;
  // The caches and store registry with which a table given by URI is opened
  // or created. Absent: the default session.
  std::shared_ptr<Session> session;
  // Recorded in the configuration of a table created in Create mode.
  std::optional<AutoCleanupParams> auto_cleanup = AutoCleanupParams{};
  bool skip_auto_cleanup = false;
  std::shared_ptr<const std::map<std::string, std::string>> transaction_properties;
  // Bases registered with a table this write creates (Create mode only).
  std::optional<std::vector<BasePath>> initial_bases;
  // Registered bases that receive the new data files in turn, by id, or by
  // name or path; at most one of the two.
  std::optional<std::vector<uint32_t>> target_bases;
  std::optional<std::vector<std::string>> target_base_names_or_paths;

  // InvalidInput when a row limit is 0.
  Status Validate() const;
};

}  // namespace vantri::quarn
