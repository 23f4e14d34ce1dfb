#include "engine/query/scalar_index_exec.h"

#include <chrono>
#include <functional>
#include <utility>

#include "engine/core/error.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/index/scalar/index_expr_batch.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/prefilter.h"
#include "engine/query/exec_util_internal.h"
#include "engine/query/scan_nodes.h"
#include "engine/table/index_metadata.h"
#include "engine/table/row_id_set.h"
#include "lib/arrow/builder.h"
#include "lib/base/executor.h"
#include "lib/base/future.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/chunker.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {

namespace scalar_index_exec_detail {

constexpr std::string_view kScalarIndexTarget = "quarn::io::exec::scalar_index";

// The index counters of one partition as the collector index loads and
// searches report into.
class IndexMetricsCollector final : public IndexMetricsRecorder {
 public:
  IndexMetricsCollector(sql::MetricsSet& set, int partition) : metrics_(set, partition) {}
  void AddPartsLoaded(uint64_t n) override { metrics_.parts_loaded->Add(static_cast<int64_t>(n)); }
  void AddIndicesLoaded(uint64_t n) override {
    metrics_.indices_loaded->Add(static_cast<int64_t>(n));
  }
  void AddComparisons(uint64_t n) override {
    metrics_.index_comparisons->Add(static_cast<int64_t>(n));
  }

 private:
  IndexMetrics metrics_;
};

// Adds the time from construction to destruction to a time metric, on
// success and failure alike.
class ScopedTimer {
 public:
  explicit ScopedTimer(sql::Metric& metric)
      : metric_(metric), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() {
    metric_.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - start_)
                    .count());
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  sql::Metric& metric_;
  std::chrono::steady_clock::time_point start_;
};

sql::PlanProperties SinglePartitionProperties() {
  sql::PlanProperties properties;
  properties.output_partitions = 1;
  properties.bounded = true;
  return properties;
}

std::string DisplayQuery(std::string_view label, const ScalarIndexExpr& expr,
                         sql::DisplayFormat format) {
  if (format == sql::DisplayFormat::kTree) {
    return StrFormat("{}\nquery={}", label, expr.DebugString());
  }
  return StrFormat("{}: query={}", label, expr.DebugString());
}

std::string PropertiesDebug(const sql::PlanProperties& properties) {
  return StrFormat("PlanProperties { partitions: {}, ordering: [], bounded: {} }",
                   properties.output_partitions, properties.bounded);
}

// A stream whose one item is `produce()`, run on the first pull.
sql::RecordBatchStreamPtr OneItemStream(arrow::SchemaPtr schema,
                                        std::function<Result<arrow::RecordBatchPtr>()> produce) {
  auto done = std::make_shared<bool>(false);
  return sql::MakeFunctionStream(std::move(schema),
                                 [done, produce = std::move(produce)]() -> sql::BatchItem {
                                   if (*done) return std::nullopt;
                                   *done = true;
                                   return produce();
                                 });
}

// The record named `index_name`, as the index loads pick it.
Result<std::optional<IndexMetadata>> FindNamedIndex(const Dataset& dataset,
                                                    std::string_view index_name) {
  ScalarIndexCriteria criteria;
  criteria.has_name = std::string(index_name);
  return FindScalarIndex(dataset, criteria);
}

// Calls `emit` with every row address of `fragments`, in list order. Internal
// for a fragment without a recorded physical row count.
template <typename F>
Status ForEachFragmentAddress(const std::vector<Fragment>& fragments, F&& emit,
                              SourceLocation location = SourceLocation::Current()) {
  for (const Fragment& fragment : fragments) {
    if (!fragment.physical_rows.has_value()) {
      return Error::Internal(
          StrFormat("fragment {} has no physical row count; its rows cannot be listed",
                    fragment.id),
          location);
    }
    const uint32_t id = static_cast<uint32_t>(fragment.id);
    for (uint64_t offset = 0; offset < *fragment.physical_rows; ++offset) {
      emit(RowAddress(id, static_cast<uint32_t>(offset)));
    }
  }
  return Status::OK();
}

