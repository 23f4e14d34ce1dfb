// The leaf nodes of a full-text search plan. Each yields rows of the
// full-text output form, `_rowid` (UInt64) and `_score` (Float32, larger is
// better), shared by every full-text node (also the boolean and boost nodes
// above them):
//  - `MatchQueryExec`: a match query answered from the column's inverted
//    index, its scores multiplied by the query's boost;
//  - `PhraseQueryExec`: a phrase query answered from the column's inverted
//    index (token positions, the query's slop);
//  - `FlatMatchQueryExec`: a match query over rows no index covers, read from
//    an input plan (which yields `_rowid` and the text column) and scored by
//    BM25 with the statistics of the column's index when there is one.
// The match and phrase nodes yield exactly one batch per execution, in the
// order and number the index search returns (the search applies the limit of
// the parameters); they never sort or truncate on their own. All index work
// (lookup, opening through the session's index cache, prefilter, search) is
// deferred to the first pull of the stream, so building and executing a plan
// reads nothing.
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

#include "engine/dataset/dataset.h"
#include "engine/index/inverted/query_tree.h"
#include "engine/query/prefilter.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn {

// The full-text output form: `_rowid` UInt64 nullable, then `_score` Float32
// nullable. Built once; every full-text node shares this one instance.
const arrow::SchemaPtr& FtsSearchSchema();

// The plan properties of a full-text node: one partition, no ordering,
// bounded.
sql::PlanProperties FtsPlanProperties();

class MatchQueryExec final : public sql::ExecutionPlan {
 public:
  // Cannot fail. `prefilter` restricts the rows the index search may return
  // besides the deleted ones; its plan (if any) becomes the node's child.
  MatchQueryExec(std::shared_ptr<const Dataset> dataset, MatchQuery query, FtsSearchParams params,
                 PrefilterInput prefilter);

  std::string_view Name() const override { return "MatchQueryExec"; }
  // "MatchQuery: column={column}, query={terms}"; the tree form puts the
  // label and each item on a line of its own.
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return FtsSearchSchema(); }
  const sql::PlanProperties& properties() const override { return properties_; }
  // The prefilter's plan, if any.
  std::vector<sql::PlanPtr> children() const override;
  // No children keeps a source without a plan; one child replaces the plan of
  // a source that has one. Otherwise internal "Unexpected prefilter source"
  // (child count does not fit the source) or "Unexpected number of children"
  // (more than one). The copy gets a new, empty metric set.
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  // Execution error "column not set for MatchQuery {terms}" when the query
  // names no column. Otherwise a stream yielding one batch (or one error):
  // "No Inverted index found for column {}", "Index for column {} is not an
  // inverted index", or an engine error of the lookup, opening, prefilter or
  // search.
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  // Single partition required of the prefilter plan when there is one.
  std::vector<sql::Distribution> RequiredInputDistribution() const override;

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const MatchQuery& query() const { return query_; }
  const FtsSearchParams& params() const { return params_; }
  const PrefilterInput& prefilter_source() const { return prefilter_; }

 private:
  std::shared_ptr<const Dataset> dataset_;
  MatchQuery query_;
  FtsSearchParams params_;
  PrefilterInput prefilter_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

class PhraseQueryExec final : public sql::ExecutionPlan {
 public:
  // Cannot fail. The `phrase_slop` of `params` is set to the query's slop,
  // whatever the caller gave.
  PhraseQueryExec(std::shared_ptr<const Dataset> dataset, PhraseQuery query, FtsSearchParams params,
                  PrefilterInput prefilter);

  std::string_view Name() const override { return "PhraseQueryExec"; }
  // "PhraseQuery: column={column}, query={terms}".
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return FtsSearchSchema(); }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override;
  // No children gives a copy without prefilter plan (any source); one child
  // replaces the plan of a source that has one (internal "Unexpected
  // prefilter source" otherwise); more: "Unexpected number of children".
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  // Never fails itself: a query without column yields the execution error
  // "column not set for PhraseQuery {terms}" as the stream's one item; the
  // other errors as for `MatchQueryExec`.
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;
  std::vector<sql::Distribution> RequiredInputDistribution() const override;

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const PhraseQuery& query() const { return query_; }
  const FtsSearchParams& params() const { return params_; }
  const PrefilterInput& prefilter_source() const { return prefilter_; }

 private:
  std::shared_ptr<const Dataset> dataset_;
  PhraseQuery query_;
  FtsSearchParams params_;
  PrefilterInput prefilter_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

class FlatMatchQueryExec final : public sql::ExecutionPlan {
 public:
  // Cannot fail. `unindexed_input` yields `_rowid` (UInt64) and the query's
  // column of the rows to score: text (Utf8, LargeUtf8), a list of text
  // (each element scored as a document of its row) or a JSON column.
  FlatMatchQueryExec(std::shared_ptr<const Dataset> dataset, MatchQuery query,
                     FtsSearchParams params, sql::PlanPtr unindexed_input);

  std::string_view Name() const override { return "FlatMatchQueryExec"; }
  // "FlatMatchQuery: column={column}, query={terms}".
  std::string Display(sql::DisplayFormat format) const override;
  std::string DebugString() const override;
  const arrow::SchemaPtr& schema() const override { return FtsSearchSchema(); }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::PlanPtr> children() const override { return {unindexed_input_}; }
  // Exactly one child (internal "Unexpected number of children").
  Result<sql::PlanPtr> WithNewChildren(std::vector<sql::PlanPtr> children) const override;
  // Execution error "column not set for MatchQuery {terms}" without column;
  // the input's execution error unchanged; for an input column of another
  // type, "column {} has type {}, is not utf8, large utf8 type/list, or
  // large binary" (or "column {} is not json"). The stream
  // yields, per input batch, the rows scoring above 0; a column without an
  // inverted index is scored without index statistics (no error).
  Result<sql::RecordBatchStreamPtr> Execute(int partition,
                                            const sql::TaskContextPtr& context) const override;
  std::optional<std::vector<sql::MetricValue>> Metrics() const override;

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const MatchQuery& query() const { return query_; }
  const FtsSearchParams& params() const { return params_; }
  const sql::PlanPtr& unindexed_input() const { return unindexed_input_; }

 private:
  std::shared_ptr<const Dataset> dataset_;
  MatchQuery query_;
  FtsSearchParams params_;
  sql::PlanPtr unindexed_input_;
  sql::PlanProperties properties_;
  sql::MetricsSetPtr metrics_;
};

}  // namespace vantri::quarn
