// The table format's stored messages, as plain records: the manifest with its
// fragments, data files, deletion files, schema fields and base paths; the
// index section with its entries; the transaction with its fifteen operations.
//
// Each record mirrors one protobuf message field by field. Presence follows
// proto3: a plain member is "absent" at its default and is not written; a
// `std::optional` member keeps presence (written whenever set, also at 0 or
// empty); a `std::variant` is a oneof whose `std::monostate` means no member.
// Maps are ordered here only so that encodings are reproducible; no reader
// depends on the order.
//
// Decoders read the protobuf wire format by the rules of lib/protobuf: unknown
// fields are skipped, later occurrences replace scalars and merge messages, and
// any malformed input fails the whole decode with a `protobuf::DecodeError`
// whose trail names every (message, field) the decoder had entered. Encoders
// never fail.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/file/schema_fields.h"
#include "lib/base/status.h"

namespace vantri::quarn::pb {

// ---------------------------------------------------------------- Manifest

struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

struct WriterVersion {
  std::string library;
  std::string version;
  std::optional<std::string> prerelease;
  std::optional<std::string> build_metadata;
  bool operator==(const WriterVersion&) const = default;
};

struct DataStorageFormat {
  std::string file_format;
  std::string version;
  bool operator==(const DataStorageFormat&) const = default;
};

struct BasePath {
  uint32_t id = 0;
  std::optional<std::string> name;
  bool is_dataset_root = false;
  std::string path;
  bool operator==(const BasePath&) const = default;
};

// A byte range [offset, offset + size) of the file at `path`.
struct ExternalFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const ExternalFile&) const = default;
};

struct DataFile {
  std::string path;
  std::vector<int32_t> fields;
  std::vector<int32_t> column_indices;
  uint32_t file_major_version = 0;
  uint32_t file_minor_version = 0;
  uint64_t file_size_bytes = 0;
  std::optional<uint32_t> base_id;
  bool operator==(const DataFile&) const = default;
};

struct DeletionFile {
  // 0 Array, 1 Bitmap; any other value decodes and is refused later.
  int32_t file_type = 0;
  uint64_t read_version = 0;
  uint64_t id = 0;
  uint64_t num_deleted_rows = 0;
  std::optional<uint32_t> base_id;
  bool operator==(const DeletionFile&) const = default;
};

// One of a fragment's per-row sequences: none, inline bytes or an external range.
using Sequence = std::variant<std::monostate, std::string, ExternalFile>;

struct DataFragment {
  uint64_t id = 0;
  std::vector<DataFile> files;
  std::optional<DeletionFile> deletion_file;
  uint64_t physical_rows = 0;
  Sequence row_id_sequence;                   // 5 inline, 6 external
  Sequence last_updated_at_version_sequence;  // 7 inline, 8 external
  Sequence created_at_version_sequence;       // 9 inline, 10 external
  bool operator==(const DataFragment&) const = default;
};

// `Dictionary` and `Field` (the stored schema records) are engine/file's.

struct Manifest {
  std::vector<Field> fields;
  std::vector<DataFragment> fragments;
  uint64_t version = 0;
  uint64_t version_aux_data = 0;
  std::map<std::string, std::string> schema_metadata;  // values are bytes
  std::optional<uint64_t> index_section;
  std::optional<Timestamp> timestamp;
  std::string tag;
  uint64_t reader_feature_flags = 0;
  uint64_t writer_feature_flags = 0;
  std::optional<uint32_t> max_fragment_id;
  std::string transaction_file;
  std::optional<WriterVersion> writer_version;
  uint64_t next_row_id = 0;
  std::optional<DataStorageFormat> data_format;
  std::map<std::string, std::string> config;
  std::vector<BasePath> base_paths;
  std::map<std::string, std::string> table_metadata;
  std::optional<std::string> branch;
  std::optional<uint64_t> transaction_section;
  bool operator==(const Manifest&) const = default;
};

// ---------------------------------------------------------------- Index entries

struct Uuid {
  std::string uuid;  // 16 bytes when well formed
  bool operator==(const Uuid&) const = default;
};

struct Any {
  std::string type_url;
  std::string value;
  bool operator==(const Any&) const = default;
};

struct IndexMetadata {
  std::optional<Uuid> uuid;
  std::vector<int32_t> fields;
  std::string name;
  uint64_t dataset_version = 0;
  std::string fragment_bitmap;
  std::optional<Any> index_details;
  std::optional<int32_t> index_version;
  std::optional<uint64_t> created_at;
  std::optional<uint32_t> base_id;
  bool operator==(const IndexMetadata&) const = default;
};

