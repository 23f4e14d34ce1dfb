#include "engine/index/scalar/index_text.h"

#include <vector>

#include "engine/table/debug_forms.h"

namespace vantri::quarn {

Status FormatDebug(DebugFormatter& f, const FragDigest& digest) {
  return f.Record("FragDigest")
      .Field("id", digest.id)
      .Field("physical_rows", digest.physical_rows)
      .Field("num_deleted_rows", digest.num_deleted_rows)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const FragReuseGroup& group) {
  std::vector<uint8_t> bytes(group.changed_row_addrs.begin(), group.changed_row_addrs.end());
  return f.Record("FragReuseGroup")
      .Field("changed_row_addrs", bytes)
      .Field("old_frags", group.old_frags)
      .Field("new_frags", group.new_frags)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const FragReuseVersion& version) {
  return f.Record("FragReuseVersion")
      .Field("dataset_version", version.dataset_version)
      .Field("groups", version.groups)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const FragReuseIndexDetails& details) {
  return f.Record("FragReuseIndexDetails").Field("versions", details.versions).Finish();
}

Status FormatDebug(DebugFormatter& f, const FragReuseIndex& index) {
  // The index keeps its maps private; they are rebuilt from the details it
  // was made from, which `FromDetails` already validated.
  std::vector<RowAddrMapping> maps;
  for (const FragReuseVersion& version : index.details().versions) {
    RowAddrMapping merged;
    for (const FragReuseGroup& group : version.groups) {
      Result<RowAddrMapping> group_map = MapRewrittenRowAddrs(group);
      if (!group_map.ok()) continue;
      for (auto& [old_addr, new_addr] : *group_map) merged[old_addr] = new_addr;
    }
    maps.push_back(std::move(merged));
  }
  return f.Record("FragReuseIndex")
      .Field("uuid", DebugUuid{index.uuid()})
      .Field("row_id_maps", maps)
      .Field("details", index.details())
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const OrderableScalarValue& value) {
  return f.WriteText(sql::ScalarDebugString(value.value()));
}

}  // namespace vantri::quarn
