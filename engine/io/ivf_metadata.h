// Locating the IVF model of an older vector index file: the schema metadata
// key "quarn:ivf" holds a small JSON document whose `pb_position` is the byte
// position of the length-prefixed model message in the same file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/io/bytes.h"
#include "engine/io/reader.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr std::string_view kIvfMetadataKey = "quarn:ivf";

// `pb_position` of the document: an object with that member (other members
// ignored) or an array holding just the position. Engine Index error "Failed
// to parse IVF metadata: {}" otherwise.
Result<uint64_t> ParseIvfMetadata(std::string_view text);

// The body of the model message. Engine Index error "quarn:ivf not found during
// search" when the key is absent; the errors of ParseIvfMetadata and of the
// message read otherwise.
Result<ByteBuffer> ReadIvfMessageBytes(const std::map<std::string, std::string>& schema_metadata,
                                       Reader& reader);

}  // namespace vantri::quarn