// ---------------------------------------------------------------- Transactions

struct Append {
  std::vector<DataFragment> fragments;
  bool operator==(const Append&) const = default;
};

struct Delete {
  std::vector<DataFragment> updated_fragments;
  std::vector<uint64_t> deleted_fragment_ids;
  std::string predicate;
  bool operator==(const Delete&) const = default;
};

struct Overwrite {
  std::vector<DataFragment> fragments;
  std::vector<Field> schema;
  std::map<std::string, std::string> schema_metadata;  // values are bytes
  std::map<std::string, std::string> config_upsert_values;
  std::vector<BasePath> initial_bases;
  bool operator==(const Overwrite&) const = default;
};

struct CreateIndex {
  std::vector<IndexMetadata> new_indices;
  std::vector<IndexMetadata> removed_indices;
  bool operator==(const CreateIndex&) const = default;
};

struct RewriteGroup {
  std::vector<DataFragment> old_fragments;
  std::vector<DataFragment> new_fragments;
  bool operator==(const RewriteGroup&) const = default;
};

struct RewrittenIndex {
  std::optional<Uuid> old_id;
  std::optional<Uuid> new_id;
  std::optional<Any> new_index_details;
  uint32_t new_index_version = 0;
  bool operator==(const RewrittenIndex&) const = default;
};

struct Rewrite {
  std::vector<DataFragment> old_fragments;
  std::vector<DataFragment> new_fragments;
  std::vector<RewriteGroup> groups;
  std::vector<RewrittenIndex> rewritten_indices;
  bool operator==(const Rewrite&) const = default;
};

struct Merge {
  std::vector<DataFragment> fragments;
  std::vector<Field> schema;
  std::map<std::string, std::string> schema_metadata;  // values are bytes
  bool operator==(const Merge&) const = default;
};

struct Restore {
  uint64_t version = 0;
  bool operator==(const Restore&) const = default;
};

struct ReserveFragments {
  uint32_t num_fragments = 0;
  bool operator==(const ReserveFragments&) const = default;
};

struct MergedGeneration {
  std::optional<Uuid> region_id;
  uint64_t generation = 0;
  bool operator==(const MergedGeneration&) const = default;
};

struct ExactKeySetFilter {
  std::vector<uint64_t> key_hashes;
  bool operator==(const ExactKeySetFilter&) const = default;
};

struct BloomFilter {
  std::string bitmap;
  uint32_t num_bits = 0;
  uint64_t number_of_items = 0;
  double probability = 0.0;
  bool operator==(const BloomFilter&) const = default;
};

struct KeyExistenceFilter {
  std::vector<int32_t> field_ids;
  std::variant<std::monostate, ExactKeySetFilter, BloomFilter> data;  // 2, 3
  bool operator==(const KeyExistenceFilter&) const = default;
};

struct Update {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<DataFragment> updated_fragments;
  std::vector<DataFragment> new_fragments;
  std::vector<uint32_t> fields_modified;
  std::vector<MergedGeneration> merged_generations;
  std::vector<uint32_t> fields_for_preserving_frag_bitmap;
  int32_t update_mode = 0;  // 0 RewriteRows, 1 RewriteColumns
  std::optional<KeyExistenceFilter> inserted_rows;
  bool operator==(const Update&) const = default;
};

struct Project {
  std::vector<Field> schema;
  bool operator==(const Project&) const = default;
};

struct UpdateMapEntry {
  std::string key;
  std::optional<std::string> value;  // absent removes the key
  bool operator==(const UpdateMapEntry&) const = default;
};

struct UpdateMap {
  std::vector<UpdateMapEntry> update_entries;
  bool replace = false;
  bool operator==(const UpdateMap&) const = default;
};

struct FieldMetadataUpdate {
  std::map<std::string, std::string> metadata;  // field number 5
  bool operator==(const FieldMetadataUpdate&) const = default;
};

struct UpdateConfig {
  std::map<std::string, std::string> upsert_values;        // legacy
  std::vector<std::string> delete_keys;                    // legacy
  std::map<std::string, std::string> schema_metadata;      // legacy
  std::map<uint32_t, FieldMetadataUpdate> field_metadata;  // legacy
  std::optional<UpdateMap> config_updates;
  std::optional<UpdateMap> table_metadata_updates;
  std::optional<UpdateMap> schema_metadata_updates;
  std::map<int32_t, UpdateMap> field_metadata_updates;
  bool operator==(const UpdateConfig&) const = default;
};

