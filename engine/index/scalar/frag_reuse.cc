#include "engine/index/scalar/frag_reuse.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/core/error.h"
#include "engine/index/scalar/index_types.h"
#include "engine/io/object_store.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {

namespace frag_reuse_detail {

using protobuf::FieldKey;
using protobuf::WireReader;
using protobuf::WireWriter;

constexpr std::string_view kDetailsFileName = "details.binpb";
constexpr std::string_view kDetailsMessageName = "quarn.table.FragmentReuseIndexDetails";

void WriteDigest(WireWriter& w, uint32_t number, const FragDigest& digest) {
  w.WriteMessage(number, [&](WireWriter& m) {
    m.SingularUInt64(1, digest.id);
    m.SingularUInt64(2, digest.physical_rows);
    m.SingularUInt64(3, digest.num_deleted_rows);
  });
}

Status ReadDigest(WireReader& r, FieldKey key, int budget, std::vector<FragDigest>* out) {
  FragDigest digest;
  TRY(r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
    switch (k.number) {
      case 1:
        return r.ReadUInt64(k.wire_type, &digest.id);
      case 2:
        return r.ReadUInt64(k.wire_type, &digest.physical_rows);
      case 3:
        return r.ReadUInt64(k.wire_type, &digest.num_deleted_rows);
      default:
        return r.SkipField(k, inner);
    }
  }));
  out->push_back(digest);
  return Status::OK();
}

Status ReadGroup(WireReader& r, FieldKey key, int budget, std::vector<FragReuseGroup>* out) {
  FragReuseGroup group;
  TRY(r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
    switch (k.number) {
      case 1:
        return r.ReadBytes(k.wire_type, &group.changed_row_addrs);
      case 2:
        return ReadDigest(r, k, inner, &group.old_frags);
      case 3:
        return ReadDigest(r, k, inner, &group.new_frags);
      default:
        return r.SkipField(k, inner);
    }
  }));
  out->push_back(std::move(group));
  return Status::OK();
}

Status ReadVersion(WireReader& r, FieldKey key, int budget, std::vector<FragReuseVersion>* out) {
  FragReuseVersion version;
  TRY(r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
    switch (k.number) {
      case 1:
        return r.ReadUInt64(k.wire_type, &version.dataset_version);
      case 3:
        return ReadGroup(r, k, inner, &version.groups);
      default:
        return r.SkipField(k, inner);
    }
  }));
  out->push_back(std::move(version));
  return Status::OK();
}

// The stored `content` of the details message.
struct StoredContent {
  enum class Kind { kNone, kInline, kExternal };
  Kind kind = Kind::kNone;
  std::vector<FragReuseVersion> versions;
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
};

Result<StoredContent> DecodeDetails(std::string_view bytes) {
  StoredContent content;
  WireReader r(bytes);
  TRY(r.ReadTopLevel([&](FieldKey key, int budget) -> Status {
    if (key.number == 1) {
      // A content of the other kind replaces; two inline ones merge.
      if (content.kind != StoredContent::Kind::kInline) content = StoredContent{};
      content.kind = StoredContent::Kind::kInline;
      return r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
        if (k.number == 1) return ReadVersion(r, k, inner, &content.versions);
        return r.SkipField(k, inner);
      });
    }
    if (key.number == 2) {
      if (content.kind != StoredContent::Kind::kExternal) content = StoredContent{};
      content.kind = StoredContent::Kind::kExternal;
      return r.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) -> Status {
        switch (k.number) {
          case 1:
            return r.ReadString(k.wire_type, &content.path);
          case 2:
            return r.ReadUInt64(k.wire_type, &content.offset);
          case 3:
            return r.ReadUInt64(k.wire_type, &content.size);
          default:
            return r.SkipField(k, inner);
        }
      });
    }
    return r.SkipField(key, budget);
  }));
  return content;
}

Result<UuidBytes> RandomUuid() {
  UuidBytes bytes{};
  TRY(OsRandomBytes(bytes.data(), bytes.size()));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

int64_t NowMillis() {
  UtcTimestamp now = UtcTimestamp::Now();
  return now.seconds * 1000 + static_cast<int64_t>(now.nanos / 1000000);
}

Status InvalidDetails(std::string message, SourceLocation location = SourceLocation::Current()) {
  return Error::CorruptFileMessage("fragment reuse index details", std::move(message), location);
}

}  // namespace frag_reuse_detail

