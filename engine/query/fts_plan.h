// Full-text planning of a scan: which columns a query without column
// searches, which fragments the query's indexes cover, how the scan filter
// restricts an index search (the prefilter), and the plan of a query tree,
// whose rows carry `_rowid` and `_score` (Float32, higher is better).
//
// A match query is answered from its column's full-text index for the
// fragments the index covers; the other fragments (and every fragment of a
// column without such an index) are scored by reading the column, with the
// whole scan filter applied to the rows read. When both sources are needed
// their rows are merged into one partition and re-ranked by score.
//
// Planning reads index metadata only; nothing of the table's rows is read
// before the plan runs. Internal to engine/query.
//
// Thread safety: every function only reads the scanner state and the dataset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/index/inverted/query_tree.h"
#include "engine/query/filter_plan.h"
#include "engine/query/prefilter.h"
#include "engine/query/scanner_internal.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn {

inline constexpr std::string_view kScoreColumn = "_score";

// The paths (`FormatFieldPath` form) of the fields, in schema pre-order, whose
// type is Utf8 or LargeUtf8, or a List or LargeList of those, and that carry a
// full-text index. The first lookup error is returned.
Result<std::vector<std::string>> FullTextIndexedColumns(const Dataset& dataset);

// Adds to `covered` the fragments the full-text index of `column` covers.
// False (and nothing added) when the column has no full-text index or its
// record holds no fragment bitmap.
Result<bool> AddFtsIndexCoverage(const Dataset& dataset, std::string_view column, Bitmap* covered);

// Walks the tree (both sides of a boost, every member of a multi-match, must
// then should of a boolean, never must_not), adding each visited column's
// coverage to `covered`. True when every visited column has a full-text index
// with a fragment bitmap; a multi-match or boolean list stops at the first
// that has not. InvalidInput "the column must be specified in the query" for
// a visited leaf without column.
Result<bool> FtsIndexFragments(const Dataset& dataset, const FtsQuery& query, Bitmap* covered);

// The search parameters of a scan: the query's limit, else the scanner's
// limit plus its offset when it has a limit, else none; the query's WAND
// factor, else 1; fuzziness 0, 50 expansions, no phrase slop, prefix 0.
// REQUIRES: a query limit, when present, is not negative.
FtsSearchParams MakeFtsSearchParams(const Scanner::State& state, const FullTextSearchQuery& query);

// Where an index search over the fragments in `required` gets the rows the
// filter admits: none without filter, else a filtered read of those fragments
// (in manifest order; ids naming no fragment ignored) yielding `_rowid`.
Result<PrefilterInput> PrefilterSource(const Scanner::State& state, const FilterPlan& filter_plan,
                                       const Bitmap& required);

// The plan of the scan's full-text query with `filter_plan` as prefilter (the
// empty plan for none): columns completed from `FullTextIndexedColumns` when
// the query names none, the prefilter narrowed to the fragments the query's
// indexes cover, then `PlanFtsQuery`.
Result<sql::PlanPtr> FullTextSearchPlan(const Scanner::State& state, const FilterPlan& filter_plan,
                                        const FullTextSearchQuery& query);

// The plan of one node of a query tree. Boost and boolean children are
// planned without limit; the boost and boolean nodes receive `params`.
Result<sql::PlanPtr> PlanFtsQuery(const Scanner::State& state, const FtsQuery& query,
                                  const FtsSearchParams& params, const FilterPlan& filter_plan,
                                  const PrefilterInput& prefilter);

// One match query: the index search alone when its index covers every
// fragment; a flat match over every fragment without an index; otherwise
// both, united into one partition and sorted by `_score` descending, nulls
// last, keeping `params.limit` rows.
Result<sql::PlanPtr> PlanMatchQuery(const Scanner::State& state, const MatchQuery& query,
                                    const FtsSearchParams& params, const FilterPlan& filter_plan,
                                    const PrefilterInput& prefilter);

// The match scored by reading its column (and the filter's columns) from
// `fragments`; the full filter expression, when present, drops rows first.
Result<sql::PlanPtr> PlanFlatMatchQuery(const Scanner::State& state,
                                        std::vector<Fragment> fragments, const MatchQuery& query,
                                        const FtsSearchParams& params,
                                        const FilterPlan& filter_plan);

}  // namespace vantri::quarn
