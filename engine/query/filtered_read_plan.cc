// The planning steps of the filtered read (filtered_read_internal.h) and the
// decoding of the index-result batch.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "engine/query/filtered_read.h"
#include "engine/query/filtered_read_internal.h"
#include "lib/arrow/array.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace filtered_read_internal {

Ranges FullFragRange(uint64_t physical_rows, const DeletionVector* deletions) {
  Ranges ranges;
  if (physical_rows == 0) return ranges;
  if (deletions == nullptr || deletions->Count() == 0) {
    ranges.push_back({0, physical_rows});
    return ranges;
  }
  uint64_t start = 0;
  for (uint32_t deleted : deletions->ToSortedVector()) {
    if (deleted >= physical_rows) break;
    if (deleted > start) ranges.push_back({start, deleted});
    start = uint64_t{deleted} + 1;
  }
  if (start < physical_rows) ranges.push_back({start, physical_rows});
  return ranges;
}

Ranges TrimRanges(const Ranges& ranges, uint64_t frag_start, uint64_t frag_end,
                  const RowRange& window) {
  uint64_t skip = window.start > frag_start ? window.start - frag_start : 0;
  uint64_t lo = std::max(frag_start, window.start);
  uint64_t hi = std::min(frag_end, window.end);
  uint64_t take = hi > lo ? hi - lo : 0;
  if (skip == 0 && take == frag_end - frag_start) return ranges;
  Ranges out;
  for (const RowRange& range : ranges) {
    if (take == 0) break;
    uint64_t length = range.size();
    if (skip >= length) {
      skip -= length;
      continue;
    }
    uint64_t start = range.start + skip;
    uint64_t count = std::min(length - skip, take);
    skip = 0;
    out.push_back({start, start + count});
    take -= count;
  }
  return out;
}

