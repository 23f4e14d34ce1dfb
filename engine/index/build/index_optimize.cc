#include "engine/index/build/index_optimize.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "engine/core/error.h"
#include "engine/index/build/scalar_training.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/scalar_index.h"
#include "engine/table/debug_forms.h"
#include "lib/base/debug_format.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/wrappers.h"

namespace vantri::quarn {

namespace index_optimize_detail {

bool IsSystemIndexName(std::string_view name) {
  return name == kFragReuseIndexRecordName || name == kMemWalIndexRecordName;
}

Result<UuidBytes> RandomUuid() {
  std::array<uint8_t, 16> random{};
  TRY(OsRandomBytes(random.data(), random.size()));
  // Version 4 and the RFC variant, as every index uuid.
  random[6] = static_cast<uint8_t>((random[6] & 0x0f) | 0x40);
  random[8] = static_cast<uint8_t>((random[8] & 0x3f) | 0x80);
  return random;
}

void AddAll(Bitmap& into, const std::optional<Bitmap>& from) {
  if (!from.has_value()) return;
  into.UnionWith(*from);
}

Result<IndexMergeOutcome> MergeDeltasWithUnindexed(const Dataset& dataset,
                                                   const std::vector<IndexMetadata>& group,
                                                   const std::vector<Fragment>& unindexed) {
  if (group.empty()) return Error::Index("Append index: no previous index found");
  const IndexMetadata& first = group.front();
  if (first.fields.empty() || !dataset.schema().FieldAncestry(first.fields.front()).has_value()) {
    return Error::Index(
        StrFormat("Append index: column {} does not exist",
                  first.fields.empty() ? std::string("(none)") : StrCat(first.fields.front())));
  }
  ASSIGN_OR_RETURN(std::string column, dataset.schema().FieldPath(first.fields.front()));

  for (const IndexMetadata& record : group) {
    if (record.index_details != nullptr &&
        DetailsUrlEndsWith(record.index_details->type_url, "VectorIndexDetails")) {
      return Error::NotSupported(TextError::Box("optimizing vector indexes is not available yet"));
    }
  }
  std::vector<std::shared_ptr<const ScalarIndex>> opened;
  for (const IndexMetadata& record : group) {
    ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndex> index,
                     OpenScalarIndex(dataset, column, UuidToString(record.uuid),
                                     NoOpMetricsRecorder::Instance()));
    opened.push_back(std::move(index));
  }
  for (size_t i = 1; i < opened.size(); ++i) {
    if (opened[i - 1]->index_type() != opened[i]->index_type()) {
      return Error::Index(
          StrFormat("Append index: invalid index deltas: {}", ToDebugString(group)));
    }
  }
  const IndexType type = opened.front()->index_type();
  if (!IsScalarIndexType(type) || type == IndexType::kFragmentReuse || type == IndexType::kMemWal) {
    return Error::Index(StrFormat("Append index: invalid index type: {}", IndexTypeName(type)));
  }

  IndexMergeOutcome outcome;
  for (const Fragment& fragment : unindexed) {
    outcome.new_fragment_bitmap.Add(static_cast<uint32_t>(fragment.id));
  }
  for (const IndexMetadata& record : group)
    AddAll(outcome.new_fragment_bitmap, record.fragment_bitmap);

  // The oldest delta takes in the new rows.
  const std::shared_ptr<const ScalarIndex>& index = opened.front();
  const UpdateDataSpec spec = index->UpdateCriteria();
  std::optional<std::vector<Fragment>> to_read;
  if (!spec.needs_old_data) to_read = unindexed;
  ASSIGN_OR_RETURN(
      std::unique_ptr<arrow::RecordBatchStream> data,
      LoadTrainingData(dataset, column, spec.new_data, to_read, /*train=*/true, std::nullopt));
  ASSIGN_OR_RETURN(outcome.new_uuid, RandomUuid());
  ASSIGN_OR_RETURN(std::shared_ptr<QuarnIndexStore> store,
                   NewIndexStore(dataset, UuidToString(outcome.new_uuid)));
  ASSIGN_OR_RETURN(BuiltIndex built, index->Update(std::move(data), *store));
  outcome.new_index_details = std::move(built.index_details);
  outcome.new_index_version = built.index_version;
  outcome.removed_indices = {group.back()};
  AddAll(outcome.new_fragment_bitmap, group.back().fragment_bitmap);
  return outcome;
}

}  // namespace index_optimize_detail

