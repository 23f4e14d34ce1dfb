// Codecs of the transaction message and its operations.
#include "engine/table/codec_internal.h"

namespace vantri::quarn::pb {

namespace transaction_codec_detail {

constexpr uint32_t kFirstOperationNumber = 100;
constexpr uint32_t kLastOperationNumber = 114;

// Map entries whose value is a message, keyed by a 32-bit number.
template <typename K, typename V, typename ReadKey>
Status ReadMessageMapEntry(WireReader& r, int budget, std::map<K, V>* map, ReadKey read_key) {
  K key{};
  V value{};
  TRY(r.ReadMapEntry(budget, [&](FieldKey k, int inner) -> Status {
    if (k.number == 1) return read_key(k.wire_type, &key);
    if (k.number == 2) return ReadInto(r, k.wire_type, inner, &value);
    return r.SkipField(k, inner);
  }));
  map->insert_or_assign(key, std::move(value));
  return Status::OK();
}

bool IsDefault(const FieldMetadataUpdate& m) { return m.metadata.empty(); }
bool IsDefault(const UpdateMap& m) { return m.update_entries.empty() && !m.replace; }

// Key (field 1) then value (field 2), each left out at its default.
template <typename V, typename WriteKey>
void WriteMessageMapEntry(WireWriter& w, uint32_t number, WriteKey write_key, const V& value) {
  w.WriteMessage(number, [&](WireWriter& entry) {
    write_key(entry);
    if (!IsDefault(value)) WriteNested(entry, 2, value);
  });
}

}  // namespace transaction_codec_detail

// ---------------------------------------------------------------- Data operations

Status MergeField(WireReader& r, FieldKey key, int budget, Append* m) {
  if (key.number == 1) {
    return Trail(ReadAppend(r, key.wire_type, budget, &m->fragments), "Append", "fragments");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const Append& m) { WriteEach(w, 1, m.fragments); }

Status MergeField(WireReader& r, FieldKey key, int budget, Delete* m) {
  constexpr std::string_view kMsg = "Delete";
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->updated_fragments), kMsg,
                   "updated_fragments");
    case 2:
      return Trail(r.ReadRepeatedUInt64(key.wire_type, &m->deleted_fragment_ids), kMsg,
                   "deleted_fragment_ids");
    case 3:
      return Trail(r.ReadString(key.wire_type, &m->predicate), kMsg, "predicate");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Delete& m) {
  WriteEach(w, 1, m.updated_fragments);
  w.WritePackedUInt64(2, m.deleted_fragment_ids);
  w.SingularString(3, m.predicate);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Overwrite* m) {
  constexpr std::string_view kMsg = "Overwrite";
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->fragments), kMsg, "fragments");
    case 2:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->schema), kMsg, "schema");
    case 3:
      return Trail(r.ReadStringMapEntry(budget, &m->schema_metadata, /*bytes_value=*/true), kMsg,
                   "schema_metadata");
    case 4:
      return Trail(r.ReadStringMapEntry(budget, &m->config_upsert_values), kMsg,
                   "config_upsert_values");
    case 5:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->initial_bases), kMsg, "initial_bases");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Overwrite& m) {
  WriteEach(w, 1, m.fragments);
  WriteEach(w, 2, m.schema);
  WriteStringMap(w, 3, m.schema_metadata);
  WriteStringMap(w, 4, m.config_upsert_values);
  WriteEach(w, 5, m.initial_bases);
}

Status MergeField(WireReader& r, FieldKey key, int budget, CreateIndex* m) {
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->new_indices), "CreateIndex",
                   "new_indices");
    case 2:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->removed_indices), "CreateIndex",
                   "removed_indices");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const CreateIndex& m) {
  WriteEach(w, 1, m.new_indices);
  WriteEach(w, 2, m.removed_indices);
}

Status MergeField(WireReader& r, FieldKey key, int budget, RewriteGroup* m) {
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->old_fragments), "RewriteGroup",
                   "old_fragments");
    case 2:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->new_fragments), "RewriteGroup",
                   "new_fragments");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const RewriteGroup& m) {
  WriteEach(w, 1, m.old_fragments);
  WriteEach(w, 2, m.new_fragments);
}

