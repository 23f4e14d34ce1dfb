#include "engine/io/read_batch_params.h"

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace read_batch_params_detail {

Status SliceError(uint64_t start, uint64_t length, uint64_t size) {
  return Error::InvalidInputMessage(StrFormat(
      "Cannot slice from {} with length {} given a selection of size {}", start, length, size));
}

Status CannotMaterialize(std::string_view form) {
  return Error::InvalidInputMessage(StrCat("cannot materialize ", form));
}

void AppendRange(RowOffsets* out, uint64_t start, uint64_t end) {
  for (uint64_t i = start; i < end; ++i) out->values.push_back(static_cast<uint32_t>(i));
}

}  // namespace read_batch_params_detail

using read_batch_params_detail::CannotMaterialize;

ReadBatchParams ReadBatchParams::Range(uint64_t start, uint64_t end) {
  ReadBatchParams p;
  p.kind_ = Kind::kRange;
  p.range_ = {start, end};
  return p;
}

ReadBatchParams ReadBatchParams::Ranges(std::vector<RowRange> ranges) {
  ReadBatchParams p;
  p.kind_ = Kind::kRanges;
  p.ranges_ = std::make_shared<const std::vector<RowRange>>(std::move(ranges));
  return p;
}

ReadBatchParams ReadBatchParams::RangeFull() { return ReadBatchParams(); }

ReadBatchParams ReadBatchParams::RangeTo(uint64_t end) {
  ReadBatchParams p;
  p.kind_ = Kind::kRangeTo;
  p.range_ = {0, end};
  return p;
}

ReadBatchParams ReadBatchParams::RangeFrom(uint64_t start) {
  ReadBatchParams p;
  p.kind_ = Kind::kRangeFrom;
  p.range_ = {start, 0};
  return p;
}

ReadBatchParams ReadBatchParams::Indices(std::vector<uint32_t> offsets,
                                         std::vector<bool> validity) {
  ReadBatchParams p;
  p.kind_ = Kind::kIndices;
  size_t n = offsets.size();
  p.indices_.data =
      std::make_shared<const RowOffsets>(RowOffsets{std::move(offsets), std::move(validity)});
  p.indices_.length = n;
  return p;
}

bool ReadBatchParams::valid_given_len(uint64_t len) const {
  switch (kind_) {
    case Kind::kRange:
      return range_.start < len && range_.end <= len;
    case Kind::kRanges:
      for (const RowRange& r : *ranges_) {
        if (r.end > len) return false;
      }
      return true;
    case Kind::kRangeFull:
      return true;
    case Kind::kRangeTo:
      return range_.end <= len;
    case Kind::kRangeFrom:
      return range_.start < len;
    case Kind::kIndices: {
      auto len32 = static_cast<uint32_t>(len);
      for (size_t i = 0; i < indices_.length; ++i) {
        size_t at = indices_.offset + i;
        uint32_t value = indices_.data->IsNull(at) ? 0 : indices_.data->values[at];
        if (value >= len32) return false;
      }
      return true;
    }
  }
  return false;
}

Result<ReadBatchParams> ReadBatchParams::slice(uint64_t start, uint64_t length) const {
  using read_batch_params_detail::SliceError;
  switch (kind_) {
    case Kind::kRange:
      if (range_.start + start + length > range_.end) {
        return SliceError(start, length, range_.end - range_.start);
      }
      return Range(range_.start + start, range_.start + start + length);
    case Kind::kRangeFull:
      return Range(start, start + length);
    case Kind::kRangeTo:
      if (start + length > range_.end) return SliceError(start, length, range_.end);
      return Range(start, start + length);
    case Kind::kRangeFrom:
      return Range(range_.start + start, range_.start + start + length);
    case Kind::kIndices: {
      if (start + length > indices_.length) return SliceError(start, length, indices_.length);
      ReadBatchParams p = *this;
      p.indices_.offset += start;
      p.indices_.length = length;
      return p;
    }
    case Kind::kRanges: {
      std::vector<RowRange> pieces;
      uint64_t offset = start;
      uint64_t count = length;
      uint64_t total = 0;
      for (const RowRange& r : *ranges_) total += r.size();
      size_t i = 0;
      const std::vector<RowRange>& ranges = *ranges_;
      while (i < ranges.size() && offset > ranges[i].size()) {
        offset -= ranges[i].size();
        ++i;
      }
      bool first = true;
      for (; i < ranges.size() && (first || count > 0); ++i) {
        first = false;
        uint64_t take = std::min(count, ranges[i].size() - offset);
        pieces.push_back({ranges[i].start + offset, ranges[i].start + offset + take});
        offset = 0;
        count -= take;
      }
      if (count > 0) return SliceError(start, length, total);
      return Ranges(std::move(pieces));
    }
  }
  return SliceError(start, length, 0);
}

