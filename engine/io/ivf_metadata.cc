#include "engine/io/ivf_metadata.h"

#include "engine/core/error.h"
#include "engine/io/messages.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn {

namespace ivf_metadata_detail {

Status ParseFailure(std::string_view why, SourceLocation location = SourceLocation::Current()) {
  return Error::Index(StrFormat("Failed to parse IVF metadata: {}", why), location);
}

Result<uint64_t> Position(const json::Value& value) {
  std::optional<uint64_t> position =
      value.type() == json::Type::kNumber ? json::AsUInt64(value) : std::nullopt;
  if (!position.has_value()) return ParseFailure("pb_position must be an unsigned 64-bit integer");
  return *position;
}

}  // namespace ivf_metadata_detail

Result<uint64_t> ParseIvfMetadata(std::string_view text) {
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed.ok()) return ivf_metadata_detail::ParseFailure(parsed.status().ToString());
  const json::Value& doc = *parsed;
  if (doc.type() == json::Type::kArray) {
    if (doc.array().size() != 1) {
      return ivf_metadata_detail::ParseFailure("expected an array of one element");
    }
    return ivf_metadata_detail::Position(doc.array().front());
  }
  if (doc.type() != json::Type::kObject) {
    return ivf_metadata_detail::ParseFailure("expected an object with the field pb_position");
  }
  const json::Value* found = nullptr;
  for (const json::Member& member : doc.members()) {
    if (member.key != "pb_position") continue;
    if (found != nullptr) return ivf_metadata_detail::ParseFailure("duplicate field pb_position");
    found = &member.value;
  }
  if (found == nullptr) return ivf_metadata_detail::ParseFailure("missing field pb_position");
  return ivf_metadata_detail::Position(*found);
}

Result<ByteBuffer> ReadIvfMessageBytes(const std::map<std::string, std::string>& schema_metadata,
                                       Reader& reader) {
  auto it = schema_metadata.find(std::string(kIvfMetadataKey));
  if (it == schema_metadata.end()) {
    return Error::Index(StrFormat("{} not found during search", kIvfMetadataKey));
  }
  ASSIGN_OR_RETURN(uint64_t position, ParseIvfMetadata(it->second));
  return ReadMessageBytes(reader, position);
}

}  // namespace vantri::quarn
