#include "engine/index/scalar/record_orderings.h"

#include <bit>
#include <numeric>

namespace vantri::quarn {

void OrderIndexRecordsByFirstField(std::vector<const IndexMetadata*>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const IndexMetadata* a, const IndexMetadata* b) {
                     return a->fields.front() < b->fields.front();
                   });
}

void OrderIndexRecordsByDatasetVersion(std::vector<const IndexMetadata*>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const IndexMetadata* a, const IndexMetadata* b) {
                     return a->dataset_version < b->dataset_version;
                   });
}

void OrderFragmentsById(std::vector<Fragment>& fragments) {
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
}

void OrderManifestLocations(std::vector<ManifestLocation>& locations) {
  std::stable_sort(
      locations.begin(), locations.end(),
      [](const ManifestLocation& a, const ManifestLocation& b) { return a.version < b.version; });
}

std::vector<size_t> RowAddrOrder(std::span<const uint64_t> row_addrs) {
  std::vector<size_t> order(row_addrs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return row_addrs[a] < row_addrs[b]; });
  return order;
}

std::vector<std::pair<int32_t, int32_t>> OrderedFieldColumns(const DataFile& file) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  const size_t n = std::min(file.fields.size(), file.column_indices.size());
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (file.column_indices[i] >= 0) pairs.emplace_back(file.fields[i], file.column_indices[i]);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return static_cast<uint32_t>(a.first) < static_cast<uint32_t>(b.first);
  });
  return pairs;
}

void OrderPairsByFirst(std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

int32_t FloatTotalOrderKey(float value) {
  const int32_t bits = std::bit_cast<int32_t>(value);
  // Negative values have their magnitude bits flipped so that larger
  // magnitudes sort lower; the sign bit itself stays.
  const uint32_t mask = static_cast<uint32_t>(bits >> 31) >> 1;
  return bits ^ static_cast<int32_t>(mask);
}

}  // namespace vantri::quarn
