// `ReadBatchParams`: which rows of a file, page or fragment a reader returns:
// a range, a list of ranges, everything, a prefix, a suffix, or explicit row
// offsets (which may hold nulls). Immutable and cheap to copy: lists are shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/status.h"

namespace vantri::quarn {

struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end > start ? end - start : 0; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// Unsigned 32-bit row offsets with an optional validity mask (empty: no nulls).
struct RowOffsets {
  std::vector<uint32_t> values;
  std::vector<bool> validity;
  bool IsNull(size_t i) const { return !validity.empty() && !validity[i]; }
};

class ReadBatchParams {
 public:
  enum class Kind { kRange, kRanges, kRangeFull, kRangeTo, kRangeFrom, kIndices };

  static ReadBatchParams Range(uint64_t start, uint64_t end);
  static ReadBatchParams Ranges(std::vector<RowRange> ranges);
  static ReadBatchParams RangeFull();
  static ReadBatchParams RangeTo(uint64_t end);
  static ReadBatchParams RangeFrom(uint64_t start);
  // `validity` empty means no nulls; else one flag per offset.
  static ReadBatchParams Indices(std::vector<uint32_t> offsets, std::vector<bool> validity = {});

  Kind kind() const noexcept { return kind_; }
  // The bounds of Range; the end of RangeTo; the start of RangeFrom.
  const RowRange& range() const noexcept { return range_; }

  // Whether the selection fits a thing of `len` rows.
  bool valid_given_len(uint64_t len) const;
  // The `length` selected rows after the first `start` selected rows.
  Result<ReadBatchParams> slice(uint64_t start, uint64_t length) const;
  // The selected offsets; InvalidInput for RangeFull and RangeFrom.
  Result<RowOffsets> to_offsets() const;
  // As `to_offsets`, with `total` rows bounding the open forms.
  RowOffsets to_offsets_total(uint32_t total) const;
  // Ranges (32-bit bounds) covering the selected rows in order, unmerged.
  Result<std::vector<RowRange>> iter_offset_ranges() const;
  Result<std::vector<RowRange>> to_ranges() const;

  std::string ToString() const;

 private:
  // The view of the shared indices that this selection covers.
  struct IndexView {
    std::shared_ptr<const RowOffsets> data;
    size_t offset = 0;
    size_t length = 0;
  };

  Kind kind_ = Kind::kRangeFull;
  RowRange range_;
  std::shared_ptr<const std::vector<RowRange>> ranges_;
  IndexView indices_;
};

}  // namespace vantri::quarn
