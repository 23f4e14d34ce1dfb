#include "engine/index/build/index_remap.h"

#include <unordered_set>
#include <utility>

#include "engine/core/error.h"
#include "engine/index/build/index_details_hook.h"
#include "engine/index/build/scalar_training.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_details.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/index_open_details.h"
#include "engine/index/scalar/index_types.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_remap_detail {

constexpr std::string_view kIndexTarget = "quarn::index";

bool IsSystemRecord(const IndexMetadata& record) {
  return record.name == kFragReuseIndexRecordName || record.name == kMemWalIndexRecordName;
}

bool IsAffected(const IndexMetadata& record, const std::unordered_set<uint64_t>& affected) {
  if (!record.fragment_bitmap.has_value()) return true;
  for (uint32_t id : record.fragment_bitmap->ToVector()) {
    if (affected.count(uint64_t{id}) != 0) return true;
  }
  return false;
}

const Field* FindDescendantById(const Field& field, int32_t id) {
  for (const Field& child : field.children) {
    if (child.id == id) return &child;
    if (const Field* found = FindDescendantById(child, id)) return found;
  }
  return nullptr;
}

// Each top-level field is compared itself, then searched depth-first.
const Field* FindFieldById(const Schema& schema, int32_t id) {
  for (const Field& top : schema.fields) {
    if (top.id == id) return &top;
    if (const Field* child = FindDescendantById(top, id)) return child;
  }
  return nullptr;
}

Result<UuidBytes> NewIndexUuid() {
  UuidBytes uuid{};
  TRY(OsRandomBytes(uuid.data(), uuid.size()));
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

// Whether the rewrite only deleted rows, and exactly those of the fragments
// the record covers: then the index answers the same and stays as it is.
bool KeepsUnchanged(const IndexMetadata& record, const RowAddrMapping& mapping) {
  if (!record.fragment_bitmap.has_value()) return false;
  Bitmap key_fragments;
  for (const auto& [old_addr, new_addr] : mapping) {
    if (new_addr.has_value()) return false;
    key_fragments.Add(static_cast<uint32_t>(old_addr >> 32));
  }
  return key_fragments.ToVector() == record.fragment_bitmap->ToVector();
}

// A vector index: its details say so; an older record without details is one
// when its column holds fixed-size lists.
bool IsVectorRecord(const Dataset& dataset, const IndexMetadata& record) {
  if (record.index_details != nullptr) {
    return DetailsUrlEndsWith(record.index_details->type_url, "VectorIndexDetails");
  }
  const Field* field = FindFieldById(dataset.schema(), record.fields.front());
  if (field == nullptr) return false;
  Result<arrow::DataTypePtr> type = field->DataType();
  return type.ok() && (*type)->id() == arrow::Type::kFixedSizeList;
}

// The details of a kept record that stores none.
Result<pb::Any> KeptDetails(const Dataset& dataset, const IndexMetadata& record) {
  if (record.index_details != nullptr) return *record.index_details;
  if (record.fields.size() != 1) {
    return Error::Index(StrFormat("Index {} must name exactly one field to infer its details",
                                  UuidToString(record.uuid)));
  }
  const Field* field = FindFieldById(dataset.schema(), record.fields.front());
  if (field == nullptr) {
    return Error::Internal(StrFormat("Index {} references field {} which does not exist",
                                     UuidToString(record.uuid), record.fields.front()));
  }
  Result<arrow::DataTypePtr> type = field->DataType();
  if (type.ok() && (*type)->id() == arrow::Type::kFixedSizeList) {
    return pb::Any{std::string(kVectorIndexDetailsUrl), ""};
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const pb::Any> details,
                   InferScalarIndexDetails(dataset, field->name, record));
  return *details;
}

// Builds a full-text index of the older layout again from the column's rows.
Result<BuiltIndex> RebuildLegacyFullText(const Dataset& dataset, std::string_view column,
                                         const UuidBytes& old_uuid, const InvertedIndex& old_index,
                                         const IndexStore& dest) {
  if (LogEnabled(LogLevel::kWarn)) {
    Log(LogLevel::kWarn, kIndexTarget,
        StrFormat("reindex because of legacy format, index_type: {}, index_id: {}, field: {}",
                  IndexTypeName(IndexType::kInverted), UuidToString(old_uuid), column));
  }
  TrainingDataSpec spec;
  spec.with_row_ids = true;
  spec.order = TrainingDataOrder::kUnordered;
  ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchStream> rows,
                   LoadTrainingData(dataset, column, spec, std::nullopt, true, std::nullopt));
  InvertedIndexParams params = old_index.params();
  // The details describe the parameters as the old index kept them, before
  // the build settles the document kind.
  const InvertedIndexDetails details = InvertedIndexDetails::FromParams(params);
  ASSIGN_OR_RETURN(std::unique_ptr<InvertedIndexBuilder> builder,
                   InvertedIndexBuilder::New(std::move(params), nullptr, {}, TokenSetFormat::kFst,
                                             std::nullopt));
  TRY(builder->Update(std::move(rows), dest));
  return BuiltIndex{InvertedIndexDetailsToAny(details), 1};
}

}  // namespace index_remap_detail

