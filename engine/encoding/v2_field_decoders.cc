#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/core/error.h"
#include "engine/encoding/v2_field_decoders_internal.h"
#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace field_decoders_detail {

constexpr std::string_view kListTarget = "quarn_encoding::previous::encodings::logical::list";
constexpr std::string_view kPrimitiveTarget =
    "quarn_encoding::previous::encodings::logical::primitive";

std::string RangesText(const std::vector<RowRange>& ranges) {
  std::vector<std::string> parts;
  parts.reserve(ranges.size());
  for (const RowRange& r : ranges) parts.push_back(StrFormat("{}..{}", r.start, r.end));
  return StrCat("[", StrJoin(parts, ", "), "]");
}

uint64_t TotalRows(const std::vector<RowRange>& ranges) {
  uint64_t total = 0;
  for (const RowRange& r : ranges) total += r.size();
  return total;
}

// The position-walking jobs need ranges whose starts and ends never go back;
// a range that went back would silently read the wrong rows.
Status CheckRanges(const std::vector<RowRange>& ranges, uint64_t num_rows,
                   SourceLocation location = SourceLocation::Current()) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    const RowRange& r = ranges[i];
    if (r.end < r.start) {
      return Error::InvalidInputMessage(StrFormat("row range {}..{} is reversed", r.start, r.end),
                                        location);
    }
    if (r.end > num_rows) {
      return Error::InvalidInputMessage(
          StrFormat("row range {}..{} is past the {} rows of the column", r.start, r.end, num_rows),
          location);
    }
    if (i > 0 && (r.start < ranges[i - 1].start || r.end < ranges[i - 1].end)) {
      return Error::InvalidInputMessage(
          StrFormat("row ranges must be in ascending order, got {}", RangesText(ranges)), location);
    }
  }
  return Status::OK();
}

Status CheckedAdd(uint64_t a, uint64_t b, uint64_t* out, std::string_view what,
                  SourceLocation location = SourceLocation::Current()) {
  if (a > std::numeric_limits<uint64_t>::max() - b) {
    return Error::InvalidInputMessage(StrFormat("{} overflows: {} + {}", what, a, b), location);
  }
  *out = a + b;
  return Status::OK();
}

// An array with the validity `bits` (one per row; empty = all valid).
arrow::BufferPtr BitmapOf(const std::vector<bool>& bits, size_t start, size_t count) {
  bool any_null = false;
  for (size_t i = 0; i < count; ++i) any_null |= !bits[start + i];
  if (!any_null) return nullptr;
  std::shared_ptr<arrow::Buffer> out =
      arrow::Buffer::Allocate(arrow::bits::BytesFor(static_cast<int64_t>(count)));
  for (size_t i = 0; i < count; ++i) {
    if (bits[start + i]) arrow::bits::Set(out->mutable_data(), static_cast<int64_t>(i));
  }
  return out;
}

Result<arrow::ArrayPtr> ConcatArrays(arrow::ArrayVector arrays, const arrow::DataTypePtr& type) {
  if (arrays.empty()) {
    Result<arrow::ArrayPtr> empty = arrow::MakeEmptyArray(type);
    if (!empty.ok()) return FromArrowError(empty.status());
    return empty;
  }
  if (arrays.size() == 1) return std::move(arrays[0]);
  Result<arrow::ArrayPtr> joined = arrow::Concat(arrays);
  if (!joined.ok()) return FromArrowError(joined.status());
  return joined;
}

// ---- primitive fields -------------------------------------------------------

struct PrimitivePage {
  std::shared_ptr<const PageScheduler> scheduler;
  uint64_t num_rows = 0;
  uint32_t page_index = 0;
};

class PrimitiveFieldDecodeTask final : public DecodeArrayTask {
 public:
  PrimitiveFieldDecodeTask(std::shared_ptr<const PageDecoder> decoder, uint64_t rows_to_skip,
                           uint64_t rows_to_take, arrow::DataTypePtr data_type,
                           bool should_validate)
      : decoder_(std::move(decoder)),
        rows_to_skip_(rows_to_skip),
        rows_to_take_(rows_to_take),
        data_type_(std::move(data_type)),
        should_validate_(should_validate) {}

  Result<arrow::ArrayPtr> Decode() && override {
    ASSIGN_OR_RETURN(DataBlock block, decoder_->Decode(rows_to_skip_, rows_to_take_));
    ASSIGN_OR_RETURN(arrow::ArrayPtr array,
                     std::move(block).IntoArrow(data_type_, should_validate_));
    // Without full validation the layout is still checked: the array is built
    // from file bytes, and a consumer trusts its buffer sizes.
    if (!should_validate_) {
      Status valid = array->Validate();
      if (!valid.ok()) return FromArrowError(valid);
    }
    if (static_cast<uint64_t>(array->length()) != rows_to_take_) {
      return Error::InvalidInputMessage(StrFormat("a page decoded {} rows where {} were asked for",
                                                  array->length(), rows_to_take_));
    }
    if (data_type_->id() == arrow::Type::kDictionary) return MoveNullsToKeys(array);
    return array;
  }

 private:
  // Nulls stored among the dictionary values become nulls of the keys.
  static Result<arrow::ArrayPtr> MoveNullsToKeys(const arrow::ArrayPtr& array) {
    if (array->logical_null_count() == array->null_count()) return array;
    const int64_t n = array->length();
    std::shared_ptr<arrow::Buffer> validity = arrow::Buffer::Allocate(arrow::bits::BytesFor(n));
    for (int64_t i = 0; i < n; ++i) {
      if (!array->IsLogicallyNull(i)) arrow::bits::Set(validity->mutable_data(), i);
    }
    std::vector<arrow::BufferPtr> buffers = array->buffers();
    if (array->offset() != 0) {
      // The new bitmap starts at row 0; re-base the keys to match.
      const int width = array->type()->index_type()->byte_width();
      const uint8_t* start = buffers[1]->data() + array->offset() * width;
      buffers[1] = arrow::Buffer::Wrap(start, n * width, buffers[1]);
    }
    buffers[0] = std::move(validity);
    Result<arrow::ArrayPtr> made =
        arrow::Array::Make(array->type(), n, std::move(buffers), {}, array->dictionary());
    if (!made.ok()) return FromArrowError(made.status());
    return made;
  }

  std::shared_ptr<const PageDecoder> decoder_;
  uint64_t rows_to_skip_;
  uint64_t rows_to_take_;
  arrow::DataTypePtr data_type_;
  bool should_validate_;
};

class PrimitiveFieldDecoder final : public LegacyFieldDecoder {
 public:
  struct PendingLoad {
    std::shared_ptr<const PageScheduler> scheduler;
    std::vector<RowRange> ranges;
    std::shared_ptr<EncodingsIo> io;
    uint64_t priority = 0;
  };

  PrimitiveFieldDecoder(arrow::DataTypePtr data_type, PendingLoad pending, uint64_t num_rows,
                        uint32_t column_index, uint32_t page_index, bool should_validate)
      : data_type_(std::move(data_type)),
        pending_(std::move(pending)),
        num_rows_(num_rows),
        column_index_(column_index),
        page_index_(page_index),
        should_validate_(should_validate) {}

  std::string DebugString() const override {
    return StrFormat("PrimitiveFieldDecoder { data_type: {}, num_rows: {}, rows_drained: {} }",
                     data_type_->ToString(), num_rows_, rows_drained_);
  }

  Status AwaitRowsLoaded(uint64_t loaded_need) override {
    LOG_EVENT(LogLevel::kTrace, kPrimitiveTarget,
              StrFormat("primitive wait for more than {} rows on column {} and page {} (page has "
                        "{} rows)",
                        loaded_need, column_index_, page_index_, num_rows_));
    if (loaded_ != nullptr) return Status::OK();
    if (!pending_) return load_error_;
    PendingLoad pending = std::move(*pending_);
    pending_.reset();
    Result<std::shared_ptr<const PageDecoder>> loaded =
        pending.scheduler->ScheduleRanges(pending.ranges, *pending.io, pending.priority);
    if (!loaded.ok()) {
      load_error_ = loaded.status();
      return load_error_;
    }
    loaded_ = std::move(*loaded);
    return Status::OK();
  }
  uint64_t RowsLoaded() const override { return loaded_ ? num_rows_ : 0; }
  uint64_t NumRows() const override { return num_rows_; }
  uint64_t RowsDrained() const override { return loaded_ ? rows_drained_ : 0; }

