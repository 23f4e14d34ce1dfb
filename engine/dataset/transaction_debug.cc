#include "engine/dataset/transaction_debug.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/debug_forms.h"
#include "engine/table/debug_forms.h"

namespace vantri::quarn {

namespace transaction_debug_detail {

struct ByteList {
  const std::string& bytes;
};
Status FormatDebug(DebugFormatter& f, const ByteList& value) {
  DebugList list = f.List();
  for (char c : value.bytes) list.Entry(static_cast<uint8_t>(c));
  return list.Finish();
}

Status FormatFilterData(DebugFormatter& f, const KeyExistenceFilter& filter) {
  if (const auto* exact = std::get_if<std::unordered_set<uint64_t>>(&filter.data)) {
    return f.Tuple("ExactKeySetFilter").Value(*exact).Finish();
  }
  const auto& bloom = std::get<BloomKeyFilter>(filter.data);
  return f.Record("BloomFilter")
      .Field("bitmap", ByteList{bloom.bitmap})
      .Field("num_bits", bloom.num_bits)
      .Field("number_of_items", bloom.number_of_items)
      .Field("probability", bloom.probability)
      .Finish();
}

struct FilterData {
  const KeyExistenceFilter& filter;
};
Status FormatDebug(DebugFormatter& f, const FilterData& value) {
  return FormatFilterData(f, value.filter);
}

struct OperationRecord {
  DebugFormatter& f;

  Status operator()(const op::Append& o) const {
    return f.Record("Append").Field("fragments", o.fragments).Finish();
  }
  Status operator()(const op::Delete& o) const {
    return f.Record("Delete")
        .Field("updated_fragments", o.updated_fragments)
        .Field("deleted_fragment_ids", o.deleted_fragment_ids)
        .Field("predicate", o.predicate)
        .Finish();
  }
  Status operator()(const op::Overwrite& o) const {
    return f.Record("Overwrite")
        .Field("fragments", o.fragments)
        .Field("schema", o.schema)
        .Field("config_upsert_values", o.config_upsert_values)
        .Field("initial_bases", o.initial_bases)
        .Finish();
  }
  Status operator()(const op::CreateIndex& o) const {
    return f.Record("CreateIndex")
        .Field("new_indices", o.new_indices)
        .Field("removed_indices", o.removed_indices)
        .Finish();
  }
  Status operator()(const op::Rewrite& o) const {
    return f.Record("Rewrite")
        .Field("groups", o.groups)
        .Field("rewritten_indices", o.rewritten_indices)
        .Field("frag_reuse_index", o.frag_reuse_index)
        .Finish();
  }
  Status operator()(const op::DataReplacement& o) const {
    return f.Record("DataReplacement").Field("replacements", o.replacements).Finish();
  }
  Status operator()(const op::Merge& o) const {
    return f.Record("Merge").Field("fragments", o.fragments).Field("schema", o.schema).Finish();
  }
  Status operator()(const op::Restore& o) const {
    return f.Record("Restore").Field("version", o.version).Finish();
  }
  Status operator()(const op::ReserveFragments& o) const {
    return f.Record("ReserveFragments").Field("num_fragments", o.num_fragments).Finish();
  }
  Status operator()(const op::Update& o) const {
    return f.Record("Update")
        .Field("removed_fragment_ids", o.removed_fragment_ids)
        .Field("updated_fragments", o.updated_fragments)
        .Field("new_fragments", o.new_fragments)
        .Field("fields_modified", o.fields_modified)
        .Field("merged_generations", o.merged_generations)
        .Field("fields_for_preserving_frag_bitmap", o.fields_for_preserving_frag_bitmap)
        .Field("update_mode", o.update_mode)
        .Field("inserted_rows_filter", o.inserted_rows_filter)
        .Finish();
  }
  Status operator()(const op::Project& o) const {
    return f.Record("Project").Field("schema", o.schema).Finish();
  }
  Status operator()(const op::UpdateConfig& o) const {
    return f.Record("UpdateConfig")
        .Field("config_updates", o.config_updates)
        .Field("table_metadata_updates", o.table_metadata_updates)
        .Field("schema_metadata_updates", o.schema_metadata_updates)
        .Field("field_metadata_updates", o.field_metadata_updates)
        .Finish();
  }
  Status operator()(const op::UpdateMemWalState& o) const {
    return f.Record("UpdateMemWalState").Field("merged_generations", o.merged_generations).Finish();
  }
  Status operator()(const op::Clone& o) const {
    return f.Record("Clone")
        .Field("is_shallow", o.is_shallow)
        .Field("ref_name", o.ref_name)
        .Field("ref_version", o.ref_version)
        .Field("ref_path", o.ref_path)
        .Field("branch_name", o.branch_name)
        .Finish();
  }
  Status operator()(const op::UpdateBases& o) const {
    return f.Record("UpdateBases").Field("new_bases", o.new_bases).Finish();
  }
};

}  // namespace transaction_debug_detail

Status FormatDebug(DebugFormatter& f, const RewriteGroup& group) {
  return f.Record("RewriteGroup")
      .Field("old_fragments", group.old_fragments)
      .Field("new_fragments", group.new_fragments)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const RewrittenIndex& index) {
  return f.Record("RewrittenIndex")
      .Field("old_id", DebugUuid{index.old_id})
      .Field("new_id", DebugUuid{index.new_id})
      .Field("new_index_details", DebugAny{index.new_index_details})
      .Field("new_index_version", index.new_index_version)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const DataReplacementGroup& group) {
  return f.Tuple("DataReplacementGroup").Value(group.fragment_id).Value(group.new_file).Finish();
}

Status FormatDebug(DebugFormatter& f, const MergedGeneration& generation) {
  return f.Record("MergedGeneration")
      .Field("region_id", DebugUuid{generation.region_id})
      .Field("generation", generation.generation)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const KeyExistenceFilter& filter) {
  return f.Record("KeyExistenceFilter")
      .Field("field_ids", filter.field_ids)
      .Field("filter", transaction_debug_detail::FilterData{filter})
      .Finish();
}

Status FormatDebug(DebugFormatter& f, UpdateMode mode) {
  return f.WriteText(mode == UpdateMode::kRewriteColumns ? "RewriteColumns" : "RewriteRows");
}

namespace op {
Status FormatDebug(DebugFormatter& f, const Operation& operation) {
  return std::visit(transaction_debug_detail::OperationRecord{f}, operation);
}
}  // namespace op

Status FormatDebug(DebugFormatter& f, const Transaction& transaction) {
  // The properties are optional: a present map prints as Some({..}).
  std::optional<PropertyMap> properties;
  if (transaction.transaction_properties) properties = *transaction.transaction_properties;
  return f.Record("Transaction")
      .Field("read_version", transaction.read_version)
      .Field("uuid", transaction.uuid)
      .Field("operation", transaction.operation)
      .Field("tag", transaction.tag)
      .Field("transaction_properties", properties)
      .Finish();
}

namespace pb {

Status FormatDebug(DebugFormatter& f, const UpdateMapEntry& entry) {
  return f.Record("UpdateMapEntry").Field("key", entry.key).Field("value", entry.value).Finish();
}

Status FormatDebug(DebugFormatter& f, const UpdateMap& map) {
  return f.Record("UpdateMap")
      .Field("update_entries", map.update_entries)
      .Field("replace", map.replace)
      .Finish();
}

}  // namespace pb

}  // namespace vantri::quarn