// The row-id sequences of `fragments`, loaded at most the store's I/O
// parallelism at a time, in list order.
Result<std::vector<std::shared_ptr<const RowIdSequence>>> LoadSequences(
    const std::shared_ptr<const Dataset>& dataset, const std::vector<Fragment>& fragments) {
  size_t next = 0;
  auto input = exec_util::MakeFnStream<Fragment>(
      [&fragments, next]() mutable -> std::optional<Result<Fragment>> {
        if (next >= fragments.size()) return std::nullopt;
        return Result<Fragment>(fragments[next++]);
      });
  auto loads = exec_util::OrderedReadahead<std::shared_ptr<const RowIdSequence>>(
      std::move(input),
      [dataset](Fragment fragment) { return LoadRowIdSequence(*dataset, fragment); },
      exec_util::IoParallelism(*dataset));
  std::vector<std::shared_ptr<const RowIdSequence>> sequences;
  while (auto item = loads->Next()) {
    ASSIGN_OR_RETURN(std::shared_ptr<const RowIdSequence> sequence, std::move(*item));
    sequences.push_back(std::move(sequence));
  }
  return sequences;
}

// Every id of `sequences`, sequence after sequence, for which `keep` holds.
template <typename Keep>
std::vector<uint64_t> SequenceIds(
    const std::vector<std::shared_ptr<const RowIdSequence>>& sequences, Keep&& keep) {
  std::vector<uint64_t> ids;
  for (const auto& sequence : sequences) {
    for (const U64Segment& segment : sequence->segments) {
      segment.ForEachUntil([&](uint64_t id) {
        if (keep(id)) ids.push_back(id);
        return true;
      });
    }
  }
  return ids;
}

// The evaluated mask of `expr` over `fragments`, without deleted rows.
Result<RowAddrMask> EvaluateLiveMask(const ScalarIndexExpr& expr,
                                     const std::shared_ptr<const Dataset>& dataset,
                                     const std::vector<Fragment>& fragments,
                                     IndexMetricsRecorder& metrics) {
  Bitmap listed;
  for (const Fragment& fragment : fragments) listed.Add(static_cast<uint32_t>(fragment.id));
  auto deletion_job = DatasetPrefilter::PlanDeletionMask(dataset, listed);
  // The deletion lookup overlaps the evaluation. It runs on a background
  // thread, as the prefilter's jobs do: it waits on the compute pool, which a
  // pool thread pulling this stream must never do itself.
  Future<std::shared_ptr<const RowAddrMask>> pending;
  if (deletion_job.has_value()) {
    pending = BackgroundThreads().Submit(std::move(*deletion_job));
  }
  DatasetIndexLoader loader(dataset);
  Result<IndexExprResult> evaluated = EvaluateIndexExpr(expr, loader, metrics);
  std::shared_ptr<const RowAddrMask> deleted;
  if (pending.valid()) {
    // Both finish before either error is returned, so no load outlives the
    // call unobserved.
    Result<std::shared_ptr<const RowAddrMask>> waited = pending.Get();
    TRY(evaluated.status());
    ASSIGN_OR_RETURN(deleted, std::move(waited));
  }
  TRY(evaluated.status());
  if (evaluated->kind == SearchResultKind::kAtLeast) {
    return Error::NotSupported(
        TextError::Box("not yet implemented: Support AtLeast in MaterializeIndexExec"));
  }
  // An at-most mask is taken as it is: the recheck above removes its extra rows.
  RowAddrMask mask = evaluated->DropNulls();
  if (deleted != nullptr) mask = mask.And(*deleted);
  return mask;
}

Result<arrow::RecordBatchPtr> Materialize(const ScalarIndexExpr& expr,
                                          const std::shared_ptr<const Dataset>& dataset,
                                          const std::vector<Fragment>& fragments,
                                          IndexMetricsRecorder& metrics) {
  LOG_EVENT(LogLevel::kDebug, kScalarIndexTarget, "materialize_scalar_index");
  ASSIGN_OR_RETURN(RowAddrMask mask, EvaluateLiveMask(expr, dataset, fragments, metrics));
  ASSIGN_OR_RETURN(std::vector<uint64_t> ids, RowIdsForMask(mask, dataset, fragments));
  arrow::NumericBuilder<uint64_t> builder(arrow::UInt64());
  for (uint64_t id : ids) builder.Append(id);
  auto convert = [](const Status& s) { return FromArrowError(s); };
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr column, builder.Finish(), convert);
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch,
                        arrow::RecordBatch::Make(MaterializeIndexSchema(), {std::move(column)},
                                                 static_cast<int64_t>(ids.size())),
                        convert);
  return batch;
}

}  // namespace scalar_index_exec_detail

namespace sied = scalar_index_exec_detail;

// ---- Loading and coverage ----