  Result<NextDecodeTask> Drain(uint64_t num_rows) override {
    if (loaded_ == nullptr) {
      return Error::Internal(
          StrFormat("drain was called on primitive field decoder for data type {} on column {} "
                    "but the decoder was never awaited",
                    data_type_->ToString(), column_index_));
    }
    if (num_rows > num_rows_ - rows_drained_) {
      return Error::Internal(StrFormat("drain of {} rows from a page piece with {} rows left",
                                       num_rows, num_rows_ - rows_drained_));
    }
    const uint64_t skip = rows_drained_;
    rows_drained_ += num_rows;
    return NextDecodeTask{std::make_unique<PrimitiveFieldDecodeTask>(loaded_, skip, num_rows,
                                                                     data_type_, should_validate_),
                          num_rows};
  }
  arrow::DataTypePtr data_type() const override { return data_type_; }

 private:
  arrow::DataTypePtr data_type_;
  std::optional<PendingLoad> pending_;
  std::shared_ptr<const PageDecoder> loaded_;
  Status load_error_ = Error::Internal("page load was abandoned");
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
  uint32_t column_index_;
  uint32_t page_index_;
  bool should_validate_;
};

class PrimitiveFieldScheduler;

class PrimitiveFieldSchedulingJob final : public LegacySchedulingJob {
 public:
  PrimitiveFieldSchedulingJob(const PrimitiveFieldScheduler& scheduler,
                              std::vector<RowRange> ranges)
      : scheduler_(scheduler), ranges_(std::move(ranges)), num_rows_(TotalRows(ranges_)) {}
  std::string DebugString() const override;
  Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                          const PriorityRange& priority) override;
  uint64_t NumRows() const override { return num_rows_; }

 private:
  const PrimitiveFieldScheduler& scheduler_;
  std::vector<RowRange> ranges_;
  uint64_t num_rows_;
  size_t page_idx_ = 0;
  size_t range_idx_ = 0;
  uint64_t global_row_offset_ = 0;
};

class PrimitiveFieldScheduler final : public LegacyFieldScheduler {
 public:
  PrimitiveFieldScheduler(arrow::DataTypePtr data_type, std::vector<PrimitivePage> pages,
                          uint64_t num_rows, bool should_validate, uint32_t column_index)
      : data_type_(std::move(data_type)),
        pages_(std::move(pages)),
        num_rows_(num_rows),
        should_validate_(should_validate),
        column_index_(column_index) {}

  std::string DebugString() const override {
    return StrFormat(
        "PrimitiveFieldScheduler { data_type: {}, page_schedulers: {}, num_rows: {}, "
        "should_validate: {}, column_index: {} }",
        data_type_->ToString(), pages_.size(), num_rows_, should_validate_, column_index_);
  }
  Result<std::unique_ptr<LegacySchedulingJob>> ScheduleRanges(
      const std::vector<RowRange>& ranges, const std::string& /*filter*/) const override {
    TRY(CheckRanges(ranges, num_rows_));
    return std::unique_ptr<LegacySchedulingJob>(
        std::make_unique<PrimitiveFieldSchedulingJob>(*this, ranges));
  }
  uint64_t NumRows() const override { return num_rows_; }

  const arrow::DataTypePtr& data_type() const { return data_type_; }
  const std::vector<PrimitivePage>& pages() const { return pages_; }
  bool should_validate() const { return should_validate_; }
  uint32_t column_index() const { return column_index_; }

 private:
  arrow::DataTypePtr data_type_;
  std::vector<PrimitivePage> pages_;
  uint64_t num_rows_;
  bool should_validate_;
  uint32_t column_index_;
};

std::string PrimitiveFieldSchedulingJob::DebugString() const {
  return StrFormat(
      "PrimitiveFieldSchedulingJob { ranges: {}, page_idx: {}, range_idx: {}, "
      "global_row_offset: {} }",
      RangesText(ranges_), page_idx_, range_idx_, global_row_offset_);
}

Result<ScheduledScanLine> PrimitiveFieldSchedulingJob::NextScanLines(
    SchedulerContext& context, const PriorityRange& priority) {
  const std::vector<PrimitivePage>& pages = scheduler_.pages();
  auto out_of_pages = [&] {
    return Error::InvalidInputMessage(
        StrFormat("rows requested past the last page of column {}", scheduler_.column_index()));
  };
  if (range_idx_ >= ranges_.size()) {
    return Error::Internal("a primitive scheduling job was stepped after it finished");
  }
  if (page_idx_ >= pages.size()) return out_of_pages();
  RowRange r = ranges_[range_idx_];
  while (global_row_offset_ + pages[page_idx_].num_rows <= r.start) {
    global_row_offset_ += pages[page_idx_].num_rows;
    ++page_idx_;
    if (page_idx_ >= pages.size()) return out_of_pages();
  }
  const PrimitivePage& page = pages[page_idx_];
  const uint64_t page_end = global_row_offset_ + page.num_rows;
  std::vector<RowRange> page_ranges;
  while (r.start < page_end) {
    r.start = std::max(r.start, global_row_offset_);
    const RowRange local{r.start - global_row_offset_,
                         std::min(r.end - global_row_offset_, page.num_rows)};
    page_ranges.push_back(local);
    if (local.end + global_row_offset_ >= r.end) {
      ++range_idx_;
      if (range_idx_ >= ranges_.size()) break;
      r = ranges_[range_idx_];
    } else {
      break;
    }
  }
  const uint64_t rows = TotalRows(page_ranges);
  LOG_EVENT(LogLevel::kTrace, kPrimitiveTarget,
            StrFormat("Scheduling {} rows across {} ranges from page with {} rows (priority={}, "
                      "column_index={}, page_index={})",
                      rows, page_ranges.size(), page.num_rows, priority.Current(),
                      scheduler_.column_index(), page.page_index));
  global_row_offset_ = page_end;
  ++page_idx_;
  PrimitiveFieldDecoder::PendingLoad pending{page.scheduler, std::move(page_ranges), context.io(),
                                             priority.Current()};
  auto decoder = std::make_unique<PrimitiveFieldDecoder>(
      scheduler_.data_type(), std::move(pending), rows, scheduler_.column_index(), page.page_index,
      scheduler_.should_validate());
  ScheduledScanLine line;
  line.rows_scheduled = rows;
  line.decoders.push_back(context.LocateDecoder(std::move(decoder)));
  return line;
}

// ---- structs without children -----------------------------------------------

class EmptyStructDecodeTask final : public DecodeArrayTask {
 public:
  explicit EmptyStructDecodeTask(uint64_t num_rows) : num_rows_(num_rows) {}
  Result<arrow::ArrayPtr> Decode() && override {
    return arrow::Array::MakeUnchecked(arrow::Struct({}), static_cast<int64_t>(num_rows_),
                                       {nullptr}, {}, nullptr, 0, 0);
  }

 private:
  uint64_t num_rows_;
};

class EmptyStructDecoder final : public LegacyFieldDecoder {
 public:
  explicit EmptyStructDecoder(uint64_t num_rows) : num_rows_(num_rows) {}
  std::string DebugString() const override {
    return StrFormat("EmptyStructDecoder { num_rows: {}, rows_drained: {}, data_type: Struct() }",
                     num_rows_, rows_drained_);
  }
  Status AwaitRowsLoaded(uint64_t /*loaded_need*/) override { return Status::OK(); }
  uint64_t RowsLoaded() const override { return num_rows_; }
  uint64_t RowsPendingLoad() const override { return 0; }
  uint64_t NumRows() const override { return num_rows_; }
  uint64_t RowsDrained() const override { return rows_drained_; }
  Result<NextDecodeTask> Drain(uint64_t num_rows) override {
    if (num_rows > num_rows_ - rows_drained_) {
      return Error::Internal(StrFormat("drain of {} rows from an empty struct with {} rows left",
                                       num_rows, num_rows_ - rows_drained_));
    }
    rows_drained_ += num_rows;
    return NextDecodeTask{std::make_unique<EmptyStructDecodeTask>(num_rows), num_rows};
  }
  arrow::DataTypePtr data_type() const override { return arrow::Struct({}); }

 private:
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
};

class EmptyStructSchedulerJob final : public LegacySchedulingJob {
 public:
  explicit EmptyStructSchedulerJob(uint64_t num_rows) : num_rows_(num_rows) {}
  std::string DebugString() const override {
    return StrFormat("EmptyStructSchedulerJob { num_rows: {} }", num_rows_);
  }
  Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                          const PriorityRange& /*priority*/) override {
    if (done_) return Error::Internal("an empty struct job was stepped after it finished");
    done_ = true;
    ScheduledScanLine line;
    line.rows_scheduled = num_rows_;
    line.decoders.push_back(context.LocateDecoder(std::make_unique<EmptyStructDecoder>(num_rows_)));
    return line;
  }
  uint64_t NumRows() const override { return num_rows_; }

 private:
  uint64_t num_rows_;
  bool done_ = false;
};

// ---- plain structs ----------------------------------------------------------

