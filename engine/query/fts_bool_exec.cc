#include "engine/query/fts_bool_exec.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "engine/core/error.h"
#include "engine/query/fts_exec.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/builder.h"
#include "lib/base/debug_format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/hash_join.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {

namespace fts_bool_detail {

constexpr std::string_view kTarget = "quarn::io::exec::fts";

using ScoreMap = std::unordered_map<uint64_t, float>;

// The per-partition metrics of a combining node.
struct CombineMetrics {
  CombineMetrics(sql::MetricsSet& set, int partition)
      : index(set, partition),
        partitions_searched(
            set.Register("partitions_searched", sql::MetricKind::kCount, partition)),
        baseline(set, partition) {}
  IndexMetrics index;
  sql::MetricPtr partitions_searched;
  sql::BaselineMetrics baseline;
};

// Adds the time from its creation to the elapsed-compute metric when it goes
// out of scope.
class CombineTimer {
 public:
  explicit CombineTimer(sql::BaselineMetrics& baseline)
      : baseline_(baseline), start_(std::chrono::steady_clock::now()) {}
  ~CombineTimer() {
    baseline_.AddElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count());
  }
  CombineTimer(const CombineTimer&) = delete;
  CombineTimer& operator=(const CombineTimer&) = delete;

 private:
  sql::BaselineMetrics& baseline_;
  std::chrono::steady_clock::time_point start_;
};

// The first `_rowid` (UInt64) and, when wanted, the first `_score`
// (Float32) column of a child batch. A child of another form is a planning
// fault; it is refused with an execution error instead of being misread.
struct ChildColumns {
  const arrow::Array* row_ids = nullptr;
  const arrow::Array* scores = nullptr;
};

Result<ChildColumns> ReadChildColumns(const arrow::RecordBatch& batch, bool with_scores) {
  ChildColumns columns;
  int id_index = batch.schema()->GetFieldIndex("_rowid");
  if (id_index < 0 || batch.column(id_index)->type_id() != arrow::Type::kUInt64) {
    return sql::ExecutionError("full-text child batch lacks a UInt64 _rowid column");
  }
  columns.row_ids = batch.column(id_index).get();
  if (!with_scores) return columns;
  int score_index = batch.schema()->GetFieldIndex("_score");
  if (score_index < 0 || batch.column(score_index)->type_id() != arrow::Type::kFloat32) {
    return sql::ExecutionError("full-text child batch lacks a Float32 _score column");
  }
  columns.scores = batch.column(score_index).get();
  return columns;
}

// Calls `visit(row_id, score)` for every row of `batch` in order (score 0
// without `with_scores`). The nodes below never write nulls; a row whose id
// or score is null carries nothing to combine and is passed over.
template <typename Visit>
Status ForEachRow(const arrow::RecordBatch& batch, bool with_scores, Visit visit) {
  ASSIGN_OR_RETURN(ChildColumns columns, ReadChildColumns(batch, with_scores));
  arrow::PrimitiveView<uint64_t> ids(*columns.row_ids);
  std::optional<arrow::PrimitiveView<float>> scores;
  if (with_scores) scores.emplace(*columns.scores);
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (ids.IsNull(i)) continue;
    if (scores.has_value() && scores->IsNull(i)) continue;
    visit(ids.Value(i), scores.has_value() ? scores->Value(i) : 0.0f);
  }
  return Status::OK();
}

// Reads `stream` to its end, handing each batch to `merge` as it arrives and
// timing each merge.
template <typename Merge>
Status DrainChild(arrow::RecordBatchStream& stream, sql::BaselineMetrics& baseline, Merge merge) {
  while (true) {
    sql::BatchItem item = stream.Next();
    if (!item.has_value()) return Status::OK();
    if (!item->ok()) return item->status();
    CombineTimer timer(baseline);
    TRY(merge(***item));
  }
}

