// Field-level read side of the format 2.0 columns: field schedulers, which
// turn row ranges of a field into scheduling jobs; jobs, which step through
// the field's pages and hand out field decoders; field decoders, which load
// their rows and are drained into decode tasks; and the decode tasks, which
// build one columnar array each.
//
// There is no asynchronous runtime: a page load runs when a decoder is first
// awaited (`AwaitRowsLoaded`), on the caller's thread, so scheduling itself
// submits no reads. Legacy list items are scheduled by a nested pass that the
// list decoder runs the first time it is awaited.
//
// Column descriptions and page bytes are hostile: every inconsistency between
// them (rows past a column's end, offsets that run backwards, a null offset
// adjustment of 0) is an engine error, never a crash.
//
// Thread safety: schedulers are immutable after construction and may be
// shared. A job, a field decoder and a `SchedulerContext` are used by one
// thread at a time. Decode tasks own what they read (page decoders are
// immutable and shared) and may run on any thread, several at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/cache.h"
#include "engine/core/field.h"
#include "engine/encoding/column_info.h"
#include "engine/encoding/v2_decode.h"
#include "lib/arrow/array.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class LegacyFieldDecoder;

// A field decoder and the child positions that lead from the root struct to
// the field it serves (front = outermost).
struct DecoderReady {
  std::unique_ptr<LegacyFieldDecoder> decoder;
  std::deque<uint32_t> path;
};

// What one step of a scheduling job yields.
struct ScheduledScanLine {
  uint64_t rows_scheduled = 0;
  std::vector<DecoderReady> decoders;
};

// One scan line as the decode stream receives it.
struct ScanLineMessage {
  std::vector<DecoderReady> decoders;
  // Rows scheduled in the run so far, this line included.
  uint64_t total_scheduled = 0;
};

// The I/O priority of a legacy scheduling run: a row offset within the run.
class PriorityRange {
 public:
  virtual ~PriorityRange() = default;
  virtual std::string DebugString() const = 0;
  virtual void AdvanceBy(uint64_t rows) = 0;
  virtual uint64_t Current() const = 0;
  virtual std::unique_ptr<PriorityRange> CloneBoxed() const = 0;
};

class SimplePriorityRange final : public PriorityRange {
 public:
  explicit SimplePriorityRange(uint64_t priority) : priority_(priority) {}
  std::string DebugString() const override;
  void AdvanceBy(uint64_t rows) override { priority_ += rows; }
  uint64_t Current() const override { return priority_; }
  std::unique_ptr<PriorityRange> CloneBoxed() const override {
    return std::make_unique<SimplePriorityRange>(priority_);
  }

 private:
  uint64_t priority_;
};

// Maps item progress of a nested list-items pass to the priority of the list
// rows whose items are read: list i covers item positions
// [offsets[i], offsets[i + 1]).
class ListPriorityRange final : public PriorityRange {
 public:
  ListPriorityRange(std::unique_ptr<PriorityRange> base,
                    std::shared_ptr<const std::vector<uint64_t>> offsets)
      : base_(std::move(base)), offsets_(std::move(offsets)) {}
  std::string DebugString() const override;
  void AdvanceBy(uint64_t rows) override;
  uint64_t Current() const override { return base_->Current(); }
  std::unique_ptr<PriorityRange> CloneBoxed() const override;

 private:
  std::unique_ptr<PriorityRange> base_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;
  uint64_t cur_index_into_offsets_ = 0;
  uint64_t cur_position_ = 0;
};

// The state lent to every job step of one scheduling run: the path of the
// field being scheduled and the read's shared handles.
class SchedulerContext {
 public:
  SchedulerContext(std::shared_ptr<EncodingsIo> io, std::shared_ptr<QuarnCache> cache)
      : io_(std::move(io)), cache_(std::move(cache)) {}