class SimpleStructDecodeTask final : public DecodeArrayTask {
 public:
  SimpleStructDecodeTask(std::vector<std::vector<NextDecodeTask>> children,
                         arrow::FieldVector child_fields, uint64_t num_rows)
      : children_(std::move(children)),
        child_fields_(std::move(child_fields)),
        num_rows_(num_rows) {}

  Result<arrow::ArrayPtr> Decode() && override {
    arrow::ArrayVector columns;
    columns.reserve(children_.size());
    for (size_t i = 0; i < children_.size(); ++i) {
      const arrow::DataTypePtr& type = child_fields_[i]->type();
      arrow::ArrayVector parts;
      for (NextDecodeTask& task : children_[i]) {
        ASSIGN_OR_RETURN(arrow::ArrayPtr part, std::move(*task.task).Decode());
        parts.push_back(std::move(part));
      }
      ASSIGN_OR_RETURN(arrow::ArrayPtr column, ConcatArrays(std::move(parts), type));
      if (static_cast<uint64_t>(column->length()) != num_rows_ || !column->type()->Equals(type)) {
        return Error::InvalidInputMessage(
            StrFormat("struct child {} decoded {} rows of {} where {} rows of {} were expected",
                      child_fields_[i]->name(), column->length(), column->type()->ToString(),
                      num_rows_, type->ToString()));
      }
      columns.push_back(std::move(column));
    }
    return arrow::Array::MakeUnchecked(arrow::Struct(child_fields_),
                                       static_cast<int64_t>(num_rows_), {nullptr},
                                       std::move(columns), nullptr, 0, 0);
  }

 private:
  std::vector<std::vector<NextDecodeTask>> children_;
  arrow::FieldVector child_fields_;
  uint64_t num_rows_;
};

class SimpleStructDecoder final : public LegacyFieldDecoder {
 public:
  SimpleStructDecoder(arrow::FieldVector child_fields, uint64_t num_rows)
      : child_fields_(std::move(child_fields)),
        data_type_(arrow::Struct(child_fields_)),
        num_rows_(num_rows),
        children_(child_fields_.size()) {}

  std::string DebugString() const override {
    return StrFormat("SimpleStructDecoder { children: {}, data_type: {}, num_rows: {} }",
                     children_.size(), data_type_->ToString(), num_rows_);
  }

  Status AddChildDecoder(DecoderReady child) override {
    if (child.path.empty()) return Error::Internal("a child decoder arrived without a path");
    const uint32_t index = child.path.front();
    child.path.pop_front();
    if (index >= children_.size()) {
      return Error::Internal(
          StrFormat("Decoder scheduled for child at index {} but we don't have any child at that "
                    "index yet",
                    index));
    }
    ChildState& state = children_[index];
    if (child.path.empty()) {
      state.scheduled.push_back(std::move(child.decoder));
      return Status::OK();
    }
    if (state.scheduled.empty()) {
      return Error::Internal(
          StrFormat("Decoder scheduled for child at index {} but we don't have any child at that "
                    "index yet",
                    index));
    }
    return state.scheduled.back()->AddChildDecoder(std::move(child));
  }

  Status AwaitRowsLoaded(uint64_t loaded_need) override {
    // Always advance the child that lags most, each only as far as needed.
    while (true) {
      size_t lag = children_.size();
      uint64_t second = std::numeric_limits<uint64_t>::max();
      for (size_t i = 0; i < children_.size(); ++i) {
        const uint64_t loaded = children_[i].rows_loaded;
        if (loaded > loaded_need) continue;
        if (lag == children_.size() || loaded < children_[lag].rows_loaded) {
          if (lag != children_.size()) second = std::min(second, children_[lag].rows_loaded);
          lag = i;
        } else {
          second = std::min(second, loaded);
        }
      }
      if (lag == children_.size()) return Status::OK();
      ChildState& child = children_[lag];
      const uint64_t before = child.rows_loaded;
      TRY(WaitOnChild(child, std::min(loaded_need, second)));
      if (child.rows_loaded <= before) {
        return Error::InvalidInputMessage(
            StrFormat("struct child {} cannot load more than {} rows of the {} needed", lag, before,
                      loaded_need + 1));
      }
    }
  }

  uint64_t RowsLoaded() const override {
    if (children_.empty()) return num_rows_;
    uint64_t least = std::numeric_limits<uint64_t>::max();
    for (const ChildState& c : children_) least = std::min(least, c.rows_loaded);
    return least;
  }
  uint64_t NumRows() const override { return num_rows_; }
  uint64_t RowsDrained() const override {
    return children_.empty() ? empty_rows_drained_ : children_[0].rows_drained;
  }

  Result<NextDecodeTask> Drain(uint64_t num_rows) override {
    if (num_rows > num_rows_ - RowsDrained()) {
      return Error::Internal(StrFormat("drain of {} rows from a struct with {} rows left", num_rows,
                                       num_rows_ - RowsDrained()));
    }
    std::vector<std::vector<NextDecodeTask>> tasks(children_.size());
    for (size_t i = 0; i < children_.size(); ++i) {
      ChildState& child = children_[i];
      uint64_t remaining = num_rows;
      while (remaining > 0) {
        if (child.scheduled.empty()) {
          return Error::InvalidInputMessage(
              StrFormat("struct child {} has no decoder for the rows to drain", i));
        }
        LegacyFieldDecoder& front = *child.scheduled.front();
        const uint64_t take = std::min(remaining, front.RowsUndrained());
        if (take > 0) {
          ASSIGN_OR_RETURN(NextDecodeTask task, front.Drain(take));
          tasks[i].push_back(std::move(task));
          remaining -= take;
        }
        if (front.RowsUndrained() == 0) {
          child.rows_popped += front.NumRows();
          child.scheduled.pop_front();
        }
      }
      child.rows_drained += num_rows;
    }
    if (children_.empty()) empty_rows_drained_ += num_rows;
    return NextDecodeTask{
        std::make_unique<SimpleStructDecodeTask>(std::move(tasks), child_fields_, num_rows),
        num_rows};
  }
  arrow::DataTypePtr data_type() const override { return data_type_; }

 private:
  struct ChildState {
    std::deque<std::unique_ptr<LegacyFieldDecoder>> scheduled;
    uint64_t rows_loaded = 0;
    uint64_t rows_drained = 0;
    uint64_t rows_popped = 0;
  };

  static Status WaitOnChild(ChildState& child, uint64_t limit) {
    uint64_t fully = child.rows_popped;
    for (const std::unique_ptr<LegacyFieldDecoder>& decoder : child.scheduled) {
      if (decoder->RowsPendingLoad() > 0) {
        const uint64_t page_need = std::min(limit - fully, decoder->NumRows() - 1);
        TRY(decoder->AwaitRowsLoaded(page_need));
        fully += decoder->RowsLoaded();
      } else {
        fully += decoder->NumRows();
      }
      if (fully > limit) break;
    }
    child.rows_loaded = fully;
    return Status::OK();
  }

  arrow::FieldVector child_fields_;
  arrow::DataTypePtr data_type_;
  uint64_t num_rows_;
  std::vector<ChildState> children_;
  uint64_t empty_rows_drained_ = 0;
};

class SimpleStructScheduler;

class SimpleStructSchedulerJob final : public LegacySchedulingJob {
 public:
  struct Child {
    uint32_t col_idx = 0;
    std::string col_name;
    std::unique_ptr<LegacySchedulingJob> job;
    uint64_t rows_scheduled = 0;
  };
  SimpleStructSchedulerJob(arrow::FieldVector child_fields, std::vector<Child> children,
                           uint64_t num_rows)
      : child_fields_(std::move(child_fields)),
        children_(std::move(children)),
        num_rows_(num_rows) {}

  std::string DebugString() const override {
    return StrFormat("SimpleStructSchedulerJob { children: {}, rows_scheduled: {}, num_rows: {} }",
                     children_.size(), rows_scheduled_, num_rows_);
  }

  Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                          const PriorityRange& priority) override {
    ScheduledScanLine line;
    if (!initialized_) {
      line.decoders.push_back(
          context.LocateDecoder(MakeSimpleStructDecoder(child_fields_, num_rows_)));
      initialized_ = true;
    }
    const uint64_t old = rows_scheduled_;
    while (rows_scheduled_ == old) {
      // The lagging child goes first; ties go to the lower position.
      Child* lag = &children_[0];
      for (Child& c : children_) {
        if (c.rows_scheduled < lag->rows_scheduled) lag = &c;
      }
      if (lag->rows_scheduled >= lag->job->NumRows()) {
        return Error::Internal("a struct scheduling job was stepped after it finished");
      }
      context.Push(lag->col_name, lag->col_idx);
      Result<ScheduledScanLine> child_line = lag->job->NextScanLines(context, priority);
      context.Pop();
      if (!child_line.ok()) return child_line.status();
      lag->rows_scheduled += child_line->rows_scheduled;
      for (DecoderReady& d : child_line->decoders) line.decoders.push_back(std::move(d));
      uint64_t least = std::numeric_limits<uint64_t>::max();
      for (const Child& c : children_) least = std::min(least, c.rows_scheduled);
      rows_scheduled_ = least;
    }
    line.rows_scheduled = rows_scheduled_ - old;
    return line;
  }
  uint64_t NumRows() const override { return num_rows_; }

 private:
  arrow::FieldVector child_fields_;
  std::vector<Child> children_;
  uint64_t num_rows_;
  uint64_t rows_scheduled_ = 0;
  bool initialized_ = false;
};