Status MergeField(WireReader& r, FieldKey key, int budget, RewrittenIndex* m) {
  constexpr std::string_view kMsg = "RewrittenIndex";
  switch (key.number) {
    case 1:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->old_id), kMsg, "old_id");
    case 2:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->new_id), kMsg, "new_id");
    case 3:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->new_index_details), kMsg,
                   "new_index_details");
    case 4:
      return Trail(r.ReadUInt32(key.wire_type, &m->new_index_version), kMsg, "new_index_version");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const RewrittenIndex& m) {
  WriteNestedIfPresent(w, 1, m.old_id);
  WriteNestedIfPresent(w, 2, m.new_id);
  WriteNestedIfPresent(w, 3, m.new_index_details);
  w.SingularUInt32(4, m.new_index_version);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Rewrite* m) {
  constexpr std::string_view kMsg = "Rewrite";
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->old_fragments), kMsg, "old_fragments");
    case 2:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->new_fragments), kMsg, "new_fragments");
    case 3:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->groups), kMsg, "groups");
    case 4:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->rewritten_indices), kMsg,
                   "rewritten_indices");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Rewrite& m) {
  WriteEach(w, 1, m.old_fragments);
  WriteEach(w, 2, m.new_fragments);
  WriteEach(w, 3, m.groups);
  WriteEach(w, 4, m.rewritten_indices);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Merge* m) {
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->fragments), "Merge", "fragments");
    case 2:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->schema), "Merge", "schema");
    case 3:
      return Trail(r.ReadStringMapEntry(budget, &m->schema_metadata, /*bytes_value=*/true), "Merge",
                   "schema_metadata");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Merge& m) {
  WriteEach(w, 1, m.fragments);
  WriteEach(w, 2, m.schema);
  WriteStringMap(w, 3, m.schema_metadata);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Restore* m) {
  if (key.number == 1) return Trail(r.ReadUInt64(key.wire_type, &m->version), "Restore", "version");
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const Restore& m) { w.SingularUInt64(1, m.version); }

Status MergeField(WireReader& r, FieldKey key, int budget, ReserveFragments* m) {
  if (key.number == 1) {
    return Trail(r.ReadUInt32(key.wire_type, &m->num_fragments), "ReserveFragments",
                 "num_fragments");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const ReserveFragments& m) { w.SingularUInt32(1, m.num_fragments); }

Status MergeField(WireReader& r, FieldKey key, int budget, DataReplacementGroup* m) {
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt64(key.wire_type, &m->fragment_id), "DataReplacementGroup",
                   "fragment_id");
    case 2:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->new_file), "DataReplacementGroup",
                   "new_file");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const DataReplacementGroup& m) {
  w.SingularUInt64(1, m.fragment_id);
  WriteNestedIfPresent(w, 2, m.new_file);
}

Status MergeField(WireReader& r, FieldKey key, int budget, DataReplacement* m) {
  if (key.number == 1) {
    return Trail(ReadAppend(r, key.wire_type, budget, &m->replacements), "DataReplacement",
                 "replacements");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const DataReplacement& m) { WriteEach(w, 1, m.replacements); }

// ---------------------------------------------------------------- Update and filters

Status MergeField(WireReader& r, FieldKey key, int budget, MergedGeneration* m) {
  switch (key.number) {
    case 1:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->region_id), "MergedGeneration",
                   "region_id");
    case 2:
      return Trail(r.ReadUInt64(key.wire_type, &m->generation), "MergedGeneration", "generation");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const MergedGeneration& m) {
  WriteNestedIfPresent(w, 1, m.region_id);
  w.SingularUInt64(2, m.generation);
}

