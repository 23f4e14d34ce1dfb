// Direct reads of a dataset version without a query: rows at positions
// (a position is the index of a live row when the live rows of all fragments
// are laid end to end in manifest order), a uniform random sample, a stream
// of position ranges, and the liveness of row ids collected earlier.
//
// Projections are engine schemas: data fields of the dataset (narrowed to the
// requested shape) and the meta columns `_rowid` / `_rowaddr`; columns come
// back in the requested order.
//
// Thread safety: every function only reads the dataset and may run on any
// thread; a returned stream is pulled by one consumer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/schema.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/take.h"
#include "engine/io/read_batch_params.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// What a take reads for `requested`. Without a meta column the dataset schema
// is narrowed to it (its errors, such as "Field {} not found", returned);
// with one, its data fields must name dataset columns (InvalidInput "Column
// '{}' not found in schema"). NotSupported for a meta column other than
// `_rowid` and `_rowaddr`, which a take does not produce.
Result<TakeProjection> TakeProjectionFromSchema(const Dataset& dataset, const Schema& requested);

// The rows at `positions`, in the caller's order, with the columns of
// `projection`. Positions at or past the live row count give no row.
Result<arrow::RecordBatchPtr> TakePositions(const Dataset& dataset,
                                            const std::vector<uint64_t>& positions,
                                            const Schema& projection);

// The live row count of the version (every fragment counted).
Result<uint64_t> CountLiveRows(const Dataset& dataset);

// min(n, live rows) distinct rows drawn uniformly at random (reservoir
// sampling seeded by the operating system): every row in position order when
// n covers them all, else in reservoir slot order.
Result<arrow::RecordBatchPtr> SampleRows(const Dataset& dataset, uint64_t n,
                                         const Schema& projection);

// One batch per range pulled from `ranges` (an empty batch for a range with
// end <= start), in range order; an error item of `ranges` or a failed take
// is an error item in its place. The stream's schema is the projection's.
// Errors building the projection are returned at once.
Result<std::unique_ptr<arrow::RecordBatchStream>> TakeRowRanges(
    const Dataset& dataset, std::unique_ptr<Stream<RowRange>> ranges, const Schema& projection,
    uint32_t batch_readahead);

// One entry per id of `fragment_ids` (strictly ascending; REQUIRES), in the
// same order: the handle of the version's fragment with that id, or none.
std::vector<std::optional<FileFragment>> FragmentsBySortedIds(
    const std::shared_ptr<const Dataset>& dataset, const std::vector<uint32_t>& fragment_ids);

// The ids of `row_ids` whose rows are live in the version, in input order
// (an id given twice and live comes back twice). Decided from the fragment
// list, the row-id index (stable row ids) and the deletion vectors only: an
// unknown id, a removed fragment or a deleted offset is not live. Errors: the
// row-id index's and the deletion-vector loads'; nothing partial.
Result<std::vector<uint64_t>> FilterLiveRowIds(const Dataset& dataset,
                                               const std::vector<uint64_t>& row_ids);

}  // namespace vantri::quarn