class SimpleStructScheduler final : public LegacyFieldScheduler {
 public:
  SimpleStructScheduler(std::vector<LegacyFieldSchedulerPtr> children,
                        arrow::FieldVector child_fields, uint64_t num_rows)
      : children_(std::move(children)),
        child_fields_(std::move(child_fields)),
        num_rows_(children_.empty() ? num_rows : children_[0]->NumRows()) {}

  std::string DebugString() const override {
    std::vector<std::string> parts;
    for (const auto& c : children_) parts.push_back(c->DebugString());
    return StrFormat("SimpleStructScheduler { children: [{}], num_rows: {} }", StrJoin(parts, ", "),
                     num_rows_);
  }
  Status Initialize(const std::string& filter, SchedulerContext& context) const override {
    for (const auto& child : children_) TRY(child->Initialize(filter, context));
    return Status::OK();
  }
  Result<std::unique_ptr<LegacySchedulingJob>> ScheduleRanges(
      const std::vector<RowRange>& ranges, const std::string& filter) const override {
    if (children_.empty()) {
      return std::unique_ptr<LegacySchedulingJob>(
          std::make_unique<EmptyStructSchedulerJob>(TotalRows(ranges)));
    }
    std::vector<SimpleStructSchedulerJob::Child> jobs;
    jobs.reserve(children_.size());
    for (size_t i = 0; i < children_.size(); ++i) {
      ASSIGN_OR_RETURN(std::unique_ptr<LegacySchedulingJob> job,
                       children_[i]->ScheduleRanges(ranges, filter));
      jobs.push_back({static_cast<uint32_t>(i), child_fields_[i]->name(), std::move(job), 0});
    }
    const uint64_t rows = jobs[0].job->NumRows();
    return std::unique_ptr<LegacySchedulingJob>(
        std::make_unique<SimpleStructSchedulerJob>(child_fields_, std::move(jobs), rows));
  }
  uint64_t NumRows() const override { return num_rows_; }

 private:
  std::vector<LegacyFieldSchedulerPtr> children_;
  arrow::FieldVector child_fields_;
  uint64_t num_rows_;
};

// ---- lists ------------------------------------------------------------------

class ListDecodeTask final : public DecodeArrayTask {
 public:
  ListDecodeTask(std::vector<uint64_t> offsets, arrow::BufferPtr validity,
                 arrow::FieldPtr items_field, std::optional<NextDecodeTask> items,
                 arrow::DataTypePtr list_type)
      : offsets_(std::move(offsets)),
        validity_(std::move(validity)),
        items_field_(std::move(items_field)),
        items_(std::move(items)),
        list_type_(std::move(list_type)) {}

  Result<arrow::ArrayPtr> Decode() && override {
    arrow::ArrayPtr items;
    if (items_) {
      ASSIGN_OR_RETURN(arrow::ArrayPtr wrapped, std::move(*items_->task).Decode());
      if (wrapped->type_id() != arrow::Type::kStruct || wrapped->num_children() != 1) {
        return Error::Internal("list items did not decode to a one-field struct");
      }
      items = wrapped->field(0);
    } else {
      Result<arrow::ArrayPtr> empty = arrow::MakeEmptyArray(items_field_->type());
      if (!empty.ok()) return FromArrowError(empty.status());
      items = std::move(*empty);
    }
    const uint64_t first = offsets_.front();
    const uint64_t count = offsets_.back() - first;
    if (static_cast<uint64_t>(items->length()) != count) {
      return Error::InvalidInputMessage(StrFormat(
          "list items decoded {} values where the offsets span {}", items->length(), count));
    }
    const size_t n = offsets_.size() - 1;
    std::shared_ptr<arrow::Buffer> offsets;
    if (list_type_->id() == arrow::Type::kLargeList) {
      offsets = arrow::Buffer::Allocate(static_cast<int64_t>((n + 1) * sizeof(int64_t)));
      auto* out = offsets->mutable_data_as<int64_t>();
      for (size_t i = 0; i <= n; ++i) out[i] = static_cast<int64_t>(offsets_[i] - first);
    } else {
      offsets = arrow::Buffer::Allocate(static_cast<int64_t>((n + 1) * sizeof(int32_t)));
      auto* out = offsets->mutable_data_as<int32_t>();
      for (size_t i = 0; i <= n; ++i) out[i] = static_cast<int32_t>(offsets_[i] - first);
    }
    return arrow::Array::MakeUnchecked(list_type_, static_cast<int64_t>(n),
                                       {validity_, std::move(offsets)}, {std::move(items)});
  }

 private:
  std::vector<uint64_t> offsets_;
  arrow::BufferPtr validity_;
  arrow::FieldPtr items_field_;
  std::optional<NextDecodeTask> items_;
  arrow::DataTypePtr list_type_;
};

// What the nested items pass needs; run the first time the list decoder is
// awaited.
struct PendingListItems {
  std::unique_ptr<LegacyFieldDecoder> offsets_decoder;
  std::vector<ListRequest> requests;
  LegacyFieldSchedulerPtr items_scheduler;
  arrow::DataTypePtr items_type;
  std::shared_ptr<EncodingsIo> io;
  std::shared_ptr<QuarnCache> cache;
  std::unique_ptr<PriorityRange> priority;
};

struct LoadedListItems {
  std::vector<uint64_t> offsets;
  std::vector<bool> validity;
  std::unique_ptr<LegacyFieldDecoder> item_decoder;
};

Result<LoadedListItems> ScheduleItemsIndirectly(PendingListItems pending) {
  LegacyFieldDecoder& offsets_decoder = *pending.offsets_decoder;
  const uint64_t n = offsets_decoder.NumRows();
  std::vector<uint64_t> values;
  if (n > 0) {
    TRY(offsets_decoder.AwaitRowsLoaded(n - 1));
    ASSIGN_OR_RETURN(NextDecodeTask task, offsets_decoder.Drain(n));
    ASSIGN_OR_RETURN(arrow::ArrayPtr array, std::move(*task.task).Decode());
    if (array->type_id() != arrow::Type::kUInt64) {
      return Error::Internal(
          StrFormat("list offsets decoded as {} instead of UInt64", array->type()->ToString()));
    }
    arrow::PrimitiveView<uint64_t> view(*array);
    values.reserve(static_cast<size_t>(view.length()));
    for (int64_t i = 0; i < view.length(); ++i) values.push_back(view.Value(i));
  }
  ASSIGN_OR_RETURN(RebuiltListOffsets rebuilt, RebuildListOffsets(values, pending.requests));
  LoadedListItems loaded;
  loaded.validity = std::move(rebuilt.validity);
  auto shared_offsets = std::make_shared<const std::vector<uint64_t>>(rebuilt.offsets);
  loaded.offsets = std::move(rebuilt.offsets);
  LOG_EVENT(LogLevel::kTrace, kListTarget,
            StrFormat("Indirectly scheduling items ranges {} from list items column with {} rows "
                      "(and priority {})",
                      RangesText(rebuilt.item_ranges), pending.items_scheduler->NumRows(),
                      pending.priority->DebugString()));
  if (rebuilt.item_ranges.empty()) return loaded;
  const uint64_t k = TotalRows(rebuilt.item_ranges);
  arrow::FieldVector root_fields{arrow::MakeField("item", pending.items_type, true)};
  LegacyFieldSchedulerPtr root =
      MakeSimpleStructScheduler({pending.items_scheduler}, root_fields, k);
  loaded.item_decoder = MakeSimpleStructDecoder(root_fields, k);
  auto priority = std::make_unique<ListPriorityRange>(std::move(pending.priority), shared_offsets);
  ASSIGN_OR_RETURN(
      std::unique_ptr<LegacyScheduleRun> run,
      LegacyScheduleRun::Start(*root, rebuilt.item_ranges, std::string(),
                               SchedulerContext(pending.io, pending.cache), std::move(priority)));
  while (!run->done()) {
    ASSIGN_OR_RETURN(ScanLineMessage message, run->Next());
    for (DecoderReady& d : message.decoders) {
      if (d.path.empty()) continue;
      TRY(loaded.item_decoder->AddChildDecoder(std::move(d)));
    }
  }
  return loaded;
}

