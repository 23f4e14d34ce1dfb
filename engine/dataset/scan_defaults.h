#pragma once

// Scan tuning read from the process environment. Each variable is read once
// per process: later changes to the environment have no effect.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantri::quarn {

// Reads `name` as an unsigned decimal integer no larger than `max`: an
// optional single leading '+', then ASCII digits only (no white space).
// Unset or non-UTF-8: `fallback`, silently. Malformed or too large: a
// warning naming the variable, its raw text, the reason and `default_text`,
// then `fallback`. Not cached: the cached readers below call it once.
uint64_t ReadUnsignedEnvOr(const char* name, uint64_t max, uint64_t fallback,
                           std::string_view default_text);
// The same, with none in place of the fallback.
std::optional<uint64_t> ReadUnsignedEnv(const char* name, uint64_t max,
                                        std::string_view default_text);

// QUARN_XTR_OVERFETCH; 10 when unset or malformed.
uint32_t XtrOverfetch();
// QUARN_DEFAULT_IO_BUFFER_SIZE in bytes; 2 GiB when unset or malformed.
uint64_t DefaultIoBufferSize();

}  // namespace vantri::quarn
