// Small pieces of the 2.0 column machinery that need nothing of the 2.0
// encoders themselves: how a primitive column's buffered arrays are cut into
// pages, and the rows of a struct column without members.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/arrow/array.h"

namespace vantri::quarn {

// The pages (each one encode task) for the arrays a primitive column's queue
// handed over. Several arrays make one page; a single array is cut into
// ceil(memory / max_page_bytes) pages (never more than its rows) of equal row
// counts, the last taking the rest, as zero-copy slices. A max of 0 cuts nothing.
std::vector<arrow::ArrayVector> SplitPrimitivePages(const arrow::ArrayVector& arrays,
                                                    uint64_t max_page_bytes);

// A struct array of `num_rows` rows with no members and no validity.
arrow::ArrayPtr EmptyStructArray(uint64_t num_rows);

}  // namespace vantri::quarn