class ListPageDecoder final : public LegacyFieldDecoder {
 public:
  ListPageDecoder(PendingListItems pending, uint64_t num_rows, arrow::FieldPtr items_field,
                  arrow::DataTypePtr list_type)
      : pending_(std::move(pending)),
        num_rows_(num_rows),
        items_field_(std::move(items_field)),
        list_type_(std::move(list_type)) {}

  std::string DebugString() const override {
    return StrFormat("ListPageDecoder { num_rows: {}, rows_loaded: {}, rows_drained: {} }",
                     num_rows_, rows_loaded_, rows_drained_);
  }

  Status AwaitRowsLoaded(uint64_t loaded_need) override {
    if (pending_) {
      PendingListItems pending = std::move(*pending_);
      pending_.reset();
      Result<LoadedListItems> loaded = ScheduleItemsIndirectly(std::move(pending));
      if (!loaded.ok()) {
        load_error_ = loaded.status();
        return load_error_;
      }
      if (loaded->offsets.size() != num_rows_ + 1 || loaded->validity.size() != num_rows_) {
        load_error_ = Error::InvalidInputMessage(
            StrFormat("list offsets describe {} lists where {} were scheduled",
                      loaded->offsets.size() - 1, num_rows_));
        return load_error_;
      }
      offsets_ = std::move(loaded->offsets);
      validity_ = std::move(loaded->validity);
      item_decoder_ = std::move(loaded->item_decoder);
      is_loaded_ = true;
    }
    if (!is_loaded_) return load_error_;
    if (num_rows_ == 0 || loaded_need < rows_loaded_) return Status::OK();
    loaded_need = std::min(loaded_need, num_rows_ - 1);
    const uint64_t end = offsets_[loaded_need + 1];
    const uint64_t items_needed = end == 0 ? 0 : end - 1;
    uint64_t items_loaded = 0;
    if (item_decoder_ != nullptr) {
      TRY(item_decoder_->AwaitRowsLoaded(items_needed));
      items_loaded = item_decoder_->RowsLoaded();
    }
    // The last list whose items are all loaded, empty lists at the edge included.
    auto it = std::upper_bound(offsets_.begin(), offsets_.end(), items_loaded);
    rows_loaded_ = std::min<uint64_t>(static_cast<uint64_t>(it - offsets_.begin()) - 1, num_rows_);
    return Status::OK();
  }
  uint64_t RowsLoaded() const override { return rows_loaded_; }
  uint64_t NumRows() const override { return num_rows_; }
  uint64_t RowsDrained() const override { return rows_drained_; }

  Result<NextDecodeTask> Drain(uint64_t num_rows) override {
    if (!is_loaded_ || num_rows > rows_loaded_ - rows_drained_) {
      return Error::Internal(StrFormat("drain of {} lists of which only {} are loaded", num_rows,
                                       is_loaded_ ? rows_loaded_ - rows_drained_ : 0));
    }
    const uint64_t start = offsets_[rows_drained_];
    const uint64_t end = offsets_[rows_drained_ + num_rows];
    if (list_type_->id() != arrow::Type::kLargeList && num_rows > 0 &&
        end - start > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return Error::NotSupported(TextError::Box(
          StrFormat("loading a batch of {} lists would require creating an array with over "
                    "i32::MAX items and we don't yet support returning smaller than requested "
                    "batches",
                    num_rows)));
    }
    std::vector<uint64_t> batch_offsets(
        offsets_.begin() + static_cast<ptrdiff_t>(rows_drained_),
        offsets_.begin() + static_cast<ptrdiff_t>(rows_drained_ + num_rows + 1));
    arrow::BufferPtr validity = BitmapOf(validity_, rows_drained_, num_rows);
    std::optional<NextDecodeTask> items;
    if (end > start && item_decoder_ != nullptr) {
      ASSIGN_OR_RETURN(NextDecodeTask task, item_decoder_->Drain(end - start));
      items = std::move(task);
    }
    rows_drained_ += num_rows;
    return NextDecodeTask{
        std::make_unique<ListDecodeTask>(std::move(batch_offsets), std::move(validity),
                                         items_field_, std::move(items), list_type_),
        num_rows};
  }
  arrow::DataTypePtr data_type() const override { return list_type_; }

 private:
  std::optional<PendingListItems> pending_;
  Status load_error_ = Error::Internal("list items load was abandoned");
  bool is_loaded_ = false;
  std::vector<uint64_t> offsets_;
  std::vector<bool> validity_;
  std::unique_ptr<LegacyFieldDecoder> item_decoder_;
  uint64_t num_rows_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
  arrow::FieldPtr items_field_;
  arrow::DataTypePtr list_type_;
};

class ListFieldScheduler;

class ListFieldSchedulingJob final : public LegacySchedulingJob {
 public:
  ListFieldSchedulingJob(const ListFieldScheduler& scheduler, std::deque<ListRequest> requests,
                         std::unique_ptr<LegacySchedulingJob> offsets, uint64_t num_rows)
      : scheduler_(scheduler),
        requests_(std::move(requests)),
        offsets_(std::move(offsets)),
        num_rows_(num_rows) {}
  std::string DebugString() const override {
    return StrFormat("ListFieldSchedulingJob { list_requests: {}, offsets: {}, num_rows: {} }",
                     requests_.size(), offsets_->DebugString(), num_rows_);
  }
  Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                          const PriorityRange& priority) override;
  uint64_t NumRows() const override { return num_rows_; }

 private:
  const ListFieldScheduler& scheduler_;
  std::deque<ListRequest> requests_;
  std::unique_ptr<LegacySchedulingJob> offsets_;
  uint64_t num_rows_;
};

class ListFieldScheduler final : public LegacyFieldScheduler {
 public:
  ListFieldScheduler(LegacyFieldSchedulerPtr offsets_scheduler,
                     LegacyFieldSchedulerPtr items_scheduler, arrow::FieldPtr items_field,
                     arrow::DataTypePtr list_type, std::vector<OffsetPageInfo> pages)
      : offsets_scheduler_(std::move(offsets_scheduler)),
        items_scheduler_(std::move(items_scheduler)),
        items_field_(std::move(items_field)),
        list_type_(std::move(list_type)),
        pages_(std::move(pages)) {}

  std::string DebugString() const override {
    return StrFormat(
        "ListFieldScheduler { offsets_scheduler: {}, items_scheduler: {}, list_type: {} }",
        offsets_scheduler_->DebugString(), items_scheduler_->DebugString(), list_type_->ToString());
  }

  Result<std::unique_ptr<LegacySchedulingJob>> ScheduleRanges(
      const std::vector<RowRange>& ranges, const std::string& filter) const override {
    TRY(CheckRanges(ranges, NumRows()));
    std::deque<ListRequest> requests;
    std::vector<RowRange> offsets_requests;
    size_t page = 0;
    uint64_t page_start = 0;
    uint64_t items_offset = 0;
    auto past_pages = [&] {
      return Error::InvalidInputMessage("list rows requested past the last offsets page");
    };
    for (const RowRange& range : ranges) {
      if (range.size() == 0) continue;
      if (page >= pages_.size()) return past_pages();
      while (range.start >= page_start + pages_[page].offsets_in_page) {
        page_start += pages_[page].offsets_in_page;
        TRY(CheckedAdd(items_offset, pages_[page].num_items_referenced_by_page, &items_offset,
                       "list item position"));
        if (++page >= pages_.size()) return past_pages();
      }
      bool extra = range.start != page_start;
      offsets_requests.push_back({extra ? range.start - 1 : range.start, range.end});
      uint64_t row = range.start;
      while (true) {
        const uint64_t page_end = page_start + pages_[page].offsets_in_page;
        const uint64_t stop = std::min(range.end, page_end);
        requests.push_back({stop - row, extra, pages_[page].null_offset_adjustment, items_offset});
        row = stop;
        extra = false;
        if (page_end >= range.end) break;
        page_start = page_end;
        TRY(CheckedAdd(items_offset, pages_[page].num_items_referenced_by_page, &items_offset,
                       "list item position"));
        if (++page >= pages_.size()) return past_pages();
      }
    }
    ASSIGN_OR_RETURN(std::unique_ptr<LegacySchedulingJob> offsets_job,
                     offsets_scheduler_->ScheduleRanges(offsets_requests, filter));
    return std::unique_ptr<LegacySchedulingJob>(std::make_unique<ListFieldSchedulingJob>(
        *this, std::move(requests), std::move(offsets_job), TotalRows(ranges)));
  }
  uint64_t NumRows() const override { return offsets_scheduler_->NumRows(); }

