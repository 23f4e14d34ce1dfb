// Counting the rows of one fragment that pass an SQL filter. The fragment
// layer counts live rows on its own (`FileFragment::CountRows`); a filter
// needs the scanner, which lives above it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/dataset/fragment.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The live rows of `fragment` (a handle with its dataset); with `filter`,
// only those it selects, counted by a scan of that fragment alone that reads
// no column beyond what the filter needs. A filter that does not parse or
// plan fails with the scanner's error.
Result<uint64_t> CountFragmentRows(const FileFragment& fragment,
                                   std::optional<std::string_view> filter);

}  // namespace vantri::quarn