Result<std::shared_ptr<const ScalarIndex>> DatasetIndexLoader::Load(
    std::string_view column, std::string_view index_name, IndexMetricsRecorder& metrics) const {
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> entry, sied::FindNamedIndex(*dataset_, index_name));
  if (!entry.has_value()) {
    return Error::Internal(
        StrFormat("Scanner created plan for index query on index {} for column {} but no usable "
                  "index exists with that name",
                  index_name, column));
  }
  return OpenScalarIndex(*dataset_, column, UuidToString(entry->uuid), metrics);
}

Result<Bitmap> FragmentsCoveredByIndexQuery(const ScalarIndexExpr& expr, const Dataset& dataset) {
  switch (expr.kind()) {
    case ScalarIndexExpr::Kind::kNot:
      return FragmentsCoveredByIndexQuery(*expr.children()[0], dataset);
    case ScalarIndexExpr::Kind::kAnd:
    case ScalarIndexExpr::Kind::kOr: {
      // Covered only where every index of the expression holds results,
      // whatever the operator.
      ASSIGN_OR_RETURN(Bitmap left, FragmentsCoveredByIndexQuery(*expr.children()[0], dataset));
      ASSIGN_OR_RETURN(Bitmap right, FragmentsCoveredByIndexQuery(*expr.children()[1], dataset));
      left.IntersectWith(right);
      return left;
    }
    case ScalarIndexExpr::Kind::kQuery:
      break;
  }
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> entry,
                   sied::FindNamedIndex(dataset, expr.search().index_name));
  if (!entry.has_value()) {
    return Error::Internal("Index not found even though it must have been found earlier");
  }
  if (!entry->fragment_bitmap.has_value()) {
    return Error::Internal("scalar indices should always have a fragment bitmap");
  }
  return *entry->fragment_bitmap;
}

Result<std::vector<uint64_t>> RowIdsForMask(const RowAddrMask& mask,
                                            const std::shared_ptr<const Dataset>& dataset,
                                            const std::vector<Fragment>& fragments) {
  const bool stable = exec_util::UsesStableRowIds(*dataset);
  std::vector<uint64_t> ids;
  if (mask.kind() == RowAddrMask::Kind::kAllowList) {
    RowAddrTreeMap allowed = mask.map();
    if (stable) {
      ASSIGN_OR_RETURN(auto sequences, sied::LoadSequences(dataset, fragments));
      RowAddrTreeMap listed;
      for (const auto& sequence : sequences) listed.UnionWith(RowIdSetFromSequence(*sequence));
      allowed.IntersectWith(listed);
    } else {
      Bitmap listed;
      for (const Fragment& fragment : fragments) listed.Add(static_cast<uint32_t>(fragment.id));
      RowAddrTreeMap restricted;
      for (const auto& [fragment_id, selection] : allowed.fragments()) {
        if (listed.Contains(fragment_id)) restricted.InsertFragment(fragment_id, selection);
      }
      allowed = std::move(restricted);
    }
    if (std::optional<RowAddrTreeMapIter> it = allowed.RowAddrs()) {
      while (std::optional<uint64_t> id = it->Next()) ids.push_back(*id);
      return ids;
    }
    TRY(sied::ForEachFragmentAddress(fragments, [&](uint64_t addr) {
      if (allowed.Contains(addr)) ids.push_back(addr);
    }));
    return ids;
  }
  const RowAddrTreeMap& blocked = mask.map();
  if (stable) {
    ASSIGN_OR_RETURN(auto sequences, sied::LoadSequences(dataset, fragments));
    return sied::SequenceIds(sequences, [&](uint64_t id) { return !blocked.Contains(id); });
  }
  TRY(sied::ForEachFragmentAddress(fragments, [&](uint64_t addr) {
    if (!blocked.Contains(addr)) ids.push_back(addr);
  }));
  return ids;
}

// ---- ScalarIndexExec ----

ScalarIndexExec::ScalarIndexExec(std::shared_ptr<const Dataset> dataset, ScalarIndexExprPtr expr)
    : dataset_(std::move(dataset)),
      expr_(std::move(expr)),
      properties_(sied::SinglePartitionProperties()),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

const arrow::SchemaPtr& ScalarIndexExec::schema() const { return IndexExprResultSchema(); }

std::string ScalarIndexExec::Display(sql::DisplayFormat format) const {
  return sied::DisplayQuery("ScalarIndexQuery", *expr_, format);
}

std::string ScalarIndexExec::DebugString() const {
  return StrFormat("ScalarIndexExec { dataset: {}, expr: {}, properties: {}, metrics: [{}] }",
                   dataset_->uri(), expr_->DebugString(), sied::PropertiesDebug(properties_),
                   sql::MetricsText(metrics_->Snapshot()));
}

