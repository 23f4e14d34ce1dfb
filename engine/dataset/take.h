// Taking chosen rows of one dataset version as one record batch, in the order
// the caller lists them (duplicates repeated): by stable row id (through the
// version's row-id index), by row address (fragment id << 32 | physical
// offset) or by dataset row offset (the position of a live row when the live
// rows of all fragments are laid end to end in manifest order).
//
// The take reads the data fields of a schema projection plus the `_rowid` /
// `_rowaddr` columns asked for; evaluating output expressions over them is
// left to the caller (the query layer's projection plans).
//
// Thread safety: every function may run on any thread; the dataset is only
// read. A `TakeBuilder` is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/schema.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/fragment.h"
#include "engine/io/read_batch_params.h"
#include "lib/arrow/array.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// The all-ones row address: names no row (fragment id 4294967295).
inline constexpr uint64_t kNoRowAddress = ~uint64_t{0};

// What a take reads: the fields of `schema` (a projection of the dataset
// schema), then `_rowid` and `_rowaddr` (UInt64, nullable) when asked.
struct TakeProjection {
  Schema schema;
  bool with_row_id = false;
  bool with_row_addr = false;

  // The schema of the batches a take returns for this projection.
  Result<arrow::SchemaPtr> OutputSchema() const;
};

// One take request. Exactly one of `row_ids` / `row_addrs` is set by the
// factories; `Execute` fills `row_addrs` from the ids.
struct TakeBuilder {
  std::optional<std::vector<uint64_t>> row_ids;
  std::optional<std::vector<uint64_t>> row_addrs;
  std::shared_ptr<const Dataset> dataset;
  TakeProjection projection;
  // Append a trailing `_rowaddr` column (UInt64, not nullable) holding the
  // resolved addresses; then a request naming a deleted row fails.
  bool with_row_address = false;

  static TakeBuilder FromIds(std::shared_ptr<const Dataset> dataset, std::vector<uint64_t> ids,
                             TakeProjection projection);
  static TakeBuilder FromAddresses(std::shared_ptr<const Dataset> dataset,
                                   std::vector<uint64_t> addresses, TakeProjection projection);

  // The rows, in request order. Ids the row-id index does not hold and
  // addresses of deleted rows give no row. Errors: InvalidInput "rowaddr
  // start: {} belongs to non-existent fragment: {}" (one contiguous run) or
  // "rowaddr {} belongs to non-existent fragment: {}" (ascending addresses);
  // NotSupported "Expected {} rows, got {}. ..." with `with_row_address` when
  // rows are missing; the errors of the reads.
  Result<arrow::RecordBatchPtr> Execute();
};

// One fragment's part of a take: the live rows at `offsets` (ascending) with
// the data fields of `schema` and the meta columns asked for.
Result<arrow::RecordBatchPtr> FragmentTakeRows(const FileFragment& fragment,
                                               const std::vector<uint32_t>& offsets,
                                               const Schema& schema, bool with_row_id,
                                               bool with_row_address);

// The row address of each dataset row offset, in the caller's order; offsets
// at or past the number of live rows map to kNoRowAddress.
Result<std::vector<uint64_t>> OffsetsToRowAddresses(const Dataset& dataset,
                                                    const std::vector<uint64_t>& offsets);

// The rows at dataset row offsets, in the caller's order.
Result<arrow::RecordBatchPtr> TakeByOffsets(std::shared_ptr<const Dataset> dataset,
                                            const std::vector<uint64_t>& offsets,
                                            const TakeProjection& projection);

// For every range of dataset row offsets pulled from `ranges`, one batch of
// those rows (an error item of `ranges`, or a failed take, is an error item
// in its place). At most `batch_readahead` takes run at once (0 counts as 1);
// batches come out in range order.
std::unique_ptr<arrow::RecordBatchStream> TakeScan(std::shared_ptr<const Dataset> dataset,
                                                   std::unique_ptr<Stream<RowRange>> ranges,
                                                   TakeProjection projection,
                                                   uint32_t batch_readahead);

// Gathers a struct array (at every nesting level, validity combined with the
// indices' own). REQUIRES: `struct_array` is a struct array and `indices` a
// UInt64 array.
Result<arrow::ArrayPtr> TakeStructArray(const arrow::Array& struct_array,
                                        const arrow::Array& indices);

}  // namespace vantri::quarn
