// The operations through which the query engine uses a `QuarnTableProvider`
// (scan_nodes.h) as a table: its schema, which pushed-down filters it
// answers, and the execution plan of a scan, which the engine's scanner
// builds.
//
// Thread safety: the provider is immutable; every function may run on any
// thread at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/query/scan_nodes.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"
#include "lib/sql/expr.h"

namespace vantri::quarn {

// How a table answers a filter pushed down to it.
enum class FilterPushdown { kUnsupported, kInexact, kExact };

// "QuarnTableProvider { dataset: .., full_schema: .., row_id_idx: .., row_addr_idx: ..,
// ordered: .. }".
std::string TableProviderDebugString(const QuarnTableProvider& provider);

// Every filter is applied exactly by the scan: one kExact per filter, in order.
std::vector<FilterPushdown> SupportsFiltersPushdown(const QuarnTableProvider& provider,
                                                    const std::vector<sql::ExprPtr>& filters);

// The plan of a scan of the provider's dataset version. `projection`:
// positions in the provider's full schema (none: the scanner's default
// columns); the positions of `_rowid` and `_rowaddr` ask for those columns,
// the others name the output columns in order; a list of meta positions only
// keeps the default columns. `filters` are ANDed left to right and applied
// exactly; `limit` caps the rows. Internal for a position past the schema;
// the scanner's errors otherwise.
Result<sql::PlanPtr> ScanTableProvider(const QuarnTableProvider& provider,
                                       const std::optional<std::vector<size_t>>& projection,
                                       const std::vector<sql::ExprPtr>& filters,
                                       std::optional<size_t> limit);

}  // namespace vantri::quarn