  void Push(std::string_view name, uint32_t index) {
    path_.push_back(index);
    path_names_.emplace_back(name);
  }
  // REQUIRES: a matching Push.
  void Pop() {
    path_.pop_back();
    path_names_.pop_back();
  }
  const std::vector<uint32_t>& path() const { return path_; }
  const std::vector<std::string>& path_names() const { return path_names_; }
  const std::shared_ptr<EncodingsIo>& io() const { return io_; }
  const std::shared_ptr<QuarnCache>& cache() const { return cache_; }

  // Wraps `decoder` with a copy of the current path.
  DecoderReady LocateDecoder(std::unique_ptr<LegacyFieldDecoder> decoder) const;

 private:
  std::vector<uint32_t> path_;
  std::vector<std::string> path_names_;
  std::shared_ptr<EncodingsIo> io_;
  std::shared_ptr<QuarnCache> cache_;
};

// Builds one array from drained rows. Runs once.
class DecodeArrayTask {
 public:
  virtual ~DecodeArrayTask() = default;
  virtual Result<arrow::ArrayPtr> Decode() && = 0;
};

struct NextDecodeTask {
  std::unique_ptr<DecodeArrayTask> task;
  uint64_t num_rows = 0;
};

// Decoder of the rows of one field that one job step scheduled.
class LegacyFieldDecoder {
 public:
  virtual ~LegacyFieldDecoder() = default;
  virtual std::string DebugString() const = 0;
  // Internal "The decoder {} does not expect children but received a child"
  // unless the decoder takes children.
  virtual Status AddChildDecoder(DecoderReady child);
  // Returns once rows 0..=loaded_need are loaded (or every row, for a need
  // past the end). Performs the reads.
  virtual Status AwaitRowsLoaded(uint64_t loaded_need) = 0;
  virtual uint64_t RowsLoaded() const = 0;
  virtual uint64_t RowsPendingLoad() const { return NumRows() - RowsLoaded(); }
  virtual uint64_t NumRows() const = 0;
  virtual uint64_t RowsDrained() const = 0;
  virtual uint64_t RowsUndrained() const { return NumRows() - RowsDrained(); }
  // Hands the next `num_rows` loaded rows to a decode task. An error for rows
  // that are not loaded or not there.
  virtual Result<NextDecodeTask> Drain(uint64_t num_rows) = 0;
  virtual arrow::DataTypePtr data_type() const = 0;
};

// One pass of a field scheduler over its ranges. Borrows its scheduler.
class LegacySchedulingJob {
 public:
  virtual ~LegacySchedulingJob() = default;
  virtual std::string DebugString() const = 0;
  virtual Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                                  const PriorityRange& priority) = 0;
  virtual uint64_t NumRows() const = 0;
};

// Scheduler of one field over its whole column(s).
class LegacyFieldScheduler {
 public:
  virtual ~LegacyFieldScheduler() = default;
  virtual std::string DebugString() const = 0;
  virtual Status Initialize(const std::string& filter, SchedulerContext& context) const;
  // `ranges` are ascending, not overlapping and within NumRows(); anything
  // else is refused. The job must not outlive the scheduler.
  virtual Result<std::unique_ptr<LegacySchedulingJob>> ScheduleRanges(
      const std::vector<RowRange>& ranges, const std::string& filter) const = 0;
  virtual uint64_t NumRows() const = 0;
};

using LegacyFieldSchedulerPtr = std::shared_ptr<const LegacyFieldScheduler>;

// ---- constructors -----------------------------------------------------------

// The scheduler of a leaf column: one page scheduler per page with rows.
// Errors of the page-scheduler construction are returned.
Result<LegacyFieldSchedulerPtr> MakePrimitiveFieldScheduler(uint32_t column_index,
                                                            arrow::DataTypePtr data_type,
                                                            const std::vector<PageInfo>& pages,
                                                            const PageBuffers& column_buffers,
                                                            bool should_validate);

// One page of a list column's offsets.
struct OffsetPageInfo {
  uint64_t offsets_in_page = 0;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items_referenced_by_page = 0;
};