struct DataReplacementGroup {
  uint64_t fragment_id = 0;
  std::optional<DataFile> new_file;
  bool operator==(const DataReplacementGroup&) const = default;
};

struct DataReplacement {
  std::vector<DataReplacementGroup> replacements;
  bool operator==(const DataReplacement&) const = default;
};

struct UpdateMemWalState {
  std::vector<MergedGeneration> merged_generations;
  bool operator==(const UpdateMemWalState&) const = default;
};

struct Clone {
  bool is_shallow = false;
  std::optional<std::string> ref_name;
  uint64_t ref_version = 0;
  std::string ref_path;
  std::optional<std::string> branch_name;
  bool operator==(const Clone&) const = default;
};

struct UpdateBases {
  std::vector<BasePath> new_bases;
  bool operator==(const UpdateBases&) const = default;
};

// The `operation` oneof: alternative i (1..15) is field number 99 + i.
using Operation = std::variant<std::monostate, Append, Delete, Overwrite, CreateIndex, Rewrite,
                               Merge, Restore, ReserveFragments, Update, Project, UpdateConfig,
                               DataReplacement, UpdateMemWalState, Clone, UpdateBases>;

// The field number of the operation held, or 0 for none.
uint32_t OperationFieldNumber(const Operation& operation);
// "Append", "Delete", ...; "" for none.
std::string_view OperationName(const Operation& operation);

struct Transaction {
  uint64_t read_version = 0;
  std::string uuid;
  std::string tag;
  std::map<std::string, std::string> transaction_properties;
  Operation operation;
  bool operator==(const Transaction&) const = default;
};

// ---------------------------------------------------------------- Data-file metadata

// The older data file's statistics section.
struct StatisticsMetadata {
  std::vector<Field> schema;
  std::vector<int32_t> fields;
  uint64_t page_table_position = 0;
  bool operator==(const StatisticsMetadata&) const = default;
};

// The older data file's metadata block.
struct Metadata {
  uint64_t manifest_position = 0;
  std::vector<int32_t> batch_offsets;
  uint64_t page_table_position = 0;
  std::optional<StatisticsMetadata> statistics;  // field 5
  bool operator==(const Metadata&) const = default;
};

// Where the encoding description of a column or page of a current data file lies.
struct DeferredEncoding {
  uint64_t buffer_location = 0;
  uint64_t buffer_length = 0;
  bool operator==(const DeferredEncoding&) const = default;
};
struct DirectEncoding {
  std::string encoding;  // an encoded `Any`
  bool operator==(const DirectEncoding&) const = default;
};
struct NoEncoding {
  bool operator==(const NoEncoding&) const = default;
};
struct Encoding {
  // The oneof `location`: 1 indirect, 2 direct, 3 none.
  std::variant<std::monostate, DeferredEncoding, DirectEncoding, NoEncoding> location;
  bool operator==(const Encoding&) const = default;
};

// ---------------------------------------------------------------- Codecs

// Top-level decoders over exactly one message's bytes (an empty input is the
// default message). Errors are `protobuf::DecodeError`s.
Result<Manifest> DecodeManifest(std::string_view bytes);
// The `indices` of one `IndexSection` message, in stored order.
Result<std::vector<IndexMetadata>> DecodeIndexSection(std::string_view bytes);
Result<Transaction> DecodeTransaction(std::string_view bytes);

// Encoders append to `out`.
void EncodeManifest(const Manifest& message, std::string* out);
void EncodeIndexSection(const std::vector<IndexMetadata>& indices, std::string* out);
void EncodeTransaction(const Transaction& message, std::string* out);
// Only the operation field of a transaction; nothing for no operation.
void EncodeTransactionOperation(const Operation& operation, std::string* out);

// The older data file's metadata block.
Result<Metadata> DecodeLegacyFileMetadata(std::string_view bytes);
void EncodeLegacyFileMetadata(const Metadata& message, std::string* out);
// An `Encoding` message; the writer's form writes it as the length-delimited
// field `number` when present, nothing otherwise.
Result<Encoding> DecodeEncoding(std::string_view bytes);
void EncodeEncodingField(uint32_t number, const std::optional<Encoding>& encoding,
                         std::string* out);

// Convenience forms returning a fresh buffer.
std::string EncodeManifest(const Manifest& message);
std::string EncodeTransaction(const Transaction& message);

}  // namespace vantri::quarn::pb
