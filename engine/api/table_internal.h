// Pieces of the table handle's operations that work on one dataset, shared by
// the layer's sources and its tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/table.h"
#include "engine/dataset/dataset.h"
#include "lib/base/status.h"

namespace vantri::quarn::api {

// Rows of `dataset` matching the SQL filter. Engine errors as kQuarn.
Result<uint64_t> CountRowsWithFilter(const Dataset& dataset, std::string_view filter);

// Plans and starts a plain query on `dataset`.
Result<BatchStreamPtr> RunQueryOnDataset(const Dataset& dataset, const QueryParams& params,
                                         const ExecutionOptions& options);
Result<std::string> ExplainQueryOnDataset(const Dataset& dataset, const QueryParams& params,
                                          bool verbose);

// The listing and the strict statistics of one index, over `dataset`.
Result<std::vector<IndexDescription>> ListIndexDescriptions(const Dataset& dataset);
Result<std::optional<IndexStatistics>> ReadIndexStatistics(const Dataset& dataset,
                                                           std::string_view name);
// Parses statistics JSON strictly. InvalidInput "error deserializing index
// statistics: {}", "index statistics is empty", "index statistics was
// missing index type".
Result<IndexStatistics> ParseIndexStatistics(std::string_view text);

// The summary of the fragments' physical row counts (order statistics).
FragmentStats SummarizeFragmentRows(std::vector<uint64_t> physical_rows);

}  // namespace vantri::quarn::api