uint64_t FragReuseIndexDetails::DeepSizeOfChildren(DeepSizeContext&) const {
  uint64_t total = versions.capacity() * sizeof(FragReuseVersion);
  for (const FragReuseVersion& version : versions) {
    total += version.groups.capacity() * sizeof(FragReuseGroup);
    for (const FragReuseGroup& group : version.groups) {
      total += group.changed_row_addrs.capacity() +
               (group.old_frags.capacity() + group.new_frags.capacity()) * sizeof(FragDigest);
    }
  }
  return total;
}

std::string EncodeInlineContent(const std::vector<FragReuseVersion>& versions) {
  std::string out;
  protobuf::WireWriter w(&out);
  for (const FragReuseVersion& version : versions) {
    w.WriteMessage(1, [&](protobuf::WireWriter& v) {
      v.SingularUInt64(1, version.dataset_version);
      for (const FragReuseGroup& group : version.groups) {
        v.WriteMessage(3, [&](protobuf::WireWriter& g) {
          g.SingularBytes(1, group.changed_row_addrs);
          for (const FragDigest& d : group.old_frags) frag_reuse_detail::WriteDigest(g, 2, d);
          for (const FragDigest& d : group.new_frags) frag_reuse_detail::WriteDigest(g, 3, d);
        });
      }
    });
  }
  return out;
}

Result<std::vector<FragReuseVersion>> DecodeInlineContent(std::string_view bytes) {
  std::vector<FragReuseVersion> versions;
  protobuf::WireReader r(bytes);
  TRY(r.ReadTopLevel([&](protobuf::FieldKey key, int budget) -> Status {
    if (key.number == 1) return frag_reuse_detail::ReadVersion(r, key, budget, &versions);
    return r.SkipField(key, budget);
  }));
  return versions;
}

pb::Any InlineFragReuseDetailsAny(const std::vector<FragReuseVersion>& versions) {
  std::string value;
  protobuf::WireWriter w(&value);
  w.WriteBytes(1, EncodeInlineContent(versions));
  return pb::Any{std::string(kFragReuseIndexDetailsUrl), std::move(value)};
}

std::string FragDigestListText(const std::vector<FragDigest>& digests) {
  std::vector<std::string> parts;
  parts.reserve(digests.size());
  for (const FragDigest& d : digests) {
    parts.push_back(StrFormat("FragDigest {{ id: {}, physical_rows: {}, num_deleted_rows: {} }}",
                              d.id, d.physical_rows, d.num_deleted_rows));
  }
  return StrCat("[", StrJoin(parts, ", "), "]");
}

Result<FragDigest> DigestFragment(const Fragment& fragment) {
  if (!fragment.physical_rows.has_value()) {
    return Error::Internal("Fragment doesn't have physical rows recorded");
  }
  FragDigest digest;
  digest.id = fragment.id;
  digest.physical_rows = *fragment.physical_rows;
  if (fragment.deletion_file.has_value()) {
    digest.num_deleted_rows = fragment.deletion_file->num_deleted_rows.value_or(0);
  }
  return digest;
}

Result<std::vector<FragDigest>> DigestFragments(const std::vector<Fragment>& fragments) {
  std::vector<FragDigest> digests;
  digests.reserve(fragments.size());
  for (const Fragment& f : fragments) {
    ASSIGN_OR_RETURN(FragDigest digest, DigestFragment(f));
    digests.push_back(digest);
  }
  return digests;
}

