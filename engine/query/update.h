// Update: gives new values to some columns of every row matching an optional
// condition, as a new version. Rows are not changed in place: the matching
// rows are read whole, their new values computed, written as new fragments,
// and the old rows deleted from their fragments with new deletion files, as a
// delete does. On tables with stable row ids the rewritten rows keep their
// ids. The job runs through the retry executor, planning from scratch on the
// latest version after a retryable conflict.
//
// Every value expression is evaluated against the row as it was read, so
// `a = b, b = a` swaps the two columns.
//
// Thread safety: a builder is configured by one thread; a job copy belongs
// to one attempt; the planned expressions are shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/retry.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"

namespace vantri::sql {
class PhysicalExpr;
}  // namespace vantri::sql

namespace vantri::quarn {

using DatasetHandle = std::shared_ptr<const Dataset>;

// Column name -> the planned expression of its new value, already of the
// column's type.
using ColumnUpdates = std::map<std::string, std::shared_ptr<const sql::PhysicalExpr>>;

// What one attempt of an update prepared.
struct UpdatePlan {
  // Old fragments all of whose rows were updated.
  std::vector<uint64_t> removed_fragment_ids;
  // Old fragments that lost some rows, each with its new deletion file.
  std::vector<Fragment> updated_fragments;
  // The fragments holding the updated rows.
  std::vector<Fragment> new_fragments;
  // The old rows' addresses.
  RowAddrTreeMap affected_rows;
  uint64_t num_updated_rows = 0;
};

struct UpdateOutcome {
  DatasetHandle dataset;
  uint64_t num_updated_rows = 0;
};

class UpdateJob final : public ConflictRetryJob<UpdatePlan, UpdateOutcome> {
 public:
  // `condition`: a filter planned against the dataset's schema, or null for
  // every row. REQUIRES: `updates` not null.
  UpdateJob(DatasetHandle dataset, sql::ExprPtr condition,
            std::shared_ptr<const ColumnUpdates> updates)
      : dataset_(std::move(dataset)),
        condition_(std::move(condition)),
        updates_(std::move(updates)) {}

  std::unique_ptr<ConflictRetryJob> Copy() const override;
  void UseDataset(DatasetHandle dataset) override { dataset_ = std::move(dataset); }
  // Scans the matching rows, writes their new values as new fragments and
  // deletes the old rows. Errors: the scan's, an expression's, the writer's;
  // Internal "Expected schema {} but got {}" when the scan does not yield the
  // table's own columns; with stable row ids Internal "Captured row ids not
  // equal to number of rows written: {}".
  Result<UpdatePlan> Prepare() override;
  // Commits an Update (rows rewritten) read at `dataset`'s version. Schema
  // "Vector column not in schema" when an updated column is gone from it.
  Result<UpdateOutcome> Commit(DatasetHandle dataset, UpdatePlan plan) override;

 private:
  DatasetHandle dataset_;
  sql::ExprPtr condition_;
  std::shared_ptr<const ColumnUpdates> updates_;
};

// One update request: the condition, the new values and the retry limits.
class UpdateBuilder {
 public:
  explicit UpdateBuilder(DatasetHandle dataset) : dataset_(std::move(dataset)) {}

  // Only rows matching the SQL filter `condition` are updated. InvalidInput
  // carrying the planner's error when it does not parse or plan.
  Status SetCondition(std::string_view condition);
  // The new value of `column` is the SQL expression `value` (cast to the
  // column's type when its type differs); a later value for the same column
  // replaces the earlier. Errors: InvalidInput "Column '{}' does not exist in
  // dataset schema: {}"; NotSupported "Nested column references are not yet
  // supported. Referenced: {}"; the planning error of the expression.
  Status Set(std::string_view column, std::string_view value);

  UpdateBuilder& ConflictRetries(uint32_t retries) {
    conflict_retries_ = retries;
    return *this;
  }
  UpdateBuilder& RetryTimeout(std::chrono::nanoseconds timeout) {
    retry_timeout_ = timeout;
    return *this;
  }

  // Runs the update. InvalidInput "No updates provided" without any value.
  Result<UpdateOutcome> Execute(const ConflictRetryEnv& env = {}) const;

 private:
  DatasetHandle dataset_;
  sql::ExprPtr condition_;
  ColumnUpdates updates_;
  uint32_t conflict_retries_ = kDefaultConflictRetries;
  std::chrono::nanoseconds retry_timeout_ = kDefaultRetryTimeout;
};

}  // namespace vantri::quarn
