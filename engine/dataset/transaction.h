// Transactions: one writer's description of a change to a table, made against
// the version it read. A `Transaction` carries one of fifteen operations; the
// commit loop (commit.h) turns it into the next version.
//
// This header holds the records, their conversions to and from the stored
// `pb::Transaction` message, and the transaction file that every commit writes
// under "_transactions/{read_version}-{uuid}.txn" (one encoded message, no
// framing).
//
// Thread safety: plain values. The property map is shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/core/deep_size.h"
#include "engine/core/schema.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "engine/table/messages.h"
#include "engine/table/transaction_rules.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Names of the two system indexes, compared as whole strings.
inline constexpr std::string_view kFragReuseIndexName = "__quarn_frag_reuse";
inline constexpr std::string_view kMemWalIndexName = "__quarn_mem_wal";

// Whether an index entry is a vector index: its details' type URL ends with
// "VectorIndexDetails".
bool IsVectorIndexEntry(const IndexMetadata& index);

// ---------------------------------------------------------------- Auxiliary records

struct RewriteGroup {
  std::vector<Fragment> old_fragments;
  std::vector<Fragment> new_fragments;
};

struct RewrittenIndex {
  UuidBytes old_id{};
  UuidBytes new_id{};
  pb::Any new_index_details;
  uint32_t new_index_version = 0;
};

struct DataReplacementGroup {
  uint64_t fragment_id = 0;
  DataFile new_file;
};

// An edit of a text map; entries without a value remove their key.
using UpdateMap = pb::UpdateMap;
using UpdateMapEntry = pb::UpdateMapEntry;

// `replace` false: one entry per upsert (map order), then one valueless entry
// per delete key (given order).
UpdateMap UpdateMapFromUpsertsAndDeletes(const std::map<std::string, std::string>& upserts,
                                         const std::vector<std::string>& deletes);
// `replace` true with one entry per pair of `values`.
UpdateMap ReplacingUpdateMap(const std::map<std::string, std::string>& values);

struct MergedGeneration {
  UuidBytes region_id{};
  uint64_t generation = 0;
  bool operator==(const MergedGeneration&) const = default;
};

// The keys of the rows an update inserted: exact key hashes or a bloom filter.
struct BloomKeyFilter {
  std::string bitmap;
  uint32_t num_bits = 0;
  uint64_t number_of_items = 0;
  double probability = 0.0;
};
struct KeyExistenceFilter {
  std::vector<int32_t> field_ids;
  std::variant<std::unordered_set<uint64_t>, BloomKeyFilter> data;

  // Whether the two filters may hold a common key. Two exact sets: a shared
  // hash; two blooms: a shared set bit, after InvalidInput checks that both use
  // one configuration; an exact set against a bloom: true.
  Result<bool> Intersects(const KeyExistenceFilter& other) const;
};

// ---------------------------------------------------------------- Operations

