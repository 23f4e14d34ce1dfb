#include "engine/dataset/fragment_row_ids.h"

#include "lib/base/strings.h"
#include "lib/sql/error.h"

namespace vantri::quarn {

Status CapturedRowIds::Capture(const std::vector<uint64_t>& row_ids) {
  if (RowIdSequence* sequence = std::get_if<RowIdSequence>(&ids_)) {
    if (row_ids.empty()) return Status::OK();
    RowIdSequence one;
    one.segments.push_back(U64Segment::FromSlice(row_ids));
    sequence->Extend(std::move(one));
    return Status::OK();
  }
  std::set<uint64_t>& ordered = std::get<std::set<uint64_t>>(ids_);
  if (row_ids.empty()) return Status::OK();
  auto refuse = [](size_t added) {
    return sql::ExecutionError(StrFormat("integers are ordered up to the {}th element", added));
  };
  if (!ordered.empty() && *ordered.rbegin() >= row_ids.front()) return refuse(0);
  ordered.insert(ordered.end(), row_ids.front());
  for (size_t i = 1; i < row_ids.size(); ++i) {
    if (row_ids[i] <= row_ids[i - 1]) return refuse(i);
    ordered.insert(ordered.end(), row_ids[i]);
  }
  return Status::OK();
}

std::vector<uint64_t> CapturedRowIds::Values() const {
  if (const auto* ordered = std::get_if<std::set<uint64_t>>(&ids_)) {
    return std::vector<uint64_t>(ordered->begin(), ordered->end());
  }
  std::vector<uint64_t> out;
  for (const U64Segment& segment : std::get<RowIdSequence>(ids_).segments) {
    for (uint64_t id : segment.Values()) out.push_back(id);
  }
  return out;
}

}  // namespace vantri::quarn