Result<RowAddrMapping> TransposeRowAddrs(const RowAddrTreeMap& moved,
                                         const std::vector<FragDigest>& old_frags,
                                         const std::vector<FragDigest>& new_frags,
                                         uint64_t* unmatched, uint64_t max_reserved) {
  std::optional<RowAddrTreeMapIter> pairing = moved.RowAddrs();
  std::optional<RowAddrTreeMapIter> walk = moved.RowAddrs();
  if (!pairing.has_value() || !walk.has_value()) {
    return Error::Internal("the moved row addresses select a whole fragment");
  }
  if (old_frags.empty()) return Error::Internal("a rewrite without old fragments");
  uint64_t deleted = 0;
  for (const FragDigest& old : old_frags) deleted += old.num_deleted_rows;
  RowAddrMapping mapping;
  mapping.reserve(std::min(moved.Len().value_or(0) + deleted, max_reserved));

  // The k-th smallest moved address went to the k-th row of the new fragments.
  size_t new_frag = 0;
  uint64_t new_offset = 0;
  auto next_new = [&]() -> std::optional<uint64_t> {
    while (new_frag < new_frags.size()) {
      const FragDigest& f = new_frags[new_frag];
      const uint64_t rows = static_cast<uint32_t>(f.physical_rows);
      if (new_offset < rows) return (f.id << 32) | new_offset++;
      ++new_frag;
      new_offset = 0;
    }
    return std::nullopt;
  };
  while (true) {
    std::optional<uint64_t> old_addr = pairing->Next();
    if (!old_addr.has_value()) break;
    std::optional<uint64_t> new_addr = next_new();
    if (!new_addr.has_value()) break;
    mapping[*old_addr] = *new_addr;
  }

  // Every other address of the old fragments is gone.
  std::optional<uint64_t> next_moved = walk->Next();
  for (const FragDigest& old : old_frags) {
    for (uint64_t offset = 0; offset < old.physical_rows; ++offset) {
      const uint64_t addr = (old.id << 32) | (offset & 0xFFFFFFFFULL);
      if (next_moved.has_value() && *next_moved == addr) {
        next_moved = walk->Next();
        continue;
      }
      mapping.emplace(addr, std::nullopt);
    }
  }
  if (unmatched != nullptr) {
    uint64_t left = 0;
    for (; next_moved.has_value(); next_moved = walk->Next()) ++left;
    *unmatched = left;
  }
  return mapping;
}

Result<RowAddrMapping> MapRewrittenRowAddrs(const FragReuseGroup& group) {
  Result<RowAddrTreeMap> changed_or = RowAddrTreeMap::DeserializeTreemap(group.changed_row_addrs);
  if (!changed_or.ok()) {
    return frag_reuse_detail::InvalidDetails(
        StrCat("changed row addresses do not parse: ", changed_or.status().ToString()));
  }
  if (group.old_frags.empty())
    return frag_reuse_detail::InvalidDetails("group without old fragments");
  for (const FragDigest& old : group.old_frags) {
    if (old.physical_rows == 0) {
      return frag_reuse_detail::InvalidDetails(
          StrFormat("old fragment {} has no physical rows", old.id));
    }
    // Row offsets are 32-bit; a larger count cannot describe real rows.
    if (old.physical_rows > std::numeric_limits<uint32_t>::max() ||
        old.id > std::numeric_limits<uint32_t>::max()) {
      return frag_reuse_detail::InvalidDetails(
          StrFormat("old fragment {} has an impossible id or row count", old.id));
    }
    if (old.num_deleted_rows > old.physical_rows) {
      return frag_reuse_detail::InvalidDetails(
          StrFormat("old fragment {} deletes {} of its {} rows", old.id, old.num_deleted_rows,
                    old.physical_rows));
    }
  }
  for (const FragDigest& added : group.new_frags) {
    if (added.id > std::numeric_limits<uint32_t>::max()) {
      return frag_reuse_detail::InvalidDetails(
          StrFormat("new fragment {} has an impossible id", added.id));
    }
  }
  uint64_t unmatched = 0;
  // The counts come from stored details: reserve no more than a bounded hint.
  constexpr uint64_t kMaxReserved = uint64_t{1} << 20;
  ASSIGN_OR_RETURN(
      RowAddrMapping mapping,
      TransposeRowAddrs(*changed_or, group.old_frags, group.new_frags, &unmatched, kMaxReserved));
  if (unmatched > 0) {
    return frag_reuse_detail::InvalidDetails(
        StrFormat("{} changed row address(es) lie outside the old fragments", unmatched));
  }
  return mapping;
}

Result<FragReuseIndex> FragReuseIndex::FromDetails(UuidBytes uuid, FragReuseIndexDetails details) {
  FragReuseIndex index;
  index.uuid_ = uuid;
  index.row_id_maps_.reserve(details.versions.size());
  for (const FragReuseVersion& version : details.versions) {
    RowAddrMapping merged;
    for (const FragReuseGroup& group : version.groups) {
      ASSIGN_OR_RETURN(RowAddrMapping group_map, MapRewrittenRowAddrs(group));
      for (auto& [old_addr, new_addr] : group_map) merged[old_addr] = new_addr;
    }
    index.row_id_maps_.push_back(std::move(merged));
  }
  index.details_ = std::move(details);
  return index;
}

