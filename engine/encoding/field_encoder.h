// The interfaces between the data file writer and the column encoders of the
// 2.x formats: the settings every encoder receives, the numbering of a file's
// columns, the field encoders and the pages and columns they produce, and the
// encoding strategies that choose an encoder per field.
//
// Calling order used by the writer: `column_count` on every top-level encoder
// right after creation; `AcceptArray` on every top-level encoder for each
// batch, in field order; when the file is finished `FlushPending` on every
// encoder, then `FinishColumns` on every encoder, each awaited in turn.
//
// Thread safety: an encoder is used by one writer thread; the page tasks it
// returns may complete on pool threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/field.h"
#include "engine/core/schema.h"
#include "engine/encoding/buffer.h"
#include "engine/encoding/column_info.h"
#include "engine/encoding/format.h"
#include "engine/encoding/version.h"
#include "lib/arrow/array.h"
#include "lib/base/future.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// One record per writer, shared read-only by its encoders.
struct EncoderSettings {
  uint64_t page_accumulation_bytes = 8ull << 20;
  uint64_t max_page_size_bytes = 32ull << 20;
  uint64_t page_buffer_alignment = 64;
  QuarnFileVersion version = QuarnFileVersion::kV2_0;
  // When clear, a leaf encoder buffers a deep copy of each array it holds back.
  bool retain_source_arrays = false;
};

// Hands out the column numbers of one file, from 0, recording
// (field id, column index) pairs in allocation order.
class ColumnIndexAllocator {
 public:
  uint32_t Allocate(int32_t field_id) {
    pairs_.emplace_back(field_id, next_);
    return next_++;
  }
  uint32_t next_index() const { return next_; }
  const std::vector<std::pair<int32_t, uint32_t>>& pairs() const { return pairs_; }

 private:
  uint32_t next_ = 0;
  std::vector<std::pair<int32_t, uint32_t>> pairs_;
};

// One encoded page of a column.
struct FinishedPage {
  uint32_t column_index = 0;
  // The page's first row in the file: a scheduling hint only. In the columns
  // below a list it mixes top-level rows and item counts and is not monotone,
  // so a column's pages are ordered by the order their tasks were returned,
  // never by this number.
  uint64_t row_number = 0;
  uint64_t num_rows = 0;
  std::vector<QuarnBuffer> data;
  PageDescription description;
};

// What a column contributes at the end of the file.
struct FinishedColumn {
  std::vector<QuarnBuffer> column_buffers;
  encodings::ColumnEncoding encoding;
  std::vector<FinishedPage> final_pages;
};

// A deferred page encode: yields the page or an engine error.
using PageEncodeTask = Future<FinishedPage>;

// Out-of-line data of the file (blob bytes): encoders place buffers here and
// record the positions they receive in their pages. The writer owns it and
// writes the buffers at the positions handed out.
// Thread safety: one writer thread.
class ExternalBufferSink {
 public:
  // `base_position`: where the next buffer will lie in the file.
  explicit ExternalBufferSink(uint64_t base_position = 0, uint64_t alignment = 64)
      : position_(base_position), alignment_(alignment) {}
  // Returns the file position `bytes` will be written at.
  uint64_t Add(QuarnBuffer bytes);
  uint64_t position() const { return position_; }
  uint64_t alignment() const { return alignment_; }
  // The buffers added so far with their positions, then forgets them.
  std::vector<std::pair<uint64_t, QuarnBuffer>> Take();
  // The writer moves the sink's position when it writes other bytes first.
  void set_position(uint64_t position) { position_ = position; }

 private:
  uint64_t position_;
  uint64_t alignment_;
  std::vector<std::pair<uint64_t, QuarnBuffer>> buffers_;
};

// Repetition and definition levels gathered by enclosing fields; the 2.0
// encoders carry none, the 2.1+ encoders fill it (later).
struct RepDefLevels {};

// One object per top-level field; nested fields are owned by their parent.
class FieldPageEncoder {
 public:
  virtual ~FieldPageEncoder() = default;
  // Zero or more page tasks; an encoder that has not gathered enough data
  // returns none.
  virtual Result<std::vector<PageEncodeTask>> AcceptArray(const arrow::ArrayPtr& array,
                                                          ExternalBufferSink& sink,
                                                          RepDefLevels levels, uint64_t row_number,
                                                          uint64_t num_rows) = 0;
  // Tasks for everything still buffered.
  virtual Result<std::vector<PageEncodeTask>> FlushPending(ExternalBufferSink& sink) = 0;
  // One entry per column of the field, in column order.
  virtual Result<std::vector<FinishedColumn>> FinishColumns(ExternalBufferSink& sink) = 0;
  virtual uint32_t column_count() const = 0;
};

class FieldEncoderFactory {
 public:
  virtual ~FieldEncoderFactory() = default;
  virtual std::string DebugString() const = 0;
  // `root` is the factory the schema-level call started with; nested fields
  // are built through it.
  virtual Result<std::unique_ptr<FieldPageEncoder>> MakeFieldEncoder(
      const FieldEncoderFactory& root, const Field& field, ColumnIndexAllocator& columns,
      const EncoderSettings& settings) const = 0;
};

struct SchemaEncoders {
  std::vector<std::unique_ptr<FieldPageEncoder>> encoders;
  std::vector<std::pair<int32_t, uint32_t>> column_pairs;
};

// The default strategy for a version: the 2.0 strategy for V2_0 and Stable;
// 2.1 and later are refused with NotSupported until the structural encoders
// land.
Result<std::shared_ptr<const FieldEncoderFactory>> StrategyForVersion(QuarnFileVersion version);

Result<SchemaEncoders> BuildSchemaEncoders(const Schema& schema,
                                           const FieldEncoderFactory& strategy,
                                           const EncoderSettings& settings);

}  // namespace vantri::quarn