Result<RowOffsets> ReadBatchParams::to_offsets() const {
  if (kind_ == Kind::kRangeFull) return CannotMaterialize("RangeFull");
  if (kind_ == Kind::kRangeFrom) return CannotMaterialize("RangeFrom");
  return to_offsets_total(0);
}

RowOffsets ReadBatchParams::to_offsets_total(uint32_t total) const {
  RowOffsets out;
  switch (kind_) {
    case Kind::kRange:
      read_batch_params_detail::AppendRange(&out, range_.start, range_.end);
      break;
    case Kind::kRanges: {
      uint64_t count = 0;
      for (const RowRange& r : *ranges_) count += r.size();
      out.values.reserve(count);
      for (const RowRange& r : *ranges_)
        read_batch_params_detail::AppendRange(&out, r.start, r.end);
      break;
    }
    case Kind::kRangeFull:
      read_batch_params_detail::AppendRange(&out, 0, total);
      break;
    case Kind::kRangeTo:
      read_batch_params_detail::AppendRange(&out, 0, range_.end);
      break;
    case Kind::kRangeFrom:
      read_batch_params_detail::AppendRange(&out, range_.start, total);
      break;
    case Kind::kIndices: {
      const RowOffsets& data = *indices_.data;
      out.values.assign(data.values.begin() + indices_.offset,
                        data.values.begin() + indices_.offset + indices_.length);
      if (!data.validity.empty()) {
        out.validity.assign(data.validity.begin() + indices_.offset,
                            data.validity.begin() + indices_.offset + indices_.length);
      }
      break;
    }
  }
  return out;
}

Result<std::vector<RowRange>> ReadBatchParams::iter_offset_ranges() const {
  ASSIGN_OR_RETURN(std::vector<RowRange> ranges, to_ranges());
  for (RowRange& r : ranges) {
    r.start = static_cast<uint32_t>(r.start);
    r.end = static_cast<uint32_t>(r.end);
  }
  return ranges;
}

Result<std::vector<RowRange>> ReadBatchParams::to_ranges() const {
  switch (kind_) {
    case Kind::kRange:
      return std::vector<RowRange>{range_};
    case Kind::kRangeTo:
      return std::vector<RowRange>{{0, range_.end}};
    case Kind::kRanges:
      return *ranges_;
    case Kind::kIndices: {
      std::vector<RowRange> out;
      out.reserve(indices_.length);
      for (size_t i = 0; i < indices_.length; ++i) {
        uint64_t v = indices_.data->values[indices_.offset + i];
        out.push_back({v, v + 1});
      }
      return out;
    }
    case Kind::kRangeFull:
      return CannotMaterialize("RangeFull");
    case Kind::kRangeFrom:
      return CannotMaterialize("RangeFrom");
  }
  return CannotMaterialize("RangeFull");
}

std::string ReadBatchParams::ToString() const {
  switch (kind_) {
    case Kind::kRange:
      return StrFormat("Range({}..{})", range_.start, range_.end);
    case Kind::kRanges: {
      std::vector<std::string> parts;
      for (const RowRange& r : *ranges_) parts.push_back(StrFormat("{}..{}", r.start, r.end));
      return StrCat("Ranges(", StrJoin(parts, ","), ")");
    }
    case Kind::kRangeFull:
      return "RangeFull";
    case Kind::kRangeTo:
      return StrFormat("RangeTo({})", range_.end);
    case Kind::kRangeFrom:
      return StrFormat("RangeFrom({})", range_.start);
    case Kind::kIndices: {
      std::vector<uint32_t> values(
          indices_.data->values.begin() + indices_.offset,
          indices_.data->values.begin() + indices_.offset + indices_.length);
      return StrCat("Indices(", StrJoin(values, ","), ")");
    }
  }
  return "";
}

}  // namespace vantri::quarn
