// The statistics of one named index as compact JSON text, keys of every
// object in ascending byte order.
//
// Thread safety: reads the handle only.
#pragma once

#include <string>
#include <string_view>

#include "engine/dataset/dataset.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// A regular index: "indices" (per record), "index_type", "name",
// "num_indexed_fragments", "num_indexed_rows", "num_indexed_rows_per_delta",
// "num_indices", "num_unindexed_fragments", "num_unindexed_rows",
// "updated_at_timestamp_ms". The fragment-reuse index: {"num_versions": n}.
// IndexNotFound "name={}" for a name no record bears; Internal when fragments
// lack row counts or two records cover one fragment (the metadata is out of
// date; a write repairs it).
Result<std::string> IndexStatistics(const Dataset& dataset, std::string_view name);

// The index type text for statistics from a details type URL: the built-in
// scalar names as they are, "Json" as "BTree", vector kinds as "IVF_PQ",
// everything else "N/A".
std::string StatisticsIndexTypeText(std::string_view type_url);

}  // namespace vantri::quarn
