// The inner equi-join by hashing, in collect-left mode: every row of the left
// (build) input is gathered into one hash table, then each partition of the
// right (probe) input is streamed through it.
//
// Thread safety: the node is immutable; each executed partition builds its
// own table, so partitions may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/plan.h"

namespace vantri::sql {

// One pair of join keys: a column of the left input equal to one of the right.
struct JoinOn {
  std::string left;
  std::string right;
  bool operator==(const JoinOn&) const = default;
};

// Joins rows whose key columns are equal pair by pair. A null key never
// matches (not even another null). The output schema is every left field then
// every right field, unchanged (so names may repeat); the output has the right
// input's partitions. For each probe batch the node yields one batch of its
// matches (none when nothing matched): probe rows in order, each followed by
// its matching build rows in build order. The gathered build rows are
// reserved in the task's memory pool while the partition's stream lives.
class HashJoinExec final : public BuiltinNode {
 public:
  // Fails (kPlan) without a key pair or when a pair's two columns differ in
  // type, (kSchema) when a key column is missing from its input.
  static Result<std::shared_ptr<const HashJoinExec>> Make(PlanPtr left, PlanPtr right,
                                                          std::vector<JoinOn> on);

  std::string_view Name() const override { return "HashJoinExec"; }
  // "HashJoinExec: mode=CollectLeft, join_type=Inner, on=[(a, b), ...]"; the
  // tree form puts the label and each item on lines of their own.
  std::string Display(DisplayFormat format) const override;
  std::vector<PlanPtr> children() const override { return {left_, right_}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override;
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr& context) const override;
  // The build side as one partition; the probe side as it is.
  std::vector<Distribution> RequiredInputDistribution() const override;

  const PlanPtr& left() const { return left_; }
  const PlanPtr& right() const { return right_; }
  const std::vector<JoinOn>& on() const { return on_; }

  // Public for make_shared; use Make.
  HashJoinExec(PlanPtr left, PlanPtr right, std::vector<JoinOn> on, std::vector<int> left_keys,
               std::vector<int> right_keys, arrow::SchemaPtr schema);

 private:
  PlanPtr left_;
  PlanPtr right_;
  std::vector<JoinOn> on_;
  std::vector<int> left_keys_;
  std::vector<int> right_keys_;
};

}  // namespace vantri::sql
