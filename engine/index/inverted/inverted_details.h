// The stored details of a full-text index: the `InvertedIndexDetails`
// message packed in the index's manifest entry as an Any with the type URL
// "/quarn.table.InvertedIndexDetails".
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "engine/index/inverted/params.h"
#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr std::string_view kInvertedIndexDetailsTypeUrl =
    "/quarn.table.InvertedIndexDetails";

// Fields in ascending number order, each only when set (see the message).
pb::Any InvertedIndexDetailsToAny(const InvertedIndexDetails& details);
// Accepts any prefix before the last "/" of the type URL. An `Index` error
// naming both URLs for another message; the protobuf decode error (with the
// message and field in its trail) for damaged bytes.
Result<InvertedIndexDetails> InvertedIndexDetailsFromAny(const pb::Any& any);

}  // namespace vantri::quarn