  const LegacyFieldSchedulerPtr& items_scheduler() const { return items_scheduler_; }
  const arrow::FieldPtr& items_field() const { return items_field_; }
  const arrow::DataTypePtr& list_type() const { return list_type_; }

 private:
  LegacyFieldSchedulerPtr offsets_scheduler_;
  LegacyFieldSchedulerPtr items_scheduler_;
  arrow::FieldPtr items_field_;
  arrow::DataTypePtr list_type_;
  std::vector<OffsetPageInfo> pages_;
};

Result<ScheduledScanLine> ListFieldSchedulingJob::NextScanLines(SchedulerContext& context,
                                                                const PriorityRange& priority) {
  ASSIGN_OR_RETURN(ScheduledScanLine next, offsets_->NextScanLines(context, priority));
  uint64_t k = next.rows_scheduled;
  std::vector<ListRequest> served;
  while (k > 0) {
    if (requests_.empty()) {
      return Error::Internal("list offsets were scheduled beyond the list requests");
    }
    ListRequest& q = requests_.front();
    if (q.includes_extra_offset) --k;
    if (k < q.num_lists) {
      ListRequest part = q;
      part.num_lists = k;
      served.push_back(part);
      q.includes_extra_offset = false;
      q.num_lists -= k;
      break;
    }
    k -= q.num_lists;
    served.push_back(q);
    requests_.pop_front();
  }
  uint64_t lists = 0;
  for (const ListRequest& q : served) lists += q.num_lists;
  if (next.decoders.empty()) {
    return Error::Internal("Expected DecoderReady but got UnloadedPage");
  }
  PendingListItems pending{std::move(next.decoders.front().decoder),
                           std::move(served),
                           scheduler_.items_scheduler(),
                           scheduler_.items_field()->type(),
                           context.io(),
                           context.cache(),
                           priority.CloneBoxed()};
  auto decoder = std::make_unique<ListPageDecoder>(
      std::move(pending), lists, scheduler_.items_field(), scheduler_.list_type());
  ScheduledScanLine line;
  line.rows_scheduled = lists;
  line.decoders.push_back(context.LocateDecoder(std::move(decoder)));
  return line;
}

// ---- binary columns stored as lists of bytes --------------------------------

class BinaryArrayDecodeTask final : public DecodeArrayTask {
 public:
  BinaryArrayDecodeTask(std::unique_ptr<DecodeArrayTask> inner, arrow::DataTypePtr data_type)
      : inner_(std::move(inner)), data_type_(std::move(data_type)) {}

  Result<arrow::ArrayPtr> Decode() && override {
    ASSIGN_OR_RETURN(arrow::ArrayPtr list, std::move(*inner_).Decode());
    const bool large = data_type_->has_large_offsets();
    const arrow::Type want = large ? arrow::Type::kLargeList : arrow::Type::kList;
    if (list->type_id() != want || list->num_children() != 1 ||
        list->child(0)->type_id() != arrow::Type::kUInt8 || list->offset() != 0) {
      return Error::Internal(StrFormat("binary column decoded to {}", list->type()->ToString()));
    }
    const arrow::ArrayPtr& bytes = list->child(0);
    arrow::BufferPtr data = bytes->buffer(1);
    if (data == nullptr) data = arrow::Buffer::Allocate(0);
    if (bytes->offset() != 0) {
      data = arrow::Buffer::Wrap(data->data() + bytes->offset(), bytes->length(), data);
    }
    arrow::ArrayPtr out = arrow::Array::MakeUnchecked(data_type_, list->length(),
                                                      {list->buffer(0), list->buffer(1), data});
    Status valid = out->Validate();
    if (!valid.ok()) return FromArrowError(valid);
    return out;
  }

 private:
  std::unique_ptr<DecodeArrayTask> inner_;
  arrow::DataTypePtr data_type_;
};

class BinaryPageDecoder final : public LegacyFieldDecoder {
 public:
  BinaryPageDecoder(std::unique_ptr<LegacyFieldDecoder> inner, arrow::DataTypePtr data_type)
      : inner_(std::move(inner)), data_type_(std::move(data_type)) {}
  std::string DebugString() const override {
    return StrFormat("BinaryPageDecoder { inner: {}, data_type: {} }", inner_->DebugString(),
                     data_type_->ToString());
  }
  Status AwaitRowsLoaded(uint64_t loaded_need) override {
    return inner_->AwaitRowsLoaded(loaded_need);
  }
  uint64_t RowsLoaded() const override { return inner_->RowsLoaded(); }
  uint64_t NumRows() const override { return inner_->NumRows(); }
  uint64_t RowsDrained() const override { return inner_->RowsDrained(); }
  Result<NextDecodeTask> Drain(uint64_t num_rows) override {
    ASSIGN_OR_RETURN(NextDecodeTask task, inner_->Drain(num_rows));
    task.task = std::make_unique<BinaryArrayDecodeTask>(std::move(task.task), data_type_);
    return task;
  }
  arrow::DataTypePtr data_type() const override { return data_type_; }

 private:
  std::unique_ptr<LegacyFieldDecoder> inner_;
  arrow::DataTypePtr data_type_;
};

class BinarySchedulingJob final : public LegacySchedulingJob {
 public:
  BinarySchedulingJob(std::unique_ptr<LegacySchedulingJob> inner, arrow::DataTypePtr data_type)
      : inner_(std::move(inner)), data_type_(std::move(data_type)) {}
  std::string DebugString() const override {
    return StrFormat("BinarySchedulingJob { inner: {} }", inner_->DebugString());
  }
  Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                          const PriorityRange& priority) override {
    ASSIGN_OR_RETURN(ScheduledScanLine line, inner_->NextScanLines(context, priority));
    for (DecoderReady& d : line.decoders) {
      d.decoder = std::make_unique<BinaryPageDecoder>(std::move(d.decoder), data_type_);
    }
    return line;
  }
  uint64_t NumRows() const override { return inner_->NumRows(); }

 private:
  std::unique_ptr<LegacySchedulingJob> inner_;
  arrow::DataTypePtr data_type_;
};

class BinaryFieldScheduler final : public LegacyFieldScheduler {
 public:
  BinaryFieldScheduler(LegacyFieldSchedulerPtr varbin, arrow::DataTypePtr data_type)
      : varbin_(std::move(varbin)), data_type_(std::move(data_type)) {}
  std::string DebugString() const override {
    return StrFormat("BinaryFieldScheduler { varbin_scheduler: {}, data_type: {} }",
                     varbin_->DebugString(), data_type_->ToString());
  }
  Result<std::unique_ptr<LegacySchedulingJob>> ScheduleRanges(
      const std::vector<RowRange>& ranges, const std::string& filter) const override {
    ASSIGN_OR_RETURN(std::unique_ptr<LegacySchedulingJob> inner,
                     varbin_->ScheduleRanges(ranges, filter));
    return std::unique_ptr<LegacySchedulingJob>(
        std::make_unique<BinarySchedulingJob>(std::move(inner), data_type_));
  }
  uint64_t NumRows() const override { return varbin_->NumRows(); }

 private:
  LegacyFieldSchedulerPtr varbin_;
  arrow::DataTypePtr data_type_;
};

// ---- blobs --------------------------------------------------------------------

class BlobBytesDecodeTask final : public DecodeArrayTask {
 public:
  BlobBytesDecodeTask(std::vector<QuarnBuffer> values, arrow::BufferPtr validity)
      : values_(std::move(values)), validity_(std::move(validity)) {}
  Result<arrow::ArrayPtr> Decode() && override {
    const size_t n = values_.size();
    std::shared_ptr<arrow::Buffer> offsets =
        arrow::Buffer::Allocate(static_cast<int64_t>((n + 1) * sizeof(int64_t)));
    auto* out = offsets->mutable_data_as<int64_t>();
    out[0] = 0;
    for (size_t i = 0; i < n; ++i) {
      out[i + 1] = out[i] + static_cast<int64_t>(values_[i].size());
    }
    QuarnBuffer data = QuarnBuffer::Concatenate(values_);
    return arrow::Array::MakeUnchecked(arrow::LargeBinary(), static_cast<int64_t>(n),
                                       {validity_, std::move(offsets), data.arrow_buffer()});
  }

 private:
  std::vector<QuarnBuffer> values_;
  arrow::BufferPtr validity_;
};

class BlobFieldDecoder final : public LegacyFieldDecoder {
 public:
  BlobFieldDecoder(std::unique_ptr<LegacyFieldDecoder> descriptions,
                   std::shared_ptr<EncodingsIo> io, uint64_t num_rows, uint64_t base_priority)
      : descriptions_(std::move(descriptions)),
        io_(std::move(io)),
        num_rows_(num_rows),
        base_priority_(base_priority) {}

