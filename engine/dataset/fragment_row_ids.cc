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
  Addresses& ordered = std::get<Addresses>(ids_);
  if (row_ids.empty()) return Status::OK();
  auto refuse = [](size_t added) {
    return sql::ExecutionError(StrFormat("integers are ordered up to the {}th element", added));
  };
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (ordered.last.has_value() && row_ids[i] <= *ordered.last) return refuse(i);
    ordered.map.Insert(row_ids[i]);
    ordered.last = row_ids[i];
  }
  return Status::OK();
}

std::vector<uint64_t> CapturedRowIds::Values() const {
  if (const auto* ordered = std::get_if<Addresses>(&ids_)) {
    std::vector<uint64_t> out;
    std::optional<RowAddrTreeMapIter> it = ordered->map.RowAddrs();
    while (it.has_value()) {
      std::optional<uint64_t> next = it->Next();
      if (!next.has_value()) break;
      out.push_back(*next);
    }
    return out;
  }
  std::vector<uint64_t> out;
  for (const U64Segment& segment : std::get<RowIdSequence>(ids_).segments) {
    for (uint64_t id : segment.Values()) out.push_back(id);
  }
  return out;
}

}  // namespace vantri::quarn
