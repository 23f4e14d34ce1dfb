#include "engine/index/scalar/mem_wal.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/core/error.h"
#include "engine/index/scalar/index_types.h"
#include "engine/table/transaction_rules.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/protobuf/decode_error.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {

namespace mem_wal_detail {

using protobuf::AppendTrail;
using protobuf::FieldKey;
using protobuf::WireReader;
using protobuf::WireWriter;

// The stored message before its merged generations are checked.
struct StoredCatchup {
  std::string index_name;
  std::vector<pb::MergedGeneration> generations;
};
struct StoredDetails {
  int64_t snapshot_ts_millis = 0;
  uint32_t num_regions = 0;
  std::optional<std::string> inline_snapshots;
  std::vector<RegionSpec> region_specs;
  std::vector<std::string> maintained_indexes;
  std::vector<pb::MergedGeneration> merged_generations;
  std::vector<StoredCatchup> index_catchup;
};

void WriteGeneration(WireWriter& w, uint32_t number, const MergedGeneration& g) {
  w.WriteMessage(number, [&](WireWriter& m) {
    m.WriteMessage(1, [&](WireWriter& u) {
      u.SingularBytes(1, std::string_view(reinterpret_cast<const char*>(g.region_id.data()),
                                          g.region_id.size()));
    });
    m.SingularUInt64(2, g.generation);
  });
}

Status ReadGeneration(WireReader& r, FieldKey key, int budget,
                      std::vector<pb::MergedGeneration>* out) {
  pb::MergedGeneration g;
  TRY(r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
    switch (k.number) {
      case 1:
        // A repeated message field merges into the one already read.
        if (!g.region_id.has_value()) g.region_id.emplace();
        return AppendTrail(r.ReadMessage(k.wire_type, inner,
                                         [&](FieldKey u, int innermost) -> Status {
                                           if (u.number == 1) {
                                             return AppendTrail(
                                                 r.ReadBytes(u.wire_type, &g.region_id->uuid),
                                                 "Uuid", "uuid");
                                           }
                                           return r.SkipField(u, innermost);
                                         }),
                           "MergedGeneration", "region_id");
      case 2:
        return AppendTrail(r.ReadUInt64(k.wire_type, &g.generation), "MergedGeneration",
                           "generation");
      default:
        return r.SkipField(k, inner);
    }
  }));
  out->push_back(std::move(g));
  return Status::OK();
}

Status ReadRegionField(WireReader& r, FieldKey key, int budget, std::vector<RegionField>* out) {
  RegionField f;
  TRY(r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
    switch (k.number) {
      case 1:
        return AppendTrail(r.ReadString(k.wire_type, &f.field_id), "RegionField", "field_id");
      case 2:
        return AppendTrail(r.ReadRepeatedInt32(k.wire_type, &f.source_ids), "RegionField",
                           "source_ids");
      case 3:
        return AppendTrail(r.ReadString(k.wire_type, &f.transform.emplace()), "RegionField",
                           "transform");
      case 4:
        return AppendTrail(r.ReadString(k.wire_type, &f.expression.emplace()), "RegionField",
                           "expression");
      case 5:
        return AppendTrail(r.ReadString(k.wire_type, &f.result_type), "RegionField", "result_type");
      case 6:
        if (k.wire_type != protobuf::WireType::kLengthDelimited) {
          return AppendTrail(
              protobuf::UnexpectedWireType(k.wire_type, protobuf::WireType::kLengthDelimited),
              "RegionField", "parameters");
        }
        return AppendTrail(r.ReadStringMapEntry(inner, &f.parameters), "RegionField", "parameters");
      default:
        return r.SkipField(k, inner);
    }
  }));
  out->push_back(std::move(f));
  return Status::OK();
}

Status ReadRegionSpec(WireReader& r, FieldKey key, int budget, std::vector<RegionSpec>* out) {
  RegionSpec spec;
  TRY(r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
    switch (k.number) {
      case 1:
        return AppendTrail(r.ReadUInt32(k.wire_type, &spec.spec_id), "RegionSpec", "spec_id");
      case 2:
        return AppendTrail(ReadRegionField(r, k, inner, &spec.fields), "RegionSpec", "fields");
      default:
        return r.SkipField(k, inner);
    }
  }));
  out->push_back(std::move(spec));
  return Status::OK();
}