  std::string DebugString() const override {
    return StrFormat("BlobFieldDecoder { num_rows: {}, rows_loaded: {}, rows_drained: {} }",
                     num_rows_, rows_loaded_, rows_drained_);
  }

  Status AwaitRowsLoaded(uint64_t loaded_need) override {
    if (descriptions_ != nullptr) {
      std::unique_ptr<LegacyFieldDecoder> d = std::move(descriptions_);
      TRY(LoadDescriptions(*d));
    }
    if (positions_.size() != num_rows_) return Error::Internal("blob descriptions are not loaded");
    const uint64_t start = rows_loaded_;
    const uint64_t end = std::min(loaded_need + 1, num_rows_);
    if (end <= start) return Status::OK();
    std::vector<RowRange> ranges;
    ranges.reserve(end - start);
    for (uint64_t r = start; r < end; ++r) {
      uint64_t stop = 0;
      TRY(CheckedAdd(positions_[r], sizes_[r], &stop, "blob byte range"));
      ranges.push_back({positions_[r], stop});
    }
    ASSIGN_OR_RETURN(std::vector<QuarnBuffer> buffers,
                     io_->SubmitRequest(ranges, base_priority_ + start));
    if (buffers.size() != ranges.size()) {
      return Error::IOMessage(
          StrFormat("a read of {} blob ranges returned {} buffers", ranges.size(), buffers.size()));
    }
    for (QuarnBuffer& b : buffers) loaded_.push_back(std::move(b));
    rows_loaded_ = end;
    return Status::OK();
  }
  uint64_t RowsLoaded() const override { return rows_loaded_; }
  uint64_t NumRows() const override { return num_rows_; }
  uint64_t RowsDrained() const override { return rows_drained_; }

  Result<NextDecodeTask> Drain(uint64_t num_rows) override {
    if (num_rows > loaded_.size()) {
      return Error::Internal(
          StrFormat("drain of {} blobs of which only {} are loaded", num_rows, loaded_.size()));
    }
    std::vector<QuarnBuffer> values;
    std::vector<bool> valid;
    values.reserve(num_rows);
    valid.reserve(num_rows);
    for (uint64_t i = 0; i < num_rows; ++i) {
      const uint64_t row = rows_drained_ + i;
      valid.push_back(!(positions_[row] == 1 && sizes_[row] == 0));
      values.push_back(std::move(loaded_.front()));
      loaded_.pop_front();
    }
    rows_drained_ += num_rows;
    return NextDecodeTask{
        std::make_unique<BlobBytesDecodeTask>(std::move(values), BitmapOf(valid, 0, num_rows)),
        num_rows};
  }
  arrow::DataTypePtr data_type() const override { return arrow::LargeBinary(); }

 private:
  Status LoadDescriptions(LegacyFieldDecoder& d) {
    const uint64_t n = d.NumRows();
    if (n != num_rows_) {
      return Error::Internal(StrFormat("blob descriptions hold {} rows, not {}", n, num_rows_));
    }
    if (n == 0) return Status::OK();
    TRY(d.AwaitRowsLoaded(n - 1));
    ASSIGN_OR_RETURN(NextDecodeTask task, d.Drain(n));
    ASSIGN_OR_RETURN(arrow::ArrayPtr array, std::move(*task.task).Decode());
    if (array->type_id() != arrow::Type::kStruct || array->num_children() != 2 ||
        array->field(0)->type_id() != arrow::Type::kUInt64 ||
        array->field(1)->type_id() != arrow::Type::kUInt64 ||
        static_cast<uint64_t>(array->length()) != n) {
      return Error::Internal(StrFormat("blob descriptions decoded as {} of {} rows",
                                       array->type()->ToString(), array->length()));
    }
    const arrow::ArrayPtr positions = array->field(0);
    const arrow::ArrayPtr sizes = array->field(1);
    arrow::PrimitiveView<uint64_t> pv(*positions);
    arrow::PrimitiveView<uint64_t> sv(*sizes);
    positions_.resize(n);
    sizes_.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      positions_[i] = pv.Value(static_cast<int64_t>(i));
      sizes_[i] = sv.Value(static_cast<int64_t>(i));
    }
    return Status::OK();
  }

  std::unique_ptr<LegacyFieldDecoder> descriptions_;
  std::shared_ptr<EncodingsIo> io_;
  std::vector<uint64_t> positions_;
  std::vector<uint64_t> sizes_;
  std::deque<QuarnBuffer> loaded_;
  uint64_t num_rows_;
  uint64_t base_priority_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
};

class BlobFieldSchedulingJob final : public LegacySchedulingJob {
 public:
  explicit BlobFieldSchedulingJob(std::unique_ptr<LegacySchedulingJob> descriptions_job)
      : descriptions_job_(std::move(descriptions_job)) {}
  std::string DebugString() const override {
    return StrFormat("BlobFieldSchedulingJob { descriptions_job: {} }",
                     descriptions_job_->DebugString());
  }
  Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                          const PriorityRange& priority) override {
    ASSIGN_OR_RETURN(ScheduledScanLine line, descriptions_job_->NextScanLines(context, priority));
    uint64_t p = priority.Current();
    for (DecoderReady& d : line.decoders) {
      const uint64_t n = d.decoder->NumRows();
      d.decoder = std::make_unique<BlobFieldDecoder>(std::move(d.decoder), context.io(), n, p);
      p += n;
    }
    return line;
  }
  uint64_t NumRows() const override { return descriptions_job_->NumRows(); }

 private:
  std::unique_ptr<LegacySchedulingJob> descriptions_job_;
};

class BlobFieldScheduler final : public LegacyFieldScheduler {
 public:
  explicit BlobFieldScheduler(LegacyFieldSchedulerPtr descriptions)
      : descriptions_(std::move(descriptions)) {}
  std::string DebugString() const override {
    return StrFormat("BlobFieldScheduler { descriptions_scheduler: {} }",
                     descriptions_->DebugString());
  }
  Status Initialize(const std::string& filter, SchedulerContext& context) const override {
    return descriptions_->Initialize(filter, context);
  }
  Result<std::unique_ptr<LegacySchedulingJob>> ScheduleRanges(
      const std::vector<RowRange>& ranges, const std::string& filter) const override {
    ASSIGN_OR_RETURN(std::unique_ptr<LegacySchedulingJob> job,
                     descriptions_->ScheduleRanges(ranges, filter));
    return std::unique_ptr<LegacySchedulingJob>(
        std::make_unique<BlobFieldSchedulingJob>(std::move(job)));
  }
  uint64_t NumRows() const override { return descriptions_->NumRows(); }

 private:
  LegacyFieldSchedulerPtr descriptions_;
};

}  // namespace field_decoders_detail

namespace fdd = field_decoders_detail;

// ---- shared vocabulary ----------------------------------------------------------

std::string SimplePriorityRange::DebugString() const {
  return StrFormat("SimplePriorityRange { priority: {} }", priority_);
}

std::string ListPriorityRange::DebugString() const {
  return StrFormat(
      "ListPriorityRange { base: {}, offsets.len(): {}, cur_index_into_offsets: {}, "
      "cur_position: {} }",
      base_->DebugString(), offsets_->size(), cur_index_into_offsets_, cur_position_);
}

void ListPriorityRange::AdvanceBy(uint64_t rows) {
  cur_position_ += rows;
  const uint64_t len = offsets_->size();
  uint64_t next = std::max(len, cur_index_into_offsets_ + 1) - 1;
  for (uint64_t i = cur_index_into_offsets_ + 1; i < len; ++i) {
    if (cur_position_ < (*offsets_)[i]) {
      next = i - 1;
      break;
    }
  }
  base_->AdvanceBy(next - cur_index_into_offsets_);
  cur_index_into_offsets_ = next;
}

std::unique_ptr<PriorityRange> ListPriorityRange::CloneBoxed() const {
  auto copy = std::make_unique<ListPriorityRange>(base_->CloneBoxed(), offsets_);
  copy->cur_index_into_offsets_ = cur_index_into_offsets_;
  copy->cur_position_ = cur_position_;
  return copy;
}

DecoderReady SchedulerContext::LocateDecoder(std::unique_ptr<LegacyFieldDecoder> decoder) const {
  if (LogEnabled(LogLevel::kTrace)) {
    std::vector<std::string> parts;
    for (uint32_t i : path_) parts.push_back(StrCat(i));
    Log(LogLevel::kTrace, "quarn_encoding::decoder",
        StrFormat("Scheduling decoder of type {} for [{}]", decoder->data_type()->ToString(),
                  StrJoin(parts, ", ")));
  }
  return DecoderReady{std::move(decoder), std::deque<uint32_t>(path_.begin(), path_.end())};
}

