// The accumulation queue: gathers the arrays that arrive for one column until
// their memory exceeds a budget, then hands them over together so the column's
// encoder writes pages of a useful size.
//
// Thread safety: one queue per column encoder, used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/arrow/array.h"

namespace vantri::quarn {

// Arrays in arrival order, the row number of their first row, their row count.
struct AccumulationHandover {
  arrow::ArrayVector arrays;
  uint64_t first_row_number = 0;
  uint64_t num_rows = 0;
};

class AccumulationQueue {
 public:
  // `keep_input_arrays` false buffers deep copies, so that a small slice does
  // not keep a large parent buffer alive.
  AccumulationQueue(uint64_t byte_budget, uint32_t column_number, bool keep_input_arrays)
      : byte_budget_(byte_budget),
        column_number_(column_number),
        keep_input_arrays_(keep_input_arrays) {}

  // Buffers the array, or hands everything over once the budget is exceeded
  // (the array that exceeds it goes over itself, never copied).
  std::optional<AccumulationHandover> Insert(arrow::ArrayPtr array, uint64_t row_number,
                                             uint64_t num_rows);
  // Whatever is buffered, or nothing when the queue is empty.
  std::optional<AccumulationHandover> Flush();

  uint64_t buffered_bytes() const { return buffered_bytes_; }

 private:
  static constexpr uint64_t kUnset = ~uint64_t{0};
  AccumulationHandover TakeAll();

  uint64_t byte_budget_;
  uint64_t buffered_bytes_ = 0;
  arrow::ArrayVector pending_arrays_;
  uint64_t first_row_number_ = kUnset;
  uint64_t pending_rows_ = 0;
  uint32_t column_number_;
  bool keep_input_arrays_;
};

// An equal array whose buffers (and those of its children and dictionary) are
// fresh allocations, holding only the visible rows' bytes where the columnar
// layer can compact them.
arrow::ArrayPtr DeepCopyArray(const arrow::ArrayPtr& array);

}  // namespace vantri::quarn