std::optional<uint64_t> FragReuseIndex::RemapRowId(uint64_t row_addr) const {
  std::optional<uint64_t> current = row_addr;
  for (const RowAddrMapping& map : row_id_maps_) {
    auto it = map.find(*current);
    if (it == map.end()) continue;
    current = it->second;
    if (!current.has_value()) return std::nullopt;
  }
  return current;
}

Result<RowAddrTreeMap> FragReuseIndex::RemapRowAddrsTreeMap(const RowAddrTreeMap& map) const {
  std::optional<RowAddrTreeMapIter> addrs = map.RowAddrs();
  if (!addrs.has_value()) {
    return Error::InvalidInputMessage(
        "a row set selecting whole fragments cannot be moved through the fragment reuse index");
  }
  RowAddrTreeMap out;
  while (std::optional<uint64_t> addr = addrs->Next()) {
    if (std::optional<uint64_t> moved = RemapRowId(*addr)) out.Insert(*moved);
  }
  return out;
}

Result<arrow::RecordBatchPtr> FragReuseIndex::RemapRowIdsRecordBatch(
    const arrow::RecordBatch& batch, int row_id_position) const {
  if (batch.num_columns() != 2 || (row_id_position != 0 && row_id_position != 1) ||
      batch.column(row_id_position)->type()->id() != arrow::UInt64()->id()) {
    return Error::InvalidInputMessage(
        "row ids are remapped only in a batch of two columns with a UInt64 row-id column");
  }
  const arrow::Array& ids = *batch.column(row_id_position);
  arrow::PrimitiveView<uint64_t> view(ids);
  arrow::NumericBuilder<uint64_t> new_ids(arrow::UInt64());
  arrow::NumericBuilder<uint64_t> kept(arrow::UInt64());
  for (int64_t i = 0; i < view.length(); ++i) {
    if (view.IsNull(i)) continue;
    if (std::optional<uint64_t> moved = RemapRowId(view.Value(i))) {
      new_ids.Append(*moved);
      kept.Append(static_cast<uint64_t>(i));
    }
  }
  auto to_engine = [](Status s) { return FromArrowError(s); };
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr id_array, new_ids.Finish(), to_engine);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr positions, kept.Finish(), to_engine);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr values,
                        arrow::Take(*batch.column(1 - row_id_position), *positions), to_engine);
  arrow::ArrayVector columns(2);
  columns[static_cast<size_t>(row_id_position)] = std::move(id_array);
  columns[static_cast<size_t>(1 - row_id_position)] = std::move(values);
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr out,
                        arrow::RecordBatch::Make(batch.schema(), std::move(columns)), to_engine);
  return out;
}

Status FragReuseIndex::UpdateFragmentBitmap(Bitmap& bitmap) const {
  for (const FragReuseVersion& version : details_.versions) {
    for (const FragReuseGroup& group : version.groups) {
      size_t present = 0;
      for (const FragDigest& old : group.old_frags) {
        if (bitmap.Remove(static_cast<uint32_t>(old.id))) ++present;
      }
      if (present == 0) continue;
      if (present != group.old_frags.size()) {
        return Error::InvalidInputMessage(
            StrFormat("The compaction plan included a rewrite group that was a split of indexed "
                      "and non-indexed data: {}",
                      FragDigestListText(group.old_frags)));
      }
      for (const FragDigest& f : group.new_frags) bitmap.Add(static_cast<uint32_t>(f.id));
    }
  }
  return Status::OK();
}

std::string FragReuseIndex::Statistics() const {
  return StrFormat("{{\"num_versions\":{}}}", details_.versions.size());
}

uint64_t FragReuseIndex::DeepSizeOfChildren(DeepSizeContext& context) const {
  uint64_t total = details_.DeepSizeOfChildren(context);
  for (const RowAddrMapping& map : row_id_maps_) {
    total += map.size() * (sizeof(uint64_t) + sizeof(std::optional<uint64_t>) + sizeof(void*)) +
             map.bucket_count() * sizeof(void*);
  }
  return total;
}

