// The rules by which stored transaction operations are read back: the two
// forms of `UpdateConfig`, applying an `UpdateMap` to a map of texts, the
// defaults of stored key filters, and the region id of merged generations.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "engine/table/index_metadata.h"
#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The new form of a stored `UpdateConfig`: one of the new style (or of neither
// style) is returned unchanged; one of the legacy style is converted. InvalidInput
// "Cannot mix old and new style UpdateConfig fields" when it mixes both.
Result<pb::UpdateConfig> NormalizeUpdateConfig(pb::UpdateConfig config);

// Applies `update` to `target`: with `replace` the map is emptied and only
// entries with a value are inserted; otherwise an entry with a value sets its
// key and one without removes it. Entries apply in list order.
void ApplyUpdateMap(const pb::UpdateMap& update, std::map<std::string, std::string>* target);

// How update rows were rewritten: 1 is RewriteColumns, anything else RewriteRows.
enum class UpdateMode { kRewriteRows, kRewriteColumns };
UpdateMode UpdateModeFromStored(int32_t stored);

// A stored bloom filter with the reader's defaults: 0 items reads as 8192 and
// probability 0.0 as 0.00057.
pb::BloomFilter BloomFilterWithDefaults(pb::BloomFilter filter);
// The hashes of a stored key filter's exact set; a filter without a member is
// an empty exact set. REQUIRES: the filter does not hold a bloom filter.
std::unordered_set<uint64_t> ExactKeyHashes(const pb::KeyExistenceFilter& filter);

// The region of a merged generation; InvalidInput "Missing region_id in
// MergedGeneration" without one, "Protobuf UUID is malformed" for a bad one.
Result<UuidBytes> MergedGenerationRegion(const pb::MergedGeneration& generation);

}  // namespace vantri::quarn
