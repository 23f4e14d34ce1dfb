// The in-memory records of a table version: `Manifest` with its fragments,
// data files, deletion files, base paths, writer version and data storage
// format; their conversions from and to the stored messages (messages.h); the
// constructors of first and next versions; per-version statistics.
//
// The schema is rebuilt from its stored form, the flat list of field messages
// in depth-first pre-order (schema_codec.h), and written back in that form.
//
// Thread safety: records are plain values; the fragment list is shared
// read-only between copies of a manifest.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/cache_keys.h"
#include "engine/core/deep_size.h"
#include "engine/core/schema.h"
#include "engine/encoding/version.h"
#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// A semantic version: major.minor.patch with optional pre-release and build parts.
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string prerelease;
  std::string build_metadata;
  bool operator==(const SemanticVersion&) const = default;
  // "1.2.3", "1.2.3-beta.1", "1.2.3+b5".
  std::string ToString() const;
  static std::optional<SemanticVersion> Parse(std::string_view text);
};

struct WriterVersion {
  std::string library;
  std::string version;
  std::optional<std::string> prerelease;
  std::optional<std::string> build_metadata;
  bool operator==(const WriterVersion&) const = default;

  // This engine's writer version: library "quarn", version "2.0.0".
  static WriterVersion Current();
  // The writer version of a package version text under library "quarn".
  // REQUIRES: `package_version` parses as a semantic version.
  static WriterVersion FromPackageVersion(std::string_view package_version);
  // The version when the library is "quarn" and every part parses.
  std::optional<SemanticVersion> QuarnLibraryVersion() const;
};

struct DataStorageFormat {
  std::string file_format;
  std::string version;
  bool operator==(const DataStorageFormat&) const = default;

  // File format "quarn" with the resolved version text.
  static DataStorageFormat New(QuarnFileVersion version);
  // DataStorageFormat { file_format: "quarn", version: "2.1" }
  std::string DebugString() const;
};

struct BasePath {
  uint32_t id = 0;
  std::optional<std::string> name;
  bool is_dataset_root = false;
  std::string path;
  bool operator==(const BasePath&) const = default;
};

struct ExternalFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const ExternalFile&) const = default;
};

struct DeletionFile {
  uint64_t read_version = 0;
  uint64_t id = 0;
  DeletionFileType file_type = DeletionFileType::kArrowArray;
  std::optional<uint64_t> num_deleted_rows;
  std::optional<uint32_t> base_id;
  bool operator==(const DeletionFile&) const = default;
};

struct DataFile {
  std::string path;
  std::vector<int32_t> fields;
  std::vector<int32_t> column_indices;
  uint32_t file_major_version = 0;
  uint32_t file_minor_version = 0;
  uint64_t file_size_bytes = 0;  // 0 when not recorded
  std::optional<uint32_t> base_id;
  bool operator==(const DataFile&) const = default;

  pb::DataFile ToProtobuf() const;
  static DataFile FromProtobuf(pb::DataFile message);
};

// A per-row sequence of a fragment: its bytes inline, or a range of another file.
using SequenceMeta = std::variant<std::string, ExternalFile>;

struct Fragment {
  uint64_t id = 0;
  std::vector<DataFile> files;
  std::optional<DeletionFile> deletion_file;
  std::optional<SequenceMeta> row_id_meta;
  std::optional<uint64_t> physical_rows;
  std::optional<SequenceMeta> last_updated_at_version_meta;
  std::optional<SequenceMeta> created_at_version_meta;
  bool operator==(const Fragment&) const = default;

  // NotSupported "Unknown deletion file type" for a file type other than 0 or 1.
  static Result<Fragment> FromProtobuf(pb::DataFragment message);
  pb::DataFragment ToProtobuf() const;
  // physical_rows less the deleted rows when both are known; physical_rows
  // without a deletion file; 0 otherwise.
  uint64_t LiveRows() const;
};

using FragmentList = std::shared_ptr<const std::vector<Fragment>>;

// 0, then the running sum of live rows after each fragment.
std::vector<uint64_t> ComputeFragmentRowOffsets(const std::vector<Fragment>& fragments);
// The one data-file version of all fragments, absent without data files.
// InvalidInput on an unknown pair or on two different versions.
Result<std::optional<QuarnFileVersion>> InferFileVersion(const std::vector<Fragment>& fragments);

struct ManifestSummary {
  uint64_t total_fragments = 0;
  uint64_t total_data_files = 0;
  uint64_t total_files_size = 0;
  uint64_t total_deletion_files = 0;
  uint64_t total_data_file_rows = 0;
  uint64_t total_deletion_file_rows = 0;
  uint64_t total_rows = 0;
  bool operator==(const ManifestSummary&) const = default;
  std::map<std::string, std::string> ToStringMap() const;
};

// Reader feature flag: every fragment carries a row-id sequence.
inline constexpr uint64_t kFlagStableRowIds = 2;
// Writer feature flag: data files are of format 2 (used when inferring).
inline constexpr uint64_t kFlagDataFormatV2 = 4;

struct Manifest {
  Schema schema;

  uint64_t version = 0;
  std::optional<std::string> branch;
  std::optional<WriterVersion> writer_version;
  FragmentList fragments = std::make_shared<const std::vector<Fragment>>();
  uint64_t version_aux_data = 0;
  std::optional<uint64_t> index_section;
  unsigned __int128 timestamp_ns = 0;
  std::optional<std::string> tag;
  uint64_t reader_feature_flags = 0;
  uint64_t writer_feature_flags = 0;
  std::optional<uint32_t> max_fragment_id;
  std::optional<std::string> transaction_file;
  std::optional<uint64_t> transaction_section;
  std::vector<uint64_t> fragment_row_offsets = {0};
  uint64_t next_row_id = 0;
  DataStorageFormat data_storage_format;
  std::map<std::string, std::string> config;
  std::map<std::string, std::string> table_metadata;
  std::map<uint32_t, BasePath> base_paths;

  // Moves the message's parts into a record. Errors: those of
  // `Fragment::FromProtobuf` and `InferFileVersion`; Internal "All fragments
  // must have row ids"; InvalidInput for a field list that is not a tree.
  static Result<Manifest> FromProtobuf(pb::Manifest message);
  pb::Manifest ToProtobuf() const;

  // Version 1 of a new table, stamped with the current writer version.
  static Manifest Initial(Schema schema, FragmentList fragments,
                          DataStorageFormat data_storage_format,
                          std::map<uint32_t, BasePath> base_paths);
  // The version after `previous`, with a new schema and fragments.
  static Manifest Successor(const Manifest& previous, Schema schema, FragmentList fragments);

  ManifestSummary Summary() const;
  // The largest field id of the schema and of every data file; -1 for none.
  int32_t MaxFieldId() const;
  // Estimated heap bytes held beyond the record itself, for cache weighing; a
  // fragment list already in `context` is not counted again.
  size_t DeepSizeOf(DeepSizeContext& context) const;
  // A copy whose files without a base id point at a new dataset-root base path.
  Manifest ShallowClone(std::optional<std::string> ref_name, std::string ref_path,
                        uint32_t ref_base_id, std::optional<std::string> branch,
                        std::string transaction_file) const;
};

}  // namespace vantri::quarn
