#include "engine/dataset/transaction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "engine/core/error.h"
#include "engine/table/schema_codec.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace transaction_detail {

constexpr std::string_view kTransactionsDir = "_transactions";

pb::BasePath BasePathToProto(const BasePath& base) {
  return pb::BasePath{base.id, base.name, base.is_dataset_root, base.path};
}
BasePath BasePathFromProto(const pb::BasePath& base) {
  return BasePath{base.id, base.name, base.is_dataset_root, base.path};
}

std::vector<pb::DataFragment> FragmentsToProto(const std::vector<Fragment>& fragments) {
  std::vector<pb::DataFragment> out;
  out.reserve(fragments.size());
  for (const Fragment& f : fragments) out.push_back(f.ToProtobuf());
  return out;
}

Result<std::vector<Fragment>> FragmentsFromProto(std::vector<pb::DataFragment> messages) {
  std::vector<Fragment> out;
  out.reserve(messages.size());
  for (pb::DataFragment& m : messages) {
    ASSIGN_OR_RETURN(Fragment f, Fragment::FromProtobuf(std::move(m)));
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<pb::IndexMetadata> IndexesToProto(const std::vector<IndexMetadata>& indices) {
  std::vector<pb::IndexMetadata> out;
  out.reserve(indices.size());
  for (const IndexMetadata& index : indices) out.push_back(index.ToProtobuf());
  return out;
}

pb::Uuid UuidToProto(const UuidBytes& uuid) {
  return pb::Uuid{std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size())};
}

std::vector<pb::MergedGeneration> GenerationsToProto(const std::vector<MergedGeneration>& gens) {
  std::vector<pb::MergedGeneration> out;
  out.reserve(gens.size());
  for (const MergedGeneration& g : gens) {
    out.push_back(pb::MergedGeneration{UuidToProto(g.region_id), g.generation});
  }
  return out;
}

Result<std::vector<MergedGeneration>> GenerationsFromProto(
    const std::vector<pb::MergedGeneration>& messages) {
  std::vector<MergedGeneration> out;
  out.reserve(messages.size());
  for (const pb::MergedGeneration& m : messages) {
    ASSIGN_OR_RETURN(UuidBytes region, MergedGenerationRegion(m));
    out.push_back(MergedGeneration{region, m.generation});
  }
  return out;
}

pb::KeyExistenceFilter FilterToProto(const KeyExistenceFilter& filter) {
  pb::KeyExistenceFilter out;
  out.field_ids = filter.field_ids;
  if (const auto* set = std::get_if<std::unordered_set<uint64_t>>(&filter.data)) {
    pb::ExactKeySetFilter exact;
    exact.key_hashes.assign(set->begin(), set->end());
    // Sorted, so that one set always encodes to the same bytes.
    std::sort(exact.key_hashes.begin(), exact.key_hashes.end());
    out.data = std::move(exact);
  } else {
    const auto& bloom = std::get<BloomKeyFilter>(filter.data);
    out.data =
        pb::BloomFilter{bloom.bitmap, bloom.num_bits, bloom.number_of_items, bloom.probability};
  }
  return out;
}

KeyExistenceFilter FilterFromProto(const pb::KeyExistenceFilter& message) {
  KeyExistenceFilter out;
  out.field_ids = message.field_ids;
  if (const auto* bloom = std::get_if<pb::BloomFilter>(&message.data)) {
    pb::BloomFilter b = BloomFilterWithDefaults(*bloom);
    out.data = BloomKeyFilter{b.bitmap, b.num_bits, b.number_of_items, b.probability};
  } else {
    out.data = ExactKeyHashes(message);
  }
  return out;
}

Result<RewrittenIndex> RewrittenIndexFromProto(const pb::RewrittenIndex& message) {
  RewrittenIndex out;
  if (!message.old_id.has_value()) {
    return Error::InvalidInputMessage("required field (old_id) missing from message");
  }
  ASSIGN_OR_RETURN(out.old_id, UuidFromProtobuf(*message.old_id));
  if (!message.new_id.has_value()) {
    return Error::InvalidInputMessage("required field (new_id) missing from message");
  }
  ASSIGN_OR_RETURN(out.new_id, UuidFromProtobuf(*message.new_id));
  if (!message.new_index_details.has_value()) {
    return Error::InvalidInputMessage("new_index_details is a required field");
  }
  out.new_index_details = *message.new_index_details;
  out.new_index_version = message.new_index_version;
  return out;
}

pb::Operation OperationToProto(const Operation& operation) {
  struct Visitor {
    pb::Operation operator()(const op::Append& a) const {
      return pb::Append{FragmentsToProto(a.fragments)};
    }
    pb::Operation operator()(const op::Delete& d) const {
      return pb::Delete{FragmentsToProto(d.updated_fragments), d.deleted_fragment_ids, d.predicate};
    }
    pb::Operation operator()(const op::Overwrite& o) const {
      pb::Overwrite out;
      out.fragments = FragmentsToProto(o.fragments);
      out.schema = FieldsToProtobuf(o.schema.fields);
      if (o.config_upsert_values.has_value()) out.config_upsert_values = *o.config_upsert_values;
      if (o.initial_bases.has_value()) {
        for (const BasePath& b : *o.initial_bases) out.initial_bases.push_back(BasePathToProto(b));
      }
      return out;
    }
    pb::Operation operator()(const op::CreateIndex& c) const {
      return pb::CreateIndex{IndexesToProto(c.new_indices), IndexesToProto(c.removed_indices)};
    }
    pb::Operation operator()(const op::Rewrite& r) const {
      pb::Rewrite out;
      for (const RewriteGroup& g : r.groups) {
        out.groups.push_back(
            pb::RewriteGroup{FragmentsToProto(g.old_fragments), FragmentsToProto(g.new_fragments)});
      }
      for (const RewrittenIndex& ri : r.rewritten_indices) {
        out.rewritten_indices.push_back(
            pb::RewrittenIndex{UuidToProto(ri.old_id), UuidToProto(ri.new_id), ri.new_index_details,
                               ri.new_index_version});
      }
      return out;
    }
    pb::Operation operator()(const op::DataReplacement& d) const {
      pb::DataReplacement out;
      for (const DataReplacementGroup& g : d.replacements) {
        out.replacements.push_back(
            pb::DataReplacementGroup{g.fragment_id, g.new_file.ToProtobuf()});
      }
      return out;
    }
    pb::Operation operator()(const op::Merge& m) const {
      return pb::Merge{FragmentsToProto(m.fragments), FieldsToProtobuf(m.schema.fields), {}};
    }
    pb::Operation operator()(const op::Restore& r) const { return pb::Restore{r.version}; }
    pb::Operation operator()(const op::ReserveFragments& r) const {
      return pb::ReserveFragments{r.num_fragments};
    }
    pb::Operation operator()(const op::Update& u) const {
      pb::Update out;
      out.removed_fragment_ids = u.removed_fragment_ids;
      out.updated_fragments = FragmentsToProto(u.updated_fragments);
      out.new_fragments = FragmentsToProto(u.new_fragments);
      out.fields_modified = u.fields_modified;
      out.merged_generations = GenerationsToProto(u.merged_generations);
      out.fields_for_preserving_frag_bitmap = u.fields_for_preserving_frag_bitmap;
      out.update_mode = u.update_mode == UpdateMode::kRewriteColumns ? 1 : 0;
      if (u.inserted_rows_filter.has_value()) {
        out.inserted_rows = FilterToProto(*u.inserted_rows_filter);
      }
      return out;
    }
    pb::Operation operator()(const op::Project& p) const {
      return pb::Project{FieldsToProtobuf(p.schema.fields)};
    }
    pb::Operation operator()(const op::UpdateConfig& u) const {
      pb::UpdateConfig out;
      out.config_updates = u.config_updates;
      out.table_metadata_updates = u.table_metadata_updates;
      out.schema_metadata_updates = u.schema_metadata_updates;
      out.field_metadata_updates = u.field_metadata_updates;
      return out;
    }
    pb::Operation operator()(const op::UpdateMemWalState& u) const {
      return pb::UpdateMemWalState{GenerationsToProto(u.merged_generations)};
    }
    pb::Operation operator()(const op::Clone& c) const {
      return pb::Clone{c.is_shallow, c.ref_name, c.ref_version, c.ref_path, c.branch_name};
    }
    pb::Operation operator()(const op::UpdateBases& u) const {
      pb::UpdateBases out;
      for (const BasePath& b : u.new_bases) out.new_bases.push_back(BasePathToProto(b));
      return out;
    }
  };
  return std::visit(Visitor{}, operation);
}

Result<Operation> OperationFromProto(pb::Operation message) {
  struct Visitor {
    Result<Operation> operator()(std::monostate) const {
      return Error::Internal("Transaction message did not contain an operation");
    }
    Result<Operation> operator()(pb::Append& a) const {
      ASSIGN_OR_RETURN(auto fragments, FragmentsFromProto(std::move(a.fragments)));
      return Operation(op::Append{std::move(fragments)});
    }
    Result<Operation> operator()(pb::Delete& d) const {
      ASSIGN_OR_RETURN(auto fragments, FragmentsFromProto(std::move(d.updated_fragments)));
      return Operation(op::Delete{std::move(fragments), std::move(d.deleted_fragment_ids),
                                  std::move(d.predicate)});
    }
    Result<Operation> operator()(pb::Overwrite& o) const {
      op::Overwrite out;
      ASSIGN_OR_RETURN(out.fragments, FragmentsFromProto(std::move(o.fragments)));
      ASSIGN_OR_RETURN(out.schema, SchemaFromProtobufFields(o.schema, {}));
      if (!o.config_upsert_values.empty()) out.config_upsert_values = o.config_upsert_values;
      if (!o.initial_bases.empty()) {
        out.initial_bases.emplace();
        for (const pb::BasePath& b : o.initial_bases) {
          out.initial_bases->push_back(BasePathFromProto(b));
        }
      }
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::CreateIndex& c) const {
      op::CreateIndex out;
      ASSIGN_OR_RETURN(out.new_indices, IndexMetadataFromProtobuf(std::move(c.new_indices)));
      ASSIGN_OR_RETURN(out.removed_indices,
                       IndexMetadataFromProtobuf(std::move(c.removed_indices)));
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::Rewrite& r) const {
      op::Rewrite out;
      if (!r.groups.empty()) {
        for (pb::RewriteGroup& g : r.groups) {
          RewriteGroup group;
          ASSIGN_OR_RETURN(group.old_fragments, FragmentsFromProto(std::move(g.old_fragments)));
          ASSIGN_OR_RETURN(group.new_fragments, FragmentsFromProto(std::move(g.new_fragments)));
          out.groups.push_back(std::move(group));
        }
      } else {
        // The older single-group form.
        RewriteGroup group;
        ASSIGN_OR_RETURN(group.old_fragments, FragmentsFromProto(std::move(r.old_fragments)));
        ASSIGN_OR_RETURN(group.new_fragments, FragmentsFromProto(std::move(r.new_fragments)));
        out.groups.push_back(std::move(group));
      }
      for (const pb::RewrittenIndex& ri : r.rewritten_indices) {
        ASSIGN_OR_RETURN(RewrittenIndex converted, RewrittenIndexFromProto(ri));
        out.rewritten_indices.push_back(std::move(converted));
      }
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::DataReplacement& d) const {
      op::DataReplacement out;
      for (pb::DataReplacementGroup& g : d.replacements) {
        if (!g.new_file.has_value()) {
          return Error::InvalidInputMessage("DataReplacementGroup must have a new_file");
        }
        out.replacements.push_back(
            DataReplacementGroup{g.fragment_id, DataFile::FromProtobuf(std::move(*g.new_file))});
      }
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::Merge& m) const {
      op::Merge out;
      ASSIGN_OR_RETURN(out.fragments, FragmentsFromProto(std::move(m.fragments)));
      ASSIGN_OR_RETURN(out.schema, SchemaFromProtobufFields(m.schema, {}));
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::Restore& r) const { return Operation(op::Restore{r.version}); }
    Result<Operation> operator()(pb::ReserveFragments& r) const {
      return Operation(op::ReserveFragments{r.num_fragments});
    }
    Result<Operation> operator()(pb::Update& u) const {
      op::Update out;
      out.removed_fragment_ids = std::move(u.removed_fragment_ids);
      ASSIGN_OR_RETURN(out.updated_fragments, FragmentsFromProto(std::move(u.updated_fragments)));
      ASSIGN_OR_RETURN(out.new_fragments, FragmentsFromProto(std::move(u.new_fragments)));
      out.fields_modified = std::move(u.fields_modified);
      ASSIGN_OR_RETURN(out.merged_generations, GenerationsFromProto(u.merged_generations));
      out.fields_for_preserving_frag_bitmap = std::move(u.fields_for_preserving_frag_bitmap);
      out.update_mode = UpdateModeFromStored(u.update_mode);
      if (u.inserted_rows.has_value()) out.inserted_rows_filter = FilterFromProto(*u.inserted_rows);
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::Project& p) const {
      op::Project out;
      ASSIGN_OR_RETURN(out.schema, SchemaFromProtobufFields(p.schema, {}));
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::UpdateConfig& u) const {
      ASSIGN_OR_RETURN(pb::UpdateConfig normal, NormalizeUpdateConfig(std::move(u)));
      op::UpdateConfig out;
      out.config_updates = std::move(normal.config_updates);
      out.table_metadata_updates = std::move(normal.table_metadata_updates);
      out.schema_metadata_updates = std::move(normal.schema_metadata_updates);
      out.field_metadata_updates = std::move(normal.field_metadata_updates);
      return Operation(std::move(out));
    }
    Result<Operation> operator()(pb::UpdateMemWalState& u) const {
      ASSIGN_OR_RETURN(auto gens, GenerationsFromProto(u.merged_generations));
      return Operation(op::UpdateMemWalState{std::move(gens)});
    }
    Result<Operation> operator()(pb::Clone& c) const {
      return Operation(op::Clone{c.is_shallow, std::move(c.ref_name), c.ref_version,
                                 std::move(c.ref_path), std::move(c.branch_name)});
    }
    Result<Operation> operator()(pb::UpdateBases& u) const {
      op::UpdateBases out;
      for (const pb::BasePath& b : u.new_bases) out.new_bases.push_back(BasePathFromProto(b));
      return Operation(std::move(out));
    }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace transaction_detail

bool IsVectorIndexEntry(const IndexMetadata& index) {
  constexpr std::string_view kSuffix = "VectorIndexDetails";
  if (index.index_details == nullptr) return false;
  const std::string& url = index.index_details->type_url;
  return url.size() >= kSuffix.size() &&
         std::string_view(url).substr(url.size() - kSuffix.size()) == kSuffix;
}

UpdateMap UpdateMapFromUpsertsAndDeletes(const std::map<std::string, std::string>& upserts,
                                         const std::vector<std::string>& deletes) {
  UpdateMap out;
  out.replace = false;
  for (const auto& [k, v] : upserts) out.update_entries.push_back(UpdateMapEntry{k, v});
  for (const std::string& k : deletes) {
    out.update_entries.push_back(UpdateMapEntry{k, std::nullopt});
  }
  return out;
}

UpdateMap ReplacingUpdateMap(const std::map<std::string, std::string>& values) {
  UpdateMap out;
  out.replace = true;
  for (const auto& [k, v] : values) out.update_entries.push_back(UpdateMapEntry{k, v});
  return out;
}

Result<bool> KeyExistenceFilter::Intersects(const KeyExistenceFilter& other) const {
  const auto* mine = std::get_if<std::unordered_set<uint64_t>>(&data);
  const auto* theirs = std::get_if<std::unordered_set<uint64_t>>(&other.data);
  if (mine != nullptr && theirs != nullptr) {
    for (uint64_t hash : *mine) {
      if (theirs->count(hash) != 0) return true;
    }
    return false;
  }
  if (mine != nullptr || theirs != nullptr) return true;
  const auto& a = std::get<BloomKeyFilter>(data);
  const auto& b = std::get<BloomKeyFilter>(other.data);
  if (a.number_of_items != b.number_of_items ||
      std::fabs(a.probability - b.probability) > std::numeric_limits<double>::epsilon()) {
    return Error::InvalidInputMessage(
        StrFormat("Bloom filter config mismatch: ({}, {}) vs ({}, {})", a.number_of_items,
                  a.probability, b.number_of_items, b.probability));
  }
  if (a.bitmap.size() != b.bitmap.size()) {
    return Error::InvalidInputMessage(StrFormat(
        "Cannot compare bloom filters with different sizes: {} bytes vs {} bytes. Both filters "
        "must use the same configuration.",
        a.bitmap.size(), b.bitmap.size()));
  }
  for (size_t i = 0; i < a.bitmap.size(); ++i) {
    if ((static_cast<uint8_t>(a.bitmap[i]) & static_cast<uint8_t>(b.bitmap[i])) != 0) return true;
  }
  return false;
}

std::string_view OperationName(const Operation& operation) {
  static constexpr std::string_view kNames[] = {"Append",
                                                "Delete",
                                                "Overwrite",
                                                "CreateIndex",
                                                "Rewrite",
                                                "DataReplacement",
                                                "Merge",
                                                "Restore",
                                                "ReserveFragments",
                                                "Update",
                                                "Project",
                                                "UpdateConfig",
                                                "UpdateMemWalState",
                                                "Clone",
                                                "UpdateBases"};
  static_assert(std::size(kNames) == std::variant_size_v<Operation>);
  return kNames[operation.index()];
}

std::vector<std::string> UpsertedConfigKeys(const Operation& operation) {
  std::vector<std::string> keys;
  if (const auto* o = std::get_if<op::Overwrite>(&operation)) {
    if (o->config_upsert_values.has_value()) {
      for (const auto& [k, v] : *o->config_upsert_values) keys.push_back(k);
    }
  } else if (const auto* u = std::get_if<op::UpdateConfig>(&operation)) {
    if (u->config_updates.has_value()) {
      for (const UpdateMapEntry& e : u->config_updates->update_entries) {
        if (e.value.has_value()) keys.push_back(e.key);
      }
    }
  }
  return keys;
}

std::vector<std::string> DeletedConfigKeys(const Operation& operation) {
  std::vector<std::string> keys;
  if (const auto* u = std::get_if<op::UpdateConfig>(&operation)) {
    if (u->config_updates.has_value()) {
      for (const UpdateMapEntry& e : u->config_updates->update_entries) {
        if (!e.value.has_value()) keys.push_back(e.key);
      }
    }
  }
  return keys;
}

bool ConfigKeysOverlap(const Operation& a, const Operation& b) {
  const std::vector<std::string> a_set = UpsertedConfigKeys(a);
  const std::vector<std::string> b_set = UpsertedConfigKeys(b);
  std::set<std::string> a_all(a_set.begin(), a_set.end());
  std::set<std::string> b_all(b_set.begin(), b_set.end());
  for (std::string& k : DeletedConfigKeys(a)) a_all.insert(std::move(k));
  for (std::string& k : DeletedConfigKeys(b)) b_all.insert(std::move(k));
  for (const std::string& k : a_set) {
    if (b_all.count(k) != 0) return true;
  }
  for (const std::string& k : b_set) {
    if (a_all.count(k) != 0) return true;
  }
  return false;
}

Transaction Transaction::New(uint64_t read_version, Operation operation,
                             std::optional<std::string> uuid, std::optional<std::string> tag,
                             std::shared_ptr<const PropertyMap> properties) {
  Transaction t;
  t.read_version = read_version;
  if (uuid.has_value()) {
    t.uuid = std::move(*uuid);
  } else {
    Result<std::string> fresh = UuidV4String();
    if (!fresh.ok()) {
      // Two transactions must never share a file name; without randomness we stop.
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n",
                   fresh.status().ToString().c_str());
      std::abort();
    }
    t.uuid = std::move(*fresh);
  }
  t.operation = std::move(operation);
  t.tag = std::move(tag);
  t.transaction_properties = std::move(properties);
  return t;
}

pb::Transaction Transaction::ToProto() const {
  pb::Transaction out;
  out.read_version = read_version;
  out.uuid = uuid;
  out.tag = tag.value_or("");
  if (transaction_properties != nullptr) out.transaction_properties = *transaction_properties;
  out.operation = transaction_detail::OperationToProto(operation);
  return out;
}

Result<Transaction> Transaction::FromProto(pb::Transaction message) {
  Transaction out;
  ASSIGN_OR_RETURN(out.operation,
                   transaction_detail::OperationFromProto(std::move(message.operation)));
  out.uuid = std::move(message.uuid);
  out.read_version = message.read_version;
  if (!message.tag.empty()) out.tag = std::move(message.tag);
  if (!message.transaction_properties.empty()) {
    out.transaction_properties =
        std::make_shared<const PropertyMap>(std::move(message.transaction_properties));
  }
  return out;
}

uint64_t Transaction::DeepSizeOfChildren(DeepSizeContext& /*context*/) const {
  return pb::EncodeTransaction(ToProto()).size();
}

std::string TransactionFileName(const Transaction& transaction) {
  return StrFormat("{}-{}.txn", transaction.read_version, transaction.uuid);
}

ObjectPath TransactionFilePath(const ObjectPath& base, std::string_view name) {
  return base.Child(transaction_detail::kTransactionsDir).ChildEscaped(name);
}

Result<std::string> WriteTransactionFile(const ObjectStore& store, const ObjectPath& base,
                                         const Transaction& transaction) {
  std::string name = TransactionFileName(transaction);
  const std::string bytes = pb::EncodeTransaction(transaction.ToProto());
  Result<WriteResult> put = store.put(TransactionFilePath(base, name), bytes);
  if (!put.ok()) return Error::IO(put.status());
  return name;
}

Result<Transaction> ReadTransactionFile(const ObjectStore& store, const ObjectPath& base,
                                        std::string_view name) {
  ASSIGN_OR_RETURN(ByteBuffer bytes, store.read_all(TransactionFilePath(base, name)));
  Result<pb::Transaction> message = pb::DecodeTransaction(bytes.view());
  if (!message.ok()) return Error::IO(message.status());
  return Transaction::FromProto(std::move(*message));
}

}  // namespace vantri::quarn
