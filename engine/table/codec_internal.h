// Field-level codecs shared by the message codecs of this folder.
//
// `MergeField(r, key, budget, m)` reads one field of message `m` whose key was
// just read, where `budget` is the message's own nesting budget (unknown fields
// are skipped with it; nested messages read their fields with one less).
// `EncodeBody(w, m)` writes a message's fields in ascending number.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/table/messages.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn::pb {

using protobuf::FieldKey;
using protobuf::WireReader;
using protobuf::WireType;
using protobuf::WireWriter;

#define VANTRI_PB_DECLARE(M)                                        \
  Status MergeField(WireReader& r, FieldKey key, int budget, M* m); \
  void EncodeBody(WireWriter& w, const M& m)

VANTRI_PB_DECLARE(Timestamp);
VANTRI_PB_DECLARE(WriterVersion);
VANTRI_PB_DECLARE(DataStorageFormat);
VANTRI_PB_DECLARE(BasePath);
VANTRI_PB_DECLARE(ExternalFile);
VANTRI_PB_DECLARE(DataFile);
VANTRI_PB_DECLARE(DeletionFile);
VANTRI_PB_DECLARE(DataFragment);
VANTRI_PB_DECLARE(Dictionary);
VANTRI_PB_DECLARE(Field);
VANTRI_PB_DECLARE(Manifest);
VANTRI_PB_DECLARE(Uuid);
VANTRI_PB_DECLARE(Any);
VANTRI_PB_DECLARE(IndexMetadata);
VANTRI_PB_DECLARE(Append);
VANTRI_PB_DECLARE(Delete);
VANTRI_PB_DECLARE(Overwrite);
VANTRI_PB_DECLARE(CreateIndex);
VANTRI_PB_DECLARE(RewriteGroup);
VANTRI_PB_DECLARE(RewrittenIndex);
VANTRI_PB_DECLARE(Rewrite);
VANTRI_PB_DECLARE(Merge);
VANTRI_PB_DECLARE(Restore);
VANTRI_PB_DECLARE(ReserveFragments);
VANTRI_PB_DECLARE(MergedGeneration);
VANTRI_PB_DECLARE(ExactKeySetFilter);
VANTRI_PB_DECLARE(BloomFilter);
VANTRI_PB_DECLARE(KeyExistenceFilter);
VANTRI_PB_DECLARE(Update);
VANTRI_PB_DECLARE(Project);
VANTRI_PB_DECLARE(UpdateMapEntry);
VANTRI_PB_DECLARE(UpdateMap);
VANTRI_PB_DECLARE(FieldMetadataUpdate);
VANTRI_PB_DECLARE(UpdateConfig);
VANTRI_PB_DECLARE(DataReplacementGroup);
VANTRI_PB_DECLARE(DataReplacement);
VANTRI_PB_DECLARE(UpdateMemWalState);
VANTRI_PB_DECLARE(Clone);
VANTRI_PB_DECLARE(UpdateBases);
VANTRI_PB_DECLARE(Transaction);
VANTRI_PB_DECLARE(StatisticsMetadata);
VANTRI_PB_DECLARE(Metadata);
VANTRI_PB_DECLARE(DeferredEncoding);
VANTRI_PB_DECLARE(DirectEncoding);
VANTRI_PB_DECLARE(NoEncoding);
VANTRI_PB_DECLARE(Encoding);

#undef VANTRI_PB_DECLARE

// Merges one length-delimited occurrence into `*m`.
template <typename M>
Status ReadInto(WireReader& r, WireType wire_type, int budget, M* m) {
  return r.ReadMessage(wire_type, budget,
                       [&](FieldKey key, int inner) { return MergeField(r, key, inner, m); });
}

// A singular message field: present from its first occurrence on; later
// occurrences merge into it.
template <typename M>
Status ReadOptional(WireReader& r, WireType wire_type, int budget, std::optional<M>* m) {
  if (!m->has_value()) m->emplace();
  return ReadInto(r, wire_type, budget, &**m);
}

// A repeated message field: each occurrence is a fresh element, appended once
// decoded completely.
template <typename M>
Status ReadAppend(WireReader& r, WireType wire_type, int budget, std::vector<M>* list) {
  M fresh{};
  TRY(ReadInto(r, wire_type, budget, &fresh));
  list->push_back(std::move(fresh));
  return Status::OK();
}

// Decodes a whole input as one top-level message.
template <typename M>
Result<M> DecodeTopLevel(std::string_view bytes) {
  M m{};
  WireReader r(bytes);
  TRY(r.ReadTopLevel([&](FieldKey key, int budget) { return MergeField(r, key, budget, &m); }));
  return m;
}

// Writes `m` as the length-delimited field `number`, even when its body is empty.
template <typename M>
void WriteNested(WireWriter& w, uint32_t number, const M& m) {
  w.WriteMessage(number, [&](WireWriter& inner) { EncodeBody(inner, m); });
}
template <typename M>
void WriteNestedIfPresent(WireWriter& w, uint32_t number, const std::optional<M>& m) {
  if (m) WriteNested(w, number, *m);
}
template <typename M>
void WriteEach(WireWriter& w, uint32_t number, const std::vector<M>& list) {
  for (const M& m : list) WriteNested(w, number, m);
}
// Map<string, string or bytes>: one entry per element.
void WriteStringMap(WireWriter& w, uint32_t number, const std::map<std::string, std::string>& map);

// Adds the trail pair (message, field) to a failed field read.
inline Status Trail(Status status, std::string_view message, std::string_view field) {
  return protobuf::AppendTrail(std::move(status), message, field);
}

}  // namespace vantri::quarn::pb
