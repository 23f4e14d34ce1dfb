// The prefilter of an index search built from what the scan planner hands
// over: the index records searched, and where the rows allowed besides the
// undeleted ones come from.
//
// Thread safety: `BuildPrefilter` may be called from any thread; the plan is
// executed at once and read by the prefilter's background job.
#pragma once

#include <memory>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/index/scalar/prefilter.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn {

// Where an index search gets the rows it may return, besides deletions.
struct PrefilterInput {
  enum class Kind {
    kNone,
    // `plan`'s batches carry the allowed rows' ids in `_rowid` (UInt64).
    kFilteredRowIds,
    // `plan` yields the two-row result batch of a scalar-index query that
    // decides the filter exactly.
    kScalarIndexQuery,
  };
  Kind kind = Kind::kNone;
  sql::PlanPtr plan;

  static PrefilterInput None() { return {}; }
  static PrefilterInput FilteredRowIds(sql::PlanPtr plan) {
    return {Kind::kFilteredRowIds, std::move(plan)};
  }
  static PrefilterInput ScalarIndexQuery(sql::PlanPtr plan) {
    return {Kind::kScalarIndexQuery, std::move(plan)};
  }
};

// Executes partition `partition` of the input's plan (its error converted to
// an engine error) and creates the dataset prefilter over `indices` with a
// loader that reads that stream. Awaits nothing. A `_rowid` column that is
// not UInt64 fails the loader with Internal "row id column in input batch had
// incorrect type"; a non-binary "result" column with Internal "Expected
// selection vector input to yield binary arrays but got {type}".
Result<std::shared_ptr<DatasetPrefilter>> BuildPrefilter(const sql::TaskContextPtr& context,
                                                         int partition, const PrefilterInput& input,
                                                         std::shared_ptr<const Dataset> dataset,
                                                         const std::vector<IndexMetadata>& indices);

}  // namespace vantri::quarn