// A key whose ascending order is the IEEE 754 total order of 32-bit floats
// (so -0.0 sorts before +0.0 and NaNs sit at the ends by sign).
uint32_t TotalOrderKey(float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The output batch: the map's pairs by descending score (ties by ascending
// row id), the first `limit` of them. Counts the kept rows as output.
Result<arrow::RecordBatchPtr> AssembleOutput(const ScoreMap& map, std::optional<uint64_t> limit,
                                             sql::BaselineMetrics& baseline) {
  CombineTimer timer(baseline);
  std::vector<std::pair<uint64_t, float>> pairs(map.begin(), map.end());
  auto better = [](const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
    uint32_t ka = TotalOrderKey(a.second);
    uint32_t kb = TotalOrderKey(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  };
  size_t keep = pairs.size();
  if (limit.has_value()) keep = static_cast<size_t>(std::min<uint64_t>(*limit, pairs.size()));
  if (keep < pairs.size()) {
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep), pairs.end(),
                      better);
    pairs.resize(keep);
  } else {
    std::sort(pairs.begin(), pairs.end(), better);
  }
  baseline.AddOutputRows(static_cast<int64_t>(pairs.size()));
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  arrow::NumericBuilder<float> scores(arrow::Float32());
  for (const auto& [id, score] : pairs) {
    ids.Append(id);
    scores.Append(score);
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr id_array, ids.Finish());
  ASSIGN_OR_RETURN(arrow::ArrayPtr score_array, scores.Finish());
  return arrow::RecordBatch::Make(FtsSearchSchema(), {std::move(id_array), std::move(score_array)},
                                  static_cast<int64_t>(pairs.size()));
}

// A stream whose one item is `produce()`, run on the first pull; the end is
// recorded in the partition's baseline metrics.
sql::RecordBatchStreamPtr OneShotStream(std::shared_ptr<CombineMetrics> metrics,
                                        std::function<Result<arrow::RecordBatchPtr>()> produce) {
  auto done = std::make_shared<bool>(false);
  return sql::MakeFunctionStream(FtsSearchSchema(),
                                 [done, metrics, produce = std::move(produce)]() -> sql::BatchItem {
                                   if (*done) return std::nullopt;
                                   *done = true;
                                   Result<arrow::RecordBatchPtr> item = produce();
                                   metrics->baseline.Done();
                                   return item;
                                 });
}

std::string ListText(const std::vector<FtsQuery>& queries) { return ToDebugString(queries); }

int64_t ChildPartitionsSearched(const sql::PlanPtr& child) {
  std::optional<std::vector<sql::MetricValue>> metrics = child->Metrics();
  if (!metrics.has_value()) return 0;
  return sql::SumMetric(*metrics, sql::MetricKind::kCount, "partitions_searched");
}

Status UnexpectedChildren(SourceLocation location = SourceLocation::Current()) {
  return sql::SqlInternalError("Unexpected number of children", location);
}

}  // namespace fts_bool_detail

using fts_bool_detail::CombineMetrics;
using fts_bool_detail::ScoreMap;

// ---- BoostQueryExec ----

BoostQueryExec::BoostQueryExec(BoostQuery query, FtsSearchParams params, sql::PlanPtr positive,
                               sql::PlanPtr negative)
    : query_(std::move(query)),
      params_(std::move(params)),
      positive_(std::move(positive)),
      negative_(std::move(negative)),
      properties_(FtsPlanProperties()),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

const arrow::SchemaPtr& BoostQueryExec::schema() const { return FtsSearchSchema(); }

std::string BoostQueryExec::Display(sql::DisplayFormat format) const {
  std::string boost = DisplayFloatText(query_.negative_boost);
  if (format == sql::DisplayFormat::kTree) return StrCat("BoostQuery\nnegative_boost=", boost);
  return StrCat("BoostQuery: negative_boost=", boost);
}

std::string BoostQueryExec::DebugString() const {
  return StrCat("BoostQueryExec { query: ", ToDebugString(FtsQuery(query_)),
                ", params: ", ToDebugString(params_), " }");
}

Result<sql::PlanPtr> BoostQueryExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (children.size() != 2) return fts_bool_detail::UnexpectedChildren();
  return sql::PlanPtr(std::make_shared<const BoostQueryExec>(
      query_, params_, std::move(children[0]), std::move(children[1])));
}

std::vector<sql::Distribution> BoostQueryExec::RequiredInputDistribution() const {
  return {sql::Distribution::kSinglePartition, sql::Distribution::kSinglePartition};
}

std::optional<std::vector<sql::MetricValue>> BoostQueryExec::Metrics() const {
  return metrics_->Snapshot();
}

