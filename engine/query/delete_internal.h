// Pieces delete and update share.
#pragma once

#include <optional>

#include "engine/dataset/row_addr_deletions.h"
#include "lib/base/status.h"
#include "lib/sql/chunker.h"
#include "lib/sql/expr.h"

namespace vantri::quarn::delete_internal {

// The value of a filter that is a non-null boolean constant; none otherwise.
std::optional<bool> ConstantBoolean(const sql::ExprPtr& filter);

// Reads `stream` to its end and groups the values of its `_rowaddr` column by
// fragment. A stream error is returned as an engine error.
Result<RowAddrsByFragment> CollectRowAddrs(sql::RecordBatchStreamPtr stream);

}  // namespace vantri::quarn::delete_internal
