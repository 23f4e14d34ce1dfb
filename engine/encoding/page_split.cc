#include "engine/encoding/page_split.h"

#include <algorithm>

namespace vantri::quarn {

std::vector<arrow::ArrayVector> SplitPrimitivePages(const arrow::ArrayVector& arrays,
                                                    uint64_t max_page_bytes) {
  std::vector<arrow::ArrayVector> pages;
  if (arrays.empty()) return pages;
  if (arrays.size() > 1 || max_page_bytes == 0) {
    pages.push_back(arrays);
    return pages;
  }
  const arrow::ArrayPtr& array = arrays[0];
  const uint64_t rows = static_cast<uint64_t>(array->length());
  const uint64_t bytes = static_cast<uint64_t>(array->MemorySize());
  const uint64_t wanted = (bytes + max_page_bytes - 1) / max_page_bytes;
  const uint64_t num_pages = std::min(wanted, rows);
  if (num_pages < 2) {
    pages.push_back(arrays);
    return pages;
  }
  const uint64_t rows_per_page = (rows + num_pages - 1) / num_pages;
  for (uint64_t start = 0; start < rows; start += rows_per_page) {
    const uint64_t length = std::min(rows_per_page, rows - start);
    pages.push_back({array->Slice(static_cast<int64_t>(start), static_cast<int64_t>(length))});
  }
  return pages;
}

arrow::ArrayPtr EmptyStructArray(uint64_t num_rows) {
  return arrow::Array::MakeUnchecked(arrow::Struct({}), static_cast<int64_t>(num_rows), {nullptr},
                                     {}, nullptr, 0, 0);
}

}  // namespace vantri::quarn