// `offset_type` Int32 (List) or Int64 (LargeList); Internal "Unexpected
// offset type {}" otherwise. InvalidInput for a page whose null offset
// adjustment is 0.
Result<LegacyFieldSchedulerPtr> MakeListFieldScheduler(LegacyFieldSchedulerPtr offsets_scheduler,
                                                       LegacyFieldSchedulerPtr items_scheduler,
                                                       arrow::FieldPtr items_field,
                                                       arrow::DataTypePtr offset_type,
                                                       std::vector<OffsetPageInfo> offset_pages);

// A binary or string column stored as a list of bytes.
LegacyFieldSchedulerPtr MakeBinaryFieldScheduler(LegacyFieldSchedulerPtr varbin_scheduler,
                                                 arrow::DataTypePtr data_type);

// A blob column: `descriptions_scheduler` reads (position, size) per row.
LegacyFieldSchedulerPtr MakeBlobFieldScheduler(LegacyFieldSchedulerPtr descriptions_scheduler);

// A plain struct. Its row count is the first child's, or `num_rows` without
// children.
LegacyFieldSchedulerPtr MakeSimpleStructScheduler(std::vector<LegacyFieldSchedulerPtr> children,
                                                  arrow::FieldVector child_fields,
                                                  uint64_t num_rows);

// The decoder of a plain struct of `num_rows` rows (also the root decoder of
// a read). Its decode task yields a struct array without validity.
std::unique_ptr<LegacyFieldDecoder> MakeSimpleStructDecoder(arrow::FieldVector child_fields,
                                                            uint64_t num_rows);

// ---- list offsets -----------------------------------------------------------

// A run of consecutive requested lists inside one offsets page.
struct ListRequest {
  uint64_t num_lists = 0;
  bool includes_extra_offset = false;
  uint64_t null_offset_adjustment = 0;
  uint64_t items_offset = 0;
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct RebuiltListOffsets {
  std::vector<RowRange> item_ranges;
  // Total lists + 1 values starting at 0: each list's end within the
  // concatenated item ranges.
  std::vector<uint64_t> offsets;
  std::vector<bool> validity;
};

// Turns the stored offsets values of one offsets batch into the item ranges
// to read, the normalised offsets and the lists' validity. Each request is
// reduced with its own page's null offset adjustment. An error for values too
// few for the requests, an adjustment of 0, or offsets that run backwards.
Result<RebuiltListOffsets> RebuildListOffsets(const std::vector<uint64_t>& values,
                                              const std::vector<ListRequest>& requests);

// ---- the scheduling loop ----------------------------------------------------

// One scheduling run of a root scheduler over ranges, stepped one scan line
// at a time: the decode stream pulls lines as its batches need rows, and the
// nested list-items pass steps it to the end.
class LegacyScheduleRun {
 public:
  // Errors of the root's ScheduleRanges are returned.
  static Result<std::unique_ptr<LegacyScheduleRun>> Start(const LegacyFieldScheduler& root,
                                                          const std::vector<RowRange>& ranges,
                                                          const std::string& filter,
                                                          SchedulerContext context,
                                                          std::unique_ptr<PriorityRange> priority);

  bool done() const { return remaining_ == 0; }
  uint64_t total_scheduled() const { return total_scheduled_; }
  // The next scan line. REQUIRES: !done(). A job error is returned; the run
  // must then not be stepped again.
  Result<ScanLineMessage> Next();

 private:
  LegacyScheduleRun(std::unique_ptr<LegacySchedulingJob> job, SchedulerContext context,
                    std::unique_ptr<PriorityRange> priority);

  std::unique_ptr<LegacySchedulingJob> job_;
  SchedulerContext context_;
  std::unique_ptr<PriorityRange> priority_;
  uint64_t remaining_ = 0;
  uint64_t total_scheduled_ = 0;
};

}  // namespace vantri::quarn