Result<sql::PlanPtr> ScalarIndexExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (!children.empty()) return sql::NoChildrenError(Name());
  return self();
}

Result<sql::RecordBatchStreamPtr> ScalarIndexExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  TRY(sql::CheckPartition(*this, partition));
  auto produce = [dataset = dataset_, expr = expr_,
                  metrics = metrics_]() -> Result<arrow::RecordBatchPtr> {
    sied::IndexMetricsCollector collector(*metrics, 0);
    sql::MetricPtr search_time = metrics->Register("search_time", sql::MetricKind::kTime, 0);
    Result<IndexExprResult> evaluated = [&] {
      sied::ScopedTimer timer(*search_time);
      DatasetIndexLoader loader(dataset);
      return EvaluateIndexExpr(*expr, loader, collector);
    }();
    TRY(evaluated.status());
    ASSIGN_OR_RETURN(Bitmap covered, FragmentsCoveredByIndexQuery(*expr, *dataset));
    sql::MetricPtr ser_time = metrics->Register("ser_time", sql::MetricKind::kTime, 0);
    sied::ScopedTimer timer(*ser_time);
    return SerializeIndexExprResult(*evaluated, covered);
  };
  return sql::RecordBatchStreamPtr(std::make_unique<sql::InstrumentedBatchStream>(
      schema(), sied::OneItemStream(schema(), std::move(produce)), partition, *metrics_));
}

std::optional<std::vector<sql::MetricValue>> ScalarIndexExec::Metrics() const {
  return metrics_->Snapshot();
}

Result<sql::Statistics> ScalarIndexExec::PartitionStatistics(std::optional<int> partition) const {
  if (partition.has_value()) TRY(sql::CheckPartition(*this, *partition));
  constexpr uint64_t kResultRows = 2;
  sql::Statistics statistics;
  statistics.num_rows = kResultRows;
  statistics.num_rows_exact = true;
  return statistics;
}

// ---- MaterializeIndexExec ----

const arrow::SchemaPtr& MaterializeIndexSchema() {
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("_rowid", arrow::UInt64(), /*nullable=*/true)});
  return schema;
}

MaterializeIndexExec::MaterializeIndexExec(std::shared_ptr<const Dataset> dataset,
                                           ScalarIndexExprPtr expr,
                                           std::shared_ptr<const std::vector<Fragment>> fragments)
    : dataset_(std::move(dataset)),
      expr_(std::move(expr)),
      fragments_(std::move(fragments)),
      properties_(sied::SinglePartitionProperties()),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

std::string MaterializeIndexExec::Display(sql::DisplayFormat format) const {
  return sied::DisplayQuery("MaterializeIndex", *expr_, format);
}

std::string MaterializeIndexExec::DebugString() const {
  std::vector<std::string> ids;
  for (const Fragment& fragment : *fragments_) ids.push_back(StrCat(fragment.id));
  return StrFormat(
      "MaterializeIndexExec { dataset: {}, expr: {}, fragments: [{}], properties: {}, metrics: "
      "[{}] }",
      dataset_->uri(), expr_->DebugString(), StrJoin(ids, ", "), sied::PropertiesDebug(properties_),
      sql::MetricsText(metrics_->Snapshot()));
}

Result<sql::PlanPtr> MaterializeIndexExec::WithNewChildren(
    std::vector<sql::PlanPtr> children) const {
  if (!children.empty()) return sql::NoChildrenError(Name());
  return self();
}

Result<sql::RecordBatchStreamPtr> MaterializeIndexExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  TRY(sql::CheckPartition(*this, partition));
  auto collector = std::make_shared<sied::IndexMetricsCollector>(*metrics_, partition);
  auto produce = [dataset = dataset_, expr = expr_, fragments = fragments_,
                  collector]() -> Result<arrow::RecordBatchPtr> {
    return sied::Materialize(*expr, dataset, *fragments, *collector);
  };
  // The one result batch leaves in batches of the usual size, so that the
  // take node above reads in steps it is tuned for.
  sql::RecordBatchStreamPtr split = sql::SplitAtRowMultiples(
      sied::OneItemStream(schema(), std::move(produce)), context->batch_size);
  return sql::RecordBatchStreamPtr(std::make_unique<sql::InstrumentedBatchStream>(
      schema(), std::move(split), partition, *metrics_));
}

std::optional<std::vector<sql::MetricValue>> MaterializeIndexExec::Metrics() const {
  return metrics_->Snapshot();
}

}  // namespace vantri::quarn