Result<IndexMergeOutcome> MergeIndexDeltas(const Dataset& dataset,
                                           const std::vector<IndexMetadata>& group,
                                           const OptimizeOptions& options) {
  if (group.empty()) return Error::Index("Append index: no previous index found");
  ASSIGN_OR_RETURN(std::vector<Fragment> unindexed,
                   UnindexedFragments(dataset, group.front().name));
  return index_optimize_detail::MergeDeltasWithUnindexed(dataset, group, unindexed);
}

namespace index_optimize_detail {

Status OptimizeIndicesInSpan(Dataset& dataset, const OptimizeOptions& options) {
  namespace od = index_optimize_detail;
  const Dataset snapshot = dataset;
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> indices, LoadIndices(snapshot));
  std::optional<std::set<std::string, std::less<>>> wanted;
  if (options.index_names.has_value()) {
    wanted.emplace(options.index_names->begin(), options.index_names->end());
  }
  std::map<std::string, std::vector<IndexMetadata>, std::less<>> groups;
  for (const IndexMetadata& record : *indices) {
    if (wanted.has_value() && !wanted->contains(record.name)) continue;
    if (od::IsSystemIndexName(record.name)) continue;
    groups[record.name].push_back(record);
  }

  IndexList new_indices;
  IndexList removed_indices;
  for (const auto& [name, group] : groups) {
    ASSIGN_OR_RETURN(IndexMergeOutcome outcome, MergeIndexDeltas(snapshot, group, options));
    const IndexMetadata& newest = group.back();
    IndexMetadata record;
    record.uuid = outcome.new_uuid;
    record.name = newest.name;
    record.fields = newest.fields;
    record.dataset_version = snapshot.version_number();
    record.fragment_bitmap = std::move(outcome.new_fragment_bitmap);
    record.index_details = std::make_shared<const pb::Any>(std::move(outcome.new_index_details));
    record.index_version = static_cast<int32_t>(outcome.new_index_version);
    const UtcTimestamp now = UtcTimestamp::Now();
    record.created_at_ms = now.seconds * 1000 + static_cast<int64_t>(now.nanos / 1'000'000);
    const size_t removed = outcome.removed_indices.size();
    for (IndexMetadata& old : outcome.removed_indices) removed_indices.push_back(std::move(old));
    for (size_t i = 0; i + removed < group.size(); ++i) new_indices.push_back(group[i]);
    new_indices.push_back(std::move(record));
  }
  if (new_indices.empty()) return Status::OK();
  return CommitIndexChange(dataset, std::move(new_indices), std::move(removed_indices));
}

}  // namespace index_optimize_detail

std::string OptimizeOptions::DebugString() const {
  std::string names = "None";
  if (index_names.has_value()) {
    std::vector<std::string> quoted;
    for (const std::string& name : *index_names) quoted.push_back(QuoteString(name));
    names = StrCat("Some([", StrJoin(quoted, ", "), "])");
  }
  return StrFormat("OptimizeOptions { num_indices_to_merge: {}, index_names: {}, retrain: {} }",
                   num_indices_to_merge.has_value() ? StrCat("Some(", *num_indices_to_merge, ")")
                                                    : std::string("None"),
                   names, retrain);
}

Status OptimizeIndices(Dataset& dataset, const OptimizeOptions& options) {
  // The span is made only when info records are kept, so a quiet run pays
  // nothing for it; the result passes through unchanged.
  std::optional<sql::TraceSpan> span;
  std::optional<sql::TraceSpan::Guard> entered;
  if (LogEnabled(LogLevel::kInfo)) {
    span.emplace("optimize_indices");
    entered.emplace(*span);
  }
  return index_optimize_detail::OptimizeIndicesInSpan(dataset, options);
}

}  // namespace vantri::quarn