Ranges IntersectRangeLists(const Ranges& a, const Ranges& b) {
  Ranges out;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    uint64_t start = std::max(a[i].start, b[j].start);
    uint64_t end = std::min(a[i].end, b[j].end);
    if (start < end) out.push_back({start, end});
    if (a[i].end <= b[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

Ranges TakeWindowFromRanges(const Ranges& ranges, uint64_t* offset, uint64_t* limit) {
  if (*limit == 0) {
    *offset = 0;
    return {};
  }
  if (ranges.empty()) return {};
  uint64_t total = 0;
  for (const RowRange& range : ranges) total += range.size();
  if (*offset >= total) {
    *offset -= total;
    return {};
  }
  Ranges out;
  uint64_t remaining = *limit;
  for (const RowRange& range : ranges) {
    if (remaining == 0) break;
    uint64_t length = range.size();
    if (*offset >= length) {
      *offset -= length;
      continue;
    }
    uint64_t start = range.start + *offset;
    uint64_t count = std::min(remaining, length - *offset);
    out.push_back({start, start + count});
    remaining -= count;
    *offset = 0;
  }
  *offset = 0;
  *limit -= *limit - remaining;
  return out;
}

Ranges SelectedOffsetRanges(const LoadedFragment& loaded, const RowAddrMask& mask) {
  Ranges out;
  auto add = [&out](uint64_t offset) {
    if (!out.empty() && out.back().end == offset) {
      out.back().end = offset + 1;
    } else {
      out.push_back({offset, offset + 1});
    }
  };
  if (loaded.row_ids != nullptr) {
    uint64_t offset = 0;
    for (const U64Segment& segment : loaded.row_ids->segments) {
      segment.ForEachUntil([&](uint64_t id) {
        if (offset < loaded.physical_rows && mask.Selected(id)) add(offset);
        ++offset;
        return true;
      });
    }
    return out;
  }
  const auto fragment_id = static_cast<uint32_t>(loaded.fragment.id);
  for (uint64_t offset = 0; offset < loaded.physical_rows; ++offset) {
    if (mask.Selected(RowAddress(fragment_id, static_cast<uint32_t>(offset)))) add(offset);
  }
  return out;
}

PlannedRead PlanScan(const std::vector<LoadedFragment>& fragments,
                     const FilteredReadOptions& options, const EvaluatedIndex* index) {
  uint64_t offset = 0;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (options.scan_range_after_filter.has_value()) {
    offset = options.scan_range_after_filter->start;
    limit = options.scan_range_after_filter->size();
  }
  // The window is settled here only while every planned row is known to pass
  // the whole filter: rows an exact index selects, with no refine filter left.
  bool can_window = index != nullptr && index->kind == EvaluatedIndex::Kind::kExact &&
                    options.refine_filter == nullptr;
  auto covers = [index](const LoadedFragment& loaded) {
    return index != nullptr && index->kind != EvaluatedIndex::Kind::kAtLeast &&
           index->fragments_covered.Contains(static_cast<uint32_t>(loaded.fragment.id));
  };

  std::map<size_t, Ranges> read_map;
  std::map<size_t, Ranges> windowed_map;
  PlannedRead planned;
  uint64_t pos = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const LoadedFragment& loaded = fragments[i];
    const auto& before = options.scan_range_before_filter;
    if (before.has_value() && pos >= before->end) break;
    Ranges ranges = FullFragRange(loaded.physical_rows, loaded.deletions.get());
    if (before.has_value()) {
      uint64_t count = options.with_deleted_rows ? loaded.physical_rows : loaded.num_rows;
      ranges = TrimRanges(ranges, pos, pos + count, *before);
      pos += count;
      if (ranges.empty()) continue;
    }
    if (!covers(loaded)) {
      read_map[i] = ranges;
      can_window = false;
    } else {
      Ranges selected = IntersectRangeLists(ranges, SelectedOffsetRanges(loaded, index->mask));
      read_map[i] = selected;
      if (can_window) windowed_map[i] = TakeWindowFromRanges(selected, &offset, &limit);
    }
    if (limit == 0) {
      read_map = std::move(windowed_map);
      planned.window_applied = true;
      break;
    }
  }

  for (size_t i = 0; i < fragments.size(); ++i) {
    auto it = read_map.find(i);
    if (it == read_map.end()) continue;
    const LoadedFragment& loaded = fragments[i];
    if (it->second.empty()) {
      LOG_EVENT(LogLevel::kTrace, "quarn::io::exec::filtered_read",
                StrFormat("Skipping fragment {} because it was outside the scan range",
                          loaded.fragment.id));
      continue;
    }
    FragmentReadPlan plan;
    plan.priority = static_cast<uint32_t>(i);
    plan.ranges = std::move(it->second);
    if (covers(loaded) && index->kind == EvaluatedIndex::Kind::kExact) {
      plan.filter = options.refine_filter;
    } else {
      plan.filter = options.full_filter;
    }
    if (LogEnabled(LogLevel::kTrace)) {
      uint64_t rows = 0;
      for (const RowRange& range : plan.ranges) rows += range.size();
      Log(LogLevel::kTrace, "quarn::io::exec::filtered_read",
          StrFormat("Planning {} ranges ({} rows) from fragment {} with filter: {}",
                    plan.ranges.size(), rows, loaded.fragment.id,
                    plan.filter ? plan.filter->ToString() : std::string("None")));
    }
    planned.plans.push_back(std::move(plan));
  }
  return planned;
}

uint64_t RangeProgress::Record(uint64_t rows) {
  // An empty batch reaches nothing; counting it would count a range twice.
  if (rows == 0 || current_ >= ranges_.size()) return 0;
  into_current_ += rows;
  uint64_t count = seen_in_current_ == 0 ? 1 : 0;
  while (into_current_ >= ranges_[current_].size()) {
    into_current_ -= ranges_[current_].size();
    ++current_;
    seen_in_current_ = 0;
    if (current_ >= ranges_.size()) return count;
    ++count;
  }
  seen_in_current_ += rows;
  return count;
}

}  // namespace filtered_read_internal

Result<EvaluatedIndex> EvaluatedIndex::FromBatch(const arrow::RecordBatch& batch) {
  constexpr int64_t kRows = 2;
  constexpr int kColumns = 3;
  if (batch.num_rows() != kRows) {
    return Error::InvalidInputMessage(
        StrFormat("Expected a batch with exactly 2 rows but there are {} rows", batch.num_rows()));
  }
  if (batch.num_columns() != kColumns) {
    return Error::InvalidInputMessage(StrFormat(
        "Expected a batch with exactly 3 columns but there are {} columns", batch.num_columns()));
  }
  const arrow::Array& result = *batch.column(0);
  const arrow::Array& discriminant = *batch.column(1);
  const arrow::Array& covered = *batch.column(2);
  if (result.type()->id() != arrow::Type::kBinary ||
      discriminant.type()->id() != arrow::Type::kUInt32 ||
      covered.type()->id() != arrow::Type::kBinary) {
    return Error::InvalidInputMessage(StrFormat(
        "Index result batch has unexpected column types: {}", batch.schema()->ToString()));
  }
  arrow::VarBinaryView<int32_t> result_view(result);
  auto entry = [&result_view](int64_t row) -> std::optional<std::string_view> {
    if (result_view.IsNull(row)) return std::nullopt;
    return result_view.Value(row);
  };
  EvaluatedIndex evaluated;
  ASSIGN_OR_RETURN(evaluated.mask, RowAddrMask::FromByteForms(entry(0), entry(1)));
  arrow::PrimitiveView<uint32_t> kind_view(discriminant);
  if (kind_view.IsNull(0) || kind_view.Value(0) > 2) {
    return Error::InvalidInputMessage(
        StrFormat("Invalid IndexExprResult discriminant: {}",
                  kind_view.IsNull(0) ? std::string("null") : StrCat(kind_view.Value(0))));
  }
  evaluated.kind = static_cast<Kind>(kind_view.Value(0));
  arrow::VarBinaryView<int32_t> covered_view(covered);
  if (covered_view.IsNull(0)) {
    return Error::InvalidInputMessage("Index result batch has no covered fragments");
  }
  size_t consumed = 0;
  Result<Bitmap> bitmap = Bitmap::DeserializePortable(covered_view.Value(0), &consumed);
  if (!bitmap.ok()) return Error::IO(bitmap.status());
  evaluated.fragments_covered = std::move(*bitmap);
  return evaluated;
}

}  // namespace vantri::quarn
