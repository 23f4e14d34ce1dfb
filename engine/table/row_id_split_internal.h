// The cutting loop shared by the splits of row-id and row-version sequences.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "lib/base/status.h"
#include "lib/base/strings.h"

namespace vantri::quarn::row_id_split_internal {

// Cuts `pieces` (in order) into outputs of `sizes` rows. `len(piece)` gives a
// piece's rows; `append(output, piece, offset, length)` appends a slice of it.
// `what` names the pieces in the errors ("segments", "version runs").
template <typename Output, typename Piece, typename Len, typename Append>
Result<std::vector<Output>> Split(const std::vector<Piece>& pieces,
                                  const std::vector<uint64_t>& sizes, std::string_view what,
                                  Len len, Append append) {
  std::vector<Output> outputs;
  outputs.reserve(sizes.size());
  size_t next = 0;
  const Piece* held = nullptr;
  uint64_t used = 0;
  for (size_t c = 0; c < sizes.size(); ++c) {
    Output out;
    uint64_t remaining = sizes[c];
    while (remaining > 0) {
      if (held == nullptr) {
        if (next >= pieces.size()) {
          return Error::InvalidInputMessage(StrFormat(
              "Got too few {} for chunk {}. Expected chunk size: {}, remaining needed: {}", what, c,
              sizes[c], remaining));
        }
        held = &pieces[next++];
        used = 0;
      }
      const uint64_t n = len(*held);
      if (n <= used) {
        held = nullptr;
        continue;
      }
      if (remaining < n - used) {
        append(out, *held, used, remaining);
        used += remaining;
        remaining = 0;
      } else {
        const uint64_t k = n - used;
        append(out, *held, used, k);
        held = nullptr;
        remaining -= k;
      }
    }
    outputs.push_back(std::move(out));
  }
  if (held != nullptr || next < pieces.size()) {
    return Error::InvalidInputMessage(
        StrFormat("Got too many {} for the provided chunk lengths. Processed {} chunks out of {} "
                  "expected",
                  what, outputs.size(), sizes.size()));
  }
  return outputs;
}

}  // namespace vantri::quarn::row_id_split_internal
