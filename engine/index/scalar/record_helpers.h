// In-place edits of the record lists a new manifest is built from, and the
// projection of per-column statistics onto a narrower schema.
//
// Every removal keeps the surviving records in their order and shortens the
// list in place; nothing is allocated for the list itself.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "lib/arrow/type.h"

namespace vantri::quarn {

// Drops every fragment whose id is in `ids`.
void RemoveFragmentsById(std::vector<Fragment>& fragments, std::span<const uint64_t> ids);

// Drops every record named exactly `name`.
void RemoveIndexRecordsByName(std::vector<IndexMetadata>& indices, std::string_view name);

// Drops every record that shares its name with a record of `new_indices`
// (a new index replaces all of that name) or its uuid with a record of
// `removed_indices`.
void RemoveReplacedIndexRecords(std::vector<IndexMetadata>& indices,
                                const std::vector<IndexMetadata>& new_indices,
                                const std::vector<IndexMetadata>& removed_indices);

// The entries of `stats` (one per field of `input`, in order) that belong to
// the fields of `output`, a subsequence of `input` matched by name. Walks both
// schemas once; an input field whose name is not the next output name is
// dropped. Entries past the shorter of `stats` and `input` are ignored.
template <typename Stat>
std::vector<Stat> ProjectColumnStatistics(std::vector<Stat> stats, const arrow::FieldVector& input,
                                          const arrow::FieldVector& output) {
  std::vector<Stat> kept;
  kept.reserve(output.size());
  size_t cursor = 0;
  const size_t n = std::min(stats.size(), input.size());
  for (size_t i = 0; i < n && cursor < output.size(); ++i) {
    if (input[i]->name() != output[cursor]->name()) continue;
    kept.push_back(std::move(stats[i]));
    ++cursor;
  }
  return kept;
}

}  // namespace vantri::quarn
