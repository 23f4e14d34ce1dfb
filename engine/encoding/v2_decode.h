// Read side of the format 2.0 page encodings: page schedulers, which turn row
// ranges of one page into byte-range reads, and the page decoders those reads
// produce, which turn windows of the loaded rows into data blocks.
//
// A page scheduler tree is built from a page's `ArrayEncoding` message by
// `DecoderFromArrayEncoding`. The message and the page bytes are hostile: a
// message that does not describe a readable page, and bytes that do not match
// the message, are refused with an engine error, never with a crash.
//
// Loading is blocking: `ScheduleRanges` submits the reads through the
// `EncodingsIo` handle, waits for them and returns the loaded page decoder.
//
// Thread safety: schedulers are immutable after construction and may be used
// from several threads. Page decoders are immutable (a compressed value page
// guards its decompressed cache with a lock), so one decoder may serve several
// `Decode` calls at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/encoding/buffer.h"
#include "engine/encoding/data.h"
#include "engine/encoding/format.h"
#include "engine/io/read_batch_params.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// `RowRange` (a half-open row or byte range) is the I/O layer's.

// The I/O handle of decode scheduling: reads byte ranges of one data file.
class EncodingsIo {
 public:
  virtual ~EncodingsIo() = default;
  // One buffer per range, in order. `priority` is the top-level row the data
  // belongs to (smaller is more urgent).
  virtual Result<std::vector<QuarnBuffer>> SubmitRequest(std::vector<RowRange> ranges,
                                                         uint64_t priority) = 0;
};

// An `EncodingsIo` over bytes held in memory (tests, fuzzing, benchmarks).
// A range outside the bytes is an error.
class InMemoryEncodingsIo final : public EncodingsIo {
 public:
  explicit InMemoryEncodingsIo(QuarnBuffer bytes) : bytes_(std::move(bytes)) {}
  Result<std::vector<QuarnBuffer>> SubmitRequest(std::vector<RowRange> ranges,
                                                 uint64_t priority) override;
  // Every range list submitted so far, in order.
  const std::vector<std::vector<RowRange>>& requests() const { return requests_; }

 private:
  QuarnBuffer bytes_;
  std::vector<std::vector<RowRange>> requests_;
};

// Decoder of the rows that one page schedule loaded.
class PageDecoder {
 public:
  virtual ~PageDecoder() = default;
  // `num_rows` rows starting `rows_to_skip` rows into the loaded rows (the
  // requested ranges concatenated in order). A window past the loaded rows or
  // loaded bytes that do not match the page description is an error.
  virtual Result<DataBlock> Decode(uint64_t rows_to_skip, uint64_t num_rows) const = 0;
};

// Physical reader of one page.
class PageScheduler {
 public:
  virtual ~PageScheduler() = default;
  // "ValuePageScheduler { bytes_per_value: 4, ... }"-style debug text.
  virtual std::string DebugString() const = 0;
  // Reads what the row ranges (page-relative, ascending, not overlapping)
  // need and returns a decoder of exactly those rows, in range order.
  virtual Result<std::shared_ptr<const PageDecoder>> ScheduleRanges(
      const std::vector<RowRange>& ranges, EncodingsIo& io, uint64_t priority) const = 0;
};

// (file position, size) of a page's buffers, by buffer kind.
struct PageBuffers {
  struct Entry {
    uint64_t position = 0;
    uint64_t size = 0;
  };
  std::vector<Entry> file_buffers;
  std::vector<Entry> column_buffers;
  std::vector<Entry> page_buffers;
};

// The (position, size) that `buffer` names; InvalidInput for an unknown
// buffer kind or an index past its list.
Result<PageBuffers::Entry> GetBuffer(const encodings::Buffer& buffer, const PageBuffers& buffers,
                                     SourceLocation location = SourceLocation::Current());

// The scheduler tree of one page. `data_type` is the type the column decodes
// to. InvalidInput for a message that does not describe a readable 2.0 page;
// NotSupported for members only later file versions use or for page kinds this
// reader does not handle.
Result<std::unique_ptr<PageScheduler>> DecoderFromArrayEncoding(
    const encodings::ArrayEncoding& encoding, const PageBuffers& buffers,
    const arrow::DataTypePtr& data_type);

}  // namespace vantri::quarn
