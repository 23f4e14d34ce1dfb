// Tuning values of full-text index builds, read from the environment once per
// process on first use and fixed afterwards.
//
// Thread safety: the accessors may be called from any thread; concurrent first
// callers wait for one reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/env.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// QUARN_FTS_NUM_SHARDS: index workers and the capacity of their channel;
// defaults to the compute pool size; must be at least 1.
Result<uint64_t> FtsNumShards();
// QUARN_FTS_PARTITION_SIZE, MiB (default 256): a worker's partition is written
// once its size estimate reaches this.
Result<uint64_t> FtsPartitionSizeMib();
// QUARN_FTS_FLUSH_SIZE, MiB (default 16): posting batches buffered per write.
Result<uint64_t> FtsFlushSizeMib();
// QUARN_FTS_TARGET_SIZE, MiB (default 4096): the size merged partitions aim at.
Result<uint64_t> FtsTargetSizeMib();

// The value of setting `name` from its environment lookup: an unset or
// non-UTF-8 value takes `default_text`; the text must be an optional "+" and
// one or more ASCII digits fitting 64 bits. An `InvalidInput` error "failed to
// parse {name}: {reason}" otherwise, and for 0 when `nonzero`.
Result<uint64_t> ParseFtsSetting(std::string_view name, const EnvLookup& value,
                                 std::string_view default_text, bool nonzero = false);

// `mib` x 1,048,576, saturating instead of overflowing.
uint64_t MibToBytes(uint64_t mib);

}  // namespace vantri::quarn