Result<RemapOutcome> RemapOneIndex(const Dataset& dataset, const UuidBytes& uuid,
                                   const RowAddrMapping& mapping) {
  namespace d = index_remap_detail;
  const std::string old_text = UuidToString(uuid);
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> found, LoadIndexByUuid(dataset, old_text));
  if (!found.has_value()) {
    return Error::Index(StrFormat("Index with id {} does not exist", old_text));
  }
  const IndexMetadata& record = *found;
  if (record.fields.size() > 1) {
    return Error::Index("Remapping indices with multiple fields is not supported");
  }
  if (d::KeepsUnchanged(record, mapping)) {
    return RemapOutcome{RemapOutcome::Kind::kKept, uuid, {}};
  }
  if (record.fields.empty()) {
    return Error::Index(StrFormat("Index {} has no fields to remap", record.name));
  }
  ASSIGN_OR_RETURN(std::string column, dataset.schema().FieldPath(record.fields.front()));
  ASSIGN_OR_RETURN(UuidBytes new_uuid, d::NewIndexUuid());
  const std::string new_text = UuidToString(new_uuid);

  if (d::IsVectorRecord(dataset, record)) {
    return Error::NotSupported(TextError::Box(
        StrFormat("Remapping the vector index {} on column {} is not available in this build",
                  old_text, column)));
  }
  BuiltIndex built;
  ASSIGN_OR_RETURN(std::shared_ptr<QuarnIndexStore> store, NewIndexStore(dataset, new_text));
  ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndex> index,
                   OpenScalarIndex(dataset, column, old_text, NoOpMetricsRecorder::Instance()));
  const IndexType type = index->index_type();
  if (!IsScalarIndexType(type) || type == IndexType::kFragmentReuse || type == IndexType::kMemWal) {
    return Error::Index(StrFormat("Index type {} is not supported", IndexTypeName(type)));
  }
  if (!index->CanRemap()) return RemapOutcome{};
  std::shared_ptr<const InvertedIndex> inverted;
  if (type == IndexType::kInverted) {
    inverted = AsInvertedIndex(*index);
    if (inverted == nullptr) return Error::Index("expected inverted index");
  }
  // The older layout: one partition whose posting file keeps no per-token
  // lengths. Its rows are rebuilt rather than moved.
  if (inverted != nullptr && inverted->partitions().size() == 1 &&
      inverted->partitions().front()->inverted_list != nullptr &&
      !inverted->partitions().front()->inverted_list->lengths().has_value()) {
    ASSIGN_OR_RETURN(built, d::RebuildLegacyFullText(dataset, column, uuid, *inverted, *store));
  } else {
    ASSIGN_OR_RETURN(built, index->Remap(mapping, *store));
  }
  RemapOutcome outcome;
  outcome.kind = RemapOutcome::Kind::kRemapped;
  outcome.kept_uuid = uuid;
  outcome.entry = RemapEntry{uuid, new_uuid, std::move(built.index_details), built.index_version};
  return outcome;
}

Result<std::vector<RemapEntry>> DatasetRemapper::RemapForRewrite(
    RowAddrMapping mapping, const std::vector<uint64_t>& affected_fragment_ids) {
  namespace d = index_remap_detail;
  const std::unordered_set<uint64_t> affected(affected_fragment_ids.begin(),
                                              affected_fragment_ids.end());
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> records, LoadIndices(*dataset_));
  std::vector<RemapEntry> entries;
  entries.reserve(records->size());
  for (const IndexMetadata& record : *records) {
    if (d::IsSystemRecord(record)) continue;
    if (!d::IsAffected(record, affected)) continue;
    ASSIGN_OR_RETURN(RemapOutcome outcome, RemapOneIndex(*dataset_, record.uuid, mapping));
    switch (outcome.kind) {
      case RemapOutcome::Kind::kDropped:
        break;
      case RemapOutcome::Kind::kRemapped:
        entries.push_back(std::move(outcome.entry));
        break;
      case RemapOutcome::Kind::kKept: {
        ASSIGN_OR_RETURN(pb::Any details, d::KeptDetails(*dataset_, record));
        entries.push_back(RemapEntry{outcome.kept_uuid, outcome.kept_uuid, std::move(details),
                                     static_cast<uint32_t>(record.index_version)});
        break;
      }
    }
  }
  return entries;
}

Result<std::unique_ptr<IndexRemapping>> DatasetRemapperFactory::MakeRemapper(
    const Dataset& dataset) const {
  EnsureFullTextDetailsHook();
  return std::unique_ptr<IndexRemapping>(
      std::make_unique<DatasetRemapper>(std::make_shared<const Dataset>(dataset)));
}

}  // namespace vantri::quarn
