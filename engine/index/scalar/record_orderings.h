// The fixed orders in which engine operations put their working lists. Every
// ordering is stable: records with equal keys keep the order they came in, and
// no ordering looks at anything but its key.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "engine/table/naming.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Index records by their first field id, ascending (grouping an index's
// records per column). REQUIRES: every record names at least one field.
void OrderIndexRecordsByFirstField(std::vector<const IndexMetadata*>& records);

// Index records by `dataset_version`, ascending.
void OrderIndexRecordsByDatasetVersion(std::vector<const IndexMetadata*>& records);

// Fragments by id, ascending.
void OrderFragmentsById(std::vector<Fragment>& fragments);

// Manifest locations by version, ascending.
void OrderManifestLocations(std::vector<ManifestLocation>& locations);

// The permutation of 0..n-1 that visits `row_addrs` in ascending address
// order; equal addresses keep their request order.
std::vector<size_t> RowAddrOrder(std::span<const uint64_t> row_addrs);

// The (field id, column index) pairs of a data file, position by position over
// the shorter of the two lists, without those whose column index is negative,
// ascending by field id taken as unsigned.
std::vector<std::pair<int32_t, int32_t>> OrderedFieldColumns(const DataFile& file);

// Pairs by their first value, ascending.
void OrderPairsByFirst(std::vector<std::pair<uint64_t, uint64_t>>& pairs);

// Lists by their length, longest first (the longest reference match first).
template <typename T>
void OrderByLengthDescending(std::vector<std::vector<T>>& lists) {
  std::stable_sort(
      lists.begin(), lists.end(),
      [](const std::vector<T>& a, const std::vector<T>& b) { return a.size() > b.size(); });
}

// The IEEE total order of a 32-bit float as a signed integer key:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t FloatTotalOrderKey(float value);

// Records by a float score, highest first under the total order (a positive
// NaN first, a negative NaN last). `score(record)` gives the score.
template <typename T, typename ScoreFn>
void OrderByScoreDescending(std::vector<T>& records, ScoreFn score) {
  std::stable_sort(records.begin(), records.end(), [&](const T& a, const T& b) {
    return FloatTotalOrderKey(score(a)) > FloatTotalOrderKey(score(b));
  });
}

// Results gathered per fragment in completion order, put back into the order
// of `fragments`: a result's key is the position of the first fragment whose
// id, taken as 32 bits, equals `fragment_id(result)`. Internal "Fragment not
// found" when a result names no fragment of the list; then `results` is left
// unchanged.
template <typename T, typename FragmentIdFn>
Status OrderByFragmentPosition(std::vector<T>& results, const std::vector<Fragment>& fragments,
                               FragmentIdFn fragment_id) {
  std::vector<std::pair<size_t, size_t>> keyed;  // (position, result index)
  keyed.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const uint32_t id = fragment_id(results[i]);
    auto it = std::find_if(fragments.begin(), fragments.end(),
                           [&](const Fragment& f) { return static_cast<uint32_t>(f.id) == id; });
    if (it == fragments.end()) return Error::Internal("Fragment not found");
    keyed.emplace_back(static_cast<size_t>(it - fragments.begin()), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> ordered;
  ordered.reserve(results.size());
  for (const auto& [position, index] : keyed) ordered.push_back(std::move(results[index]));
  results = std::move(ordered);
  return Status::OK();
}

}  // namespace vantri::quarn