Result<std::shared_ptr<const FragReuseIndexDetails>> LoadFragReuseIndexDetails(
    const Dataset& dataset, const IndexMetadata& record) {
  if (record.index_details == nullptr ||
      !DetailsUrlEndsWith(record.index_details->type_url, "FragmentReuseIndexDetails")) {
    return Error::Index("Index details is not for the fragment reuse index");
  }
  const pb::Any& any = *record.index_details;
  const size_t slash = any.type_url.rfind('/');
  if (slash == std::string::npos ||
      std::string_view(any.type_url).substr(slash + 1) != frag_reuse_detail::kDetailsMessageName) {
    return Error::IOMessage(StrFormat("the details type {} is not {}", any.type_url,
                                      frag_reuse_detail::kDetailsMessageName));
  }
  Result<frag_reuse_detail::StoredContent> content_or = frag_reuse_detail::DecodeDetails(any.value);
  if (!content_or.ok()) return Error::IO(content_or.status());
  frag_reuse_detail::StoredContent content = std::move(content_or).value();
  auto details = std::make_shared<FragReuseIndexDetails>();
  switch (content.kind) {
    case frag_reuse_detail::StoredContent::Kind::kNone:
      return Error::Index("Index details content is not found");
    case frag_reuse_detail::StoredContent::Kind::kInline:
      details->versions = std::move(content.versions);
      break;
    case frag_reuse_detail::StoredContent::Kind::kExternal: {
      // The file lies in the record's own index directory; its name is one
      // segment there, never a path of its own.
      const ObjectPath path = dataset.base()
                                  .Child("_indices")
                                  .Child(UuidToString(record.uuid))
                                  .ChildEscaped(content.path);
      if (content.offset > std::numeric_limits<uint64_t>::max() - content.size) {
        return Error::IOMessage("fragment reuse details range overflows");
      }
      ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader, dataset.object_store()->open(path));
      Result<ByteBuffer> bytes = reader->GetRange(content.offset, content.offset + content.size);
      if (!bytes.ok()) return Error::IO(bytes.status());
      Result<std::vector<FragReuseVersion>> versions = DecodeInlineContent(bytes->view());
      if (!versions.ok()) return Error::IO(versions.status());
      details->versions = std::move(versions).value();
      break;
    }
  }
  return std::shared_ptr<const FragReuseIndexDetails>(std::move(details));
}

Result<IndexMetadata> NewFragReuseIndexRecord(const Dataset& dataset,
                                              const std::optional<IndexMetadata>& replaced,
                                              std::vector<FragReuseVersion> versions,
                                              std::optional<Bitmap> fragment_bitmap) {
  ASSIGN_OR_RETURN(UuidBytes uuid, frag_reuse_detail::RandomUuid());
  std::stable_sort(versions.begin(), versions.end(),
                   [](const FragReuseVersion& a, const FragReuseVersion& b) {
                     return a.dataset_version < b.dataset_version;
                   });
  std::string inline_content = EncodeInlineContent(versions);
  std::string value;
  protobuf::WireWriter w(&value);
  if (inline_content.size() <= kFragReuseInlineLimit) {
    w.WriteBytes(1, inline_content);
  } else {
    const ObjectPath path = dataset.base()
                                .Child("_indices")
                                .Child(UuidToString(uuid))
                                .Child(frag_reuse_detail::kDetailsFileName);
    ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> writer, dataset.object_store()->create(path));
    Status written = writer->Write(inline_content);
    if (!written.ok()) return Error::IO(written);
    ASSIGN_OR_RETURN(WriteResult done, writer->Shutdown());
    static_cast<void>(done);
    w.WriteMessage(2, [&](protobuf::WireWriter& e) {
      e.SingularString(1, frag_reuse_detail::kDetailsFileName);
      e.SingularUInt64(2, 0);
      e.SingularUInt64(3, inline_content.size());
    });
  }
  IndexMetadata record;
  record.uuid = uuid;
  record.name = std::string(kFragReuseIndexRecordName);
  record.dataset_version = dataset.version_number();
  record.fragment_bitmap = std::move(fragment_bitmap);
  record.index_details = std::make_shared<const pb::Any>(
      pb::Any{std::string(kFragReuseIndexDetailsUrl), std::move(value)});
  record.index_version = replaced.has_value() ? replaced->index_version : 0;
  record.created_at_ms = frag_reuse_detail::NowMillis();
  return record;
}

}  // namespace vantri::quarn
