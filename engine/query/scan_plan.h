// Plan construction of a scan: the filter plan, the choice of the row source
// (a direct take of rows named by the filter, or a filtered read of the
// table) and the completing stages (takes of the columns the refine filter
// and the ordering need, refine filter, sort, limit, late take, `_rowoffset`,
// final projection, exact batches, optimizer rules). Internal to
// engine/query; the public entry is `Scanner::CreatePlan`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/io/read_batch_params.h"
#include "engine/query/filter_plan.h"
#include "engine/query/scanner.h"
#include "engine/query/scanner_internal.h"
#include "lib/sql/exec/plan.h"
#include "lib/sql/expr.h"

namespace vantri::quarn {

// Rows a filter names directly, and what of the filter remains.
struct TakeRequest {
  enum class Kind { kRowIds, kRowAddrs, kRowOffsets };
  Kind kind = Kind::kRowIds;
  // In the order the filter lists them, duplicates kept.
  std::vector<uint64_t> values;
  // What the named rows must still satisfy; null when nothing.
  sql::ExprPtr remainder;
};

// Recognises `col = lit`, `col IN (lit, ...)` (not negated), an AND with
// exactly one recognising side (the other side joins the remainder) and an
// OR of two recognising sides of one kind without remainders, where col is
// `_rowid`, `_rowaddr` or `_rowoffset` and every literal is a non-null value
// that converts to an unsigned 64-bit integer. None for anything else.
std::optional<TakeRequest> TakeRequestFromFilter(const sql::ExprPtr& filter);

// The filter plan of one planning call.
struct ScanFilterPlan {
  FilterPlan filter_plan;
};

// Builds the scan filter plan (the filter checked, simplified and split).
Result<ScanFilterPlan> PlanScanFilter(const Scanner::State& state, bool allow_index);

// The row window a table read may apply itself for the scan's limit and
// offset (none with an ordering or without limit and offset), counted over
// the live rows of the whole version.
Result<std::optional<RowRange>> PushdownRange(const Scanner::State& state);

// The projection a filtered read with a refine filter loads: `requested`
// without the fields the materialization style makes late, plus every column
// of the filter, plus `_rowaddr` when a field was left for a later take.
Result<Projection> EarlyReadProjection(const Scanner::State& state, const FilterPlan& filter_plan,
                                       const Projection& requested);

// A read of `fragments` (every fragment of the version when null) yielding
// `projection` of the rows that pass `filter_plan`; deleted rows left out.
Result<sql::PlanPtr> PlanFilteredRead(const Scanner::State& state, const FilterPlan& filter_plan,
                                      const Projection& projection,
                                      std::shared_ptr<const std::vector<Fragment>> fragments);

// The columns of `projection` that `plan` lacks, taken by row address or row
// id over batches of the scan's batch size; `plan` itself when none is
// missing.
Result<sql::PlanPtr> TakeMissingScanColumns(const Scanner::State& state, sql::PlanPtr plan,
                                            Projection projection);

// The whole plan of the scan.
Result<sql::PlanPtr> BuildScanPlan(const Scanner::State& state);

}  // namespace vantri::quarn
