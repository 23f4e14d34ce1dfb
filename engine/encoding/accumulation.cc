#include "engine/encoding/accumulation.h"

#include <utility>

#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace accumulation_detail {

constexpr std::string_view kLogTarget = "quarn_encoding::utils::accumulation";

uint64_t ArrayMemorySize(const arrow::Array& array) {
  return static_cast<uint64_t>(array.MemorySize()) + sizeof(arrow::Array);
}

}  // namespace accumulation_detail

namespace accumulation_detail {

arrow::ArrayPtr CopyBuffers(const arrow::Array& array) {
  std::vector<arrow::BufferPtr> buffers;
  buffers.reserve(array.buffers().size());
  for (const arrow::BufferPtr& b : array.buffers()) {
    buffers.push_back(b == nullptr ? nullptr : arrow::Buffer::CopyOf(b->data(), b->size()));
  }
  arrow::ArrayVector children;
  for (const arrow::ArrayPtr& c : array.children()) children.push_back(CopyBuffers(*c));
  arrow::ArrayPtr dictionary =
      array.dictionary() == nullptr ? nullptr : CopyBuffers(*array.dictionary());
  return arrow::Array::MakeUnchecked(array.type(), array.length(), std::move(buffers),
                                     std::move(children), std::move(dictionary), array.offset());
}

}  // namespace accumulation_detail

arrow::ArrayPtr DeepCopyArray(const arrow::ArrayPtr& array) {
  // Concatenating with an empty slice compacts a slice to its visible rows, so
  // the copy holds no more than the rows it stands for.
  Result<arrow::ArrayPtr> compact = arrow::Concat({array, array->Slice(0, 0)});
  return accumulation_detail::CopyBuffers(compact.ok() ? **compact : *array);
}

AccumulationHandover AccumulationQueue::TakeAll() {
  AccumulationHandover out{std::move(pending_arrays_), first_row_number_, pending_rows_};
  pending_arrays_.clear();
  buffered_bytes_ = 0;
  first_row_number_ = kUnset;
  pending_rows_ = 0;
  return out;
}

std::optional<AccumulationHandover> AccumulationQueue::Insert(arrow::ArrayPtr array,
                                                              uint64_t row_number,
                                                              uint64_t num_rows) {
  using accumulation_detail::kLogTarget;
  if (first_row_number_ == kUnset) first_row_number_ = row_number;
  pending_rows_ += num_rows;
  buffered_bytes_ += accumulation_detail::ArrayMemorySize(*array);
  if (buffered_bytes_ > byte_budget_) {
    LOG_EVENT(LogLevel::kDebug, kLogTarget,
              StrFormat("Flushing column {} page of size {} bytes (unencoded)", column_number_,
                        buffered_bytes_));
    pending_arrays_.push_back(std::move(array));
    return TakeAll();
  }
  LOG_EVENT(LogLevel::kTrace, kLogTarget,
            StrFormat("Accumulating data for column {}.  Now at {} bytes", column_number_,
                      buffered_bytes_));
  pending_arrays_.push_back(keep_input_arrays_ ? std::move(array) : DeepCopyArray(array));
  return std::nullopt;
}

std::optional<AccumulationHandover> AccumulationQueue::Flush() {
  using accumulation_detail::kLogTarget;
  if (pending_arrays_.empty()) {
    LOG_EVENT(LogLevel::kTrace, kLogTarget,
              StrFormat("No final flush since no data at column {}", column_number_));
    return std::nullopt;
  }
  LOG_EVENT(
      LogLevel::kTrace, kLogTarget,
      StrFormat("Final flush of column {} which has {} bytes", column_number_, buffered_bytes_));
  return TakeAll();
}

}  // namespace vantri::quarn
