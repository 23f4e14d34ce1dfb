// `IndexMetadata`: the record of one index entry of a table version, its
// conversions from and to the stored message, and the lookup of entries by name.
//
// Thread safety: plain values; `index_details` is shared read-only between copies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

using UuidBytes = std::array<uint8_t, 16>;

// The 16 bytes of a stored UUID; InvalidInput "Protobuf UUID is malformed"
// for any other length.
Result<UuidBytes> UuidFromProtobuf(const pb::Uuid& message);
// The hyphenated lower-case text form (36 characters).
std::string UuidToString(const UuidBytes& uuid);

struct IndexMetadata {
  UuidBytes uuid{};
  std::vector<int32_t> fields;
  std::string name;
  uint64_t dataset_version = 0;
  // The fragment ids the index covers; absent when none is recorded.
  std::optional<Bitmap> fragment_bitmap;
  std::shared_ptr<const pb::Any> index_details;
  int32_t index_version = 0;
  // Milliseconds since the Unix epoch (UTC).
  std::optional<int64_t> created_at_ms;
  std::optional<uint32_t> base_id;

  // Errors, checked in this order: IO carrying the bitmap reader's error;
  // InvalidInput "uuid field does not exist in Index metadata"; InvalidInput
  // "Protobuf UUID is malformed"; InvalidInput "Invalid timestamp in index
  // metadata" for a creation time outside the years -262143..262142.
  static Result<IndexMetadata> FromProtobuf(pb::IndexMetadata message);
  pb::IndexMetadata ToProtobuf() const;
};

// Converts a whole list, stopping at the first failing entry.
Result<std::vector<IndexMetadata>> IndexMetadataFromProtobuf(
    std::vector<pb::IndexMetadata> messages);

// Whether `any` packs the message of `type_url` ("/" + full name): the parts
// after the last "/" of both must be equal, and the stored one must have a "/"
// and must not begin with ".".
bool AnyIs(const pb::Any& any, std::string_view type_url);

// Copies of the entries whose name equals `name` byte for byte, in list order.
std::vector<IndexMetadata> IndexesByName(const std::vector<IndexMetadata>& indices,
                                         std::string_view name);

}  // namespace vantri::quarn
