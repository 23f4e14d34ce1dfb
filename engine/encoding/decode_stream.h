// The one entry through which a data file's columns are read: column
// descriptions, the rows wanted and the target schema in; a stream of pending
// batches out, each decoding into one record batch.
//
// Every failure, including a failure to set the read up, arrives through the
// stream (a set-up failure as one zero-row item).
//
// Thread safety: the returned stream is pulled by one consumer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "engine/core/cache.h"
#include "engine/core/schema.h"
#include "engine/encoding/column_info.h"
#include "engine/encoding/v2_decode.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// The rows to read, in the order they are returned.
struct RowRequest {
  // Half-open row ranges, or single row numbers.
  std::variant<std::vector<RowRange>, std::vector<uint64_t>> rows;
  uint64_t num_rows() const;
};

struct DecodeStreamConfig {
  std::shared_ptr<EncodingsIo> io;
  // May be null: nothing is cached.
  std::shared_ptr<QuarnCache> cache;
  uint32_t batch_size = 1024;
  DecoderConfig decoder_config;
};

// One batch to come: its row count is known before it is decoded.
struct PendingBatch {
  uint64_t num_rows = 0;
  std::function<Result<arrow::RecordBatchPtr>()> decode;
};

using PendingBatchStream = Stream<PendingBatch>;

// `column_indices` map the target schema's columns to `column_infos`.
// `filter` is handed to the schedulers unread.
std::unique_ptr<PendingBatchStream> OpenDecodeStream(std::vector<ColumnInfoPtr> column_infos,
                                                     RowRequest request, std::string filter,
                                                     std::vector<uint32_t> column_indices,
                                                     std::shared_ptr<const Schema> target_schema,
                                                     DecodeStreamConfig config);

}  // namespace vantri::quarn