Status ReadCatchup(WireReader& r, FieldKey key, int budget, std::vector<StoredCatchup>* out) {
  StoredCatchup c;
  TRY(r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
    switch (k.number) {
      case 1:
        return AppendTrail(r.ReadString(k.wire_type, &c.index_name), "IndexCatchupProgress",
                           "index_name");
      case 2:
        return AppendTrail(ReadGeneration(r, k, inner, &c.generations), "IndexCatchupProgress",
                           "caught_up_generations");
      default:
        return r.SkipField(k, inner);
    }
  }));
  out->push_back(std::move(c));
  return Status::OK();
}

Result<StoredDetails> DecodeStored(std::string_view bytes) {
  StoredDetails d;
  WireReader r(bytes);
  constexpr std::string_view kMessage = "MemWalIndexDetails";
  TRY(r.ReadTopLevel([&](FieldKey k, int budget) -> Status {
    switch (k.number) {
      case 1:
        return AppendTrail(r.ReadInt64(k.wire_type, &d.snapshot_ts_millis), kMessage,
                           "snapshot_ts_millis");
      case 2:
        return AppendTrail(r.ReadUInt32(k.wire_type, &d.num_regions), kMessage, "num_regions");
      case 3:
        return AppendTrail(r.ReadBytes(k.wire_type, &d.inline_snapshots.emplace()), kMessage,
                           "inline_snapshots");
      case 7:
        return AppendTrail(ReadRegionSpec(r, k, budget, &d.region_specs), kMessage, "region_specs");
      case 8:
        return AppendTrail(r.ReadString(k.wire_type, &d.maintained_indexes.emplace_back()),
                           kMessage, "maintained_indexes");
      case 9:
        return AppendTrail(ReadGeneration(r, k, budget, &d.merged_generations), kMessage,
                           "merged_generations");
      case 10:
        return AppendTrail(ReadCatchup(r, k, budget, &d.index_catchup), kMessage, "index_catchup");
      default:
        return r.SkipField(k, budget);
    }
  }));
  return d;
}

Result<std::vector<MergedGeneration>> ConvertGenerations(
    const std::vector<pb::MergedGeneration>& stored) {
  std::vector<MergedGeneration> out;
  out.reserve(stored.size());
  for (const pb::MergedGeneration& g : stored) {
    ASSIGN_OR_RETURN(MergedGeneration converted, MergedGenerationFromProto(g));
    out.push_back(converted);
  }
  return out;
}