Result<sql::RecordBatchStreamPtr> BoostQueryExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  LOG_EVENT(LogLevel::kDebug, fts_bool_detail::kTarget, "boost_query_exec",
            {"partition", partition});
  TRY(sql::CheckPartition(*this, partition));
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr positive, positive_->Execute(partition, context));
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr negative, negative_->Execute(partition, context));
  auto metrics = std::make_shared<CombineMetrics>(*metrics_, partition);

  struct State {
    sql::RecordBatchStreamPtr positive;
    sql::RecordBatchStreamPtr negative;
    float negative_boost;
    std::optional<uint64_t> limit;
  };
  auto state = std::make_shared<State>(
      State{std::move(positive), std::move(negative), query_.negative_boost, params_.limit});
  return fts_bool_detail::OneShotStream(
      metrics, [state, metrics]() -> Result<arrow::RecordBatchPtr> {
        // Both children are read whole before anything is merged.
        std::vector<arrow::RecordBatchPtr> positive_batches;
        std::vector<arrow::RecordBatchPtr> negative_batches;
        for (auto [stream, batches] : {std::pair{state->positive.get(), &positive_batches},
                                       std::pair{state->negative.get(), &negative_batches}}) {
          while (true) {
            sql::BatchItem item = stream->Next();
            if (!item.has_value()) break;
            if (!item->ok()) return item->status();
            batches->push_back(std::move(**item));
          }
        }
        state->positive = nullptr;
        state->negative = nullptr;
        ScoreMap map;
        {
          fts_bool_detail::CombineTimer timer(metrics->baseline);
          for (const auto& batch : positive_batches) {
            TRY(fts_bool_detail::ForEachRow(*batch, true,
                                            [&](uint64_t id, float score) { map[id] = score; }));
          }
          for (const auto& batch : negative_batches) {
            TRY(fts_bool_detail::ForEachRow(*batch, true, [&](uint64_t id, float score) {
              auto it = map.find(id);
              if (it == map.end()) return;
              // The product is a 32-bit value before it is subtracted.
              float lowered = state->negative_boost * score;
              it->second -= lowered;
            }));
          }
        }
        return fts_bool_detail::AssembleOutput(map, state->limit, metrics->baseline);
      });
}

// ---- BooleanQueryExec ----

BooleanQueryExec::BooleanQueryExec(BooleanQuery query, FtsSearchParams params, sql::PlanPtr should,
                                   std::optional<sql::PlanPtr> must, sql::PlanPtr must_not)
    : query_(std::move(query)),
      params_(std::move(params)),
      should_(std::move(should)),
      must_(std::move(must)),
      must_not_(std::move(must_not)),
      properties_(FtsPlanProperties()),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

const arrow::SchemaPtr& BooleanQueryExec::schema() const { return FtsSearchSchema(); }

std::string BooleanQueryExec::Display(sql::DisplayFormat format) const {
  using fts_bool_detail::ListText;
  if (format == sql::DisplayFormat::kTree) {
    std::string text = "BooleanQuery";
    for (auto [name, list] : {std::pair{"should", &query_.should}, std::pair{"must", &query_.must},
                              std::pair{"must_not", &query_.must_not}}) {
      if (!list->empty()) StrAppend(&text, "\n", name, "=", ListText(*list));
    }
    return text;
  }
  return StrCat("BooleanQuery: should=", ListText(query_.should), ", must=", ListText(query_.must),
                ", must_not=", ListText(query_.must_not));
}

std::string BooleanQueryExec::DebugString() const {
  return StrCat("BooleanQueryExec { query: ", ToDebugString(FtsQuery(query_)),
                ", params: ", ToDebugString(params_),
                ", must: ", must_.has_value() ? "Some" : "None", " }");
}

std::vector<sql::PlanPtr> BooleanQueryExec::children() const {
  std::vector<sql::PlanPtr> children = {should_, must_not_};
  if (must_.has_value()) children.push_back(*must_);
  return children;
}

Result<sql::PlanPtr> BooleanQueryExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  sql::PlanPtr must_not = must_not_;
  std::optional<sql::PlanPtr> must;
  switch (children.size()) {
    case 1:
      break;
    case 2:
      must_not = std::move(children[1]);
      break;
    case 3:
      must_not = std::move(children[1]);
      must = std::move(children[2]);
      break;
    default:
      return fts_bool_detail::UnexpectedChildren();
  }
  return sql::PlanPtr(std::make_shared<const BooleanQueryExec>(
      query_, params_, std::move(children[0]), std::move(must), std::move(must_not)));
}

std::vector<sql::Distribution> BooleanQueryExec::RequiredInputDistribution() const {
  return std::vector<sql::Distribution>(must_.has_value() ? 3 : 2,
                                        sql::Distribution::kSinglePartition);
}

std::optional<std::vector<sql::MetricValue>> BooleanQueryExec::Metrics() const {
  return metrics_->Snapshot();
}

