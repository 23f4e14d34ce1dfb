// The combining nodes of a full-text search plan. Both read child plans of the
// full-text output form (`_rowid` UInt64, `_score` Float32; see fts_exec.h)
// and yield, per execution, exactly one batch of that form holding the
// combined rows sorted by descending score and cut to the parameters' limit:
//  - `BoostQueryExec`: the rows of its positive child, each lowered by
//    `negative_boost` times the score of every row of the negative child with
//    the same row id;
//  - `BooleanQueryExec`: without a must child, the union of the should rows
//    with the scores of a repeated row id summed; with one, exactly the must
//    rows, each plus the should scores of its row id; in both cases without
//    the row ids of the must_not child.
// A row id repeated by the positive (boost) or must (boolean) child keeps the
// score of its later occurrence. Equal scores come out by ascending row id.
// Children are read one after another, never concurrently; nothing is read
// before the stream is first pulled. An error of a child stream is the
// stream's only item.
//
// Thread safety: nodes are immutable after construction (their metric sets
// synchronise themselves); partitions may execute concurrently. A stream
// belongs to one consumer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/inverted/query_tree.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn {

class BoostQueryExec final : public sql::ExecutionPlan {
 public:
  // Cannot fail; checks nothing about the children. Of `params` only the
  // limit is used, of `query` only `negative_boost`.
  BoostQueryExec(BoostQuery query, FtsSearchParams params, sql::PlanPtr positive,
                 sql::PlanPtr negative);

  std::string_view Name() const override { return "BoostQueryExec"; }
  // "BoostQuery: negative_boost={}" ("BoostQuery\nnegative_boost={}" as a
  // tree), the boost in its shortest decimal form.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override;
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {positive_, negative_}; }
  // Two children: positive, negative. Any other count: internal "Unexpected
  // number of children". The copy gets a new, empty metric set.
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  // Executes partition `partition` of the positive, then the negative child
  // (an error of either is returned unchanged).
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  std::vector<sql::Distribution> RequiredInputDistribution() const override;

  const BoostQuery& query() const { return query_; }
  const FtsSearchParams& params() const { return params_; }
  const sql::PlanPtr& positive() const { return positive_; }
  const sql::PlanPtr& negative() const { return negative_; }

 private:
  BoostQuery query_;
  FtsSearchParams params_;
  sql::PlanPtr positive_;
  sql::PlanPtr negative_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

class BooleanQueryExec final : public sql::ExecutionPlan {
 public:
  // Cannot fail; checks nothing about the children. `query` is kept for
  // display only; of `params` only the limit is used.
  BooleanQueryExec(BooleanQuery query, FtsSearchParams params, sql::PlanPtr should,
                   std::optional<sql::PlanPtr> must, sql::PlanPtr must_not);

  std::string_view Name() const override { return "BooleanQueryExec"; }
  // "BooleanQuery: should=[..], must=[..], must_not=[..]" with the queries'
  // debug forms; as a tree, "BooleanQuery" then a line per non-empty list.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override;
  const sql::PlanProperties& properties() const override { return properties_; }
  // should, must_not, then must when present.
  std::vector<sql::PlanPtr> children() const override;
  // One child replaces `should` (keeping `must_not`, dropping `must`); two
  // are should and must_not (no must); three are should, must_not and must.
  // Any other count: internal "Unexpected number of children". The copy
  // gets a new, empty metric set.
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  // Executes partition `partition` of must (when present), should and
  // must_not, in that order (an error of any is returned unchanged). The
  // partition's "partitions_searched" ends as the sum of the counters of that
  // name of the three direct children.
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  std::vector<sql::Distribution> RequiredInputDistribution() const override;

  const BooleanQuery& query() const { return query_; }
  const FtsSearchParams& params() const { return params_; }
  const sql::PlanPtr& should() const { return should_; }
  const std::optional<sql::PlanPtr>& must() const { return must_; }
  const sql::PlanPtr& must_not() const { return must_not_; }

 private:
  BooleanQuery query_;
  FtsSearchParams params_;
  sql::PlanPtr should_;
  std::optional<sql::PlanPtr> must_;
  sql::PlanPtr must_not_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

// The boolean node over the plans of a boolean query's clauses (each plan of
// the full-text output form, planned without a limit), in clause order:
// should and must_not each become an empty plan (no clause), the clause's plan
// (one), or the union of the plans in one partition (several); must becomes
// absent, the clause's plan, or the inner hash join of the plans on equal
// `_rowid`, left to right, so that a row's must score is its first clause's.
// InvalidInput "boolean query must have at least one should/must query" when
// there is neither a should nor a must plan; the hash join's planning errors
// otherwise.
Result<std::shared_ptr<const BooleanQueryExec>> MakeBooleanQueryPlan(
    BooleanQuery query, FtsSearchParams params, std::vector<sql::PlanPtr> should,
    std::vector<sql::PlanPtr> must, std::vector<sql::PlanPtr> must_not,
    SourceLocation location = SourceLocation::Current());

}  // namespace vantri::quarn
