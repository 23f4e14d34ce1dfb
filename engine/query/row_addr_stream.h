// The partition stream of the row-address node: every batch of the input,
// which carries `_rowid`, gains `_rowaddr`. With stable row ids each id is
// translated through the dataset's row-id index, which loads in the
// background while the input starts producing; otherwise the row ids are the
// addresses and the column is shared as it is.
//
// Thread safety: a stream is pulled by one consumer at a time; the index load
// runs on a thread of its own and is shared by every batch of the stream.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/core/shared_prerequisite.h"
#include "engine/dataset/dataset.h"
#include "engine/table/row_id_index.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn {

using RowIdIndexPrerequisite = SharedPrerequisite<std::shared_ptr<const RowIdIndex>>;

// Starts loading `dataset`'s row-id index (null when the dataset keeps no
// stable row ids) and returns at once.
std::shared_ptr<RowIdIndexPrerequisite> StartRowIdIndexLoad(std::shared_ptr<const Dataset> dataset);

// Maps each item of `input` in order: errors pass unchanged and the stream
// goes on after them; a batch waits for the index, then gets the `_rowaddr`
// column at `rowaddr_pos` (`output_schema` is the input's schema with that
// column inserted there). Error items: PrerequisiteFailed with the load's
// text; sql Internal "AddRowAddrExec: rowid column is not a UInt64Array";
// sql Internal "AddRowAddrExec: rowid not found in index: {id}" (the rest of
// that batch is dropped). A null row id gives a null address.
// REQUIRES: rowid_pos < the input's column count; rowaddr_pos <= it.
sql::RecordBatchStreamPtr MakeAddRowAddrStream(sql::RecordBatchStreamPtr input,
                                               std::shared_ptr<RowIdIndexPrerequisite> index,
                                               arrow::SchemaPtr output_schema, size_t rowid_pos,
                                               size_t rowaddr_pos);

// One partition of the row-address node over `input`: starts the index load,
// executes the input's partition (its error is returned) and wraps the mapped
// stream in the node's metrics (elapsed compute, output batches and rows).
Result<sql::RecordBatchStreamPtr> ExecuteAddRowAddr(
    const sql::PlanPtr& input, std::shared_ptr<const Dataset> dataset,
    arrow::SchemaPtr output_schema, size_t rowid_pos, size_t rowaddr_pos, int partition,
    const sql::TaskContextPtr& context, sql::MetricsSet& metrics);

}  // namespace vantri::quarn
