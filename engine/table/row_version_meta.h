// The per-row version metadata of a fragment record: loading it, giving new
// fragments their uniform metadata, and marking updated rows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/table/manifest.h"
#include "engine/table/row_version.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Decodes inline metadata; NotSupported "External file loading not yet
// implemented" for an external reference.
Result<RowDatasetVersionSequence> LoadVersionSequence(const SequenceMeta& meta);

// Inline metadata of one run (0..physical_rows, `version`); none when the row
// count is unknown or 0. InvalidInput "Can not find row id meta, please make
// sure you have enabled stable row id." when the fragment has rows but no
// row-id metadata.
Result<std::optional<SequenceMeta>> UniformVersionMeta(const Fragment& fragment, uint64_t version);

// Marks every row of the fragment as last updated at `version` (when its row
// count can be known). The fragment is unchanged on error.
Status SetLastUpdatedVersion(Fragment* fragment, uint64_t version);

// Marks the rows at `offsets` as last updated at `version`; rows without a
// recorded version take `fallback`. Offsets at or past the row count are
// ignored. The fragment is unchanged on error.
Status UpdateLastUpdatedVersions(Fragment* fragment, const std::vector<uint64_t>& offsets,
                                 uint64_t version, uint64_t fallback);

}  // namespace vantri::quarn