Result<UuidBytes> NewRandomUuid() {
  UuidBytes uuid{};
  TRY(OsRandomBytes(uuid.data(), uuid.size()));
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace mem_wal_detail

std::string EncodeMemWalIndexDetails(const MemWalIndexDetails& details) {
  namespace d = mem_wal_detail;
  std::string out;
  protobuf::WireWriter w(&out);
  w.SingularInt64(1, details.snapshot_ts_millis);
  w.SingularUInt32(2, details.num_regions);
  w.OptionalBytes(3, details.inline_snapshots);
  for (const RegionSpec& spec : details.region_specs) {
    w.WriteMessage(7, [&](protobuf::WireWriter& m) {
      m.SingularUInt32(1, spec.spec_id);
      for (const RegionField& field : spec.fields) {
        // Field 2 of RegionSpec: one message per entry.
        m.WriteMessage(2, [&](protobuf::WireWriter& f) {
          f.SingularString(1, field.field_id);
          f.WritePackedInt32(2, field.source_ids);
          f.OptionalString(3, field.transform);
          f.OptionalString(4, field.expression);
          f.SingularString(5, field.result_type);
          for (const auto& [key, value] : field.parameters) f.WriteStringMapEntry(6, key, value);
        });
      }
    });
  }
  for (const std::string& name : details.maintained_indexes) w.WriteString(8, name);
  for (const MergedGeneration& g : details.merged_generations) d::WriteGeneration(w, 9, g);
  for (const IndexCatchupProgress& c : details.index_catchup) {
    w.WriteMessage(10, [&](protobuf::WireWriter& m) {
      m.SingularString(1, c.index_name);
      for (const MergedGeneration& g : c.caught_up_generations) d::WriteGeneration(m, 2, g);
    });
  }
  return out;
}

Result<MemWalIndexDetails> DecodeMemWalIndexDetails(std::string_view bytes) {
  namespace d = mem_wal_detail;
  Result<d::StoredDetails> stored_or = d::DecodeStored(bytes);
  if (!stored_or.ok()) return Error::IO(stored_or.status());
  d::StoredDetails stored = std::move(stored_or).value();
  MemWalIndexDetails out;
  out.snapshot_ts_millis = stored.snapshot_ts_millis;
  out.num_regions = stored.num_regions;
  out.inline_snapshots = std::move(stored.inline_snapshots);
  out.region_specs = std::move(stored.region_specs);
  out.maintained_indexes = std::move(stored.maintained_indexes);
  ASSIGN_OR_RETURN(out.merged_generations, d::ConvertGenerations(stored.merged_generations));
  for (d::StoredCatchup& c : stored.index_catchup) {
    ASSIGN_OR_RETURN(std::vector<MergedGeneration> generations,
                     d::ConvertGenerations(c.generations));
    out.index_catchup.push_back(
        IndexCatchupProgress{std::move(c.index_name), std::move(generations)});
  }
  return out;
}

Result<MergedGeneration> MergedGenerationFromProto(const pb::MergedGeneration& message) {
  ASSIGN_OR_RETURN(UuidBytes region, MergedGenerationRegion(message));
  return MergedGeneration{region, message.generation};
}

Result<IndexMetadata> NewMemWalIndexMeta(uint64_t version, MemWalIndexDetails details) {
  namespace d = mem_wal_detail;
  IndexMetadata record;
  ASSIGN_OR_RETURN(record.uuid, d::NewRandomUuid());
  record.name = std::string(kMemWalIndexRecordName);
  record.dataset_version = version;
  record.index_details = std::make_shared<const pb::Any>(
      pb::Any{std::string(kMemWalIndexDetailsUrl), EncodeMemWalIndexDetails(details)});
  record.index_version = 0;
  record.created_at_ms = d::NowMillis();
  return record;
}

Result<MemWalIndexDetails> LoadMemWalIndexDetails(const IndexMetadata& record) {
  if (record.index_details == nullptr) {
    return Error::Index("Index details not found for the MemWAL index");
  }
  const pb::Any& any = *record.index_details;
  if (!DetailsUrlEndsWith(any.type_url, "MemWalIndexDetails")) {
    return Error::Index(
        StrFormat("Index details is not for the MemWAL index, but {}", any.type_url));
  }
  const size_t slash = any.type_url.rfind('/');
  if (slash == std::string::npos ||
      std::string_view(any.type_url).substr(slash + 1) != kMemWalIndexDetailsMessage) {
    return Error::IOMessage(
        StrFormat("unexpected type URL.type: expected type URL: \"{}\" (got: \"{}\")",
                  kMemWalIndexDetailsMessage, any.type_url));
  }
  return DecodeMemWalIndexDetails(any.value);
}

Status UpdateMemWalIndexMergedGenerations(std::vector<IndexMetadata>& indices, uint64_t version,
                                          std::vector<MergedGeneration> merged) {
  if (merged.empty()) return Status::OK();
  auto it = std::find_if(indices.begin(), indices.end(),
                         [](const IndexMetadata& r) { return r.name == kMemWalIndexRecordName; });
  MemWalIndexDetails details;
  if (it != indices.end()) {
    const IndexMetadata old = std::move(*it);
    indices.erase(it);
    ASSIGN_OR_RETURN(details, LoadMemWalIndexDetails(old));
    for (const MergedGeneration& g : merged) {
      auto same =
          std::find_if(details.merged_generations.begin(), details.merged_generations.end(),
                       [&](const MergedGeneration& e) { return e.region_id == g.region_id; });
      if (same == details.merged_generations.end()) {
        details.merged_generations.push_back(g);
      } else {
        same->generation = std::max(same->generation, g.generation);
      }
    }
  } else {
    details.merged_generations = std::move(merged);
  }
  ASSIGN_OR_RETURN(IndexMetadata record, NewMemWalIndexMeta(version, std::move(details)));
  indices.push_back(std::move(record));
  return Status::OK();
}

std::string MemWalIndexStatistics(const MemWalIndexDetails& details) {
  json::Value out = json::Value::Object();
  out.Add("num_index_catchup_entries", json::Value::UInt(details.index_catchup.size()));
  out.Add("num_maintained_indexes", json::Value::UInt(details.maintained_indexes.size()));
  out.Add("num_merged_generations", json::Value::UInt(details.merged_generations.size()));
  out.Add("num_region_specs", json::Value::UInt(details.region_specs.size()));
  out.Add("num_regions", json::Value::UInt(details.num_regions));
  return json::WriteCompact(out);
}

}  // namespace vantri::quarn