Status MergeField(WireReader& r, FieldKey key, int budget, ExactKeySetFilter* m) {
  if (key.number == 1) {
    return Trail(r.ReadRepeatedUInt64(key.wire_type, &m->key_hashes), "ExactKeySetFilter",
                 "key_hashes");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const ExactKeySetFilter& m) { w.WritePackedUInt64(1, m.key_hashes); }

Status MergeField(WireReader& r, FieldKey key, int budget, BloomFilter* m) {
  constexpr std::string_view kMsg = "BloomFilter";
  switch (key.number) {
    case 1:
      return Trail(r.ReadBytes(key.wire_type, &m->bitmap), kMsg, "bitmap");
    case 2:
      return Trail(r.ReadUInt32(key.wire_type, &m->num_bits), kMsg, "num_bits");
    case 3:
      return Trail(r.ReadUInt64(key.wire_type, &m->number_of_items), kMsg, "number_of_items");
    case 4:
      return Trail(r.ReadDouble(key.wire_type, &m->probability), kMsg, "probability");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const BloomFilter& m) {
  w.SingularBytes(1, m.bitmap);
  w.SingularUInt32(2, m.num_bits);
  w.SingularUInt64(3, m.number_of_items);
  // Left out only when equal to 0.0: minus zero is dropped, a NaN is kept.
  if (!(m.probability == 0.0)) w.WriteDouble(4, m.probability);
}

Status MergeField(WireReader& r, FieldKey key, int budget, KeyExistenceFilter* m) {
  constexpr std::string_view kMsg = "KeyExistenceFilter";
  switch (key.number) {
    case 1:
      return Trail(r.ReadRepeatedInt32(key.wire_type, &m->field_ids), kMsg, "field_ids");
    case 2:
      return Trail(protobuf::ReadOneofMember<1>(
                       &m->data,
                       [&](ExactKeySetFilter* f) { return ReadInto(r, key.wire_type, budget, f); }),
                   kMsg, "data");
    case 3:
      return Trail(
          protobuf::ReadOneofMember<2>(
              &m->data, [&](BloomFilter* f) { return ReadInto(r, key.wire_type, budget, f); }),
          kMsg, "data");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const KeyExistenceFilter& m) {
  w.WritePackedInt32(1, m.field_ids);
  if (const auto* exact = std::get_if<ExactKeySetFilter>(&m.data)) WriteNested(w, 2, *exact);
  if (const auto* bloom = std::get_if<BloomFilter>(&m.data)) WriteNested(w, 3, *bloom);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Update* m) {
  constexpr std::string_view kMsg = "Update";
  const WireType wt = key.wire_type;
  switch (key.number) {
    case 1:
      return Trail(r.ReadRepeatedUInt64(wt, &m->removed_fragment_ids), kMsg,
                   "removed_fragment_ids");
    case 2:
      return Trail(ReadAppend(r, wt, budget, &m->updated_fragments), kMsg, "updated_fragments");
    case 3:
      return Trail(ReadAppend(r, wt, budget, &m->new_fragments), kMsg, "new_fragments");
    case 4:
      return Trail(r.ReadRepeatedUInt32(wt, &m->fields_modified), kMsg, "fields_modified");
    case 5:
      return Trail(ReadAppend(r, wt, budget, &m->merged_generations), kMsg, "merged_generations");
    case 6:
      return Trail(r.ReadRepeatedUInt32(wt, &m->fields_for_preserving_frag_bitmap), kMsg,
                   "fields_for_preserving_frag_bitmap");
    case 7:
      return Trail(r.ReadInt32(wt, &m->update_mode), kMsg, "update_mode");
    case 8:
      return Trail(ReadOptional(r, wt, budget, &m->inserted_rows), kMsg, "inserted_rows");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Update& m) {
  w.WritePackedUInt64(1, m.removed_fragment_ids);
  WriteEach(w, 2, m.updated_fragments);
  WriteEach(w, 3, m.new_fragments);
  w.WritePackedUInt32(4, m.fields_modified);
  WriteEach(w, 5, m.merged_generations);
  w.WritePackedUInt32(6, m.fields_for_preserving_frag_bitmap);
  w.SingularInt32(7, m.update_mode);
  WriteNestedIfPresent(w, 8, m.inserted_rows);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Project* m) {
  if (key.number == 1) {
    return Trail(ReadAppend(r, key.wire_type, budget, &m->schema), "Project", "schema");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const Project& m) { WriteEach(w, 1, m.schema); }

// ---------------------------------------------------------------- UpdateConfig

Status MergeField(WireReader& r, FieldKey key, int budget, UpdateMapEntry* m) {
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->key), "UpdateMapEntry", "key");
    case 2:
      return Trail(r.ReadString(key.wire_type, &m->value.emplace()), "UpdateMapEntry", "value");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const UpdateMapEntry& m) {
  w.SingularString(1, m.key);
  w.OptionalString(2, m.value);
}

Status MergeField(WireReader& r, FieldKey key, int budget, UpdateMap* m) {
  switch (key.number) {
    case 1:
      return Trail(ReadAppend(r, key.wire_type, budget, &m->update_entries), "UpdateMap",
                   "update_entries");
    case 2:
      return Trail(r.ReadBool(key.wire_type, &m->replace), "UpdateMap", "replace");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const UpdateMap& m) {
  WriteEach(w, 1, m.update_entries);
  w.SingularBool(2, m.replace);
}

Status MergeField(WireReader& r, FieldKey key, int budget, FieldMetadataUpdate* m) {
  if (key.number == 5) {
    return Trail(r.ReadStringMapEntry(budget, &m->metadata), "FieldMetadataUpdate", "metadata");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const FieldMetadataUpdate& m) { WriteStringMap(w, 5, m.metadata); }

Status MergeField(WireReader& r, FieldKey key, int budget, UpdateConfig* m) {
  using transaction_codec_detail::ReadMessageMapEntry;
  constexpr std::string_view kMsg = "UpdateConfig";
  const WireType wt = key.wire_type;
  switch (key.number) {
    case 1:
      return Trail(r.ReadStringMapEntry(budget, &m->upsert_values), kMsg, "upsert_values");
    case 2:
      return Trail(r.ReadString(wt, &m->delete_keys.emplace_back()), kMsg, "delete_keys");
    case 3:
      return Trail(r.ReadStringMapEntry(budget, &m->schema_metadata), kMsg, "schema_metadata");
    case 4:
      return Trail(ReadMessageMapEntry(r, budget, &m->field_metadata,
                                       [&](WireType t, uint32_t* k) { return r.ReadUInt32(t, k); }),
                   kMsg, "field_metadata");
    case 6:
      return Trail(ReadOptional(r, wt, budget, &m->config_updates), kMsg, "config_updates");
    case 7:
      return Trail(ReadOptional(r, wt, budget, &m->table_metadata_updates), kMsg,
                   "table_metadata_updates");
    case 8:
      return Trail(ReadOptional(r, wt, budget, &m->schema_metadata_updates), kMsg,
                   "schema_metadata_updates");
    case 9:
      return Trail(ReadMessageMapEntry(r, budget, &m->field_metadata_updates,
                                       [&](WireType t, int32_t* k) { return r.ReadInt32(t, k); }),
                   kMsg, "field_metadata_updates");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const UpdateConfig& m) {
  using transaction_codec_detail::WriteMessageMapEntry;
  WriteStringMap(w, 1, m.upsert_values);
  for (const std::string& k : m.delete_keys) w.WriteString(2, k);
  WriteStringMap(w, 3, m.schema_metadata);
  for (const auto& [id, update] : m.field_metadata) {
    WriteMessageMapEntry(
        w, 4, [id = id](WireWriter& e) { e.SingularUInt32(1, id); }, update);
  }
  WriteNestedIfPresent(w, 6, m.config_updates);
  WriteNestedIfPresent(w, 7, m.table_metadata_updates);
  WriteNestedIfPresent(w, 8, m.schema_metadata_updates);
  for (const auto& [id, update] : m.field_metadata_updates) {
    WriteMessageMapEntry(
        w, 9, [id = id](WireWriter& e) { e.SingularInt32(1, id); }, update);
  }
}

// ---------------------------------------------------------------- Other operations

Status MergeField(WireReader& r, FieldKey key, int budget, UpdateMemWalState* m) {
  if (key.number == 1) {
    return Trail(ReadAppend(r, key.wire_type, budget, &m->merged_generations), "UpdateMemWalState",
                 "merged_generations");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const UpdateMemWalState& m) {
  WriteEach(w, 1, m.merged_generations);
}

Status MergeField(WireReader& r, FieldKey key, int budget, Clone* m) {
  constexpr std::string_view kMsg = "Clone";
  switch (key.number) {
    case 1:
      return Trail(r.ReadBool(key.wire_type, &m->is_shallow), kMsg, "is_shallow");
    case 2:
      return Trail(r.ReadString(key.wire_type, &m->ref_name.emplace()), kMsg, "ref_name");
    case 3:
      return Trail(r.ReadUInt64(key.wire_type, &m->ref_version), kMsg, "ref_version");
    case 4:
      return Trail(r.ReadString(key.wire_type, &m->ref_path), kMsg, "ref_path");
    case 5:
      return Trail(r.ReadString(key.wire_type, &m->branch_name.emplace()), kMsg, "branch_name");
    default:
      return r.SkipField(key, budget);
  }
}
void EncodeBody(WireWriter& w, const Clone& m) {
  w.SingularBool(1, m.is_shallow);
  w.OptionalString(2, m.ref_name);
  w.SingularUInt64(3, m.ref_version);
  w.SingularString(4, m.ref_path);
  w.OptionalString(5, m.branch_name);
}

Status MergeField(WireReader& r, FieldKey key, int budget, UpdateBases* m) {
  if (key.number == 1) {
    return Trail(ReadAppend(r, key.wire_type, budget, &m->new_bases), "UpdateBases", "new_bases");
  }
  return r.SkipField(key, budget);
}
void EncodeBody(WireWriter& w, const UpdateBases& m) { WriteEach(w, 1, m.new_bases); }

// ---------------------------------------------------------------- Transaction

namespace transaction_codec_detail {

template <size_t I>
Status ReadOperation(WireReader& r, WireType wire_type, int budget, Operation* op) {
  return protobuf::ReadOneofMember<I>(op, [&](std::variant_alternative_t<I, Operation>* m) {
    return ReadInto(r, wire_type, budget, m);
  });
}

template <size_t... I>
Status DispatchOperation(WireReader& r, FieldKey key, int budget, Operation* op,
                         std::index_sequence<I...>) {
  Status status;
  const size_t index = key.number - kFirstOperationNumber + 1;
  const bool matched =
      ((index == I + 1 ? (status = ReadOperation<I + 1>(r, key.wire_type, budget, op), true)
                       : false) ||
       ...);
  static_cast<void>(matched);
  return status;
}

constexpr std::string_view kOperationNames[] = {
    "",           "Append",       "Delete",          "Overwrite",         "CreateIndex",
    "Rewrite",    "Merge",        "Restore",         "ReserveFragments",  "Update",
    "Project",    "UpdateConfig", "DataReplacement", "UpdateMemWalState", "Clone",
    "UpdateBases"};

}  // namespace transaction_codec_detail

uint32_t OperationFieldNumber(const Operation& operation) {
  if (operation.index() == 0) return 0;
  return static_cast<uint32_t>(operation.index()) +
         transaction_codec_detail::kFirstOperationNumber - 1;
}

std::string_view OperationName(const Operation& operation) {
  return transaction_codec_detail::kOperationNames[operation.index()];
}

Status MergeField(WireReader& r, FieldKey key, int budget, Transaction* m) {
  using namespace transaction_codec_detail;
  constexpr std::string_view kMsg = "Transaction";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt64(key.wire_type, &m->read_version), kMsg, "read_version");
    case 2:
      return Trail(r.ReadString(key.wire_type, &m->uuid), kMsg, "uuid");
    case 3:
      return Trail(r.ReadString(key.wire_type, &m->tag), kMsg, "tag");
    case 4:
      return Trail(r.ReadStringMapEntry(budget, &m->transaction_properties), kMsg,
                   "transaction_properties");
    default:
      break;
  }
  if (key.number < kFirstOperationNumber || key.number > kLastOperationNumber) {
    return r.SkipField(key, budget);
  }
  return Trail(DispatchOperation(r, key, budget, &m->operation,
                                 std::make_index_sequence<std::variant_size_v<Operation> - 1>()),
               kMsg, "operation");
}

void EncodeTransactionOperation(const Operation& operation, std::string* out) {
  if (operation.index() == 0) return;
  WireWriter w(out);
  const uint32_t number = OperationFieldNumber(operation);
  std::visit(
      [&](const auto& op) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(op)>, std::monostate>) {
          WriteNested(w, number, op);
        }
      },
      operation);
}

void EncodeBody(WireWriter& w, const Transaction& m) {
  w.SingularUInt64(1, m.read_version);
  w.SingularString(2, m.uuid);
  w.SingularString(3, m.tag);
  WriteStringMap(w, 4, m.transaction_properties);
}

Result<Transaction> DecodeTransaction(std::string_view bytes) {
  return DecodeTopLevel<Transaction>(bytes);
}

void EncodeTransaction(const Transaction& message, std::string* out) {
  {
    WireWriter w(out);
    EncodeBody(w, message);
  }
  EncodeTransactionOperation(message.operation, out);
}

std::string EncodeTransaction(const Transaction& message) {
  std::string out;
  EncodeTransaction(message, &out);
  return out;
}

}  // namespace vantri::quarn::pb