namespace op {

struct Append {
  std::vector<Fragment> fragments;
};
struct Delete {
  std::vector<Fragment> updated_fragments;
  std::vector<uint64_t> deleted_fragment_ids;
  std::string predicate;
};
struct Overwrite {
  std::vector<Fragment> fragments;
  Schema schema;
  std::optional<std::map<std::string, std::string>> config_upsert_values;
  std::optional<std::vector<BasePath>> initial_bases;
};
struct CreateIndex {
  std::vector<IndexMetadata> new_indices;
  std::vector<IndexMetadata> removed_indices;
};
struct Rewrite {
  std::vector<RewriteGroup> groups;
  std::vector<RewrittenIndex> rewritten_indices;
  std::optional<IndexMetadata> frag_reuse_index;
};
struct DataReplacement {
  std::vector<DataReplacementGroup> replacements;
};
struct Merge {
  std::vector<Fragment> fragments;
  Schema schema;
};
struct Restore {
  uint64_t version = 0;
};
struct ReserveFragments {
  uint32_t num_fragments = 0;
};
struct Update {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<Fragment> updated_fragments;
  std::vector<Fragment> new_fragments;
  std::vector<uint32_t> fields_modified;
  std::vector<MergedGeneration> merged_generations;
  std::vector<uint32_t> fields_for_preserving_frag_bitmap;
  std::optional<UpdateMode> update_mode;
  std::optional<KeyExistenceFilter> inserted_rows_filter;
};
struct Project {
  Schema schema;
};
struct UpdateConfig {
  std::optional<UpdateMap> config_updates;
  std::optional<UpdateMap> table_metadata_updates;
  std::optional<UpdateMap> schema_metadata_updates;
  std::map<int32_t, UpdateMap> field_metadata_updates;
};
struct UpdateMemWalState {
  std::vector<MergedGeneration> merged_generations;
};
struct Clone {
  bool is_shallow = false;
  std::optional<std::string> ref_name;
  uint64_t ref_version = 0;
  std::string ref_path;
  std::optional<std::string> branch_name;
};
struct UpdateBases {
  std::vector<BasePath> new_bases;
};

}  // namespace op

// Declaration order is significant: it is the order of `OperationName`'s table.
using Operation =
    std::variant<op::Append, op::Delete, op::Overwrite, op::CreateIndex, op::Rewrite,
                 op::DataReplacement, op::Merge, op::Restore, op::ReserveFragments, op::Update,
                 op::Project, op::UpdateConfig, op::UpdateMemWalState, op::Clone, op::UpdateBases>;

// "Append", "Delete", ..., "UpdateBases"; a static text.
std::string_view OperationName(const Operation& operation);

// Configuration keys an operation sets (Overwrite upserts, UpdateConfig entries
// with a value) and removes (UpdateConfig entries without one).
std::vector<std::string> UpsertedConfigKeys(const Operation& operation);
std::vector<std::string> DeletedConfigKeys(const Operation& operation);
// A key set by either operation is set or removed by the other.
bool ConfigKeysOverlap(const Operation& a, const Operation& b);

// ---------------------------------------------------------------- Transaction

using PropertyMap = std::map<std::string, std::string>;

struct Transaction {
  uint64_t read_version = 0;
  std::string uuid;
  Operation operation;
  std::optional<std::string> tag;
  std::shared_ptr<const PropertyMap> transaction_properties;

  // A transaction with a fresh random version-4 uuid unless `uuid` is given
  // (used as is, unchecked). Aborts when the system random source fails: no
  // transaction may be made without a unique name.
  static Transaction New(uint64_t read_version, Operation operation,
                         std::optional<std::string> uuid = std::nullopt,
                         std::optional<std::string> tag = std::nullopt,
                         std::shared_ptr<const PropertyMap> properties = nullptr);

  pb::Transaction ToProto() const;
  // Errors: Internal "Transaction message did not contain an operation"; the
  // conversion errors of fragments, index entries and uuids; InvalidInput for
  // a mixed-style UpdateConfig, a DataReplacementGroup without new_file, an
  // incomplete RewrittenIndex or MergedGeneration.
  static Result<Transaction> FromProto(pb::Transaction message);

  // Cache weight beyond the record itself (its encoded size as an estimate).
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;
};

// "{read_version}-{uuid}.txn".
std::string TransactionFileName(const Transaction& transaction);
// `base`/_transactions/`name`.
ObjectPath TransactionFilePath(const ObjectPath& base, std::string_view name);

// Stores the transaction at its file path with one unconditional put and
// returns the file name. IO carrying the store's error on failure.
Result<std::string> WriteTransactionFile(const ObjectStore& store, const ObjectPath& base,
                                         const Transaction& transaction);

// Reads and converts the transaction file `name` under `base`. Errors: the
// store's read error; IO for bytes that do not decode; FromProto's errors.
Result<Transaction> ReadTransactionFile(const ObjectStore& store, const ObjectPath& base,
                                        std::string_view name);

}  // namespace vantri::quarn
