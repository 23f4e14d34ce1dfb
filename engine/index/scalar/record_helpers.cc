#include "engine/index/scalar/record_helpers.h"

#include <algorithm>
#include <unordered_set>

namespace vantri::quarn {

void RemoveFragmentsById(std::vector<Fragment>& fragments, std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  const std::unordered_set<uint64_t> drop(ids.begin(), ids.end());
  std::erase_if(fragments, [&](const Fragment& f) { return drop.count(f.id) != 0; });
}

void RemoveIndexRecordsByName(std::vector<IndexMetadata>& indices, std::string_view name) {
  std::erase_if(indices, [&](const IndexMetadata& r) { return r.name == name; });
}

void RemoveReplacedIndexRecords(std::vector<IndexMetadata>& indices,
                                const std::vector<IndexMetadata>& new_indices,
                                const std::vector<IndexMetadata>& removed_indices) {
  std::erase_if(indices, [&](const IndexMetadata& r) {
    const bool replaced = std::any_of(new_indices.begin(), new_indices.end(),
                                      [&](const IndexMetadata& n) { return n.name == r.name; });
    if (replaced) return true;
    return std::any_of(removed_indices.begin(), removed_indices.end(),
                       [&](const IndexMetadata& d) { return d.uuid == r.uuid; });
  });
}

}  // namespace vantri::quarn