Status LegacyFieldDecoder::AddChildDecoder(DecoderReady /*child*/) {
  return Error::Internal(
      StrFormat("The decoder {} does not expect children but received a child", DebugString()));
}

Status LegacyFieldScheduler::Initialize(const std::string& /*filter*/,
                                        SchedulerContext& /*context*/) const {
  return Status::OK();
}

// ---- constructors ---------------------------------------------------------------

Result<LegacyFieldSchedulerPtr> MakePrimitiveFieldScheduler(uint32_t column_index,
                                                            arrow::DataTypePtr data_type,
                                                            const std::vector<PageInfo>& pages,
                                                            const PageBuffers& column_buffers,
                                                            bool should_validate) {
  std::vector<fdd::PrimitivePage> kept;
  uint64_t num_rows = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageInfo& page = pages[i];
    if (page.num_rows == 0) {
      LOG_EVENT(LogLevel::kTrace, fdd::kPrimitiveTarget,
                StrFormat("Skipping empty page with index {}", i));
      continue;
    }
    ASSIGN_OR_RETURN(const encodings::ArrayEncoding* encoding, page.encoding.legacy_encoding());
    PageBuffers buffers = column_buffers;
    buffers.page_buffers.clear();
    for (const BufferLocation& b : page.buffer_offsets_and_sizes) {
      buffers.page_buffers.push_back({b.position, b.size});
    }
    ASSIGN_OR_RETURN(std::unique_ptr<PageScheduler> scheduler,
                     DecoderFromArrayEncoding(*encoding, buffers, data_type));
    TRY(fdd::CheckedAdd(num_rows, page.num_rows, &num_rows, "column row count"));
    kept.push_back({std::move(scheduler), page.num_rows, static_cast<uint32_t>(i)});
  }
  return LegacyFieldSchedulerPtr(std::make_shared<fdd::PrimitiveFieldScheduler>(
      std::move(data_type), std::move(kept), num_rows, should_validate, column_index));
}

Result<LegacyFieldSchedulerPtr> MakeListFieldScheduler(LegacyFieldSchedulerPtr offsets_scheduler,
                                                       LegacyFieldSchedulerPtr items_scheduler,
                                                       arrow::FieldPtr items_field,
                                                       arrow::DataTypePtr offset_type,
                                                       std::vector<OffsetPageInfo> offset_pages) {
  arrow::DataTypePtr list_type;
  if (offset_type->id() == arrow::Type::kInt32) {
    list_type = arrow::List(items_field);
  } else if (offset_type->id() == arrow::Type::kInt64) {
    list_type = arrow::LargeList(items_field);
  } else {
    return Error::Internal(StrFormat("Unexpected offset type {}", offset_type->ToString()));
  }
  uint64_t rows = 0;
  for (const OffsetPageInfo& page : offset_pages) {
    if (page.null_offset_adjustment == 0) {
      return Error::InvalidInputMessage("a list offsets page has a null offset adjustment of 0");
    }
    TRY(fdd::CheckedAdd(rows, page.offsets_in_page, &rows, "list row count"));
  }
  if (rows != offsets_scheduler->NumRows()) {
    return Error::InvalidInputMessage(StrFormat("list offsets pages describe {} rows but hold {}",
                                                rows, offsets_scheduler->NumRows()));
  }
  return LegacyFieldSchedulerPtr(std::make_shared<fdd::ListFieldScheduler>(
      std::move(offsets_scheduler), std::move(items_scheduler), std::move(items_field),
      std::move(list_type), std::move(offset_pages)));
}

LegacyFieldSchedulerPtr MakeBinaryFieldScheduler(LegacyFieldSchedulerPtr varbin_scheduler,
                                                 arrow::DataTypePtr data_type) {
  return std::make_shared<fdd::BinaryFieldScheduler>(std::move(varbin_scheduler),
                                                     std::move(data_type));
}

LegacyFieldSchedulerPtr MakeBlobFieldScheduler(LegacyFieldSchedulerPtr descriptions_scheduler) {
  return std::make_shared<fdd::BlobFieldScheduler>(std::move(descriptions_scheduler));
}

LegacyFieldSchedulerPtr MakeSimpleStructScheduler(std::vector<LegacyFieldSchedulerPtr> children,
                                                  arrow::FieldVector child_fields,
                                                  uint64_t num_rows) {
  return std::make_shared<fdd::SimpleStructScheduler>(std::move(children), std::move(child_fields),
                                                      num_rows);
}

std::unique_ptr<LegacyFieldDecoder> MakeSimpleStructDecoder(arrow::FieldVector child_fields,
                                                            uint64_t num_rows) {
  return std::make_unique<fdd::SimpleStructDecoder>(std::move(child_fields), num_rows);
}

Result<RebuiltListOffsets> RebuildListOffsets(const std::vector<uint64_t>& values,
                                              const std::vector<ListRequest>& requests) {
  RebuiltListOffsets out;
  uint64_t total = 0;
  for (const ListRequest& q : requests) total += q.num_lists;
  out.offsets.reserve(total + 1);
  out.offsets.push_back(0);
  out.validity.reserve(total);
  uint64_t position = 0;
  uint64_t last = 0;
  for (const ListRequest& q : requests) {
    const uint64_t a = q.null_offset_adjustment;
    const uint64_t m = q.num_lists;
    if (a == 0) {
      return Error::InvalidInputMessage("a list offsets page has a null offset adjustment of 0");
    }
    const uint64_t first = q.includes_extra_offset ? position : 0;
    const uint64_t count = q.includes_extra_offset ? m + 1 : m;
    if (count == 0) continue;
    if (first > values.size() || values.size() - first < count) {
      return Error::InvalidInputMessage(
          StrFormat("list offsets batch holds {} values where {} are needed from position {}",
                    values.size(), count, first));
    }
    const uint64_t item_start = q.includes_extra_offset ? values[first] % a : 0;
    const uint64_t item_end = values[first + count - 1] % a;
    const uint64_t bits_from = q.includes_extra_offset ? first + 1 : 0;
    for (uint64_t i = 0; i < m; ++i) out.validity.push_back(values[bits_from + i] < a);
    if (!q.includes_extra_offset) {
      last = values[0] % a;
      out.offsets.push_back(last);
    }
    for (uint64_t i = first; i + 1 < first + count; ++i) {
      const uint64_t s = values[i] % a;
      const uint64_t t = values[i + 1] % a;
      if (t < s) {
        return Error::InvalidInputMessage(
            StrFormat("End is less than start in window [{}, {}] with null_offset_adjustment={} "
                      "we get start={} and end={}",
                      values[i], values[i + 1], a, s, t));
      }
      last += t - s;
      out.offsets.push_back(last);
    }
    position += count;
    if (item_start < item_end) {
      uint64_t begin = 0;
      uint64_t end = 0;
      TRY(fdd::CheckedAdd(item_start, q.items_offset, &begin, "list item position"));
      TRY(fdd::CheckedAdd(item_end, q.items_offset, &end, "list item position"));
      out.item_ranges.push_back({begin, end});
    }
  }
  return out;
}

// ---- the scheduling loop --------------------------------------------------------

LegacyScheduleRun::LegacyScheduleRun(std::unique_ptr<LegacySchedulingJob> job,
                                     SchedulerContext context,
                                     std::unique_ptr<PriorityRange> priority)
    : job_(std::move(job)), context_(std::move(context)), priority_(std::move(priority)) {
  remaining_ = job_->NumRows();
}

Result<std::unique_ptr<LegacyScheduleRun>> LegacyScheduleRun::Start(
    const LegacyFieldScheduler& root, const std::vector<RowRange>& ranges,
    const std::string& filter, SchedulerContext context, std::unique_ptr<PriorityRange> priority) {
  ASSIGN_OR_RETURN(std::unique_ptr<LegacySchedulingJob> job, root.ScheduleRanges(ranges, filter));
  if (priority == nullptr) priority = std::make_unique<SimplePriorityRange>(0);
  return std::unique_ptr<LegacyScheduleRun>(
      new LegacyScheduleRun(std::move(job), std::move(context), std::move(priority)));
}

Result<ScanLineMessage> LegacyScheduleRun::Next() {
  ASSIGN_OR_RETURN(ScheduledScanLine line, job_->NextScanLines(context_, *priority_));
  if (line.rows_scheduled > remaining_) {
    return Error::Internal(StrFormat("a scan line of {} rows exceeds the {} rows left to schedule",
                                     line.rows_scheduled, remaining_));
  }
  priority_->AdvanceBy(line.rows_scheduled);
  remaining_ -= line.rows_scheduled;
  total_scheduled_ += line.rows_scheduled;
  return ScanLineMessage{std::move(line.decoders), total_scheduled_};
}

}  // namespace vantri::quarn
