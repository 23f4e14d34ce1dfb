// Capturing the `_rowid` column of a scan that a writer (delete, update,
// merge insert) reads before it rewrites rows: the capture stream passes the
// batches on without `_rowid` and hands the captured ids over once the input
// has ended; `RowIdsToAddresses` then turns them into the row addresses whose
// fragments change.
//
// Thread safety: the capture stream is pulled by one consumer at a time; the
// receiver may be waited on from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "engine/core/row_addr.h"
#include "engine/dataset/fragment_row_ids.h"
#include "engine/dataset/write_params.h"
#include "engine/encoding/version.h"
#include "engine/table/row_id_index.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/future.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct RowIdCapture {
  // The input's batches without `_rowid`, other columns unchanged.
  std::unique_ptr<arrow::RecordBatchStream> stream;
  // Completed with the captured ids when `stream` has yielded its end
  // (address style when the table has no stable row ids, sequence style
  // otherwise); with an error when the stream is dropped before its end.
  // Waiting before the stream has ended from the thread that pulls it never
  // returns.
  Future<CapturedRowIds> captured;
};

// Wraps `input`, whose schema must hold a UInt64 `_rowid` column (Internal
// "Received a batch without row ids" otherwise; the first column of that name
// is used). Per batch: a `_rowid` column of another type is the error item
// Internal "Row ids had an unexpected type: {}"; a failed capture (address
// style ids not strictly ascending over all batches, "integers are ordered up
// to the {}th element") is the error item of that batch; input errors pass.
Result<RowIdCapture> MakeRowIdCaptureStream(std::unique_ptr<arrow::RecordBatchStream> input,
                                            bool stable_row_ids);

// The row addresses of the captured ids: the ids themselves in address style;
// in sequence style each id looked up in `index`. Internal "RowIdIndex
// required for sequence style row ids" without an index, Internal "row id
// missing from index" for an id it does not hold.
Result<RowAddrTreeMap> RowIdsToAddresses(const CapturedRowIds& captured, const RowIdIndex* index);

// The default write options with the data storage version set to `version`.
WriteParams WriteParamsWithStorageVersion(QuarnFileVersion version);

}  // namespace vantri::quarn
