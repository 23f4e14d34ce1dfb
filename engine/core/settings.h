// Switches and sizes read from environment text, and the compute pool's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/env.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// True for "1", "y", "on", "yes" and "true", ASCII case ignored; the whole
// text must match.
bool IsTruthySetting(std::string_view text);

// An unsigned decimal: an optional single leading "+", then one or more ASCII
// digits, fitting in 64 bits. Nothing else (no blanks, no "-").
std::optional<uint64_t> ParseUnsignedSetting(std::string_view text);

// The compute pool size from the two settings and the processor count:
// QUARN_CPU_THREADS used unchanged when set (an unset or non-UTF-8 value
// counts as not set); otherwise processors minus QUARN_IO_CORE_RESERVATION
// (default 2), and 1 when that leaves none. An unparsable value that is
// consulted is an InvalidInput error. A QUARN_CPU_THREADS of 0 is refused too:
// the pool needs a thread. `*warn` is set when the reservation leaves no
// processor on a machine of three or more.
Result<uint64_t> ComputeCpuCount(const EnvLookup& cpu_threads, const EnvLookup& io_reservation,
                                 uint64_t processors, bool* warn);

// The process-wide size, computed once from the environment (see above); a
// configuration error is kept and returned to every caller.
Result<uint64_t> NumComputeIntensiveCpus();

// The bound of the query-engine session-context cache, from
// QUARN_SESSION_CACHE_SIZE text: 4 when unset or malformed.
uint64_t ParseSessionCacheSize(const EnvLookup& value);
// Read once per process.
uint64_t SessionCacheSize();

}  // namespace vantri::quarn
