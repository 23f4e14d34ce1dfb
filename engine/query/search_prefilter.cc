#include "engine/query/search_prefilter.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/base/log.h"

namespace vantri::quarn {

namespace search_prefilter_detail {

constexpr const char* kTarget = "quarn::index::prefilter";

// Reading the mask before readiness is a fault in the calling search, not in
// its input: the process stops rather than returning a mask that lets every
// row (or none) through.
std::shared_ptr<const RowAddrMask> ReadyMask(const DatasetPrefilter& prefilter) {
  std::shared_ptr<const RowAddrMask> mask = prefilter.Mask();
  if (mask == nullptr) {
    std::fprintf(stderr, "mask called without call to wait_for_ready\n");
    std::abort();
  }
  return mask;
}

}  // namespace search_prefilter_detail

IndexSearchPrefilter::IndexSearchPrefilter(std::shared_ptr<DatasetPrefilter> dataset_prefilter)
    : inner_(std::move(dataset_prefilter)) {}

Status IndexSearchPrefilter::WaitForReady() { return inner_->WaitForReady(); }

bool IndexSearchPrefilter::IsEmpty() const { return inner_->FiltersNothing(); }

std::shared_ptr<const RowAddrMask> IndexSearchPrefilter::Mask() const {
  return search_prefilter_detail::ReadyMask(*inner_);
}

std::vector<uint64_t> IndexSearchPrefilter::FilterRowIds(
    const std::vector<uint64_t>& row_ids) const {
  LOG_EVENT(LogLevel::kTrace, search_prefilter_detail::kTarget, "filter_row_ids",
            {"rows", row_ids.size()});
  std::shared_ptr<const RowAddrMask> mask = search_prefilter_detail::ReadyMask(*inner_);
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (mask->Selected(row_ids[i])) positions.push_back(i);
  }
  return positions;
}

}  // namespace vantri::quarn