Result<sql::RecordBatchStreamPtr> BooleanQueryExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  LOG_EVENT(LogLevel::kDebug, fts_bool_detail::kTarget, "bool_query_exec",
            {"partition", partition});
  TRY(sql::CheckPartition(*this, partition));
  sql::RecordBatchStreamPtr must;
  if (must_.has_value()) {
    ASSIGN_OR_RETURN(must, (*must_)->Execute(partition, context));
  }
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr should, should_->Execute(partition, context));
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr must_not, must_not_->Execute(partition, context));
  auto metrics = std::make_shared<CombineMetrics>(*metrics_, partition);

  struct State {
    sql::RecordBatchStreamPtr must;
    sql::RecordBatchStreamPtr should;
    sql::RecordBatchStreamPtr must_not;
    std::vector<sql::PlanPtr> children;
    std::optional<uint64_t> limit;
  };
  auto state = std::make_shared<State>(
      State{std::move(must), std::move(should), std::move(must_not), children(), params_.limit});
  return fts_bool_detail::OneShotStream(
      metrics, [state, metrics]() -> Result<arrow::RecordBatchPtr> {
        using fts_bool_detail::DrainChild;
        using fts_bool_detail::ForEachRow;
        ScoreMap map;
        const bool has_must = state->must != nullptr;
        if (has_must) {
          TRY(DrainChild(*state->must, metrics->baseline, [&](const arrow::RecordBatch& batch) {
            return ForEachRow(batch, true, [&](uint64_t id, float score) { map[id] = score; });
          }));
          state->must = nullptr;
        }
        TRY(DrainChild(*state->should, metrics->baseline, [&](const arrow::RecordBatch& batch) {
          return ForEachRow(batch, true, [&](uint64_t id, float score) {
            auto it = map.find(id);
            if (it != map.end()) {
              it->second = score + it->second;
            } else if (!has_must) {
              map.emplace(id, score);
            }
          });
        }));
        state->should = nullptr;
        TRY(DrainChild(*state->must_not, metrics->baseline, [&](const arrow::RecordBatch& batch) {
          return ForEachRow(batch, false, [&](uint64_t id, float) { map.erase(id); });
        }));
        state->must_not = nullptr;
        int64_t searched = 0;
        for (const auto& child : state->children) {
          searched += fts_bool_detail::ChildPartitionsSearched(child);
        }
        metrics->partitions_searched->Add(searched);
        return fts_bool_detail::AssembleOutput(map, state->limit, metrics->baseline);
      });
}

// ---- Planning ----

Result<std::shared_ptr<const BooleanQueryExec>> MakeBooleanQueryPlan(
    BooleanQuery query, FtsSearchParams params, std::vector<sql::PlanPtr> should,
    std::vector<sql::PlanPtr> must, std::vector<sql::PlanPtr> must_not, SourceLocation location) {
  if (should.empty() && must.empty()) {
    return Error::InvalidInput(
        TextError::Box("boolean query must have at least one should/must query"), location);
  }
  // No clause: an empty plan; one: its own plan; several: their union in one
  // partition.
  auto union_of = [](std::vector<sql::PlanPtr> plans) -> Result<sql::PlanPtr> {
    if (plans.empty()) return sql::PlanPtr(sql::EmptyExec::Make(FtsSearchSchema()));
    if (plans.size() == 1) return std::move(plans[0]);
    ASSIGN_OR_RETURN(auto all, sql::UnionExec::Make(std::move(plans)));
    return sql::PlanPtr(sql::RepartitionExec::RoundRobinToOne(std::move(all)));
  };
  ASSIGN_OR_RETURN_WITH(sql::PlanPtr should_plan, union_of(std::move(should)),
                        FromQueryEngineError);
  ASSIGN_OR_RETURN_WITH(sql::PlanPtr must_not_plan, union_of(std::move(must_not)),
                        FromQueryEngineError);
  std::optional<sql::PlanPtr> must_plan;
  for (sql::PlanPtr& clause : must) {
    if (!must_plan.has_value()) {
      must_plan = std::move(clause);
      continue;
    }
    ASSIGN_OR_RETURN_WITH(
        auto joined,
        sql::HashJoinExec::Make(std::move(*must_plan), std::move(clause), {{"_rowid", "_rowid"}}),
        FromQueryEngineError);
    must_plan = sql::PlanPtr(std::move(joined));
  }
  return std::make_shared<const BooleanQueryExec>(std::move(query), std::move(params),
                                                  std::move(should_plan), std::move(must_plan),
                                                  std::move(must_not_plan));
}

}  // namespace vantri::quarn
